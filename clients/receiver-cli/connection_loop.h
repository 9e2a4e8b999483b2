// The connection loop: dials the agent channel, runs one session per connection, pauses 2 s
// and dials again, until shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "clients/receiver-cli/config.h"
#include "shared/base/context.h"

namespace agent {

// Returns only once shutdown has ended.
asio::awaitable<void> connectLoop(base::Context shutdown, const agentConfig& cfg);
// Waits d or until ctx ends.
asio::awaitable<void> sleepCtx(base::Context ctx, base::Duration d);

}  // namespace agent
