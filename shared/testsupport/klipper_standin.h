// KDE's clipboard service for tests, on a private session bus (SessionBus, portal_standin.h):
// - KlipperStandIn: a small service (klipper_standin.py, python3-gi) that owns
//   org.kde.klipper, keeps every text it is given byte for byte, and can hold its answer
//   until told (to look at the machine while a call is under way) or answer with an error;
// - KdeDesktop: the real thing, Plasma's /usr/bin/klipper on a headless kwin_wayland
//   (--virtual), where Debian's kwin-wayland, plasma-workspace and qtwayland5 are installed.
//
// Plain blocking code for test bodies; every process is stopped by its PID with the object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

class KlipperStandIn {
 public:
  struct Options {
    bool hold = false;  // answer each call only after Release()
    std::string error;  // a D-Bus error name to answer every call with ("" = succeed)
  };
  // Starts it on bus and waits (10 s) until it owns org.kde.klipper; throws otherwise.
  explicit KlipperStandIn(const SessionBus& bus) : KlipperStandIn(bus, Options{}) {}
  KlipperStandIn(const SessionBus& bus, const Options& options);

  // How many setClipboardContents calls arrived so far.
  int Calls() const;
  // The text of call n (1 for the first), as received.
  std::string Text(int n) const;
  // Waits until at least n calls arrived.
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Lets held calls (and every later one) be answered.
  void Release();
  std::string Log() const;

 private:
  TempDir dir_;
  Process process_;
};

class KdeDesktop {
 public:
  // What is missing for it on this machine ("" when nothing is), for a test's skip reason.
  static std::string Missing();
  // Starts the bus, the compositor and Klipper, and waits (30 s) until Klipper owns its name
  // on the bus; throws std::runtime_error with the logs otherwise.
  KdeDesktop();
  ~KdeDesktop();
  KdeDesktop(const KdeDesktop&) = delete;
  KdeDesktop& operator=(const KdeDesktop&) = delete;

  const SessionBus& Bus() const { return *bus_; }
  const std::string& WaylandDisplay() const { return waylandDisplay_; }
  // Ours with DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and WAYLAND_DISPLAY of this desktop,
  // DISPLAY unset: for wl-paste and the desktop's own programs.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  // The Wayland clipboard's text as a window would get it (wl-paste -n, up to 20 s).
  std::string Paste() const;
  // The compositor's and Klipper's logs, for failure messages.
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<SessionBus> bus_;
  std::string runtimeDir_;
  std::string waylandDisplay_;
  Process kwin_;
  Process klipper_;
};

}  // namespace testsupport
