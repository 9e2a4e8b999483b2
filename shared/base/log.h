// The one process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS.uuuuuu message\n" in local time, written whole with one write(2), a
// newline added unless the message ends in one. Safe to call from any thread. When standard
// error is non-blocking and full, the call waits until the line fits: no line is dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shared/base/format.h"

namespace base {

// Writes one line (the timestamp prefix is added here).
void LogMessage(std::string_view message);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  LogMessage(Sprintf(format, args...));
}
// Operands joined by single blanks.
template <class... A>
void Logln(const A&... args) {
  LogMessage(Sprintln(args...));
}

// Test hook: while set, each message (without timestamp, with its trailing newline) is also
// passed to hook. Pass nullptr to remove.
void SetLogHook(std::function<void(std::string_view message)> hook);

}  // namespace base
