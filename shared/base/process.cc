// The process runner: posix_spawn for the start, a pidfd on the event loop for the exit,
// non-blocking pipes for input and output. No thread, no blocking wait, no shell.
#include "shared/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "shared/base/env.h"
#include "shared/base/fd.h"

extern char** environ;

namespace base {
namespace {

// What the drain after the exit takes at most. A background server left by the tool may
// keep writing into the pipe; the run must not follow it forever.
constexpr std::size_t kDrainLimit = 16 << 20;  // bytes

// Of a tool's output only the start and the end are kept while it runs: they hold what a
// failure report needs, and a tool that floods its output costs no more memory than this.
constexpr std::size_t kOutputHeadBytes = 32 << 10;
constexpr std::size_t kOutputTailBytes = 32 << 10;

void ignoreSigpipe() {
  // A tool that exits without reading its input makes our write fail with EPIPE; the signal
  // would otherwise end this process. Children get the default action back (see spawn).
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// Signal names as Go prints them ("signal: killed"); Linux numbering.
std::string signalText(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// Keeps our pipe ends off 0, 1 and 2 (possible when this process runs with one of them
// closed), so that the child's dup2 sequence cannot overwrite one end with another.
bool aboveStdio(Fd& fd) {
  if (fd.Get() > 2) return true;
  const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.Reset(moved);
  return true;
}

// A fresh pipe end has no status flag but its access mode, which F_SETFL leaves alone.
bool setNonBlocking(const Fd& fd) { return ::fcntl(fd.Get(), F_SETFL, O_NONBLOCK) == 0; }

// A pipe for one run. The end kept by this process is read and written from the event loop,
// which must never wait in read(2) or write(2): the caller makes it non-blocking before its
// first use (see InputPipe and OutputPipe). The child's end stays blocking, as tools expect
// of their standard descriptors.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.Reset(p[0]);
  writeEnd.Reset(p[1]);
  return aboveStdio(readEnd) && aboveStdio(writeEnd);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with every variable named in extra removed, then extra, so that
// an extra entry replaces an inherited one instead of standing behind it.
std::vector<char*> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& x : extra) {
      if (envName(x) == envName(*e)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void killStarted(int pidfd, pid_t pid) {
  // Only the started process: a background server it left in our process group keeps the
  // clipboard alive and must survive. The pidfd cannot hit a recycled PID.
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS) {
    ::kill(pid, SIGKILL);
  }
}

// The first kOutputHeadBytes and the last kOutputTailBytes of a stream, and how many bytes
// in between were dropped.
class HeadAndTail {
 public:
  void Append(const char* p, std::size_t n) {
    const std::size_t toHead = std::min(n, kOutputHeadBytes - head_.size());
    head_.append(p, toHead);
    p += toHead;
    n -= toHead;
    if (n == 0) return;
    tail_.append(p, n);
    if (tail_.size() > 2 * kOutputTailBytes) {  // trim in batches, not on every read
      const std::size_t drop = tail_.size() - kOutputTailBytes;
      dropped_ += drop;
      tail_.erase(0, drop);
    }
  }
  // The head, a line saying how much was left out (if anything was), and the tail.
  std::string Take() {
    if (tail_.size() > kOutputTailBytes) {
      dropped_ += tail_.size() - kOutputTailBytes;
      tail_.erase(0, tail_.size() - kOutputTailBytes);
    }
    std::string out = std::move(head_);
    if (dropped_ > 0) out += "\n[... " + std::to_string(dropped_) + " bytes of output left out ...]\n";
    out += tail_;
    head_.clear();
    tail_.clear();
    dropped_ = 0;
    return out;
  }

 private:
  std::string head_;
  std::string tail_;
  std::size_t dropped_ = 0;
};

// The output pipe, read whenever it is readable. Handlers run after the run may have
// returned, so they share ownership of it.
struct OutputPipe {
  // Non-blocking through the descriptor object, so that its first wait does not set it again.
  explicit OutputPipe(Fd fd) : desc(Io(), fd.Release()) { desc.non_blocking(true, nonBlockingErr); }
  asio::posix::stream_descriptor desc;
  boost::system::error_code nonBlockingErr;
  HeadAndTail data;
  bool finished = false;
  bool ended = false;  // end of file or an error seen: nothing more will come

  // Reads what is there; false at end of file or on an error.
  bool ReadAvailable(std::size_t limit) {
    if (ended) return false;
    char buf[65536];
    std::size_t taken = 0;
    while (taken < limit) {
      const ssize_t n = ::read(desc.native_handle(), buf, sizeof buf);
      if (n > 0) {
        data.Append(buf, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      ended = true;
      return false;
    }
    return true;
  }

  static void Watch(const std::shared_ptr<OutputPipe>& self) {
    self->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self](const boost::system::error_code& ec) {
                            if (ec || self->finished) return;
                            if (self->ReadAvailable(kDrainLimit)) Watch(self);
                          });
  }

  // After the exit: what is already in the pipe, then close. Not until end of file, which a
  // background server holding the pipe would postpone indefinitely.
  void Finish() {
    finished = true;
    boost::system::error_code ignored;
    desc.cancel(ignored);
    ReadAvailable(kDrainLimit);
    desc.close(ignored);
  }
};

// The input: written at once as far as the pipe takes it, which for the texts of a paste is
// all of it; only a larger rest is fed from the event loop while the tool reads. A write
// error (EPIPE: the tool stopped reading) only ends the input. Handlers run after the run may
// have returned, so they share ownership of it.
struct InputPipe {
  InputPipe(Fd fd, std::string text) : desc(Io(), fd.Release()), input(std::move(text)) {}
  asio::posix::stream_descriptor desc;
  std::string input;

  // Writes what the pipe takes now; true when nothing is left to feed (all written, or the
  // input ended by an error). fd is non-blocking.
  static bool WriteNow(int fd, std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return true;
    }
    if (done == text.size()) return true;
    text.erase(0, done);
    return false;
  }

  // Null when the whole input was written (or ended) at once; the pipe is then closed.
  static std::shared_ptr<InputPipe> Start(Fd fd, std::string text) {
    if (text.empty() || (setNonBlocking(fd) && WriteNow(fd.Get(), text))) return nullptr;
    auto self = std::make_shared<InputPipe>(std::move(fd), std::move(text));
    asio::async_write(self->desc, asio::buffer(self->input),
                      [self](const boost::system::error_code&, std::size_t) {
                        boost::system::error_code ignored;
                        self->desc.close(ignored);
                      });
    return self;
  }
  void Close() {
    boost::system::error_code ignored;
    desc.close(ignored);
  }
};

struct Spawned {
  pid_t pid = -1;
  Error err;
};

// The child's descriptors: stdin from stdinFd, stdout and stderr to outFd, nothing else.
// glibc checks every descriptor named here against the descriptor limit with a getrlimit
// call (seven per run); the pipes of successive runs usually get the same numbers, so the
// actions are kept and reused while the numbers match. Thread of Io() only.
class childDescriptors {
 public:
  childDescriptors() = default;
  childDescriptors(const childDescriptors&) = delete;
  childDescriptors& operator=(const childDescriptors&) = delete;
  ~childDescriptors() { Drop(); }

  const posix_spawn_file_actions_t* For(int stdinFd, int outFd) {
    if (ready_ && stdinFd == stdinFd_ && outFd == outFd_) return &actions_;
    Drop();
    posix_spawn_file_actions_init(&actions_);
    ready_ = true;
    if (posix_spawn_file_actions_adddup2(&actions_, stdinFd, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions_, outFd, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&actions_, outFd, 2) != 0 ||
        // Background servers (xclip, wl-copy) keep whatever they inherit, a listening socket too.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3) != 0) {
      Drop();
      return nullptr;
    }
    stdinFd_ = stdinFd;
    outFd_ = outFd;
    return &actions_;
  }

 private:
  void Drop() {
    if (ready_) posix_spawn_file_actions_destroy(&actions_);
    ready_ = false;
  }

  posix_spawn_file_actions_t actions_{};
  bool ready_ = false;
  int stdinFd_ = -1;
  int outFd_ = -1;
};

Spawned spawn(const std::string& path, const Command& cmd, int stdinFd, int outFd) {
  static childDescriptors descriptors;
  Spawned s;
  const posix_spawn_file_actions_t* actions = descriptors.For(stdinFd, outFd);
  if (actions == nullptr) {
    s.err = Error::Make("fork/exec " + path + ": " + OSErrorText(EBADF), Kind::startFailed);
    return s;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // This process ignores SIGPIPE; the tool must not inherit that.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = childEnvironment(cmd.extraEnv);

  const int rc = ::posix_spawn(&s.pid, path.c_str(), actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    s.pid = -1;
    s.err = Error::Make("fork/exec " + path + ": " + OSErrorText(rc), Kind::startFailed);
  }
  return s;
}

Error startError(const std::string& what, int e) {
  return Error::Make(what + ": " + OSErrorText(e), Kind::startFailed);
}

// Reaps a child whose run was abandoned (the awaiting coroutine was cancelled) once it has
// died from the SIGKILL already sent, without blocking the loop.
void reapLater(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid) {
  pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                    [pidfd, pid](const boost::system::error_code& ec) {
                      siginfo_t info{};
                      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
                          info.si_pid == 0 && !ec) {
                        reapLater(pidfd, pid);
                      }
                    });
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return isExecutableFile(path) ? path : std::string();
  }
  // Relative entries (an empty one means the current directory) are skipped: a program is
  // never picked up from wherever the agent happens to run.
  const std::string path = Getenv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

asio::awaitable<RunResult> Run(Context ctx, Command cmd) {
  ignoreSigpipe();
  RunResult result;
  if (ctx.IsDone()) {
    result.err = ctx.Err();
    co_return result;
  }

  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    path = LookPath(cmd.program);
    if (path.empty()) {
      result.err = Error::Make("exec: " + Quote(cmd.program) + ": executable file not found in $PATH",
                               Kind::notFound);
      co_return result;
    }
  }

  Fd stdinRead, stdinWrite, outRead, outWrite;
  if (!makePipe(stdinRead, stdinWrite) || !makePipe(outRead, outWrite)) {
    result.err = startError("pipe", errno);
    co_return result;
  }
  auto output = std::make_shared<OutputPipe>(std::move(outRead));
  if (output->nonBlockingErr) {
    result.err = startError("pipe", output->nonBlockingErr.value());
    co_return result;
  }
  Spawned child = spawn(path, cmd, stdinRead.Get(), outWrite.Get());
  stdinRead.Reset();
  outWrite.Reset();
  if (child.err) {
    result.err = child.err;
    co_return result;
  }

  Fd pidfdOwner(pidfdOpen(child.pid));
  if (pidfdOwner.Get() < 0) {
    const int e = errno;
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    result.err = startError("pidfd_open", e);
    co_return result;
  }
  auto pidfd = std::make_shared<asio::posix::stream_descriptor>(Io(), pidfdOwner.Release());

  std::shared_ptr<InputPipe> input = InputPipe::Start(std::move(stdinWrite), std::move(cmd.input));
  OutputPipe::Watch(output);

  bool killedByContext = false;
  Context::Subscription onEnd = ctx.OnDone([&killedByContext, fd = pidfd->native_handle(), pid = child.pid] {
    killedByContext = true;
    killStarted(fd, pid);
  });

  siginfo_t info{};
  for (;;) {
    boost::system::error_code ec;
    co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The caller abandoned the run: the tool must not outlive it, nor become a zombie.
      killStarted(pidfd->native_handle(), child.pid);
      if (input) input->Close();
      output->Finish();
      reapLater(pidfd, child.pid);
      result.output = output->data.Take();
      result.err = Error::Make("signal: killed", Kind::killed);
      co_return result;
    }
    info = siginfo_t{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid != 0) break;
    if (rc != 0 && errno != EINTR) {  // reaped elsewhere (a stray waitpid(-1)): status unknown
      info.si_pid = 0;
      break;
    }
  }
  onEnd = Context::Subscription();

  if (input) input->Close();
  output->Finish();
  result.output = output->data.Take();

  if (info.si_pid == 0) {
    result.err = Error::Make("wait: no child processes", Kind::other);
  } else if (info.si_code == CLD_EXITED) {
    if (info.si_status != 0) {
      result.err = Error::Make("exit status " + std::to_string(info.si_status), Kind::exited);
    }
  } else {
    std::string text = "signal: " + signalText(info.si_status);
    if (info.si_code == CLD_DUMPED) text += " (core dumped)";
    // The context's error rides along as the cause, so callers can tell a deadline from a
    // cancellation; the text stays the platform's.
    result.err = Error::Make(std::move(text), Kind::killed, killedByContext ? ctx.Err() : Error());
  }
  co_return result;
}

}  // namespace base
