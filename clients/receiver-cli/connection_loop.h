// The connection loop: dials the agent channel, runs one session per connection, pauses 2 s
// and dials again, until shutdown. Runs in the caller's task on the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "clients/receiver-cli/session.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/context.h"
#include "shared/config/config.h"
#include "shared/desktop/portal_keys.h"
#include "shared/net/ws_conn.h"

namespace agent {

// Returns only once shutdown has been requested: at the top of a cycle or after a pause cut
// short. An attempt in progress is not interrupted by shutdown; it ends within its own limit.
// cfg is read again at every cycle; a wss dial takes its TLS settings from tls. Both must
// outlive the loop. portal is the run's portal session (startup may have opened it already):
// the workers of every session press through it.
asio::awaitable<void> connectLoop(base::Context shutdown, const config::agentConfig& cfg, net::TLSContext& tls,
                                  std::shared_ptr<desktop::PortalKeys> portal);
// The same with other timings and another worker (tests).
asio::awaitable<void> connectLoop(base::Context shutdown, const config::agentConfig& cfg, net::TLSContext& tls,
                                  connectTimings timings, workerFn worker,
                                  std::shared_ptr<desktop::PortalKeys> portal);

// net::agentWebSocketDialer() with the connection loop's values (tests pass shorter ones).
net::WSDialer agentWebSocketDialer(const connectTimings& t);

// Waits d or until ctx ends, whichever comes first; the timer is gone when it returns.
asio::awaitable<void> sleepCtx(base::Context ctx, base::Duration d);

}  // namespace agent
