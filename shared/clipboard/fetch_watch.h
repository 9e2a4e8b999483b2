// Knowing when the focused window has fetched the text just put on the clipboard, so that
// Enter can follow the paste at once instead of after a blind pause.
//
// Wayland: wl-copy 2.x keeps the text in the only file of a fresh directory
// "wl-copy-buffer-XXXXXX" under /tmp, and for every paste request its server runs `cat` on
// that file with the transfer pipe as stdout. The end of that cat only means the bytes are in
// the pipe; the window's close of its read end means it has read them all. The watch sees
// both with inotify (the file, the cat executable, the pipe found through /proc) and reads no
// data; see fetch_watcher.h. The writer learns the directory from a create event in /tmp
// while its wl-copy run goes on, and accepts it only when it belongs to this user, is not
// writable by anyone else and holds exactly the text just written.
//
// X11: the RECORD extension shows the selection requests and the owner's answers of every
// client (never data, never keys); only the client holding the input focus, or a process it
// started, counts. Everywhere else (Klipper serves from the desktop's own process; an X
// server without RECORD; a wl-copy that keeps its text elsewhere) nothing can be watched, and
// Reason() says why.
//
// Event loop thread only, like the rest of the library.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/format.h"

namespace clipboard {

// When the fetch of a text larger than a pipe holds ends, the window may still have up to a
// pipe's worth to read (wl-copy) or the whole property (X11), and a terminal must still write
// all of it on to its program, which takes time in proportion to the size: an Enter that
// comes earlier lands inside the text. So Enter waits largeTextGrace for every started
// kPipeCapacity of such a text. Measured: 100 KB into foot needed 10 ms; 1 MB needed 500 ms
// into foot when idle and 250 ms into xterm and a VTE terminal under two busy loops, and came
// intact into all three under two busy loops with 40 ms per 64 KiB.
inline constexpr std::size_t kPipeCapacity = 65536;
inline constexpr base::Duration kLargeTextGrace = std::chrono::milliseconds(40);
// No text waits longer (reached at about 8 MB): the chord and Enter share one key budget, and
// the next delivery waits behind this one.
inline constexpr base::Duration kLongestLargeTextGrace = std::chrono::seconds(5);

// Wayland, timings of the watch on wl-copy's transfer pipe (see fetch_watcher.h):
// - After the exec of `cat` is seen, /proc is searched for it every kCatSearchEvery for at most
//   kCatSearchWindow (the exec comes 3-8 ms before cat opens the buffer file).
inline constexpr base::Duration kCatSearchEvery = std::chrono::milliseconds(1);
inline constexpr base::Duration kCatSearchWindow = std::chrono::milliseconds(30);
// - While cat still writes, a pipe without a read or write for kPipeStallBound loses our read
//   end: should its reader have left unseen, our end would keep cat blocked on a full pipe.
inline constexpr base::Duration kPipeStallBound = std::chrono::milliseconds(500);
// - After cat has closed the pipe, its reader's close is awaited this long, then the pipe is
//   given up (our end closed) and the read counts as ended, seen less exactly.
inline constexpr base::Duration kReaderCloseBound = std::chrono::seconds(1);
// - A read of the buffer file whose pipe was not watched (cat gone before it was found, /proc
//   refused) ends at the file's close, when the window may not have read a byte yet: Enter
//   waits this much more. The fixed 100 ms lost a GTK text under load, and a GTK text view
//   under two busy loops closed the pipe 201 ms (p90) after the chord: 300 ms, unmeasured
//   beyond that.
inline constexpr base::Duration kMissedPipeSettle = std::chrono::milliseconds(300);

// X11, timings of the RECORD watch (see fetch_watcher.h, x11FetchSteps):
// - After the owner's answer, how long the requestor may take to take it off its window (and
//   a chunk of a transfer in parts likewise) before the answer alone counts, said in the line.
inline constexpr base::Duration kX11PropertyReadBound = std::chrono::milliseconds(500);
// - A transfer in parts (INCR) whose requestor reads each chunk blindly shows no empty last
//   chunk: it is over when no next chunk came this long after the last was taken. xsel wrote
//   100 KB in 4000-byte chunks, each within 1-7 ms of the last one's deletion under two busy
//   loops; the owner's wait is our wait, so this is generous.
inline constexpr base::Duration kX11PartsQuiet = std::chrono::milliseconds(250);
// - Texts up to this size are taken to come in one piece (xsel and xclip send 4000 bytes and
//   more in one piece); a larger text may come in parts, so the first answer's deletion waits
//   kX11PartsQuiet for a first chunk unless the requestor shows otherwise.
inline constexpr std::size_t kX11SmallestPartedText = 1024;
// - A window may fetch the same paste more than once (a Qt 5 field fetched TARGETS, the text,
//   then the text again, up to 43 ms after the first fetch ended under two busy loops), and a
//   fetch that reaches the owner after the next text was written gets the next text. The next
//   write waits until the window has left the clipboard alone this long (WaitQuiet).
inline constexpr base::Duration kX11RefetchQuiet = std::chrono::milliseconds(150);
// - After Disarm() the recording goes on until the window has left the clipboard alone for
//   kX11RefetchQuiet, at most this long: then the RECORD context ends. Enter has come after
//   the fetch, so what may still come is a second fetch (43 ms) or the end of a read that
//   outlived its bound; the next write waits at most 1 s for quiet anyway.
inline constexpr base::Duration kX11RecordTail = std::chrono::seconds(2);

// The wait after the fetch of a text of size bytes: none up to kPipeCapacity, then perPipe for
// every started kPipeCapacity, at most kLongestLargeTextGrace.
base::Duration LargeTextGrace(std::size_t size, base::Duration perPipe = kLargeTextGrace);

class FetchWatch {
 public:
  FetchWatch();  // nothing watched; Reason() is "no clipboard write"
  ~FetchWatch();
  FetchWatch(FetchWatch&&) noexcept;
  FetchWatch& operator=(FetchWatch&&) noexcept;
  FetchWatch(const FetchWatch&) = delete;
  FetchWatch& operator=(const FetchWatch&) = delete;

  bool Observable() const;
  // Why nothing can be observed; empty when Observable().
  const std::string& Reason() const;

  // Only fetches that begin after this call count: clipboard managers read every new
  // selection at once, and the writer's own check reads it too. Call right before the chord.
  void Arm();

  enum class Outcome {
    fetched,     // a fetch begun after Arm() ended and no other read of the text is under way
    notFetched,  // deadline passed and no read began after Arm() (or the watch broke)
    stillReading,  // a read began after Arm() and had not ended at the deadline
    canceled,    // ctx ended first
    unobservable,
  };
  // Waits for the fetch, at most until deadline; returns at once when it already happened.
  // A text larger than kPipeCapacity adds LargeTextGrace(size, largeTextGrace) after the
  // fetch, and a fetch seen less exactly than intended its own wait, logged with the reason
  // (both cut short by ctx). Except after stillReading, what the watch held of another
  // program's transfer is let go on return; it may be called again.
  asio::awaitable<Outcome> WaitFetched(base::Context ctx, base::Clock::time_point deadline,
                                       base::Duration largeTextGrace = kLargeTextGrace);

  // Waits until the window that fetched the text has left the clipboard alone for quiet (no
  // fetch under way, none begun since), at most until deadline; false when the deadline or ctx
  // ended it first. On Wayland, where a window's fetch cannot be told from a clipboard
  // manager's, only until no read of the text is under way; at once where nothing is watched
  // (or no longer: see Disarm). For the moment before the next text replaces this one.
  asio::awaitable<bool> WaitQuiet(base::Context ctx, base::Duration quiet, base::Clock::time_point deadline);

  // Ends the delivery's watch once its Enter has gone, so that between deliveries other
  // programs cost the agent nothing: on Wayland the watch on the `cat` executable goes at once
  // (every cat started on the machine, by anyone, would send the agent searching /proc), on X11
  // the RECORD context after a tail of at most kX11RecordTail (every client that connects to
  // the X server would be asked for its process). What WaitQuiet needs stays: on Wayland the
  // watch on the buffer file's own directory, which only a read of our text sets off, and the
  // pipes of reads under way until their bounds; on X11 the recording until the window has
  // been quiet for kX11RefetchQuiet. A fetch of the old text that begins later is the user's
  // own paste and is not waited for. Not to be armed again.
  void Disarm();

  // --- for the writers ---
  void SetUnobservable(std::string reason);
  // Starts noting directories created in parent while the serving tool runs; false (with
  // Reason() set) when inotify refuses.
  bool BeginNotingCreations(const std::string& parent);
  // Ends the noting, and watches the one noted directory named prefix* that is ours and holds
  // exactly text. Otherwise the watch stays unobservable with the reason.
  void ChooseServedFile(std::string_view prefix, std::string_view text);
  // After ChooseServedFile: directories were noted and every one is gone again, so the tool's
  // server has already ended (its selection was refused or taken over at once).
  bool ServerGone() const;
  // Starts recording the answers for CLIPBOARD (and for PRIMARY when countPrimary: a window
  // that pastes PRIMARY on its chord) on the X server of DISPLAY (at most 1 s to set up).
  // Otherwise the watch stays unobservable with the reason.
  asio::awaitable<void> RecordX11Answers(base::Context ctx, std::size_t textSize, bool countPrimary = false);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace clipboard
