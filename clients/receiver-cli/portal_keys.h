// Keys through the desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop) on
// the session bus: the key path for GNOME and KDE on Wayland, where wtype has no virtual
// keyboard and ydotool needs root.
//
// One portal session serves the whole process. It is opened once (at start when the path is
// selected, or at its first use), so the desktop's consent dialog appears then rather than in
// the middle of a delivery, and it is opened again when the desktop closes it. A portal of
// version 2 or more is asked to keep the consent: the restore token it returns is stored
// (mode 0600) in the user's state directory and sent at the next start, so no dialog appears.
// When the user refuses, or there is no portal, no keyboard or a D-Bus failure, one line says
// so and the path is not tried again until the agent restarts: the other key tools take over.
//
// D-Bus goes through sd-bus (libsystemd), loaded with dlopen only when this path is used; its
// one descriptor is watched by the process's event loop. Everything runs on that loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "clients/receiver-cli/timings.h"
#include "shared/base/context.h"

namespace agent {

// Opens the process's portal session in the background, unless it is open or being opened.
// life bounds the session: when it ends, the session is closed.
void startPortalKeys(base::Context life);

// Presses Ctrl+Shift+V, or Enter, through the portal session: true when every key was sent.
// Waits up to runLimit (inside ctx) for a session still being opened; each D-Bus call has its
// own runLimit inside ctx. Logs the outcome; returns false silently once the path is off.
asio::awaitable<bool> tryPortalPaste(base::Context ctx, std::int64_t deliveryID,
                                     base::Duration runLimit = kKeyToolRunLimit);
asio::awaitable<bool> tryPortalEnter(base::Context ctx, std::int64_t deliveryID,
                                     base::Duration runLimit = kKeyToolRunLimit);

// The file that keeps the portal's restore token: $XDG_STATE_HOME/ferrypad/portal-restore-token,
// with ~/.local/state when XDG_STATE_HOME is unset; empty when neither can be found.
std::string portalTokenPath();

// What the doctor reports: is a RemoteDesktop portal on the session bus, which version, can it
// press keys. A blocking check (up to timeoutMs) for command-line tools, never for the agent.
struct portalProbe {
  bool found = false;
  std::uint32_t version = 0;
  bool keyboard = false;  // its available device types include the keyboard
  std::string err;        // why it was not found
};
portalProbe probeRemoteDesktopPortal(int timeoutMs = 3000);

// Forgets the process's portal session as if the agent restarted (closes it first). Tests only.
void resetPortalKeysForTesting();

}  // namespace agent
