// The two ways FetchWatch sees the focused window fetch the text: inotify on wl-copy's buffer
// file, its `cat` and the transfer pipe (Wayland), and the X RECORD extension (X11). Each
// watcher handles its own events on the event loop as they come (also while the chord's
// tool runs) and keeps what it saw; FetchWatch asks for Progress() and waits for OnChange.
// Internal to the clipboard library. Event loop thread only.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/format.h"

namespace clipboard {

class X11Conn;

struct fetchProgress {
  enum class stage {
    none,     // no read began since Arm()
    reading,  // a read began since Arm() and has not ended (or another one is still under way)
    fetched,  // a read begun since Arm() ended, and no other is under way
    broken,   // the watch can see no more
  };
  stage at = stage::none;
  // When the end was seen less exactly than the watcher aims for, the extra wait before
  // Enter that makes up for it, and why (logged once).
  base::Duration settle = base::Duration::zero();
  std::string note;
};

class fetchWatcher {
 public:
  virtual ~fetchWatcher() = default;
  // Only reads that begin after this call count.
  virtual void Arm() = 0;
  // Handles what has been seen but not handled yet (the event loop may not have run since).
  virtual void Update() = 0;
  virtual fetchProgress Progress() const = 0;
  // fn runs on the event loop whenever Progress() may have changed; an empty fn unsets it.
  virtual void OnChange(std::function<void()> fn) = 0;
  // Lets go of every descriptor that reaches into another program's transfer (the pipe ends
  // the Wayland watcher holds); the watch itself goes on.
  virtual void Release() = 0;
};

// --- Wayland (wl_copy_watch.cc) ---
// Watches the buffer file fileName in dirPath, which the caller found to be ours and to hold
// the text, and the `cat` that wl-copy's server runs on it for every paste request: the
// transfer pipe's close by its reader is the end of the fetch. nullptr with *reason set when
// inotify refuses the directory.
std::unique_ptr<fetchWatcher> watchWlCopy(const std::string& dirPath, const std::string& fileName,
                                          std::string* reason);

// The process at procDir (an open /proc/PID directory) is a `cat` of this user whose
// executable is catPath and whose only argument is filePath.
bool isOurCat(int procDir, const std::string& catPath, const std::string& filePath);
// argv (a /proc/PID/cmdline: arguments each ended by NUL) is a program with filePath as its
// only argument. Pure.
bool cmdlineNamesOnly(std::string_view cmdline, std::string_view filePath);

// --- X11 (x11_record_watch.cc) ---
// Records, on the X server of DISPLAY, the selection requests and answers for CLIPBOARD (and
// PRIMARY when countPrimary: a window that pastes PRIMARY on its chord), never data, never
// keys, and counts a fetch only by the client holding the input focus (or a process it
// started). At most 1 s to set up; nullptr with *reason set when it cannot.
asio::awaitable<std::unique_ptr<fetchWatcher>> watchX11Record(base::Context ctx, bool countPrimary,
                                                              std::string* reason);

// Whether the client of a requestor counts as the focused window's: both resource ids carry
// their client's id base under idMask. requestorBase is the id base RECORD names for the
// requestor; focus is the window holding the input focus (0 None, 1 PointerRoot: unknown).
// Pure.
enum class focusMatch { same, other, unknown };
focusMatch x11FocusClient(std::uint32_t requestorBase, std::uint32_t focus, std::uint32_t idMask);

}  // namespace clipboard
