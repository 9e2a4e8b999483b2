// The clipboard library: puts one text on the desktop clipboard with the desktop's own tools
// (KDE's Klipper through qdbus, xsel or xclip on X11, wl-copy on Wayland).
//
// SetContext blocks the calling coroutine until the chosen backend has finished; every tool
// run is bound to ctx. It keeps no state: settings and tools are looked up on every call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/clipboard/fetch_watch.h"

namespace clipboard {

// Nil on success. The text reaches the tool exactly as given.
asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text);
// The same write; afterwards watch tells when the focused window fetches the text, or why
// that cannot be observed with the backend used.
asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text, FetchWatch& watch);

// What one caller wants of one write beyond the settings.
struct WriteOptions {
  // PRIMARY is written too, whatever FERRYPAD_X11_PRIMARY says (X11: with the tool that wrote
  // CLIPBOARD, best effort; wl-copy writes it anyway; Klipper has none), and the watch counts
  // a fetch of PRIMARY as well: for a window that pastes PRIMARY on its chord (stock xterm).
  bool primary = false;
  // Where wl-copy makes the directory it serves the text from (it ignores TMPDIR), and so
  // where the watch looks for it. Tests with a fake wl-copy name a directory of their own,
  // rather than watching everybody's in /tmp.
  std::string wlCopyBufferParent = "/tmp";
};
asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text, FetchWatch& watch,
                                        WriteOptions options);

}  // namespace clipboard
