// A headless GNOME for tests: mutter (headless, Wayland only, one virtual monitor) with the
// real xdg-desktop-portal and its GNOME backend, all on a private session bus without
// activation and with a private XDG_RUNTIME_DIR. Every process is a child of the test and
// is stopped by its PID with the object.
//
// The portal's consent dialog appears on the headless display; AnswerConsent() answers it as
// a user would, through mutter's own remote-desktop service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

class GnomeDesktop {
 public:
  // False (with the reason) when the packages it needs are not installed.
  static bool Available(std::string* why);

  GnomeDesktop();  // throws std::runtime_error when a part does not come up in time
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  // Ours plus WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and
  // XDG_CURRENT_DESKTOP=GNOME, with DISPLAY unset.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  // Starts a long-running client on the display (for example foot).
  Process& StartClient(const std::vector<std::string>& argv);
  // Presses Enter, then Alt+S ("Share") on the display, once.
  void AnswerConsent();
  // The logs of mutter and the portal so far, for failure messages.
  std::string Log() const;

 private:
  TempDir dir_;
  std::string runtimeDir_;
  std::string waylandDisplay_ = "wayland-ferrypad";
  SessionBus bus_;
  Process mutter_, backend_, portal_;
  std::vector<std::unique_ptr<Process>> clients_;
};

}  // namespace testsupport
