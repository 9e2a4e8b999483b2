// Test-only helpers: environment, temporary directories, captured log lines and fake tools.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Sets (or unsets, with std::nullopt) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under $TMPDIR, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Collects the log messages (without timestamp and trailing newline) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Messages containing part, in order.
  std::vector<std::string> Matching(std::string_view part) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fake desktop tools: shell scripts in a private directory that becomes the whole PATH for
// the scope (plus /usr/bin:/bin appended so that scripts can use coreutils, unless
// isolated). Each script runs with FAKE_OUT set to a directory where it may record what it
// saw; Record() writes the common things.
class FakeTools {
 public:
  // When isolated is true PATH is only the fake directory; scripts then use absolute paths
  // of coreutils through the variables the preamble sets ($CAT etc. are not provided: write
  // /bin/cat).
  explicit FakeTools(bool isolated = true);
  ~FakeTools();

  // Installs an executable script called name. body is sh code; the preamble records argv
  // (one argument per line, NUL-free) to $FAKE_OUT/<name>.argv (appending "---" between
  // runs), stdin to $FAKE_OUT/<name>.stdin (the last run), and the environment variable
  // values named in recordEnv to $FAKE_OUT/<name>.env. It also appends "<name>" to
  // $FAKE_OUT/calls, one line per run, so tests can check the order of runs.
  void Add(std::string_view name, std::string_view body, bool readStdin = true);
  void Remove(std::string_view name);
  // Names of the variables whose values each script records (in <name>.env as NAME=value).
  void RecordEnv(std::vector<std::string> names) { recordEnv_ = std::move(names); }

  std::string Dir() const { return dir_.path() + "/bin"; }
  std::string OutDir() const { return dir_.path() + "/out"; }
  // Contents of $FAKE_OUT/file, or "" when missing.
  std::string Read(std::string_view file) const;
  // The tools run so far, in order.
  std::vector<std::string> Calls() const;
  // argv of every run of name, each a list of arguments.
  std::vector<std::vector<std::string>> Argv(std::string_view name) const;

 private:
  TempDir dir_;
  std::vector<std::string> recordEnv_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> out_;
};

std::string ReadFile(const std::string& path);
// "NAME=value" entries as a map, the form a child's environment is handed to a process runner.
std::map<std::string, std::string> EnvMap(const std::vector<std::string>& env);
// The environment for the agent binary on a test desktop: desktopEnv with every FERRYPAD_ setting
// and the desktop-name hints removed, HOME set to home and the status endpoint switched off.
std::map<std::string, std::string> AgentEnv(const std::vector<std::string>& desktopEnv, const std::string& home);
void WriteFile(const std::string& path, std::string_view content, int mode = 0644);

// Runs the event loop until check holds (polled every 20 ms), at most timeout: what a test's
// calls left under way on the loop (a closing session, a reply) goes on meanwhile.
bool RunLoopUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How many inotify watches this process holds on the file at path (its inode and device, as
// /proc/self/fdinfo lists every watch); 0 when path cannot be reached.
int InotifyWatchesOn(const std::string& path);
// The CPU time this process has used so far, user and system, in microseconds.
long long CpuMicroseconds();

}  // namespace testsupport
