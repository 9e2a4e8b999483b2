// Fuzz target for the dev server's JSON reader: request bodies and agent frames are outside
// input, and the paste frames it writes must always be valid JSON and valid UTF-8.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "shared/base/utf8.h"
#include "shared/fuzzsupport/fuzz_check.h"
#include "tools/devserver/flat_json.h"

namespace {

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string withReplacements(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (base::DecodeRune(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Both values of the same alternative.
bool sameValue(const devserver::jsonValue& a, const devserver::jsonValue& b) {
  if (const bool* x = std::get_if<bool>(&a)) return *x == std::get<bool>(b);
  if (const std::int64_t* x = std::get_if<std::int64_t>(&a)) return *x == std::get<std::int64_t>(b);
  if (const double* x = std::get_if<double>(&a)) return *x == std::get<double>(b);
  if (const std::string* x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
  return true;  // null, or a skipped nested value
}

// The object written out again; false when it holds a number JSON cannot show (an infinity).
bool encode(const devserver::jsonObject& obj, std::string& out) {
  out.assign(1, '{');
  for (const auto& [key, value] : obj) {
    if (out.size() > 1) out += ",";
    out += devserver::jsonQuote(key) + ":";
    if (std::holds_alternative<devserver::jsonNull>(value)) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*i);
    } else if (const double* d = std::get_if<double>(&value)) {
      if (!std::isfinite(*d)) return false;
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      out += buf;
      if (out.find_first_of(".eE", out.size() - std::string_view(buf).size()) == std::string::npos) out += ".0";
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      out += devserver::jsonQuote(*s);
    } else {
      out += "[]";
    }
  }
  out += "}";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);

  // Any text quoted for a frame is valid UTF-8 and reads back (invalid bytes as U+FFFD).
  const std::string quoted = devserver::jsonQuote(in);
  if (!fuzzcheck::validUTF8(quoted)) fuzzcheck::fail("a quoted text is not valid UTF-8", in, quoted);
  auto wrapped = devserver::parseFlatObject("{\"body\":" + quoted + "}");
  if (wrapped.err) fuzzcheck::fail("a quoted text does not parse", in, quoted);
  const std::optional<std::string> body = devserver::stringField(wrapped.value, "body");
  if (!body || *body != withReplacements(in)) fuzzcheck::fail("a quoted text reads back differently", in, quoted);

  auto parsed = devserver::parseFlatObject(in);
  if (parsed.err) return 0;
  for (const auto& [key, value] : parsed.value) {
    const std::string* s = std::get_if<std::string>(&value);
    if (!fuzzcheck::validUTF8(key) || (s && !fuzzcheck::validUTF8(*s))) fuzzcheck::fail("a parsed text is not valid UTF-8", in);
  }
  // The object written out again parses to the same object.
  std::string rewritten;
  if (!encode(parsed.value, rewritten)) return 0;
  auto again = devserver::parseFlatObject(rewritten);
  if (again.err) fuzzcheck::fail("a parsed object written out again does not parse", in, rewritten);
  if (again.value.size() != parsed.value.size()) fuzzcheck::fail("an object rewritten lost members", in, rewritten);
  for (const auto& [key, value] : parsed.value) {
    auto it = again.value.find(key);
    if (it == again.value.end() || it->second.index() != value.index()) {
      fuzzcheck::fail("an object rewritten changed a member", in, rewritten);
    }
    if (!sameValue(value, it->second)) fuzzcheck::fail("an object rewritten changed a value", in, rewritten);
  }
  return 0;
}
