// Placeholder until the endpoint lands.
#include "clients/receiver-cli/status_server.h"

namespace agent {
void runAgentLocalHTTP(base::Context, const std::string&, const agentConfig&) {}
}  // namespace agent
