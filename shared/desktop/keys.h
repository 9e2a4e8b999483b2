// Synthetic keystrokes: the paste chord and Enter in the focused window through xdotool,
// wtype or ydotool, tried in an order chosen from FERRYPAD_FORCE_SYNTHETIC or the desktop.
// FERRYPAD_FORCE_SYNTHETIC=portal puts the desktop's RemoteDesktop portal (portal_keys.h)
// before the order the desktop gives; the caller hands in the run's portal session.
//
// Nothing here keeps state: the environment is read again on every call. Every attempt and
// the failure of all tools are logged; the caller learns nothing and carries on either way.
// Each tool run gets its own limit (runLimit, kKeyToolRunLimit by default) as a child of
// the caller's ctx, so the earlier of the two ends it; a run still going then is killed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/desktop/paste_chord.h"
#include "shared/desktop/timings.h"

namespace dbus {
class Connections;
}

namespace desktop {

class PortalKeys;

// The tool order; logs a warning for an invalid FERRYPAD_FORCE_SYNTHETIC on every call.
// portalFirst (KeyPathChoice, below): with nothing forced, the portal comes before the rest.
std::vector<std::string> syntheticKeyBackends(bool portalFirst = false);

// Which key path a run takes when FERRYPAD_FORCE_SYNTHETIC names none, decided once at start.
// In a Wayland session whose compositor offers no virtual keyboard (wtype cannot press a key
// there: GNOME's mutter, KDE's KWin) and whose desktop portal offers RemoteDesktop with a
// keyboard, the portal goes first; without it no tool could press a key there, and every
// text would wait on the clipboard. A ydotoold socket that ydotool may use keeps the usual
// order (ydotool needs no consent). Blocking, each step bounded (kWaylandGlobalsLimit,
// kPortalProbeLimit): for the start only.
struct KeyPathChoice {
  bool portalFirst = false;
  std::string why;  // what decided it, for the banner; "" when the desktop's variables alone did
};
KeyPathChoice ChooseKeyPath();
bool kdeLikelyForSynthetic();
// True when FERRYPAD_FORCE_SYNTHETIC selects the portal; never logs.
bool PortalKeysSelected();
std::string ydotoolSocketPath();
// Whether ydotool may talk to the daemon at socket: only a socket itself (lstat: a symbolic
// link to one does not count) owned by this user or by root. Anyone can make the default
// path in /tmp first; a daemon of theirs would see the moment of every delivery and let
// ydotool succeed while nothing is typed. Nil when usable, else why not:
//   "no socket at PATH: no such file or directory"
//   "PATH is not a socket but a symbolic link" (a regular file, a directory, another file)
//   "PATH belongs to uid N, neither to this user (uid M) nor to root"
base::Error CheckYdotoolSocket(const std::string& socket);

// Try the tools in order until one succeeds; log every attempt and the failure of all.
// emitSyntheticPaste returns the name of the tool that sent the chord ("" when none did).
// One press per step and delivery: a tool whose press failed in a way that may still have
// reached the window (a run killed at its limit, a portal call that ran out of time) ends the
// step as if it had succeeded, with the line "[agent] paste: TOOL chord|enter may have reached
// the window, no other tool presses it delivery_id=N reason=...".
// These two forms have no portal session: the order's "portal" is passed over.
asio::awaitable<std::string> emitSyntheticPaste(base::Context ctx, std::int64_t deliveryID,
                                         base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<void> emitSyntheticEnter(base::Context ctx, std::int64_t deliveryID,
                                         base::Duration runLimit = kKeyToolRunLimit);
// The same with the chord chosen for the focused window (paste_chord.h): xdotool presses it
// first and then the other two in their usual order, wtype and ydotool press it alone, and
// their lines name it ("wtype ctrl+v ok"). Ctrl+Shift+V gives exactly the commands above.
// portal: the run's portal session, which presses the chord where the order names "portal"
// ("portal ctrl+v ok"); nullptr passes that entry over. buses: the run's
// connections, for asking whether this session is the active one before ydotool; nullptr
// opens connections for this call alone. The caller keeps both alive.
asio::awaitable<std::string> emitSyntheticPaste(base::Context ctx, std::int64_t deliveryID, PasteChord chord,
                                                PortalKeys* portal, dbus::Connections* buses,
                                                base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<void> emitSyntheticEnter(base::Context ctx, std::int64_t deliveryID, PortalKeys* portal,
                                         dbus::Connections* buses, base::Duration runLimit = kKeyToolRunLimit);

// One tool's attempt; true when the keys were sent (the tool exited with status 0).
// xdotool and ydotool are looked up first and skipped silently when missing; wtype is
// started by name, so a missing wtype is a logged failure. ydotool is skipped with a line when
// CheckYdotoolSocket refuses its socket. A ydotool run that fails or is killed is followed by
// a run that only releases the keys it presses (within kKeyReleaseBudget of its own).
asio::awaitable<bool> tryXdotoolPaste(base::Context ctx, std::int64_t deliveryID,
                                      base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<bool> tryXdotoolEnter(base::Context ctx, std::int64_t deliveryID,
                                      base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<bool> tryWtypePaste(base::Context ctx, std::int64_t deliveryID,
                                    base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<bool> tryWtypeEnter(base::Context ctx, std::int64_t deliveryID,
                                    base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<bool> tryYdotoolPaste(base::Context ctx, std::int64_t deliveryID,
                                      base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<bool> tryYdotoolEnter(base::Context ctx, std::int64_t deliveryID,
                                      base::Duration runLimit = kKeyToolRunLimit);

}  // namespace desktop
