// KDE's clipboard service for tests, on a private session bus (SessionBus, portal_standin.h):
// a small service (klipper_standin.py, python3-gi) that owns org.kde.klipper, keeps every
// text it is given byte for byte, and can hold its answer until told (to look at the machine
// while a call is under way) or answer with an error. The real Klipper runs on the headless
// KDE of kde_desktop.h.
//
// Plain blocking code for test bodies; its process is stopped by its PID with the object.
#pragma once

#include <chrono>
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

}  // namespace testsupport
