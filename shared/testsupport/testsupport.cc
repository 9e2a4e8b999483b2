/*
 * Gives tests a controlled process environment around the code they exercise. FakeTools builds on
 * the other helpers: it keeps its scripts and their recordings in a TempDir, points PATH and
 * FAKE_OUT there through ScopedEnv, installs scripts with WriteFile and reads back what they
 * recorded with ReadFile. Environment variables and the log hook belong to the whole process, so
 * the objects that change them affect everything in it until they are destroyed.
 */
#include "shared/testsupport/testsupport.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared/base/log.h"
#include "shared/base/task.h"

namespace testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because the setenv or unsetenv below may invalidate the pointer getenv
  // returned.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrypad-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  // The hook holds this, so the destructor has to unhook before mu_ and lines_ go away.
  base::SetLogHook([this](std::string_view m) {
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(m);
  });
}

LogCapture::~LogCapture() { base::SetLogHook(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(std::string_view part) const {
  std::vector<std::string> out;
  // Works on the copy from Lines(), which takes mu_ itself; holding the lock here as well would
  // deadlock.
  for (const std::string& l : Lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content, int mode) {
  {
    // The inner block flushes and closes the stream before chmod; a script still open for writing
    // could not be executed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

FakeTools::FakeTools(bool isolated) {
  std::filesystem::create_directories(Dir());
  std::filesystem::create_directories(OutDir());
  path_.emplace("PATH", isolated ? Dir() : Dir() + ":/usr/bin:/bin");
  out_.emplace("FAKE_OUT", OutDir());
}

// Members are destroyed in reverse order, so FAKE_OUT and PATH are restored before dir_ deletes
// the directories they point to.
FakeTools::~FakeTools() = default;

void FakeTools::Add(std::string_view name, std::string_view body, bool readStdin) {
  const std::string n(name);
  std::string script = "#!/bin/sh\n";
  script += "printf '%s\\n' '" + n + "' >>\"$FAKE_OUT/calls\"\n";
  script += "[ -s \"$FAKE_OUT/" + n + ".argv\" ] && printf -- '---\\n' >>\"$FAKE_OUT/" + n + ".argv\"\n";
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$FAKE_OUT/" + n + ".argv\"; done\n";
  // The names are written into the script now, so RecordEnv must be called before Add.
  for (const std::string& v : recordEnv_) {
    // The "-<unset>" default tells an unset variable from an empty one, which is recorded as NAME=
    // with nothing after it.
    script += "printf '%s\\n' \"" + v + "=${" + v + "-<unset>}\" >>\"$FAKE_OUT/" + n + ".env\"\n";
  }
  // cat runs until end of input, so pass readStdin as false when nobody closes the tool's stdin.
  if (readStdin) script += "/bin/cat >\"$FAKE_OUT/" + n + ".stdin\"\n";
  script += std::string(body);
  script += "\n";
  WriteFile(Dir() + "/" + n, script, 0755);
}

void FakeTools::Remove(std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(Dir() + "/" + std::string(name), ec);
}

std::string FakeTools::Read(std::string_view file) const { return ReadFile(OutDir() + "/" + std::string(file)); }

std::vector<std::string> FakeTools::Calls() const {
  std::vector<std::string> out;
  std::istringstream in(Read("calls"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::vector<std::string>> FakeTools::Argv(std::string_view name) const {
  std::vector<std::vector<std::string>> runs;
  const std::string text = Read(std::string(name) + ".argv");
  if (text.empty()) return runs;
  runs.emplace_back();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line == "---") {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  return runs;
}

std::map<std::string, std::string> EnvMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const std::string& e : env) {
    // Only the first '=' splits: "A=b=c" gives A the value "b=c". An entry without one is dropped,
    // and a later duplicate wins.
    const auto eq = e.find('=');
    if (eq != std::string::npos) out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

bool RunLoopUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  return base::RunSync([&]() -> asio::awaitable<bool> {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // check runs before the clock is read, so a condition that already holds succeeds even with a
    // zero timeout.
    while (!check()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      co_await base::Sleep(std::chrono::milliseconds(20));
    }
    co_return true;
  }());
}

std::map<std::string, std::string> AgentEnv(const std::vector<std::string>& desktopEnv, const std::string& home) {
  std::map<std::string, std::string> env = EnvMap(desktopEnv);
  // erase returns the following element, which keeps the iterator valid. The agent address is set
  // after this loop, which would otherwise remove it.
  for (auto it = env.begin(); it != env.end();) it = it->first.rfind("FERRYPAD_", 0) == 0 ? env.erase(it) : std::next(it);
  env.erase("XDG_CURRENT_DESKTOP");
  env.erase("KDE_FULL_SESSION");
  env["HOME"] = home;
  env["FERRYPAD_AGENT_ADDR"] = std::string("-");
  return env;
}

int InotifyWatchesOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // "inotify wd:3 ino:1a2b sdev:800001 mask:...": both numbers in hex, the device as the
  // kernel encodes it (major << 20 | minor).
  std::ostringstream want;
  // The closing space makes the device number match in full and not as a prefix. Device 8:1 gives
  // 8 << 20 | 1, printed as 800001.
  want << std::hex << " ino:" << st.st_ino << " sdev:" << ((::major(st.st_dev) << 20) | ::minor(st.st_dev)) << " ";
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream info(e.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0 && line.find(want.str()) != std::string::npos) ++n;
    }
  }
  return n;
}

long long CpuMicroseconds() {
  rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  // Widened before the multiplication; 2 s and 500 us give 2000500.
  const auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  return us(use.ru_utime) + us(use.ru_stime);
}

}  // namespace testsupport
