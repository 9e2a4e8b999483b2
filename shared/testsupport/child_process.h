// Runs a program (usually the ferrypad-agent binary) as a child for black-box tests: a given
// environment, standard error collected by a thread, waits on lines with deadlines, signals
// by PID, exit status.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // env is the child's whole environment (NAME -> value).
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // SIGKILL if still running, then reaps
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until the collected output holds part; false at the deadline.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for the exit; the exit status, or 128+signal when killed by a signal, or nullopt at
  // the deadline.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Output();
  // The log messages: each line with its "YYYY/MM/DD HH:MM:SS.uuuuuu " prefix removed.
  std::vector<std::string> Messages();

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  std::atomic<bool> stop_{false};
  std::optional<int> status_;
};

// The environment of the test process, for starting children with a few changes.
std::map<std::string, std::string> CurrentEnvironment();

}  // namespace testsupport
