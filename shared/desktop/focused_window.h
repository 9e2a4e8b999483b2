// Reads the class of the window that holds the keyboard focus, so that the paste chord can be
// chosen for it (paste_chord.h).
//
// - sway (SWAYSOCK set): one GET_TREE over sway's IPC socket; the focused view's app_id, or
//   for an Xwayland window its X11 class and instance.
// - X11 (DISPLAY set, WAYLAND_DISPLAY not): GetInputFocus over the agent's own X connection,
//   then WM_CLASS of that window or of the nearest ancestor that has one (toolkits often give
//   the focus to a child of the top-level).
// - KDE Plasma on Wayland (XDG_CURRENT_DESKTOP names KDE, WAYLAND_DISPLAY set, no SWAYSOCK):
//   KWin's active window, through a one-shot KWin script on the session bus that calls back
//   with its resourceClass and resourceName (for an Xwayland window its X11 class and
//   instance). The read has a session bus connection of its own, takes the answer from the
//   unique name that owns org.kde.KWin and from nobody else, and leaves no script loaded in
//   KWin; the script's file lives for the read in XDG_RUNTIME_DIR (else /tmp), mode 0600.
// - Anything else (GNOME on Wayland, whose compositor tells no client which window is
//   focused; no display; a focus on no window or on PointerRoot; no KWin on the bus; an
//   error): nullopt, and the caller keeps its unchanged behaviour.
//
// Event loop thread only; bounded by ctx (the caller gives it kWindowClassReadLimit; each
// D-Bus call of the KWin read also by kKwinCallLimit). Never logs: the caller's line says
// what was found.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/desktop/paste_chord.h"

namespace desktop {

asio::awaitable<std::optional<WindowClass>> ReadFocusedWindowClass(base::Context ctx);

// Where the class would be read from here: "sway", "kwin", "x11", or "" (nothing can be read).
std::string FocusedWindowSource();

// The focused window and the chord chosen for it with FERRYPAD_PASTE_CHORDS, read within
// limit inside ctx; nullopt when no class can be read.
struct WindowChord {
  WindowClass window;
  ChordChoice choice;
};
asio::awaitable<std::optional<WindowChord>> ChordForFocusedWindow(base::Context ctx, base::Duration limit);

// --- pieces, for tests ---
// The names of a WM_CLASS property value: NUL-terminated instance and class ("xterm\0XTerm\0");
// empty names are dropped.
std::vector<std::string> ParseWMClass(std::string_view value);
// The focused view of a sway GET_TREE reply; nullopt when the focus is on no view (an empty
// workspace), the view has no name, or the reply does not parse.
std::optional<WindowClass> FocusedFromSwayTree(std::string_view json);

}  // namespace desktop
