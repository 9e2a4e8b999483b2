// The desktop library's limits, in one place: key-tool runs, the portal's calls, the lock
// query, a notification. A caller passes shorter values where a function takes them; the
// program's own budgets (the whole key budget, the settle pause, the fetch bound) stay in
// the program's timings and are handed in.
#pragma once

#include <chrono>

#include "shared/base/format.h"

namespace desktop {

inline constexpr base::Duration kKeyToolRunLimit = std::chrono::seconds(5);  // one run of one key tool; one portal call
// Releasing the keys a failed or cut-off press may have left down, all of them together; its
// own root, since the caller's key budget may be what ran out.
inline constexpr base::Duration kKeyReleaseBudget = std::chrono::seconds(2);
// Before the chord, logind and the screen saver are asked whether the screen is locked; a bus
// that has not answered within this counts as not locked.
inline constexpr base::Duration kLockQueryLimit = std::chrono::milliseconds(100);
// One desktop notification call; it runs beside the delivery and never delays the ack.
inline constexpr base::Duration kNotifyLimit = std::chrono::seconds(2);
// After the session bus failed to start the notification service for one, notifications ask
// only a service that already runs; this long after the failure the bus may try again.
inline constexpr base::Duration kNotifyActivationRetry = std::chrono::minutes(1);
// At start, when nothing names the key tool: reading the Wayland compositor's globals, and
// asking the session bus whether the desktop's portal offers RemoteDesktop (the bus may have
// to start the portal first).
inline constexpr base::Duration kWaylandGlobalsLimit = std::chrono::seconds(1);
inline constexpr base::Duration kPortalProbeLimit = std::chrono::seconds(3);
// One D-Bus call of the read of the active window's class through KWin's scripting
// (focused_window.h); the caller's limit for the whole read (the agent's 200 ms) comes first.
inline constexpr base::Duration kKwinCallLimit = std::chrono::seconds(2);

}  // namespace desktop
