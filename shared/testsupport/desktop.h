// Headless desktops for tests that drive the real desktop tools: an X server (Xvfb) and a
// Wayland compositor (sway with the headless backend), each started by the test itself and
// stopped by its PID when the object goes out of scope. Also long-running client programs
// inside them (a Tk window, a foot terminal, a wtype holding a virtual keyboard).
//
// Plain blocking code for test bodies and fixtures; nothing here touches the event loop.
// Start failures throw std::runtime_error with the reason and the server's log, so a test
// fails with a readable message instead of hanging. Every process started here is a child
// of the test process; it is sent SIGTERM, then SIGKILL after 2 s, and reaped.
//
// sway refuses to run as root. When the test runs as root, sway and the clients started in
// its session run under a numeric user and group id that has no account on the machine
// (nothing is created: setpriv switches to the bare ids, and sway and foot need no passwd
// entry), with a private XDG_RUNTIME_DIR and HOME; root's own tools (wl-copy, wl-paste,
// wtype) reach the compositor through WaylandEnv().
//
// Every process of a desktop starts in a directory of the desktop's own (the session's home
// on sway), never in the test's working directory: a checkout in a directory of mode 0700
// is out of the session user's reach. For the same reason nothing a session client reads
// may lie under the checkout: scripts it runs are written into SessionDir() first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/testsupport/testsupport.h"

namespace testsupport {

// The first id at or above this one that names neither a user nor a group runs the Wayland
// session when the tests run as root.
inline constexpr unsigned kDesktopIdBase = 61000;

// One child process, killed by its PID and reaped at the end of the scope.
class Process {
 public:
  Process() = default;
  // Starts argv[0] (looked up on PATH) with exactly env as its environment, in the directory
  // cwd (ours when empty). stdin is /dev/null; stdout and stderr go to logPath (appended), or
  // to /dev/null when empty. Only descriptors 0, 1 and 2 are inherited.
  static Process Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& logPath = {}, const std::string& cwd = {});
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  pid_t Pid() const { return pid_; }
  // True while the process has not exited (reaps it when it has).
  bool Running();
  // SIGTERM, up to 2 s, then SIGKILL; reaps. Safe to call repeatedly.
  void Stop();

 private:
  friend class X11Desktop;
  friend class WaylandDesktop;
  pid_t pid_ = -1;
};

// Runs argv with env to completion and returns its stdout+stderr (for short helper commands
// such as swaymsg or wl-paste). Like base::Run it is over when the program exits, even if a
// background process it left still holds the output. exitStatus receives the exit status,
// 128 + the signal number when a signal ended it, or -1 when it was killed at the timeout.
std::string RunCapture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int* exitStatus = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when name is owned on the session bus that env points at (dbus-send, up to 5 s).
bool BusNameOwned(const std::vector<std::string>& env, const std::string& name);

// This process's environment as NAME=value entries, with the names in drop left out and
// set appended (entries of set replace inherited ones).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop = {});

// n shell loops that keep CPUs busy, each bounded by `timeout` (30 min), ended by PID at the
// end of the scope: a loaded machine, for tests that must not depend on timing.
class BusyLoops {
 public:
  explicit BusyLoops(int n);
  int Count() const { return static_cast<int>(loops_.size()); }

 private:
  std::vector<Process> loops_;
};

// Polls check every 20 ms until it returns true or timeout passes.
bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout);

// An Xvfb server on a free display, without TCP, with one 1280x1024x24 screen.
class X11Desktop {
 public:
  X11Desktop();  // throws std::runtime_error when the server does not come up in 10 s
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  const std::string& Display() const { return display_; }  // ":N"
  pid_t ServerPid() const { return server_.Pid(); }
  // The environment for a program on this display: ours, DISPLAY set, WAYLAND_DISPLAY unset.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  // Starts a long-running client (for example wish) on this display; stopped with the desktop
  // unless the caller stops it earlier.
  Process& StartClient(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

 private:
  TempDir dir_;
  Process server_;
  std::string display_;
  std::vector<std::unique_ptr<Process>> clients_;
};

// A headless sway: no input devices, pixman renderer, one virtual output, a minimal config.
class WaylandDesktop {
 public:
  WaylandDesktop();  // throws std::runtime_error when sway does not come up in 15 s
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  const std::string& WaylandDisplay() const { return waylandDisplay_; }  // "wayland-N"
  const std::string& RuntimeDir() const { return runtimeDir_; }
  const std::string& SwaySocket() const { return swaySock_; }
  pid_t ServerPid() const { return server_.Pid(); }
  // A directory that the session's user may write (for files a client in the session writes).
  std::string SessionDir() const { return dir_.Join("home"); }

  // The entries a program needs to reach the compositor: WAYLAND_DISPLAY, XDG_RUNTIME_DIR.
  std::vector<std::string> WaylandEnv() const;
  // Ours plus WaylandEnv() and SWAYSOCK, with DISPLAY unset: for root's tools and swaymsg.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;

  // Starts a long-running client inside the session, as the session's user when we are root
  // (for example {"foot", "-e", "sh", "-c", "cat >file"}). Its output goes to the desktop's log.
  Process& StartClient(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  // Starts `wtype -s 86400000`, which holds a virtual keyboard in the seat: without any
  // keyboard, sway drops about half of the keys of short wtype runs. Waits (10 s) until sway
  // lists the keyboard.
  Process& HoldKeyboard();
  // swaymsg with args against this compositor; its output.
  std::string Swaymsg(const std::vector<std::string>& args, int* exitStatus = nullptr) const;
  // Waits until a window with this app_id (Wayland) or class is in sway's tree and focused.
  bool WaitForFocusedWindow(const std::string& appId, std::chrono::milliseconds timeout);
  // The compositor's log so far, for failure messages.
  std::string Log() const;

 private:
  std::vector<std::string> sessionEnv(const std::vector<std::string>& extra) const;
  std::vector<std::string> asSessionUser(const std::vector<std::string>& argv) const;

  TempDir dir_;
  Process server_;
  std::string runtimeDir_;
  std::string waylandDisplay_;
  std::string swaySock_;
  std::optional<uid_t> uid_;  // the session's user and group id, when we had to switch
  std::vector<std::unique_ptr<Process>> clients_;
};

}  // namespace testsupport
