// The agent's startup sequence and diagnostics banner.
#pragma once

#include <string>

#include "shared/desktop/keys.h"

namespace agent {

// Runs the whole agent: startup, then the connection loop until an interrupt or terminate
// signal. Returns the process exit status (fatal startup failures return 1 after their line).
int runAgent();

// The diagnostics banner, each line through the logger. keyPath: the run's key path, as
// desktop::ChooseKeyPath() decided it.
void printStartupDiagnostics(const std::string& version, const std::string& configPath,
                             const std::string& startupServerURL, const desktop::KeyPathChoice& keyPath);

}  // namespace agent
