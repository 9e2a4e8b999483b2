// Every period and limit of the agent, in one place. Tests pass shorter values through
// sessionTimings; the program uses the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "shared/base/format.h"

namespace agent {

using namespace std::chrono_literals;

// Connection loop.
inline constexpr base::Duration kReconnectPause = 2s;
inline constexpr base::Duration kHandshakeTimeout = 45s;  // whole attempt: TCP, TLS, upgrade
inline constexpr base::Duration kConnectTimeout = 30s;    // TCP connect alone
inline constexpr base::Duration kTCPKeepAlive = 45s;

// Dialing a server, stage by stage (see dialer.h). The agent channel's whole attempt is
// further bounded by kHandshakeTimeout; the enrolment request has no overall limit.
struct dialTimings {
  base::Duration resolve = 30s;            // name lookup, proxy's name included
  base::Duration connect = kConnectTimeout;  // TCP connect, over all addresses
  base::Duration tunnel = 30s;             // proxy CONNECT: request sent, answer read
  base::Duration tls = 30s;                // TLS handshake
  base::Duration keepAlive = kTCPKeepAlive;  // idle time and probe interval
};

// Session and read loop.
struct sessionTimings {
  base::Duration writeDeadline = 10s;   // per data message, from the moment the write lock is held
  base::Duration heartbeatEvery = 24s;  // first ping one period after the session starts
  base::Duration watchdogTick = 5s;
  base::Duration silenceLimit = 110s;   // trips only when the silence is strictly longer
  base::Duration workerDrainWait = 5s;  // at teardown
  base::Duration readDeadline = 120s;   // refreshed by every data message and pong
  // After a close frame (the server's, or one the agent sends on a protocol error) the read
  // ends within this, even when the server keeps TCP open.
  base::Duration closeReplyLimit = 1s;
};
inline constexpr std::size_t kJobQueueCapacity = 128;

// The connection loop's values as one record, so that tests can shorten them.
struct connectTimings {
  base::Duration reconnectPause = kReconnectPause;
  base::Duration handshakeTimeout = kHandshakeTimeout;
  base::Duration connectTimeout = kConnectTimeout;
  base::Duration keepAlive = kTCPKeepAlive;
  sessionTimings session;
};

// Paste delivery.
inline constexpr base::Duration kDefaultClipboardBudget = 120s;  // FERRYPAD_CLIPBOARD_TIMEOUT_MS
inline constexpr base::Duration kDefaultSyntheticDelay = 120ms;  // FERRYPAD_SYNTHETIC_DELAY_MS
inline constexpr base::Duration kKeyBudget = 40s;                // paste chord and Enter together
inline constexpr base::Duration kKeyToolRunLimit = 5s;           // one run of one key tool
// Between the paste chord and Enter: a new key-tool run right after the chord made sway
// re-offer the selection and the terminal dropped the paste; 20 ms already sufficed.
inline constexpr base::Duration kPasteSettlePause = 100ms;
// Where the focused window's fetch of the text is observed, Enter follows it at once, and waits
// for it at most this long after the chord. Only a window that never takes the paste waits it
// out. On a loaded two-core machine foot took up to 1.5 s to fetch (load average 23).
inline constexpr base::Duration kFetchBound = 3s;

// How long a worker waits for the worker of an earlier session to finish a delivery before
// it goes on without waiting: longer than a healthy delivery takes (a clipboard tool run of
// a few seconds, the 40 s key budget), so that only a hung tool is given up on.
inline constexpr base::Duration kDeliveryGuardWait = 60s;

struct workerTimings {
  base::Duration deliveryGuardWait = kDeliveryGuardWait;
};

// Local status endpoint. Every local account can reach it, so what one client may hold is
// bounded: a flood of connections must not take the descriptors that the server link and
// the tool runs need.
inline constexpr base::Duration kLocalHTTPShutdownGrace = 3s;
struct localHTTPLimits {
  base::Duration shutdownGrace = kLocalHTTPShutdownGrace;
  // From the first byte of a request until its head (request line and headers) is complete.
  base::Duration headTimeout = 10s;
  std::uint32_t maxHeadBytes = 64 << 10;  // larger heads get 431
  // Open connections; a new one beyond this closes the oldest idle keep-alive connection,
  // or when none is idle the oldest connection of all.
  std::size_t maxConnections = 32;
};

}  // namespace agent
