// The agent's identity and server address, persisted in agent.json.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace agent {

struct agentConfig {
  std::string ServerURL;
  std::string TerminalID;
  std::string Secret;
  bool Registered = false;
};

// $HOME/.config/ferrypad, or the relative .config/ferrypad without a home directory.
std::string configDir();
// configDir() joined with agent.json.
std::string configPath();
// Loads path, or creates and saves a fresh identity when it does not exist.
base::Result<agentConfig> loadOrInitConfig(const std::string& path, const std::string& defaultServerURL);
// Replaces the file's content atomically (temporary file, fsync, rename); keeps its mode.
base::Error saveConfig(const std::string& path, const agentConfig& cfg);
// The exact bytes saveConfig writes.
std::string encodeConfig(const agentConfig& cfg);
// Replaces the legacy local default address by the production address (unless
// FERRYPAD_SERVER is set); true when it did.
bool migrateLegacyServerURL(agentConfig& cfg);
// True when newURL names another server than oldURL (scheme or host:port differ).
bool serverHostChanged(const std::string& oldURL, const std::string& newURL);

}  // namespace agent
