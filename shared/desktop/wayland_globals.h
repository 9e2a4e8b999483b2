// What the Wayland compositor offers: the interface names of its globals, read the way any
// client sees them (wl_registry), to tell whether wtype (virtual keyboard) and wl-copy
// (data control) can work there. The agent reads them once at start, the doctor when asked.
//
// libwayland-client is loaded at run time, so both also run (and say so) on a machine
// without it. Blocking; connects with WAYLAND_DISPLAY and XDG_RUNTIME_DIR as every Wayland
// client does.
#pragma once

#include <set>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace desktop {

base::Result<std::set<std::string>> ListWaylandGlobals();
// The same, given up after limit ("the compositor did not answer within 1s"): a compositor
// that accepts the connection and never answers must not hold up the agent's start. The
// reading then goes on in a thread of its own until the compositor answers or goes away.
base::Result<std::set<std::string>> ListWaylandGlobalsWithin(base::Duration limit);

inline constexpr const char* kVirtualKeyboardGlobal = "zwp_virtual_keyboard_manager_v1";
// wlroots' protocol and its standardised successor; wl-copy uses either.
inline constexpr const char* kDataControlGlobals[] = {"zwlr_data_control_manager_v1", "ext_data_control_manager_v1"};

}  // namespace desktop
