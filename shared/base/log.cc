#include "shared/base/log.h"

#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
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

// One line at a time, so that a line written in pieces is never split by another.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// Writes every byte of the pieces in order, resuming after short writes and waiting for the
// descriptor to take more when it is non-blocking and full (a terminal shared with a program
// that set O_NONBLOCK, a slow pipe reader): a log line is never dropped. Gives up only on a
// real error (a closed descriptor, EPIPE).
void WriteAll(int fd, iovec* iov, int count) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  while (count > 0) {
    const ssize_t w = ::writev(fd, iov, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      return;
    }
    auto done = static_cast<std::size_t>(w);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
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
  // The message is written where it is: a line holding a large text is not copied again.
  const bool addNewline = message.empty() || message.back() != '\n';
  char newline = '\n';
  iovec iov[3] = {{prefix, static_cast<std::size_t>(n)},
                  {const_cast<char*>(message.data()), message.size()},
                  {&newline, addNewline ? 1u : 0u}};
  WriteAll(STDERR_FILENO, iov, 3);

  std::lock_guard<std::mutex> lock(HookMutex());
  if (Hook()) {
    if (addNewline) {
      std::string withNewline(message);
      withNewline.push_back('\n');
      Hook()(withNewline);
    } else {
      Hook()(message);
    }
  }
}

void SetLogHook(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace base
