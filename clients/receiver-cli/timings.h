// Every period and limit of the agent, in one place. Tests pass shorter values through
// sessionTimings; the program uses the defaults. The desktop library's own limits (one key-tool
// run, the release of held keys, the lock query, a notification) are in shared/desktop/timings.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "shared/base/format.h"
#include "shared/net/timings.h"

namespace agent {

// Connection loop. The dial's own limits (the attempt, the TCP connect, keep-alive, each stage)
// are in shared/net/timings.h.
inline constexpr base::Duration kReconnectPause = std::chrono::seconds(2);

// Session and read loop.
struct sessionTimings {
  base::Duration writeDeadline = std::chrono::seconds(10);   // per data message, from the moment the write lock is held
  base::Duration heartbeatEvery = std::chrono::seconds(24);  // first ping one period after the session starts
  base::Duration watchdogTick = std::chrono::seconds(5);
  base::Duration silenceLimit = std::chrono::seconds(110);   // trips only when the silence is strictly longer
  base::Duration workerDrainWait = std::chrono::seconds(5);  // at teardown
  base::Duration readDeadline = std::chrono::seconds(120);   // refreshed by every data message and pong
  // After a close frame (the server's, or one the agent sends on a protocol error) the read
  // ends within this, even when the server keeps TCP open.
  base::Duration closeReplyLimit = std::chrono::seconds(1);
};
inline constexpr std::size_t kJobQueueCapacity = 128;

// The connection loop's values as one record, so that tests can shorten them.
struct connectTimings {
  base::Duration reconnectPause = kReconnectPause;
  base::Duration handshakeTimeout = net::kHandshakeTimeout;
  base::Duration connectTimeout = net::kConnectTimeout;
  base::Duration keepAlive = net::kTCPKeepAlive;
  sessionTimings session;
};

// Paste delivery.
inline constexpr base::Duration kDefaultClipboardBudget = std::chrono::seconds(120);  // FERRYPAD_CLIPBOARD_TIMEOUT_MS
inline constexpr base::Duration kDefaultSyntheticDelay = std::chrono::milliseconds(120);  // FERRYPAD_SYNTHETIC_DELAY_MS
inline constexpr base::Duration kKeyBudget = std::chrono::seconds(40);                // paste chord and Enter together
// Between the paste chord and Enter: a new key-tool run right after the chord made sway
// re-offer the selection and the terminal dropped the paste; 20 ms already sufficed.
inline constexpr base::Duration kPasteSettlePause = std::chrono::milliseconds(100);
// Where the focused window's fetch of the text is observed, Enter follows it at once, and waits
// for it at most this long after the chord. Only a window that never takes the paste waits it
// out. On a loaded two-core machine foot took up to 1.5 s to fetch (load average 23).
inline constexpr base::Duration kFetchBound = std::chrono::seconds(3);
// After an observed take by a window whose page gets the text from another process (Chromium,
// desktop::InsertsAfterTheTransfer): Enter 0.4 ms after the take came first in 1 of 200 texts
// idle and 1 of 20 on a loaded machine.
inline constexpr base::Duration kBrowserInsertGrace = std::chrono::milliseconds(100);
// A read that began and had not ended at kFetchBound (a large text, a transfer in parts) gets
// once more kFetchBound, and kReadUnderWayPerPipe longer for every whole 64 KiB of the text,
// at most kLongestReadUnderWayBound (the key budget must still hold Enter). xsel's 100 KB in
// parts took 30-60 ms under two busy loops: generous.
inline constexpr base::Duration kReadUnderWayPerPipe = std::chrono::milliseconds(500);
inline constexpr base::Duration kLongestReadUnderWayBound = std::chrono::seconds(20);
// Before the next text is written, how long the last one's window may keep fetching it (see
// clipboard::kX11RefetchQuiet) before the next text is written anyway.
inline constexpr base::Duration kLastPasteQuietBound = std::chrono::seconds(1);

// Before the clipboard step, the focused window's class is read (X11, sway IPC, or a KWin
// script on KDE Wayland) to choose the chord; a reader that takes longer counts as nothing
// read. X11 and sway: a few round trips, ~1 ms; KWin: ~4 ms, 42 ms the slowest seen loaded.
inline constexpr base::Duration kWindowClassReadLimit = std::chrono::milliseconds(200);

// How long a worker waits for the worker of an earlier session to finish a delivery before
// it goes on without waiting: longer than a healthy delivery takes (a clipboard tool run of
// a few seconds, the 40 s key budget), so that only a hung tool is given up on.
inline constexpr base::Duration kDeliveryGuardWait = std::chrono::seconds(60);

struct workerTimings {
  base::Duration deliveryGuardWait = kDeliveryGuardWait;
};

// Local status endpoint. Every local account can reach it, so what one client may hold is
// bounded: a flood of connections must not take the descriptors that the server link and
// the tool runs need.
inline constexpr base::Duration kLocalHTTPShutdownGrace = std::chrono::seconds(3);
struct localHTTPLimits {
  base::Duration shutdownGrace = kLocalHTTPShutdownGrace;
  // From the first byte of a request until it is complete: the head (request line and
  // headers) and any body, which is dropped as it arrives.
  base::Duration headTimeout = std::chrono::seconds(10);
  std::uint32_t maxHeadBytes = 64 << 10;  // larger heads get 431
  // Open connections; a new one beyond this closes the oldest idle keep-alive connection,
  // or when none is idle the oldest connection of all.
  std::size_t maxConnections = 32;
};

}  // namespace agent
