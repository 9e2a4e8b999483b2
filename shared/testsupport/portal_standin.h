// A private D-Bus session bus and, on it, a stand-in for the desktop portal's RemoteDesktop
// interface (portal_standin.py, python3-gi) that records every call and key it receives and
// answers as told: grant, refuse or fail the consent, version 1 or 2 with restore tokens,
// with or without a keyboard, and it can close its sessions as a desktop does.
//
// Plain blocking code for test bodies; both processes are stopped by PID with the object.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

// A session bus (dbus-daemon) on a socket in a private directory, without activation unless
// given a directory of .service files of its own.
class SessionBus {
 public:
  // Throws std::runtime_error when the bus does not come up in 10 s.
  SessionBus() : SessionBus(std::string()) {}
  // Starts services on demand from the .service files in serviceDir alone ("": none), as a
  // desktop's bus does from its own.
  explicit SessionBus(const std::string& serviceDir);
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  // The environment for a program on this bus: ours with DBUS_SESSION_BUS_ADDRESS set.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  pid_t Pid() const { return daemon_.Pid(); }

 private:
  TempDir dir_;
  Process daemon_;
  std::string address_;
};

class PortalStandIn {
 public:
  struct Options {
    int version = 1;
    std::string answer = "grant";  // for every start that shows a dialog: grant, refuse, fail, wait
    bool keyboard = true;          // whether the keyboard is among its device types
    // One key event answered badly, once: "CODE STATE fail" (an error reply) or "CODE STATE
    // delay MS" (recorded at once, answered MS later). Empty: every key is answered at once.
    std::string keyFault{};
  };
  // Starts it on bus and waits (10 s) until it owns the portal's name; throws otherwise.
  PortalStandIn(const SessionBus& bus, const Options& options);

  // What it saw so far, one line per event (see portal_standin.py).
  std::vector<std::string> Record() const;
  // Only the "key CODE STATE" lines (a failed one is "CODE STATE failed").
  std::vector<std::string> Keys() const;
  // The object path of every session it created, oldest first.
  std::vector<std::string> Sessions() const;
  // Waits (up to timeout) until pred holds for the record.
  bool WaitForRecord(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void SetAnswer(const std::string& answer);
  // Closes every open session and sends the desktop's Closed signal.
  void CloseSessions();
  std::string Log() const;

 private:
  void control(const std::string& method, const std::vector<std::string>& args);

  const SessionBus& bus_;
  TempDir dir_;
  std::string record_;
  Process process_;
};

}  // namespace testsupport
