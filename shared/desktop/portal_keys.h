// Keys through the desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop) on
// the session bus: the key path for GNOME and KDE on Wayland, where wtype has no virtual
// keyboard and ydotool needs root.
//
// One portal session serves a run of the agent: the program makes one PortalKeys and hands it
// to everything that presses keys, so that the desktop asks for consent once per run. It is
// opened once (at start when the path is selected, or at its first use), so the consent
// dialog appears then rather than in the middle of a delivery. A portal of version 2 or more
// is asked to keep the consent: the restore token it returns is stored (portal_token.h) and
// sent at the next start, so no dialog appears. When the user refuses, or there is no portal,
// no keyboard or a D-Bus failure, one line says so and the path is not tried again in this
// run: the other key tools take over. When the desktop ends a session that was open (the user
// stopped the sharing), the path is off for the rest of the run and the stored token is
// deleted: the user's "stop" holds until a restart asks again.
//
// D-Bus goes through sd-bus (shared/dbus), loaded only when this path is used. Everything runs
// on the event loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/context.h"
#include "shared/base/task.h"
#include "shared/desktop/paste_chord.h"
#include "shared/desktop/portal_requests.h"
#include "shared/desktop/portal_token.h"
#include "shared/desktop/timings.h"

namespace desktop {

// Always owned through a shared_ptr: an opening under way holds it until it ends, and a new
// one (Make) stands for a new run of the agent.
class PortalKeys : public std::enable_shared_from_this<PortalKeys> {
 public:
  static std::shared_ptr<PortalKeys> Make();
  ~PortalKeys();
  PortalKeys(const PortalKeys&) = delete;
  PortalKeys& operator=(const PortalKeys&) = delete;

  // Opens the session in the background, unless it is open, being opened or off for this
  // run. life bounds the session: when it ends, the session is closed.
  void Start(base::Context life);

  // Puts the portal first in the key order of this run although nothing forces it
  // (ChooseKeyPath() found it the only way); emitSyntheticPaste and emitSyntheticEnter ask.
  void PutFirst() { first_ = true; }
  bool First() const { return first_; }

  // After a press that returned false: whether its keys may still have reached the window (a
  // call that ran out of time, or a failure after the first key was sent). Then no other tool
  // may press the same step for that delivery.
  bool LastPressMayHaveReached() const { return lastMayHaveReached_; }

  // Presses the paste chord (Ctrl+Shift+V, or the chord chosen for the focused window), or
  // Enter: true when every key was sent. Waits up to runLimit (inside ctx) for a session still
  // being opened; each D-Bus call has its own runLimit inside ctx. A key left down by a
  // failure is released (SendKeyEvents). Logs the outcome, naming the chord ("portal ctrl+v
  // ok"); returns false silently once the path is off.
  asio::awaitable<bool> Paste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit = kKeyToolRunLimit);
  asio::awaitable<bool> Paste(base::Context ctx, std::int64_t deliveryID, PasteChord chord,
                              base::Duration runLimit = kKeyToolRunLimit);
  asio::awaitable<bool> Enter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit = kKeyToolRunLimit);

 private:
  PortalKeys() = default;

  enum class state { idle, opening, ready, off };
  // What to press: one chord of paste_chord.h, or Enter.
  struct step {
    bool enter = false;
    PasteChord chord = PasteChord::ctrlShiftV;
  };

  asio::awaitable<bool> press(base::Context ctx, std::int64_t deliveryID, step which, base::Duration runLimit);
  // self is kept until the opening ends.
  static asio::awaitable<void> open(std::shared_ptr<PortalKeys> self, std::shared_ptr<base::Event> opened,
                                    std::uint64_t gen);
  asio::awaitable<RequestEnd> openSession(std::uint64_t gen, std::string& why);
  void onSessionClosed(const std::string& session);
  void dropConnection();

  bool first_ = false;
  bool lastMayHaveReached_ = false;
  state state_ = state::idle;
  base::Context life_ = base::Context::Background();
  std::shared_ptr<base::Event> opened_;  // fired when the current opening ends
  std::uint64_t generation_ = 0;         // tells a superseded opening that it is one
  std::uint32_t version_ = 0;
  std::shared_ptr<PortalConnection> conn_;
  std::string session_;
};

// What the doctor reports: is a RemoteDesktop portal on the session bus, which version, can it
// press keys. A blocking check (up to timeoutMs) for command-line tools, never for the agent.
struct PortalProbe {
  bool found = false;
  std::uint32_t version = 0;
  bool keyboard = false;  // its available device types include the keyboard
  std::string err;        // why it was not found
};
PortalProbe ProbeRemoteDesktopPortal(int timeoutMs = 3000);

}  // namespace desktop
