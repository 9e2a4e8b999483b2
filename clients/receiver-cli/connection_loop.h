// The connection loop: dials the agent channel, runs one session per connection, pauses 2 s
// and dials again, until shutdown. Runs in the caller's task on the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "clients/receiver-cli/config.h"
#include "clients/receiver-cli/session.h"
#include "clients/receiver-cli/timings.h"
#include "clients/receiver-cli/ws_conn.h"
#include "shared/base/context.h"

namespace agent {

// Returns only once shutdown has been requested: at the top of a cycle or after a pause cut
// short. An attempt in progress is not interrupted by shutdown; it ends within its own limit.
// cfg is read again at every cycle and must outlive the loop.
asio::awaitable<void> connectLoop(base::Context shutdown, const agentConfig& cfg);
// The same with other timings and another worker (tests).
asio::awaitable<void> connectLoop(base::Context shutdown, const agentConfig& cfg, connectTimings timings,
                                  workerFn worker);

// A fresh dialer with the connection loop's limits: 45 s for the whole attempt (proxy
// tunnel and TLS have no limits of their own), 30 s for the TCP dial step (lookup and
// connect) within it, 45 s keep-alive, proxy from the environment.
wsDialer agentWebSocketDialer();
// The same with other values (tests).
wsDialer agentWebSocketDialer(const connectTimings& t);

// Waits d or until ctx ends, whichever comes first; the timer is gone when it returns.
asio::awaitable<void> sleepCtx(base::Context ctx, base::Duration d);

}  // namespace agent
