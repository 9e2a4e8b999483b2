// The clipboard library's inner operations, declared for its own .cc files and its tests.
// Every operation here runs in the caller's coroutine on the event loop; every tool run is
// bound to the context given and no state is kept between calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/format.h"
#include "shared/clipboard/fetch_watch.h"

namespace clipboard {

// --- The choice of writer (clipboard.cc), shared with ferrypad-doctor ---
enum class Writer { klipper, x11, wlcopy };
struct WriterPlan {
  // Tried in order; a later one runs only when the one before failed (only the automatic
  // choice has more than one: Klipper first on KDE, its failure dropped silently).
  std::vector<Writer> writers;
  bool automatic = false;  // FERRYPAD_CLIPBOARD_BACKEND unset, blank or "auto"
  bool unknown = false;    // it names no writer: wl-copy, with a warning on every paste
};
// Pure. setting: FERRYPAD_CLIPBOARD_BACKEND as a word (trimmed, lower case); kde: kdeLikely();
// wayland, x11: WAYLAND_DISPLAY and DISPLAY hold something. The automatic choice is Klipper
// on KDE, then wl-copy when WAYLAND_DISPLAY is set or no display is set at all, else the X11
// writer.
WriterPlan chooseWriters(std::string_view setting, bool kde, bool wayland, bool x11);
// chooseWriters for this process's environment.
WriterPlan writersFromEnv();

// --- Klipper (klipper.cc) ---
// XDG_CURRENT_DESKTOP containing "kde" (any case) or KDE_FULL_SESSION exactly "true", and a
// way to Klipper: libsystemd's sd-bus loads, or a qdbus tool is on PATH.
bool kdeLikely();
// Full path of the first of qdbus-qt6, qdbus6, qdbus on PATH; "" when none.
std::string findQdbus();
// One setClipboardContents call over a session bus connection of its own, bound to ctx only.
// Only when that bus cannot be reached from this process: the qdbus tool with the text as
// its last argument (visible in the process list, 128 KiB and more fail). A text holding a
// NUL character is refused (D-Bus and command lines would cut it there).
asio::awaitable<base::Error> setClipboardKDE(base::Context ctx, std::string text);
// Whether Klipper answers (org.freedesktop.DBus.Peer.Ping) on the session bus, reached the way
// setClipboardKDE reaches it; for ferrypad-doctor. busReached false: the bus itself cannot be
// reached from this process (err says why), and setClipboardKDE would run qdbus.
struct KlipperPing {
  bool busReached = false;
  base::Error err;
};
asio::awaitable<KlipperPing> pingKlipper(base::Context ctx);

// --- X11 (x11.cc) ---
// The text on CLIPBOARD with xsel or xclip in x11ClipTryOrder, each attempt limited by
// x11ClipboardWriteTimeout; then PRIMARY (2 s limit, best effort) when wanted or when primary
// is set. watch, when given, then records the answers for CLIPBOARD, and with primary set for
// PRIMARY too (see fetch_watch.h).
asio::awaitable<base::Error> setClipboardX11(base::Context ctx, std::string text, FetchWatch* watch = nullptr,
                                             bool primary = false);
// FERRYPAD_X11_CLIP_TIMEOUT_MS when a positive integer, else 5 s.
base::Duration x11ClipboardWriteTimeout();
// "xsel"/"xclip" in the order to try; FERRYPAD_X11_CLIP_FIRST decides when both exist.
// Call only with at least one tool found.
std::vector<std::string> x11ClipTryOrder(bool haveXclip, bool haveXsel);
// FERRYPAD_X11_PRIMARY is 1, true or yes (any case, surrounding blanks ignored).
bool x11PrimarySelectionWanted();
// xclip (by name) -selection <selection>, the text on stdin.
asio::awaitable<base::Error> xclipWrite(base::Context ctx, std::string selection, std::string text);
// xsel at path with selectionFlag (--clipboard or --primary) and --input, the text on stdin.
asio::awaitable<base::Error> xselWrite(base::Context ctx, std::string path, std::string selectionFlag,
                                       std::string text);

// Creates the UTF8_STRING atom on the X server of DISPLAY (xsel offers UTF-8 only when the
// atom exists). Every time: the server behind a display name may have been restarted, and
// one request costs far less than the xsel run. Best effort, bounded by 1 s; nothing logged.
asio::awaitable<void> ensureUtf8StringAtom(base::Context ctx);

// --- Wayland (wayland.cc) ---
// Clears both selections (best effort), writes the regular clipboard (decides the result),
// then the primary selection (best effort). watch, when given, is pointed at the directory
// from which wl-copy serves the regular clipboard, which wl-copy makes in bufferParent
// (WriteOptions::wlCopyBufferParent).
asio::awaitable<base::Error> setClipboardWlCopy(base::Context ctx, std::string text, FetchWatch* watch = nullptr,
                                                std::string bufferParent = "/tmp");
inline constexpr std::string_view kWlCopyBufferPrefix = "wl-copy-buffer-";
// Writes whose server ended at once before the writer gives up (see setClipboardWlCopy).
inline constexpr int kWlCopyAttempts = 3;
// wl-copy --clear [-p]; a failure is only logged.
asio::awaitable<void> wlClearBestEffort(base::Context ctx, bool primary);
// wl-copy --type text/plain [-p], the text on stdin.
asio::awaitable<base::Error> wlCopy(base::Context ctx, std::string text, bool primary);

}  // namespace clipboard
