// Environment helpers. Settings are read at the moment of use; the program's own variables
// are trimmed, and an unset or blank variable counts as not set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The raw value, empty when unset.
std::string Getenv(std::string_view name);
// The value with surrounding white space removed.
std::string Setting(std::string_view name);
// Trimmed and lower-cased, for word values compared against fixed words.
std::string SettingWord(std::string_view name);
// A decimal integer with an optional leading '+' or '-' and nothing else (no inner blanks,
// no separators), within int64. The text must already be trimmed.
std::optional<std::int64_t> ParseInt64(std::string_view text);
// A setting in whole milliseconds: nullopt when it is not set, not a decimal integer or
// negative; a value above limit is cut to limit (deadlines must stay within the clock).
// What zero means is the caller's.
std::optional<std::chrono::nanoseconds> MillisecondSetting(std::string_view name, std::chrono::nanoseconds limit);

}  // namespace base
