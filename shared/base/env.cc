/*
 * Reads environment variables afresh on each call and turns them into trimmed text, lower-case
 * words or numbers. An unset variable becomes an empty string, which ParseInt64 refuses, so
 * MillisecondSetting reports it as nullopt.
 */
#include "shared/base/env.h"

#include <cstdlib>
#include <limits>

#include "shared/base/strings.h"

namespace base {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string Setting(std::string_view name) { return std::string(TrimSpace(Getenv(name))); }

std::string SettingWord(std::string_view name) { return std::string(TrimSpace(ToLower(Getenv(name)))); }

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  bool neg = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses a step that would pass INT64_MIN. With v at -922337203685477580, a digit 8 gives
    // that same bound and is accepted, while 9 gives -922337203685477579 and is refused.
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!neg) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::chrono::nanoseconds> MillisecondSetting(std::string_view name, std::chrono::nanoseconds limit) {
  const std::optional<std::int64_t> ms = ParseInt64(Setting(name));
  if (!ms || *ms < 0) return std::nullopt;
  const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Compared as milliseconds, before any conversion, since a huge count would overflow in
  // nanoseconds.
  if (*ms > limitMs) return limit;
  return std::chrono::milliseconds(*ms);
}

}  // namespace base
