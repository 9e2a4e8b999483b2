/*
 * Starts headless X11 and Wayland sessions, and programs inside them, for tests. Process::Start,
 * RunCapture and both desktops go through spawn(), which fixes the child's descriptors, signals
 * and environment; a Process then owns the PID until it is reaped. Each desktop constructor blocks
 * until its server is usable: Xvfb reports its display number through a pipe, while sway is found
 * by the sockets in its runtime directory and then queried with swaymsg. The names learned there
 * feed the environments given to later clients. Clients are stopped before their server.
 */
#include "shared/testsupport/desktop.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A user and group id with no account behind it, so that the session can be switched to it
// without creating one.
uid_t unusedId() {
  // Tries 61000 to 61999. The same number serves as user and group id, so it has to be free in
  // both databases.
  for (uid_t id = kDesktopIdBase; id < kDesktopIdBase + 1000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(static_cast<gid_t>(id)) == nullptr) return id;
  }
  throw std::runtime_error("no unused user and group id from " + std::to_string(kDesktopIdBase) + " on");
}

std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    // Comparing with the '=' included keeps "PATH" from matching "PATHEXT=...". The first match
    // wins, and an absent name looks the same as an empty value.
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  }
  return {};
}

// argv[0] on the PATH of the child's environment (the test's own PATH may be a fake one).
std::string resolve(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = valueOf(env, "PATH");
  if (path.empty()) path = kSystemPath;
  std::size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) start takes the values 0 and 9, then 14, which ends the
  // loop. Empty entries are skipped, so the current directory is not searched on their account.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // posix_spawn does no PATH search of its own, so a program that was not found normally surfaces
  // as the exception in spawn().
  return name;
}

// Spawns argv with env in the directory cwd (the caller's own when empty); passFd (if >= 0)
// becomes the child's descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath,
            int passFd, int captureFd = -1, const std::string& cwd = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they are added. With cwd set, a relative log or
  // program path is therefore taken from cwd, not from the test's directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (captureFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, captureFd, 1);
    posix_spawn_file_actions_adddup2(&fa, captureFd, 2);
  } else {
    const std::string out = logPath.empty() ? std::string("/dev/null") : logPath;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Sharing one open file keeps the two streams in the order they were written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  int firstClosed = 3;
  if (passFd >= 0) {
    // dup2 clears close-on-exec on the copy, so descriptor 3 survives exec although passFd itself
    // does not. It has to precede the closefrom below, which would otherwise close passFd before
    // it was copied.
    posix_spawn_file_actions_adddup2(&fa, passFd, 3);
    firstClosed = 4;
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, firstClosed);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask are inherited across exec. Resetting both means SIGTERM
  // from Process::Stop() is not already blocked or ignored when the program starts.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // av and ev only borrow the strings of argv and env, which outlive the posix_spawn call.
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::string program = resolve(argv.at(0), env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

// Takes over fd and returns a copy numbered 10 or higher. spawn() rewrites descriptors 0 to 3 in
// the child; a pipe end that happened to have one of those numbers would be overwritten before it
// was duplicated.
int highCloexec(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set, const std::vector<std::string>& drop) {
  auto nameOf = [](std::string_view e) { return std::string(e.substr(0, e.find('='))); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string name = nameOf(*e);
    bool skip = false;
    // drop filters inherited entries only, so a name that is in both drop and set still reaches
    // the child with the value from set. With set {"DISPLAY=:5"}, the inherited DISPLAY goes and
    // ":5" is appended.
    for (const std::string& d : drop) skip = skip || d == name;
    for (const std::string& s : set) skip = skip || nameOf(s) == name;
    if (!skip) env.emplace_back(*e);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The check comes before the deadline test, so it runs at least once, even with a zero
    // timeout. A slow check can carry the wait past the deadline, since it is not interrupted.
    if (check()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Process Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& logPath, const std::string& cwd) {
  Process p;
  p.pid_ = spawn(argv, env, logPath, -1, -1, cwd);
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first; overwriting its PID would leave it running with nobody
    // to reap it. The exchange then empties o, so only one object ever signals the new child.
    Stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  // Zero means the child has not changed state. Otherwise the PID is forgotten, because once
  // reaped the number may be given to another process, which Stop() must not signal.
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  // Clearing pid_ first makes a second Stop() a no-op.
  const pid_t pid = std::exchange(pid_, -1);
  // A child that had already exited is reaped here and gets no signal.
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
  ::kill(pid, SIGTERM);
  // The check itself reaps the child, so the blocking wait below is needed only after SIGKILL.
  const bool ended = WaitUntil([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(2));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string RunCapture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* exitStatus,
                       std::chrono::milliseconds timeout) {
  // Set in advance, so that a timeout, or an exception from below, leaves -1 in place.
  if (exitStatus) *exitStatus = -1;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int readEnd = highCloexec(p[0]);
  const int writeEnd = highCloexec(p[1]);
  pid_t pid;
  try {
    pid = spawn(argv, env, {}, -1, writeEnd);
  } catch (...) {
    ::close(readEnd);
    ::close(writeEnd);
    throw;
  }
  ::close(writeEnd);
  ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
  // Over when the program exits, not at end of file: wl-copy and xclip leave a background
  // server holding the output.
  std::string out;
  int status = 0;
  bool exited = false;
  // Reads until the pipe is empty for now. This depends on O_NONBLOCK: with a blocking descriptor,
  // a background process holding the write end would make the read hang.
  auto drain = [&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(readEnd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  };
  const auto deadline = Clock::now() + timeout;
  // Each round empties the pipe before looking for the exit, so a program with much output does
  // not stall on a full pipe. The 5 ms poll bounds how late a silent exit is noticed.
  while (!exited && Clock::now() < deadline) {
    pollfd pfd{readEnd, POLLIN, 0};
    ::poll(&pfd, 1, 5);
    drain();
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Picks up what the program wrote between the last drain and its exit.
  drain();
  ::close(readEnd);
  // After a timeout exited is still false, so the SIGKILL sent above is not reported as 137.
  if (exitStatus && exited) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// The bus answers GetNameOwner with an error when nobody owns the name, and dbus-send then exits
// non-zero. A timeout leaves -1, which also counts as not owned.
bool BusNameOwned(const std::vector<std::string>& env, const std::string& name) {
  int status = -1;
  RunCapture({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.GetNameOwner", "string:" + name},
             env, &status, std::chrono::seconds(5));
  return status == 0;
}

X11Desktop::X11Desktop() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int readEnd = highCloexec(p[0]);
  const int writeEnd = highCloexec(p[1]);
  const std::string log = dir_.Join("Xvfb.log");
  // With -displayfd the server picks a free display itself and writes its number to descriptor 3,
  // where spawn() puts the pipe. Desktops started at the same time therefore need no agreed
  // numbers.
  const std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
  try {
    server_.pid_ = spawn(argv, EnvironmentWith({"PATH=" + std::string(kSystemPath)}), log, writeEnd, -1, dir_.path());
  } catch (...) {
    ::close(readEnd);
    ::close(writeEnd);
    throw;
  }
  ::close(writeEnd);
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The newline marks the number as complete, so a partial read keeps the loop going. Since the
  // test's own write end is closed, a server that dies early gives end of file and ends the wait
  // at once.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{readEnd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(readEnd);
  if (number.find('\n') == std::string::npos) {
    // Stopped before the log is read, so the message includes what the server wrote while ending.
    server_.Stop();
    throw std::runtime_error("Xvfb did not start within 10 s:\n" + ReadFile(log));
  }
  // "99\n" becomes ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
}

X11Desktop::~X11Desktop() {
  // Each client is stopped by its Process destructor while the display still exists. dir_ is
  // declared before the processes, so the directory they run in is destroyed after them.
  clients_.clear();
  server_.Stop();
}

BusyLoops::BusyLoops(int n) {
  for (int i = 0; i < n; ++i) {
    // The limit of 1800 s ends the loops even if the test process dies without running
    // destructors.
    loops_.push_back(Process::Start({"timeout", "1800", "sh", "-c", "while :; do :; done"}, {"PATH=/usr/bin:/bin"}));
  }
}

std::vector<std::string> X11Desktop::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = {"DISPLAY=" + display_};
  set.insert(set.end(), extra.begin(), extra.end());
  // A program that speaks both protocols could otherwise pick a Wayland session inherited from the
  // machine running the test.
  return EnvironmentWith(set, {"WAYLAND_DISPLAY"});
}

Process& X11Desktop::StartClient(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  // Held by pointer so that the returned reference stays valid when clients_ grows.
  auto p = std::make_unique<Process>();
  p->pid_ = spawn(argv, Env(extraEnv), dir_.Join("clients.log"), -1, -1, dir_.path());
  clients_.push_back(std::move(p));
  return *clients_.back();
}

WaylandDesktop::WaylandDesktop() {
  // The session's user must reach the directory; the runtime directory is its own.
  ::chmod(dir_.path().c_str(), 0711);
  runtimeDir_ = dir_.Join("run");
  std::filesystem::create_directories(runtimeDir_);
  std::filesystem::create_directories(SessionDir());
  ::chmod(runtimeDir_.c_str(), 0700);
  ::chmod(SessionDir().c_str(), 0755);
  // Without root, uid_ stays empty and asSessionUser() passes commands through unchanged, so the
  // whole session runs as the caller.
  if (::geteuid() == 0) {
    uid_ = unusedId();
    if (::chown(runtimeDir_.c_str(), *uid_, *uid_) != 0 || ::chown(SessionDir().c_str(), *uid_, *uid_) != 0) {
      throw std::runtime_error("chown of the session directories failed");
    }
  }
  const std::string config = dir_.Join("sway.conf");
  WriteFile(config,
            "xwayland disable\n"
            "output HEADLESS-1 resolution 1280x1024\n"
            "focus_follows_mouse no\n"
            "default_border none\n",
            0644);

  // waylandDisplay_ and swaySock_ are still empty here, so sessionEnv() leaves both out of sway's
  // own environment.
  const std::vector<std::string> env = sessionEnv({"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                                   "WLR_RENDERER=pixman"});
  // Every process of the session starts in the session's home: the test's own working
  // directory may be one the session's user cannot enter (a checkout in a 0700 home).
  server_.pid_ = spawn(asSessionUser({"sway", "--config", config}), env, dir_.Join("sway.log"), -1, -1, SessionDir());

  const bool up = WaitUntil(
      [this] {
        // Returning true only ends the wait early; the second Running() after the wait turns it
        // into a failure.
        if (!server_.Running()) return true;  // failed; reported below
        for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_)) {
          const std::string name = entry.path().filename().string();
          // rfind(prefix, 0) == 0 tests for a prefix. Of "wayland-1" and "wayland-1.lock", only
          // the first is the socket.
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) waylandDisplay_ = name;
          if (name.rfind("sway-ipc.", 0) == 0) swaySock_ = entry.path().string();
        }
        if (waylandDisplay_.empty() || swaySock_.empty()) return false;
        int status = -1;
        // The socket files can exist before sway answers on them, so readiness is judged by a
        // successful reply. One call may take up to 5 s and so overrun the 15 s.
        Swaymsg({"-t", "get_version"}, &status);
        return status == 0;
      },
      std::chrono::seconds(15));
  if (!up || !server_.Running()) {
    server_.Stop();
    throw std::runtime_error("sway did not start within 15 s:\n" + Log());
  }
}

WaylandDesktop::~WaylandDesktop() {
  clients_.clear();
  server_.Stop();
}

std::vector<std::string> WaylandDesktop::WaylandEnv() const {
  return {"WAYLAND_DISPLAY=" + waylandDisplay_, "XDG_RUNTIME_DIR=" + runtimeDir_};
}

// Starts from the test's own environment, unlike sessionEnv(). DISPLAY is dropped so that a tool
// cannot turn to an X server instead of this compositor.
std::vector<std::string> WaylandDesktop::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = WaylandEnv();
  set.push_back("SWAYSOCK=" + swaySock_);
  set.insert(set.end(), extra.begin(), extra.end());
  return EnvironmentWith(set, {"DISPLAY"});
}

std::vector<std::string> WaylandDesktop::sessionEnv(const std::vector<std::string>& extra) const {
  // A clean environment: the test's own may name other displays or a fake PATH.
  std::vector<std::string> env = {
      "PATH=" + std::string(kSystemPath),
      "HOME=" + SessionDir(),
      "XDG_RUNTIME_DIR=" + runtimeDir_,
      "LANG=C.UTF-8",
      "SHELL=/bin/sh",  // the session user's login shell is nologin
      uid_ ? "USER=" + std::to_string(*uid_) : std::string("USER=root"),
  };
  // Both are known only after the constructor has found the sockets; until then an empty value
  // would be passed on as if it were a name.
  if (!waylandDisplay_.empty()) env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
  if (!swaySock_.empty()) env.push_back("SWAYSOCK=" + swaySock_);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> WaylandDesktop::asSessionUser(const std::vector<std::string>& argv) const {
  if (!uid_) return argv;
  // setpriv replaces itself with the command, so the PID from spawn() becomes that of the program
  // and signals reach it directly. "--" keeps the command's own options from being read by
  // setpriv.
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(*uid_),
                                      "--regid=" + std::to_string(*uid_), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

Process& WaylandDesktop::StartClient(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  auto p = std::make_unique<Process>();
  // spawn() opens the log and enters the directory before setpriv switches ids, so the session's
  // user needs no write access to sway.log.
  p->pid_ = spawn(asSessionUser(argv), sessionEnv(extraEnv), dir_.Join("sway.log"), -1, -1, SessionDir());
  clients_.push_back(std::move(p));
  return *clients_.back();
}

Process& WaylandDesktop::HoldKeyboard() {
  // The argument is in milliseconds: 86400000 is 24 hours, longer than a test runs. The client
  // belongs to clients_, so it ends with the desktop even if the wait below throws.
  Process& p = StartClient({"wtype", "-s", "86400000"});
  const bool listed =
      WaitUntil([this] { return Swaymsg({"-t", "get_inputs"}).find("\"keyboard\"") != std::string::npos; },
                std::chrono::seconds(10));
  if (!listed) throw std::runtime_error("the virtual keyboard of wtype did not appear:\n" + Log());
  return p;
}

std::string WaylandDesktop::Swaymsg(const std::vector<std::string>& args, int* exitStatus) const {
  // Names the socket explicitly and runs as the caller, not through asSessionUser().
  std::vector<std::string> argv = {"swaymsg", "-s", swaySock_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCapture(argv, sessionEnv({}), exitStatus, std::chrono::seconds(5));
}

bool WaylandDesktop::WaitForFocusedWindow(const std::string& appId, std::chrono::milliseconds timeout) {
  // The criteria command fails with "No matching node" until the window exists; once it
  // succeeds, the window also has the focus.
  return WaitUntil(
      [&] {
        int status = -1;
        // For "foot" the command is [app_id="foot"] focus. sway treats the value as a regular
        // expression, so special characters in appId keep their pattern meaning. Each successful
        // check also moves the focus.
        Swaymsg({"[app_id=\"" + appId + "\"]", "focus"}, &status);
        return status == 0;
      },
      timeout);
}

std::string WaylandDesktop::Log() const { return ReadFile(dir_.Join("sway.log")); }

}  // namespace testsupport
