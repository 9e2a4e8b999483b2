/*
 * Turns typed operands into text by Go's formatting rules. Sprintf and Errorf both end in Format,
 * which walks the format string once, hands each verb and its operand to FormatOne, and writes
 * mismatches into the text instead of failing. For Errorf it also records the first %w error,
 * which becomes the cause. Operands hold views of and pointers to the caller's values, so they
 * must not outlive the call.
 */
#include "shared/base/format.h"

#include <utf8proc.h>

#include <cstdio>

#include "shared/base/strings.h"
#include "shared/base/utf8.h"

namespace base {
namespace {

bool IsPrintRune(std::int32_t r) {
  // ASCII is settled by range, which lets the blank through and keeps DEL out; other space
  // characters fall to the default below and count as non-printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  // Leading zeros are kept: 0xAD with 4 digits starts at shift 12 and gives 00ad.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(v >> shift) & 0xF]);
}

// Go's fmtFrac/fmtInt for Duration.String: w is the write position from the end.
std::string DurationString(std::int64_t d) {
  // The longest result, for the smallest int64, is -2562047h47m16.854775808s with 25 characters,
  // so the buffer cannot run out.
  char buf[32];
  int w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  const bool neg = d < 0;
  // Negating the unsigned copy also works for the smallest int64, whose magnitude does not fit in
  // an int64.
  if (neg) u = -u;

  // Writes the lowest prec digits of v as a fraction without trailing zeros, and no point if all
  // are zero; returns what is left of v. 1500000 with prec 6 writes ".5" and returns 1.
  auto fmtFrac = [&](std::uint64_t v, int prec) -> std::uint64_t {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      const std::uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) {
        w--;
        buf[w] = static_cast<char>(digit + '0');
      }
      v /= 10;
    }
    if (print) {
      w--;
      buf[w] = '.';
    }
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    // The loop below would write nothing for zero, and 2m0s needs its 0.
    if (v == 0) {
      w--;
      buf[w] = '0';
    } else {
      while (v > 0) {
        w--;
        buf[w] = static_cast<char>(v % 10 + '0');
        v /= 10;
      }
    }
  };

  // Below one second a single unit is used, chosen so that the whole part is not zero: 250000 is
  // 250µs, 1500000 is 1.5ms.
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 'µ' micro sign, two bytes.
      w--;
      // The slot already taken for the unit's letter holds the second byte; the extra step left
      // makes room for the first.
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    w--;
    buf[w] = 's';
    // Strips the nanoseconds, leaving whole seconds: 110000000000 becomes 110, written as 50 with
    // 1 minute carried on, so 1m50s.
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    // Minutes and hours appear once they are reached, and the smaller units then stay even at
    // zero: 3600 seconds give 1h0m0s.
    if (u > 0) {
      w--;
      buf[w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

std::string JoinList(const std::vector<std::string>& v, bool quote) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += quote ? Quote(v[i]) : v[i];
  }
  out.push_back(']');
  return out;
}

const char* TypeName(const FormatArg::Value& v) {
  // The numbers follow the order of the alternatives in FormatArg::Value; reordering those means
  // changing these too.
  switch (v.index()) {
    case 0: return "int64";
    case 1: return "bool";
    case 2: return "string";
    case 3: return "error";
    case 4: return "time.Duration";
    default: return "[]string";
  }
}

std::string ValueForm(const FormatArg::Value& v) {
  struct V {
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(const Error* e) const { return *e ? e->Text() : "<nil>"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const std::vector<std::string>* l) const { return JoinList(*l, false); }
  };
  return std::visit(V{}, v);
}

// ValueForm appended to out; a text goes in directly, without a copy in between (a log line
// may carry a large paste).
void AppendValueForm(std::string& out, const FormatArg::Value& v) {
  if (const auto* text = std::get_if<std::string_view>(&v)) {
    out.append(*text);
    return;
  }
  out += ValueForm(v);
}

// Shows the mismatch in the output with the operand's type and value: a text "abc" under %d gives
// %!d(string=abc).
void BadVerb(std::string& out, char verb, const FormatArg::Value& v) {
  out += "%!";
  out.push_back(verb);
  out += "(";
  out += TypeName(v);
  out += "=";
  out += ValueForm(v);
  out += ")";
}

void FormatOne(std::string& out, char verb, const FormatArg::Value& v) {
  switch (verb) {
    case 'v':
    case 'w':
      AppendValueForm(out, v);
      return;
    case 'd':
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out += std::to_string(*i);
      } else if (const auto* d = std::get_if<Duration>(&v)) {
        // A duration under %d is its plain nanosecond count: 1500ms gives 1500000000.
        out += std::to_string(d->count());
      } else {
        BadVerb(out, verb, v);
      }
      return;
    case 's':
      // Integers and bools count as a mismatch under %s: 5 gives %!s(int64=5).
      if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<bool>(v)) {
        BadVerb(out, verb, v);
      } else {
        AppendValueForm(out, v);
      }
      return;
    case 'q':
      if (const auto* l = std::get_if<const std::vector<std::string>*>(&v)) {
        // A list is quoted element by element, as in ["a" "b"]; other operands are quoted as one
        // text, so 1500ms gives "1.5s" with its quotes.
        out += JoinList(**l, true);
      } else if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<bool>(v)) {
        BadVerb(out, verb, v);
      } else {
        out += Quote(ValueForm(v));
      }
      return;
    case 't':
      if (const auto* b = std::get_if<bool>(&v)) {
        out += *b ? "true" : "false";
      } else {
        BadVerb(out, verb, v);
      }
      return;
    default:
      BadVerb(out, verb, v);
  }
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is exactly one byte, with no flags, width or precision: in "%5d" the 5 is taken as an
    // unknown verb and the d is copied as text.
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Later %w operands print but do not replace the first. The pointer refers to the caller's
    // Error, which ErrorfArgs copies into the new node before it returns.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr) {
      if (const auto* e = std::get_if<const Error*>(&next->value())) *wrapped = *e;
    }
    FormatOne(out, verb, next->value());
    ++next;
  }
  // Operands left over are listed at the end, as in %!(EXTRA int64=1, string=b).
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += TypeName(next->value());
      out += "=";
      out += ValueForm(next->value());
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  return Format(format, args, nullptr);
}

std::string SprintlnArgs(std::initializer_list<FormatArg> args) {
  std::string out;
  bool first = true;
  for (const FormatArg& a : args) {
    if (!first) out.push_back(' ');
    first = false;
    out += ValueForm(a.value());
  }
  out.push_back('\n');
  return out;
}

Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* wrapped = nullptr;
  std::string text = Format(format, args, &wrapped);
  // The new error itself is of kind other; Is finds a more specific kind by walking down to the
  // cause.
  return Error::Make(std::move(text), Kind::other, wrapped ? *wrapped : Error());
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const std::int32_t r = DecodeRune(s, i, len);
    // Steps a single byte, so decoding starts afresh at the next one and each bad byte gets its
    // own escape.
    if (r < 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // ASCII controls without a short form take two digits, the rest of the first 65536 code
          // points four, and higher ones eight.
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', static_cast<std::uint32_t>(r), 4);
          } else {
            AppendHexEscape(out, 'U', static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(Duration d) { return DurationString(d.count()); }

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len;
    // The loop advances by len alone, so it relies on DecodeRune setting a length above zero for
    // invalid bytes too.
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

}  // namespace base
