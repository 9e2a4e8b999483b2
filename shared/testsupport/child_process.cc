/*
 * Runs one program with its standard error on a pipe. A reader thread appends what arrives to
 * output_ and notifies cv_ while holding mu_, so WaitFor() and Output() can follow a child that is
 * still running. Wait() reaps the child, keeps its status for later calls and then lets the reader
 * catch up. The destructor relies on the same Wait() before it ends the thread.
 */
#include "shared/testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored and blocked signals survive exec. Without these resets, a test runner that ignores
  // SIGINT would start children that ignore it too, and Signal() would have no effect.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is full, because a push_back that reallocates would
  // leave them dangling.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("posix_spawn " + program + " failed");
  }
  errFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    while (!stop_) {
      // Poll with a timeout: a grandchild may hold the pipe open after the child exits.
      pollfd p{errFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      const ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      output_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  stop_ = true;
  // The reader sees stop_ within one 100 ms poll. Joining comes before the close, so the thread
  // cannot poll a closed or reused descriptor.
  if (reader_.joinable()) reader_.join();
  if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::WaitFor(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // End of file also ends the wait, so a child that died early does not cost the whole limit. The
  // second search tells the two outcomes apart.
  return cv_.wait_for(lock, limit, [&] { return output_.find(part) != std::string::npos || eof_; }) &&
         output_.find(part) != std::string::npos;
}

void ChildProcess::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is gone; give the reader a moment to take the rest of the pipe.
  std::unique_lock<std::mutex> lock(mu_);
  // Comes on top of limit. If a grandchild keeps the pipe open, eof_ stays false and the status is
  // returned after 2 s.
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return eof_; });
  return status_;
}

std::string ChildProcess::Output() {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

std::vector<std::string> ChildProcess::Messages() {
  std::vector<std::string> out;
  std::istringstream in(Output());
  for (std::string line; std::getline(in, line);) {
    // "2026/12/15 06:43:05.123456 " is 27 bytes.
    out.push_back(line.size() >= 27 && line[4] == '/' && line[19] == '.' ? line.substr(27) : line);
  }
  return out;
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    const auto eq = s.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return env;
}

}  // namespace testsupport
