// Placeholder until the connection loop lands.
#include "clients/receiver-cli/connection_loop.h"

namespace agent {
asio::awaitable<void> connectLoop(base::Context shutdown, const agentConfig&) { co_await shutdown.Done(); }
asio::awaitable<void> sleepCtx(base::Context ctx, base::Duration d) { (void)co_await base::SleepFor(ctx, d); }
}  // namespace agent
