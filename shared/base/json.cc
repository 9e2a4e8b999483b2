// A one-pass reader: the top-level object's members are decoded into their fields, every
// other value is only checked, with an explicit stack instead of recursion so that a deeply
// nested ignored value cannot exhaust the thread's stack. Syntax errors win over type errors
// whatever their order, since a syntax error anywhere makes the whole document unreadable.
#include "shared/base/json.h"

#include <utf8proc.h>

#include <optional>
#include <vector>

#include "shared/base/format.h"
#include "shared/base/strings.h"
#include "shared/base/utf8.h"

namespace base {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 'x' for error texts: the byte as the code point U+00XX, Go-quoted between single quotes.
std::string QuoteChar(char c) {
  // Quote escapes the double quote and leaves the single one bare; between single quotes it has to
  // be the other way round.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  const std::string q = Quote(rune);
  std::string out(1, '\'');
  // Drops the double quotes that Quote puts around its result, keeping escapes such as \n.
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

// Go's key folding: every code point mapped to upper(lower(r)), ASCII upper-cased.
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    std::int32_t r = DecodeRune(s, i, len);
    // Matches ReadString, which stores U+FFFD for invalid bytes, so both sides of a key comparison
    // fold alike.
    if (r < 0) r = 0xFFFD;
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'a' && r <= 'z' ? r - 32 : r));
    } else {
      // Lowering first brings variants together: the Kelvin sign U+212A lowers to k and then
      // becomes the same K as the ASCII letter.
      AppendRune(out, utf8proc_toupper(utf8proc_tolower(r)));
    }
    i += len;
  }
  return out;
}

// Moves one position, pos_, forward over s_. A reading method starts on the first character of its
// piece and, on success, leaves pos_ just past it. A syntax error is returned at once and ends the
// decoding; a type error is put in typeErr_ and reading goes on, so that a syntax error further on
// can still take its place. s_ and record_ are views, so the input must outlive the Reader.
class Reader {
 public:
  Reader(std::string_view data, std::string_view recordName) : s_(data), record_(recordName) {}

  // Members are stored as they are read, so after an error some fields may already hold new
  // values.
  Error Decode(std::initializer_list<JSONField> fields) {
    SkipSpace();
    if (AtEnd()) return Eof();
    const char c = s_[pos_];
    if (c == '{') {
      if (Error err = DecodeObject(fields)) return err;
    } else if (c == 'n') {
      // A top-level null is accepted and leaves the fields as they are.
      if (Error err = ReadLiteral("null")) return err;
    } else {
      // For a character that starts no value KindOf gives null and nothing is noted; SkipValue
      // then reports the syntax error.
      if (const char* kind = KindOf(c)) {
        NoteTypeError(Sprintf("json: cannot unmarshal %s into value of type %s", kind, record_));
      }
      if (Error err = SkipValue()) return err;
    }
    SkipSpace();
    if (!AtEnd()) return Syntax("invalid character " + QuoteChar(s_[pos_]) + " after top-level value");
    return typeErr_;
  }

 private:
  static const char* KindOf(char c) {
    switch (c) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "bool";
      // An 'n' gives nullptr as well, but the callers deal with null before they ask.
      default: return c == '-' || IsDigit(c) ? "number" : nullptr;
    }
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }
  static Error Eof() { return Error::Make("unexpected end of JSON input"); }
  Error Syntax(std::string text) const {
    return Error::Make(text + " (at byte offset " + std::to_string(pos_) + ")");
  }
  Error Unexpected(std::string_view context) const {
    // Needs a character at pos_: callers test for the end first and leave pos_ on the offending
    // character, so the offset in the message points at it.
    return Syntax("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context));
  }
  void NoteTypeError(std::string text) {
    // Keeps the first mismatch in document order.
    if (!typeErr_) typeErr_ = Error::Make(std::move(text));
  }

  // At '"'. Appends the unescaped text to out when out is not null.
  Error ReadString(std::string* out) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return Eof();
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Eof();
        const char e = s_[pos_];
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return Unexpected("in string escape code");
        }
        ++pos_;
        if (simple != 0) {
          if (out) out->push_back(simple);
          continue;
        }
        std::int32_t r = 0;
        // pos_ moves along with k, so a bad digit is reported at its own offset.
        for (int k = 0; k < 4; ++k, ++pos_) {
          if (AtEnd()) return Eof();
          const int h = HexValue(s_[pos_]);
          if (h < 0) return Unexpected("in \\u hexadecimal character escape");
          r = r << 4 | h;
        }
        if (r >= 0xD800 && r < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one forms a pair;
          // anything else is one U+FFFD and the next escape is read on its own.
          const std::int32_t low = PeekEscapedUnit();
          if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        if (out) AppendRune(*out, r);
        continue;
      }
      // JSON wants control characters below 0x20 escaped; DEL (0x7F) may stand as it is.
      if (static_cast<unsigned char>(c) < 0x20) return Unexpected("in string literal");
      if (static_cast<unsigned char>(c) < 0x80) {
        // A run of plain ASCII is copied in one piece.
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          const auto u = static_cast<unsigned char>(s_[end]);
          // Stops before whatever the outer loop must look at itself: the closing quote, an
          // escape, a control character or a multi-byte character.
          if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
          ++end;
        }
        if (out) out->append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      std::size_t len;
      const std::int32_t r = DecodeRune(s_, pos_, len);
      if (out) {
        if (r < 0) {
          // One bad byte becomes the three bytes of U+FFFD, so the text can end up longer than its
          // input.
          AppendRune(*out, 0xFFFD);
        } else {
          out->append(s_.substr(pos_, len));
        }
      }
      pos_ += len;
    }
  }

  // The code unit of a \uXXXX escape at pos_, or -1.
  std::int32_t PeekEscapedUnit() const {
    // Leaves pos_ alone. An escape cut off by the end of input gives -1 here, and ReadString meets
    // that end itself when it goes on.
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return -1;
    std::int32_t r = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = HexValue(s_[pos_ + k]);
      if (h < 0) return -1;
      r = r << 4 | h;
    }
    return r;
  }

  // At '-' or a digit: a JSON number; literal receives its text.
  Error ReadNumber(std::string_view& literal) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Unexpected("in numeric literal");
    }
    // A leading zero stands alone: in "012" the number ends after the 0, and the caller then
    // rejects the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Unexpected("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    // A view into the input, not a copy.
    literal = s_.substr(start, pos_ - start);
    return {};
  }

  Error ReadLiteral(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[k]) {
        // pos_ is on the first character that differs: "nul}" is reported at the brace, with 'l'
        // as the one expected.
        return Unexpected("in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")");
      }
    }
    return {};
  }

  // A scalar value at pos_ (string, number or literal), only checked.
  Error SkipScalar() {
    const char c = s_[pos_];
    if (c == '"') return ReadString(nullptr);
    if (c == '-' || IsDigit(c)) {
      std::string_view ignored;
      return ReadNumber(ignored);
    }
    if (c == 't') return ReadLiteral("true");
    if (c == 'f') return ReadLiteral("false");
    if (c == 'n') return ReadLiteral("null");
    // Also catches a closing bracket where a value is due, so the trailing comma in [1,] is an
    // error.
    return Unexpected("looking for beginning of value");
  }

  // After '{' or ',' in an object: a key string and its colon.
  Error SkipKey() {
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
    if (Error err = ReadString(nullptr)) return err;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != ':') return Unexpected("after object key");
    // Past the colon; the value itself is left to SkipValue's loop.
    ++pos_;
    return {};
  }

  // Checks one value of any shape and nesting depth. The stack holds one flag per open
  // container (true: object), so depth costs a bit of heap, not thread stack.
  Error SkipValue() {
    // For {"a":[1,2]} the object is pushed, its key skipped, the array pushed; the comma after 1
    // leads to the next value, ']' pops the array, '}' pops the object, and the empty stack ends
    // the walk.
    std::vector<bool> open;
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return Eof();
      const char c = s_[pos_];
      bool closedEmpty = false;
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        // An empty container is a finished value and is not pushed. Checking for the close right
        // after the opening, not after a comma, is what allows [] but not [1,].
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          closedEmpty = true;
        } else {
          open.push_back(c == '{');
          if (c == '{') {
            if (Error err = SkipKey()) return err;
          }
          continue;
        }
      }
      if (!closedEmpty) {
        if (Error err = SkipScalar()) return err;
      }
      // A value has ended: close containers until one continues with ','.
      for (;;) {
        // The outermost value is complete; whatever follows it is the caller's to judge.
        if (open.empty()) return {};
        SkipSpace();
        if (AtEnd()) return Eof();
        const bool object = open.back();
        const char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (object) {
            if (Error err = SkipKey()) return err;
          }
          // Leaves the inner loop; the outer one then reads the next element or member value.
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        return Unexpected(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  const JSONField* Match(std::initializer_list<JSONField> fields, const std::string& key) const {
    // Exact names are tried over the whole list first, so a key that fits one field exactly is not
    // taken by an earlier field that differs from it in case.
    for (const JSONField& f : fields) {
      if (f.key == key) return &f;
    }
    const std::string folded = FoldKey(key);
    for (const JSONField& f : fields) {
      if (FoldKey(f.key) == folded) return &f;
    }
    return nullptr;
  }

  std::string TypeErrorText(std::string_view kind, const JSONField& f, std::string_view type) const {
    return Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", kind, record_, f.key, type);
  }

  Error DecodeMember(const JSONField& f) {
    // pos_ is on the value's first character; DecodeObject has skipped the blanks and ruled out
    // the end of input.
    const char c = s_[pos_];
    if (c == 'n') return ReadLiteral("null");  // leaves the field as it is
    if (auto* str = std::get_if<std::string*>(&f.target)) {
      if (c == '"') {
        // Built aside and moved in once the closing quote is read, so a syntax error inside the
        // text leaves the field as it was.
        std::string value;
        // The rest of a large input bounds the text unless it holds invalid bytes; reserving
        // it spares a large text the copies of growing (pages never written stay unused).
        constexpr std::size_t kReserveAbove = 64 << 10;
        if (s_.size() - pos_ > kReserveAbove) value.reserve(s_.size() - pos_);
        if (Error err = ReadString(&value)) return err;
        // Gives back a reservation far too big for the text: 10000 bytes in a capacity of 1000000
        // exceed the limit of 20000 + 65536 and are shrunk.
        if (value.capacity() > 2 * value.size() + kReserveAbove) value.shrink_to_fit();
        **str = std::move(value);
        return {};
      }
      // The field keeps its old value, but the mismatched one must still be read to its end, both
      // to check its syntax and to reach the next member.
      if (const char* kind = KindOf(c)) NoteTypeError(TypeErrorText(kind, f, "string"));
      return SkipValue();
    }
    if (auto* num = std::get_if<std::int64_t*>(&f.target)) {
      if (c == '-' || IsDigit(c)) {
        std::string_view literal;
        if (Error err = ReadNumber(literal)) return err;
        // 1.5 and 1e3 are valid JSON but not integers here: they are noted as type errors and the
        // field stays unchanged.
        if (auto v = ParseInteger(literal)) {
          **num = *v;
        } else {
          NoteTypeError(TypeErrorText("number " + std::string(literal), f, "int64"));
        }
        return {};
      }
      if (const char* kind = KindOf(c)) NoteTypeError(TypeErrorText(kind, f, "int64"));
      return SkipValue();
    }
    // std::get throws if the target holds another type, so a new kind of target needs its own
    // branch above this line.
    bool* flag = std::get<bool*>(f.target);
    if (c == 't' || c == 'f') {
      if (Error err = ReadLiteral(c == 't' ? "true" : "false")) return err;
      *flag = c == 't';
      return {};
    }
    if (const char* kind = KindOf(c)) NoteTypeError(TypeErrorText(kind, f, "bool"));
    return SkipValue();
  }

  // A JSON number literal as int64: no fraction, no exponent, within range.
  static std::optional<std::int64_t> ParseInteger(std::string_view lit) {
    // ReadNumber has made sure of at least one digit, so lit is not empty, even after the sign is
    // removed.
    const bool negative = lit[0] == '-';
    if (negative) lit.remove_prefix(1);
    std::uint64_t v = 0;
    // The negative side reaches one further, to 2^63, than the positive side.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : lit) {
      if (!IsDigit(c)) return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests v * 10 + d against the limit without overflowing. On the positive side, with v =
      // 922337203685477580, a 7 passes, while for an 8 the bound drops to 922337203685477579 and
      // the number is refused.
      if (v > (limit - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest
    // int64 without a signed overflow.
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  }

  // At '{' of the top-level object.
  Error DecodeObject(std::initializer_list<JSONField> fields) {
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Eof();
    // A closing brace may stand here, but not after a comma, where the loop insists on a key:
    // {"a":1,} is an error.
    if (s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      std::string key;
      if (Error err = ReadString(&key)) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      if (AtEnd()) return Eof();
      const JSONField* f = Match(fields, key);
      // Keys without a field are checked and dropped. A repeated key is decoded again, so its last
      // fitting value stays.
      if (Error err = f ? DecodeMember(*f) : SkipValue()) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  std::string_view s_;
  std::string_view record_;
  std::size_t pos_ = 0;
  Error typeErr_;
};

}  // namespace

void AppendQuotedJSON(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kLowerHexDigits[c >> 4]);
          out.push_back(kLowerHexDigits[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kLowerHexDigits[c >> 4]);
            out.push_back(kLowerHexDigits[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    const std::int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      // Bad bytes are written as an escape, while a real U+FFFD in the input is copied as its own
      // bytes further down.
      out += "\\ufffd";
    } else if (r == 0x2028) {
      // Valid in JSON, but older JavaScript takes U+2028 and U+2029 as line ends inside a string
      // literal.
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond that.
  out.reserve(s.size() + 2);
  AppendQuotedJSON(out, s);
  return out;
}

Error DecodeJSONRecord(std::string_view data, std::string_view recordName,
                       std::initializer_list<JSONField> fields) {
  // Each call has its own Reader, so no position or noted error carries over to the next document.
  return Reader(data, recordName).Decode(fields);
}

}  // namespace base
