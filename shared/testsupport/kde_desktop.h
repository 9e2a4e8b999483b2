// A headless KDE Plasma 5 for tests: kwin_wayland (--virtual, one 1024x768 output) and
// Plasma's own Klipper (/usr/bin/klipper), on a private session bus without activation
// (SessionBus, portal_standin.h), with a private XDG_RUNTIME_DIR and home. With
// Options::portal it also runs the real xdg-desktop-portal with its KDE backend, and a keeper
// of the seat's keyboard:
//
// A virtual KWin has no input device of its own; an earlier set-up saw the keys of a
// RemoteDesktop session reach no window there. KDE's backend presses keys through KWin's
// fake-input protocol, and the device of the first such session serves as the seat's
// keyboard. The keeper (kde_keyboard_keeper.py) opens that first session through the portal
// and keeps it for the desktop's life. PressF12Until() presses a key no receiver acts on
// through it until a new window shows it got the key: then that window has the keyboard
// focus, and the keys of a later session (the agent's) land in it. The portal asks nobody
// for a caller without an application id (nothing here runs in an app-*.scope): it grants
// at once.
//
// Plain blocking code for test bodies. Every process is a child of the test, started in the
// desktop's own directory and stopped by its PID with the object (clients and the keeper
// first, the compositor last). Start failures throw std::runtime_error with the logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

class KdeDesktop {
 public:
  struct Options {
    bool portal = false;  // the portal, its KDE backend and the keyboard keeper too
  };
  // What is missing for it on this machine ("" when nothing is), with the Debian package of
  // each, for a test's skip reason.
  static std::string Missing();  // without the portal
  static std::string Missing(const Options& options);

  // Starts the bus, the compositor and Klipper, and waits (30 s) until Klipper owns its name;
  // with the portal, then the backend, the portal and the keeper, and waits (60 s) until the
  // keeper's session was granted.
  KdeDesktop();  // without the portal
  explicit KdeDesktop(const Options& options);
  ~KdeDesktop();
  KdeDesktop(const KdeDesktop&) = delete;
  KdeDesktop& operator=(const KdeDesktop&) = delete;

  const SessionBus& Bus() const { return *bus_; }
  const std::string& WaylandDisplay() const { return waylandDisplay_; }
  // Ours with DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and WAYLAND_DISPLAY of this desktop and
  // KDE's session variables (XDG_CURRENT_DESKTOP=KDE, KDE_FULL_SESSION=true,
  // KDE_SESSION_VERSION=5), DISPLAY unset: for wl-paste and programs that talk to the desktop.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  // Starts a long-running client (a receiver) on the display as the desktop's own programs run
  // (Env() plus the desktop's home, then extraEnv); its output goes to the clients' log.
  Process& StartClient(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  // Presses F12 through the keeper's session every 300 ms until seen() holds; false when it
  // does not within timeout or when the desktop has no keeper (Options::portal).
  bool PressF12Until(const std::function<bool()>& seen,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The Wayland clipboard's text as a window would get it (wl-paste -n, up to 20 s).
  std::string Paste() const;
  // The logs of every process of the desktop so far, for failure messages.
  std::string Log() const;

 private:
  std::vector<std::string> sessionEnv(const std::vector<std::string>& extra) const;
  void startPortal();

  TempDir dir_;
  std::unique_ptr<SessionBus> bus_;
  std::string runtimeDir_;
  std::string home_;
  std::string waylandDisplay_ = "kde-test";
  std::string keeperDir_;
  Process kwin_;
  Process klipper_;
  Process backend_, portal_, keeper_;
  std::vector<std::unique_ptr<Process>> clients_;
};

}  // namespace testsupport
