// Fuzz target for the settings read from the environment: integers (the millisecond
// timeouts and delays) and the trimming every setting goes through.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/env.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

// The same rule written another way: an optional sign, then only decimal digits, within int64.
std::optional<std::int64_t> referenceInt64(std::string_view s) {
  std::string text(s);
  if (!text.empty() && text[0] == '+') {
    if (text.size() > 1 && text[1] == '-') return std::nullopt;  // "+-1" is no number
    text.erase(0, 1);
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);
  const std::optional<std::int64_t> got = base::ParseInt64(in);
  if (got != referenceInt64(in)) {
    fuzzcheck::fail("ParseInt64 disagrees with the reference", in, got ? std::to_string(*got) : "none");
  }
  // A number that reads back is written back as the same digits, less a '+' and leading zeros.
  if (got && base::ParseInt64(std::to_string(*got)) != got) fuzzcheck::fail("a number does not read back", in);

  if (in.find('\0') != std::string_view::npos) return 0;  // no environment value holds a NUL
  const std::string value(in);
  ::setenv("FERRYPAD_FUZZ_SETTING", value.c_str(), 1);
  const std::string setting = base::Setting("FERRYPAD_FUZZ_SETTING");
  if (!setting.empty() && (isSpace(setting.front()) || isSpace(setting.back()))) {
    fuzzcheck::fail("a setting keeps surrounding white space", in, setting);
  }
  if (value.find(setting) == std::string::npos) fuzzcheck::fail("a setting is not part of its value", in, setting);
  return 0;
}
