#include "shared/base/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Hook() {
  static std::function<void(std::string_view)> h;
  return h;
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void LogMessage(std::string_view message) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  char prefix[40];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec));
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line.data(), line.size());

  std::lock_guard<std::mutex> lock(HookMutex());
  if (Hook()) Hook()(std::string_view(line).substr(static_cast<std::size_t>(n)));
}

void SetLogHook(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace base
