// Go-style formatting for log lines and error texts.
//
// Verbs: %d (integer), %s (text, an error's text, a duration, a bool), %v (natural form:
// errors as their text, durations as in 250ms / 1.5s / 1m50s, bools as true/false, a list
// of texts as [a b]), %q (double-quoted with Go escapes), %w (like %v; Errorf keeps the
// error as the cause) and %% for a percent sign. An unknown verb or a missing operand
// prints as Go does (%!x(...) / %!d(MISSING)); these are bugs, not user input.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
// The longest period a setting may ask for, about 146 years: half of what Duration holds, so
// that the clock's now plus it cannot overflow. Longer settings are cut to it.
inline constexpr Duration kLongestDuration = Duration(std::numeric_limits<Duration::rep>::max() / 2);

// One operand of Sprintf.
class FormatArg {
 public:
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : v_(static_cast<std::int64_t>(v)) {}
  FormatArg(bool v) : v_(v) {}
  FormatArg(std::string_view v) : v_(v) {}
  FormatArg(const std::string& v) : v_(std::string_view(v)) {}
  FormatArg(const char* v) : v_(std::string_view(v)) {}
  FormatArg(const Error& v) : v_(&v) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  FormatArg(const std::vector<std::string>& v) : v_(&v) {}

  using Value = std::variant<std::int64_t, bool, std::string_view, const Error*, Duration,
                             const std::vector<std::string>*>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {FormatArg(args)...});
}

// Operands in their %v form joined by single blanks, with a trailing newline (Go's Sprintln).
std::string SprintlnArgs(std::initializer_list<FormatArg> args);
template <class... A>
std::string Sprintln(const A&... args) {
  return SprintlnArgs({FormatArg(args)...});
}

// An error whose text is Sprintf(format, args); the first %w operand becomes its cause,
// so Is() sees the cause's kind through the wrapping.
Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, {FormatArg(args)...});
}

// Go's strconv.Quote: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and invalid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable characters;
// printable characters (Unicode letters, marks, numbers, punctuation, symbols, ASCII space)
// stay as their UTF-8 bytes.
std::string Quote(std::string_view s);

// Go's time.Duration.String: 0s, 250ms, 1.5s, 1m50s, 2m0s, 1h0m0s (ns and µs below 1 ms).
std::string FormatDuration(Duration d);

// Number of Unicode code points; each byte that is not part of valid UTF-8 counts as one.
std::size_t RuneCount(std::string_view s);

}  // namespace base
