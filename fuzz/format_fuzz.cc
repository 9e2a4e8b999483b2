// Fuzz target for the formatter: %q quotes texts from servers, tools and users into log
// lines and error texts, durations come from settings, and format strings must never crash
// whatever their operands.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/format.h"
#include "shared/base/utf8.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a double-quoted literal with Go's escapes back into its bytes; nullopt when the
// text is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    static constexpr std::string_view kValues = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t k = kSimple.find(e); k != std::string_view::npos) {
      out.push_back(kValues[k]);
      continue;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int d = 0; d < digits; ++d) {
      const int h = hexValue(q[i + d]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      base::AppendRune(out, static_cast<std::int32_t>(v));
    }
  }
  return out;
}

// Reads a duration in the form FormatDuration writes ("-1h2m3.5s", "250ms", "1.5µs", "0s")
// back into nanoseconds.
std::optional<std::int64_t> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s == "0s") return 0;
  if (s.empty()) return std::nullopt;
  unsigned __int128 total = 0;
  while (!s.empty()) {
    unsigned __int128 whole = 0;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == 0) return std::nullopt;
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + static_cast<unsigned>(s[i++] - '0');
        scale *= 10;
      }
    }
    s.remove_prefix(i);
    struct unitName {
      std::string_view name;
      std::uint64_t ns;
    };
    // "ms" before "m": the first that matches is the one meant.
    static constexpr unitName kUnits[] = {{"ns", 1},          {"\xC2\xB5s", 1000},     {"ms", 1000000},
                                          {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000}};
    const unitName* unit = nullptr;
    for (const unitName& u : kUnits) {
      if (s.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += whole * unit->ns + frac * unit->ns / scale;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (total > limit || (!neg && total == limit)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(total)) : static_cast<std::int64_t>(total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);

  // A quoted text is one line of printable, valid UTF-8 and reads back as the very bytes.
  const std::string q = base::Quote(in);
  for (char ch : q) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) fuzzcheck::fail("a quoted text holds a control byte", in, q);
  }
  if (!fuzzcheck::validUTF8(q)) fuzzcheck::fail("a quoted text is not valid UTF-8", in, q);
  if (unquote(q) != std::string(in)) fuzzcheck::fail("a quoted text does not read back", in, q);
  if (base::Sprintf("%q", in) != q) fuzzcheck::fail("%q differs from Quote", in);

  // Any duration is written in a form that reads back exactly.
  std::int64_t ns = 0;
  std::memcpy(&ns, in.data(), std::min(in.size(), sizeof ns));
  const std::string d = base::FormatDuration(base::Duration(ns));
  if (parseDuration(d) != ns) fuzzcheck::fail("a duration does not read back", in, d);

  // The input as a format string, with one operand of each kind: never a crash. Without
  // operands, a text without verbs comes out unchanged.
  const base::Error err = base::Error::Make("boom");
  const std::vector<std::string> list{"a", std::string(in)};
  (void)base::Sprintf(in, ns, in, true, base::Duration(ns), err, list);
  const std::string plain = base::SprintfArgs(in, {});
  if (in.find('%') == std::string_view::npos && plain != in) fuzzcheck::fail("a text without verbs changed", in, plain);
  const base::Error inner = base::Error::Make("inner", base::Kind::canceled);
  (void)base::Errorf(in, inner, ns);
  // Any text in front of a wrapped error keeps the cause visible to Is() and the text whole.
  const base::Error wrapped = base::Errorf("%s: %w", in, inner);
  if (!Is(wrapped, base::Kind::canceled) || wrapped.Text() != std::string(in) + ": inner") {
    fuzzcheck::fail("a wrapped error lost its cause or its text", in, wrapped.Text());
  }
  (void)base::Sprintln(in, ns, base::Duration(ns), list);
  return 0;
}
