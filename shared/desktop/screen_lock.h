// Whether the screen is locked, asked right before the paste chord: an Enter on a lock screen
// is an unlock attempt, and failed attempts can lock the account (pam_faillock), so a locked
// screen gets no keys at all.
//
// Two sources, asked at the same time, each bounded by limit:
// - logind (system bus): LockedHint of /org/freedesktop/login1/session/auto, the caller's
//   session or, for an agent outside any session (a user unit), the user's display session;
// - org.freedesktop.ScreenSaver.GetActive (session bus), which GNOME and KDE answer.
// Locked when either says so. A bus or service that is missing, fails or has not answered
// within the limit counts as not locked: best effort, never a reason to withhold a paste.
// buses: the run's connections (dbus::Connections), which the caller keeps alive.
// Event loop thread only; never logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "shared/base/context.h"
#include "shared/desktop/timings.h"

namespace dbus {
class Connections;
}

namespace desktop {

struct LockAnswer {
  bool locked = false;
  std::string by;  // "logind" or "screensaver" when locked
  // Whether each source answered at all (for the doctor: can a lock be detected here).
  bool logindAnswered = false;
  bool screensaverAnswered = false;
  std::string logindErr, screensaverErr;  // why a source did not answer
};

asio::awaitable<LockAnswer> QuerySessionLocked(base::Context ctx, dbus::Connections& buses,
                                               base::Duration limit = kLockQueryLimit);

// Whether the same logind session is the active one of its seat: false after a switch to
// another user or the greeter, when keys that go to the seat (ydotool's) would reach whoever is
// there. nullopt when logind did not answer within limit (no system bus, no logind, no session).
asio::awaitable<std::optional<bool>> QuerySessionActive(base::Context ctx, dbus::Connections& buses,
                                                        base::Duration limit = kLockQueryLimit);

}  // namespace desktop
