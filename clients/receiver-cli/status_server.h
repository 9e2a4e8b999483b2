// The local status endpoint: a loopback HTTP server reporting liveness and identity.
#pragma once

#include <string>

#include "clients/receiver-cli/config.h"
#include "shared/base/context.h"

namespace agent {

// Starts the server task and its shutdown watcher on the event loop and returns at once.
// cfg must outlive the process's run.
void runAgentLocalHTTP(base::Context shutdown, const std::string& addr, const agentConfig& cfg);

}  // namespace agent
