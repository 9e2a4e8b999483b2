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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  // Ends the watch of the delivery, keeping only what QuietAt needs (see FetchWatch::Disarm).
  virtual void Disarm() = 0;
  // When the window will have left the clipboard alone for quiet, if nothing more comes:
  // nullopt while a fetch is under way. A watcher that cannot see a later fetch says now.
  virtual std::optional<base::Clock::time_point> QuietAt(base::Duration quiet) const {
    (void)quiet;
    return base::Clock::now();
  }
};

// --- Wayland (wl_copy_watch.cc) ---
// Watches the buffer file fileName in dirPath, which the caller found to be ours and to hold
// the text, and the `cat` that wl-copy's server runs on it for every paste request: the
// transfer pipe's close by its reader is the end of the fetch. nullptr with *reason set when
// inotify refuses the directory.
// compositor is the Wayland compositor's process (0: unknown): when it reads the transfer pipe
// itself to relay the paste, the pipes it writes into for the window are watched too.
std::unique_ptr<fetchWatcher> watchWlCopy(const std::string& dirPath, const std::string& fileName,
                                          std::string* reason, pid_t compositor = 0);
// The process serving the Wayland socket display (a name under runtimeDir, or a path), asked
// of the socket itself; 0 when it cannot be reached.
pid_t waylandCompositor(const std::string& runtimeDir, const std::string& display);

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
// started). textSize is the size of the text on the clipboard. At most 1 s to set up; nullptr
// with *reason set when it cannot.
asio::awaitable<std::unique_ptr<fetchWatcher>> watchX11Record(base::Context ctx, bool countPrimary,
                                                              std::size_t textSize, std::string* reason);

// The X11 watch's reckoning, apart from the X connection: fed what RECORD showed of the
// counted clients' selection traffic, it tells whether their fetch is under way or over.
// A requestor asks (ConvertSelection into a property of its window), the owner answers
// (SelectionNotify), the requestor takes the answer off its window (GetProperty with delete,
// or DeleteProperty). A text larger than the owner's chunk comes in parts (INCR): the first
// answer only announces it, and after its deletion the owner writes chunk after chunk into the
// same property (PropertyNotify NewValue to the requestor), each taken off in turn, up to an
// empty one. Nothing recorded shows a chunk's size, but requestors ask for the size first and
// read only when there is something: an empty chunk is taken without a read, and that ends
// the transfer at once. A requestor that reads blindly (one GetProperty with delete) shows no
// difference: its transfer ends when no next chunk came within the quiet time. Event loop only.
class x11FetchSteps {
 public:
  using time = base::Clock::time_point;
  struct timings {
    base::Duration propertyReadBound;  // an answer or chunk not taken off within this counts alone
    base::Duration partsQuiet;         // after a taken part, how long the next may take to come
    std::size_t smallestPartedText;    // texts up to this size are never sent in parts
  };
  explicit x11FetchSteps(timings t);

  // Only what comes after this counts; textSize is the size of the text on the clipboard.
  void Arm(time now, std::size_t textSize);
  // A counted client asked for the selection into property of window; whatever it fetched
  // into that property before is over.
  void Asked(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now);
  // The owner's answer to client: the text in property of window, or (text false) another
  // target such as TARGETS, or a refusal.
  void Answered(std::uint32_t client, std::uint32_t window, std::uint32_t property, bool text, time now);
  // client read property of window (longLength in 4-byte units; 0 asks only for its type and
  // size) and deleted it when del.
  void Read(std::uint32_t client, std::uint32_t window, std::uint32_t property, std::uint32_t longLength, bool del,
            time now);
  // client deleted property of window.
  void Deleted(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now);
  // A PropertyNotify NewValue delivered to client for property of window.
  void NewValue(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now);

  fetchProgress Progress(time now) const;
  // The next moment Progress may change with no further event; time::max() when none.
  time NextChange(time now) const;
  // Like fetchWatcher::QuietAt.
  std::optional<time> QuietAt(time now, base::Duration quiet) const;

 private:
  enum class step { answered, taken, takenMaybeMore, chunk, over };
  struct answer {
    std::uint32_t client, window, property;
    step at;
    time since;
    bool read = false;  // a read with a length since the answer or the last chunk came
  };
  void take(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now);

  timings t_;
  bool armed_ = false;
  std::size_t textSize_ = 0;
  int asking_ = 0;  // asks not answered yet
  bool asked_ = false;
  time lastActivity_{};
  std::vector<answer> answers_;
};

// Whether the client of a requestor counts as the focused window's: both resource ids carry
// their client's id base under idMask. requestorBase is the id base RECORD names for the
// requestor; focus is the window holding the input focus (0 None, 1 PointerRoot: unknown).
// Pure.
enum class focusMatch { same, other, unknown };
focusMatch x11FocusClient(std::uint32_t requestorBase, std::uint32_t focus, std::uint32_t idMask);

}  // namespace clipboard
