// What the Wayland compositor offers: the interface names of its globals, read the way any
// client sees them (wl_registry), to tell whether wtype (virtual keyboard) and wl-copy
// (data control) can work there.
//
// libwayland-client is loaded at run time, so the doctor also runs (and says so) on a
// machine without it. Blocking; connects with WAYLAND_DISPLAY and XDG_RUNTIME_DIR as every
// Wayland client does.
#pragma once

#include <set>
#include <string>

#include "shared/base/error.h"

namespace doctor {

base::Result<std::set<std::string>> listWaylandGlobals();

inline constexpr const char* kVirtualKeyboardGlobal = "zwp_virtual_keyboard_manager_v1";
// wlroots' protocol and its standardised successor; wl-copy uses either.
inline constexpr const char* kDataControlGlobals[] = {"zwlr_data_control_manager_v1", "ext_data_control_manager_v1"};

}  // namespace doctor
