// Placeholder until the identity file lands.
#include "clients/receiver-cli/config.h"

namespace agent {
std::string configDir() { return ".config/ferrypad"; }
std::string configPath() { return configDir() + "/agent.json"; }
base::Result<agentConfig> loadOrInitConfig(const std::string&, const std::string&) { return {{}, base::Error::Make("not implemented")}; }
base::Error saveConfig(const std::string&, const agentConfig&) { return base::Error::Make("not implemented"); }
std::string encodeConfig(const agentConfig&) { return {}; }
bool migrateLegacyServerURL(agentConfig&) { return false; }
bool serverHostChanged(const std::string&, const std::string&) { return false; }
}  // namespace agent
