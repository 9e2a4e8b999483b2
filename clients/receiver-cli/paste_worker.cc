#include "clients/receiver-cli/paste_worker.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "clients/receiver-cli/delivery_guard.h"
#include "clients/receiver-cli/frames.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/clipboard/clipboard.h"
#include "shared/dbus/bus.h"
#include "shared/desktop/focused_window.h"
#include "shared/desktop/keys.h"
#include "shared/desktop/notification.h"
#include "shared/desktop/portal_keys.h"
#include "shared/desktop/screen_lock.h"

namespace agent {

namespace {

// A millisecond setting: trimmed; empty, not a decimal integer or negative -> fallback.
// Longer values are cut to base::kLongestDuration so that deadlines stay within the clock.
base::Duration millisecondSetting(std::string_view name, base::Duration fallback) {
  return base::MillisecondSetting(name, base::kLongestDuration).value_or(fallback);
}

// Between the paste chord and Enter. A key-tool run right after the chord made sway re-offer
// the selection, and the terminal dropped the whole paste; Enter must come after the focused
// window has fetched the text. Where the fetch is observed, Enter goes as soon as it is over
// (at most kFetchBound after the chord, and at once on shutdown); elsewhere after the whole
// kPasteSettlePause. A text larger than a pipe holds waits clipboard::LargeTextGrace longer in
// both cases. One line says which, so that a text that did not appear can be explained.
asio::awaitable<clipboard::FetchWatch::Outcome> waitUntilTaken(base::Context shutdown, clipboard::FetchWatch& fetch, std::int64_t id,
                                     base::Clock::time_point chordStart, std::size_t textSize,
                                     base::Duration bound = kFetchBound) {
  using Outcome = clipboard::FetchWatch::Outcome;
  const base::Clock::time_point deadline = base::Clock::now() + bound;
  const Outcome outcome = co_await fetch.WaitFetched(shutdown, deadline);
  switch (outcome) {
    case Outcome::fetched:
      base::Logf("[agent] paste: taken by the focused window delivery_id=%d ms=%d", id,
                 std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - chordStart).count());
      break;
    case Outcome::notFetched:
      base::Logf("[agent] paste: nothing took the paste delivery_id=%d within=%v", id, base::FormatDuration(kFetchBound));
      break;
    case Outcome::stillReading:
      base::Logf("[agent] paste: read of the paste not finished delivery_id=%d within=%v", id,
                 base::FormatDuration(bound));
      break;
    case Outcome::canceled:
      base::Logf("[agent] paste: take not observed delivery_id=%d reason=%s", id, "shutdown");
      break;
    case Outcome::unobservable:
      base::Logf("[agent] paste: take not observed delivery_id=%d reason=%s", id, fetch.Reason());
      // A large text needs as much longer here as after an observed fetch.
      co_await base::Sleep(kPasteSettlePause + clipboard::LargeTextGrace(textSize));
      break;
  }
  co_return outcome;
}

// The portal's chord once more, when nothing began to read the text: on GNOME wl-copy takes the
// keyboard focus with a window of its own for every write, and the desktop hands it back a
// moment after wl-copy has exited; a chord pressed before that went nowhere.
asio::awaitable<clipboard::FetchWatch::Outcome> pressPortalChordAgain(base::Context shutdown, base::Context keyBudget,
                                                                       desktop::PortalKeys& portal,
                                                                       desktop::PasteChord chord,
                                                                       clipboard::FetchWatch& fetch, std::int64_t id,
                                                                       std::size_t textSize) {
  base::Logf("[agent] paste: portal %s again delivery_id=%d reason=not taken", desktop::ChordName(chord), id);
  const base::Clock::time_point againStart = base::Clock::now();
  if (!co_await portal.Paste(keyBudget, id, chord, desktop::kKeyToolRunLimit)) {
    co_return clipboard::FetchWatch::Outcome::notFetched;
  }
  co_return co_await waitUntilTaken(shutdown, fetch, id, againStart, textSize);
}

// A read of the text began after the chord and had not ended at the bound (a large text, a
// slow window): the chord went where it should, and another would paste the text twice.
// Enter waits for the read's end, once more kFetchBound and longer for a large text
// (ReadUnderWayBound).
asio::awaitable<clipboard::FetchWatch::Outcome> waitForTheReadToEnd(base::Context shutdown,
                                                                     clipboard::FetchWatch& fetch, std::int64_t id,
                                                                     base::Clock::time_point chordStart,
                                                                     std::size_t textSize) {
  base::Logf("[agent] paste: chord not pressed again delivery_id=%d reason=read under way", id);
  co_return co_await waitUntilTaken(shutdown, fetch, id, chordStart, textSize, ReadUnderWayBound(textSize));
}

// What follows the first wait after the chord, before Enter: the portal's chord again only when
// no read began; the read's end when one began and has not ended; otherwise nothing.
asio::awaitable<clipboard::FetchWatch::Outcome> afterTheFirstWait(base::Context shutdown, base::Context keyBudget,
                                                                   desktop::PortalKeys& portal,
                                                                   desktop::PasteChord chord,
                                                                   clipboard::FetchWatch& fetch, std::int64_t id,
                                                                   const std::string& chordTool,
                                                                   base::Clock::time_point chordStart,
                                                                   std::size_t textSize,
                                                                   clipboard::FetchWatch::Outcome taken) {
  using Outcome = clipboard::FetchWatch::Outcome;
  if (taken == Outcome::notFetched && chordTool == "portal") {
    co_return co_await pressPortalChordAgain(shutdown, keyBudget, portal, chord, fetch, id, textSize);
  }
  if (taken == Outcome::stillReading) co_return co_await waitForTheReadToEnd(shutdown, fetch, id, chordStart, textSize);
  co_return taken;
}

// Before the next text replaces the last one: a window may fetch a paste more than once (a
// Qt field fetched the text twice, the second time after Enter had gone), and a fetch that
// reaches the clipboard after the next write gets the next text. So the write waits until
// the window that took the last paste has left the clipboard alone for a moment, at most
// kLastPasteQuietBound (logged).
asio::awaitable<void> waitForTheLastPaste(base::Context shutdown, clipboard::FetchWatch& lastPaste, std::int64_t id) {
  const bool quiet =
      co_await lastPaste.WaitQuiet(shutdown, clipboard::kX11RefetchQuiet, base::Clock::now() + kLastPasteQuietBound);
  if (!quiet && !shutdown.IsDone()) {
    base::Logf("[agent] paste: last paste still fetched, writing anyway delivery_id=%d within=%v", id,
               base::FormatDuration(kLastPasteQuietBound));
  }
}

// Whether another window than the one read before the clipboard step has the focus now. A
// second read that found nothing (no focused window with a class, or a read cut off at its
// limit on a loaded machine) says nothing of a move: the first read's chord stands. Windows are
// told apart by their names: two windows of one class get the same chord.
bool focusMoved(const std::optional<desktop::WindowChord>& before, const std::optional<desktop::WindowChord>& now) {
  if (!now) return false;
  if (!before) return true;
  return before->window.names != now->window.names || before->window.source != now->window.source;
}

// One notification for a delivery whose text is only on the clipboard, unless switched off.
void notifyIfWanted(const std::shared_ptr<dbus::Connections>& buses,
                    const std::shared_ptr<desktop::NotifyActivation>& activation, std::int64_t id,
                    desktop::NotPasted why, std::size_t runes, const std::optional<desktop::WindowChord>& target) {
  if (!desktop::NotificationsEnabled()) return;
  std::optional<desktop::WindowClass> window;
  std::optional<desktop::ChordChoice> choice;
  if (target) {
    window = target->window;
    choice = target->choice;
  }
  desktop::NotifyNotPasted(buses, activation, id, why, desktop::NotificationFor(why, runes, window, choice));
}

}  // namespace

base::Duration ReadUnderWayBound(std::size_t textSize) {
  const std::size_t pipes = textSize / clipboard::kPipeCapacity;
  if (pipes >= static_cast<std::size_t>((kLongestReadUnderWayBound - kFetchBound) / kReadUnderWayPerPipe)) {
    return kLongestReadUnderWayBound;
  }
  return kFetchBound + kReadUnderWayPerPipe * static_cast<std::int64_t>(pipes);
}

void logMessageStatus(std::int64_t deliveryID, std::string_view status, std::string_view detail) {
  if (base::TrimSpace(detail).empty()) {
    base::Logf("[agent] message-status: delivery_id=%d status=%s", deliveryID, status);
    return;
  }
  base::Logf("[agent] message-status: delivery_id=%d status=%s detail=%s", deliveryID, status, detail);
}

base::Duration clipTimeoutFromEnv() {
  return millisecondSetting("FERRYPAD_CLIPBOARD_TIMEOUT_MS", kDefaultClipboardBudget);
}

base::Duration syntheticDelayFromEnv() {
  return millisecondSetting("FERRYPAD_SYNTHETIC_DELAY_MS", kDefaultSyntheticDelay);
}

asio::awaitable<void> clipboardWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                      writeMessageFn writeMessageLocked, base::Duration clipBudget) {
  return clipboardWorker(std::move(shutdown), std::move(jobs), std::move(writeMessageLocked), clipBudget,
                         workerOptions{}, std::make_shared<deliveryGuard>(), desktop::PortalKeys::Make());
}

asio::awaitable<void> clipboardWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                      writeMessageFn writeMessageLocked, base::Duration clipBudget,
                                      std::shared_ptr<deliveryGuard> guard,
                                      std::shared_ptr<desktop::PortalKeys> portal) {
  return clipboardWorker(std::move(shutdown), std::move(jobs), std::move(writeMessageLocked), clipBudget,
                         workerOptions{}, std::move(guard), std::move(portal));
}

asio::awaitable<void> clipboardWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                      writeMessageFn writeMessageLocked, base::Duration clipBudget,
                                      workerOptions options, std::shared_ptr<deliveryGuard> sharedGuard,
                                      std::shared_ptr<desktop::PortalKeys> portal) {
  deliveryGuard& guard = *sharedGuard;
  // The worker's own bus connections (is the screen locked, is this session the active one,
  // the notifications): opened at the first use, closed when the worker and the last
  // notification it sent have ended.
  const auto buses = std::make_shared<dbus::Connections>();
  // Whether a notification may have the bus start the notification service: one answer for all
  // the worker sends (see NotifyActivation).
  const auto notifyActivation = std::make_shared<desktop::NotifyActivation>();
  bool holding = false;
  // The watch of the last paste, kept until the next text replaces it: the window may still
  // fetch it (see waitForTheLastPaste).
  clipboard::FetchWatch lastPaste;
  for (;;) {
    std::optional<pasteJob> next = co_await jobs->Pop();
    if (!next || shutdown.IsDone()) {
      // A job taken after shutdown is dropped unannounced; queued ones never run.
      if (holding) guard.Release();
      co_return;
    }
    const std::int64_t id = next->deliveryID;
    const std::size_t textSize = next->body.size();
    if (!holding) holding = co_await guard.Acquire(shutdown, options.timings.deliveryGuardWait);

    logMessageStatus(id, "processing", "clipboard worker start");
    base::Logf("[agent] paste: start delivery_id=%d body_runes=%d body=%s", id, base::RuneCount(next->body),
               next->body);

    // The chord is chosen before the clipboard step: a window that pastes PRIMARY on it
    // (stock xterm) needs the text there too. Nothing read: the usual chord, nothing logged.
    std::optional<desktop::WindowChord> target =
        co_await desktop::ChordForFocusedWindow(shutdown, kWindowClassReadLimit);
    clipboard::WriteOptions writeOptions;
    writeOptions.wlCopyBufferParent = options.wlCopyBufferParent;
    writeOptions.primary = target && target->choice.writePrimary;
    // All a notification tells of the text, should it not be pasted: its length.
    const std::size_t runes = base::RuneCount(next->body);

    co_await waitForTheLastPaste(shutdown, lastPaste, id);
    lastPaste = clipboard::FetchWatch();
    const base::Clock::time_point start = base::Clock::now();
    base::Error clipErr;
    clipboard::FetchWatch fetch;
    {
      // The clipboard step ends early on shutdown; the keys below do not.
      base::Context clipCtx = clipBudget > base::Duration::zero() ? shutdown.WithTimeout(clipBudget) : shutdown;
      // A copy goes to the writer: the text is written again should the focus move to a window
      // that pastes PRIMARY (below).
      asio::awaitable<base::Error> write = clipboard::SetContext(clipCtx, next->body, fetch, writeOptions);
      clipErr = co_await std::move(write);
      if (clipBudget > base::Duration::zero()) clipCtx.Cancel();
    }
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();

    if (clipErr) {
      base::Logf("[agent] paste: clipboard err delivery_id=%d ms=%d err=%v", id, ms, clipErr);
      logMessageStatus(id, "failed", clipErr.Text());
    } else {
      base::Logf("[agent] paste: clipboard ok delivery_id=%d ms=%d mode=ctrl_shift_v_enter", id, ms);
      const base::Duration delay = syntheticDelayFromEnv();
      if (delay > base::Duration::zero()) co_await base::Sleep(delay);
      // A fresh root: shutdown must not cut the keys of a text already on the clipboard.
      base::Context keyBudget = base::Context::Background().WithTimeout(kKeyBudget);
      // No key at all into a locked screen: Enter there is an unlock attempt, and failed
      // attempts can lock the account. The text stays on the clipboard; the ack is as usual.
      const desktop::LockAnswer lock = co_await desktop::QuerySessionLocked(base::Context::Background(), *buses);
      if (lock.locked) {
        base::Logf("[agent] paste: screen locked, no keys sent delivery_id=%d by=%s", id, lock.by);
        notifyIfWanted(buses, notifyActivation, id, desktop::NotPasted::locked, runes, target);
      } else {
        // The focus may have moved while the text went to the clipboard (up to half a second on
        // GNOME): the chord goes to the window focused now, chosen for it.
        std::optional<desktop::WindowChord> now = co_await desktop::ChordForFocusedWindow(shutdown, kWindowClassReadLimit);
        if (focusMoved(target, now)) {
          base::Logf("[agent] paste: focus moved during the clipboard step delivery_id=%d before=%q now=%q", id,
                     target ? target->window.Shown() : std::string("(none)"),
                     now->window.Shown());
          if (now && now->choice.writePrimary && !writeOptions.primary) {
            // The new window pastes PRIMARY: the text goes there too, and is watched anew.
            writeOptions.primary = true;
            fetch = clipboard::FetchWatch();
            base::Context clipCtx =
                clipBudget > base::Duration::zero() ? shutdown.WithTimeout(clipBudget) : shutdown;
            asio::awaitable<base::Error> write = clipboard::SetContext(clipCtx, next->body, fetch, writeOptions);
            if (base::Error err = co_await std::move(write)) {
              base::Logf("[agent] paste: clipboard err delivery_id=%d writing PRIMARY too err=%v", id, err);
            }
            if (clipBudget > base::Duration::zero()) clipCtx.Cancel();
          }
          target = std::move(now);
        }
        const desktop::PasteChord chord = target ? target->choice.chord : desktop::PasteChord::ctrlShiftV;
        if (target) {
          base::Logf("[agent] paste: chord delivery_id=%d window=%q source=%s chord=%s reason=%s", id,
                     target->window.Shown(), target->window.source, desktop::ChordName(chord), target->choice.reason);
        }
        fetch.Arm();
        const base::Clock::time_point chordStart = base::Clock::now();
        const std::string chordTool =
            co_await desktop::emitSyntheticPaste(keyBudget, id, chord, portal.get(), buses.get());
        // At most one notification: a chord that no tool could press was not taken either, and
        // nothing can start a read of it: no wait for one.
        if (chordTool.empty()) {
          base::Logf("[agent] paste: no chord was pressed, not waiting for the window delivery_id=%d", id);
          notifyIfWanted(buses, notifyActivation, id, desktop::NotPasted::keysFailed, runes, target);
        } else {
          clipboard::FetchWatch::Outcome taken = co_await waitUntilTaken(shutdown, fetch, id, chordStart, textSize);
          taken = co_await afterTheFirstWait(shutdown, keyBudget, *portal, chord, fetch, id, chordTool, chordStart, textSize,
                                             taken);
          if (taken == clipboard::FetchWatch::Outcome::notFetched) {
            notifyIfWanted(buses, notifyActivation, id, desktop::NotPasted::notTaken, runes, target);
          }
          if (taken == clipboard::FetchWatch::Outcome::fetched && target &&
              desktop::InsertsAfterTheTransfer(target->window.names)) {
            co_await base::Sleep(kBrowserInsertGrace);
          }
        }
        base::Logf("[agent] paste: auto-enter delivery_id=%d", id);
        co_await desktop::emitSyntheticEnter(keyBudget, id, portal.get(), buses.get());
        // The delivery is over: until the next one, only what waitForTheLastPaste needs is
        // watched, and nothing other programs do costs the agent anything.
        fetch.Disarm();
        lastPaste = std::move(fetch);
      }
      keyBudget.Cancel();
    }
    // Jobs already waiting in this queue arrived before any job of a later session.
    if (holding) {
      guard.Finished();
      if (jobs->Size() == 0) {
        guard.Release();
        holding = false;
      }
    }

    const bool ok = !clipErr;
    std::string ack = encodeAckFrame(id, clipErr ? clipErr.Text() : std::string(), ok);
    asio::awaitable<base::Error> write = writeMessageLocked(MessageType::text, std::move(ack));
    base::Error writeErr = co_await std::move(write);
    if (writeErr) {
      base::Logf("[agent] paste: ack write failed delivery_id=%d err=%v", id, writeErr);
      logMessageStatus(id, "failed", "ack write failed");
      continue;
    }
    base::Logf("[agent] paste: ack sent delivery_id=%d ok=%v", id, ok);
    if (ok) logMessageStatus(id, "done", "ack sent");
  }
}

}  // namespace agent
