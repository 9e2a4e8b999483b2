// The agent's startup sequence and diagnostics banner.
#pragma once

#include <string>

namespace agent {

// Runs the whole agent: startup, then the connection loop until an interrupt or terminate
// signal. Returns the process exit status (fatal startup failures return 1 after their line).
int runAgent();

// The diagnostics banner, each line through the logger.
void printStartupDiagnostics(const std::string& version, const std::string& configPath,
                             const std::string& startupServerURL);

}  // namespace agent
