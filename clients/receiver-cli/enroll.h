// Terminal enrolment: one JSON POST to the server's registration route.
#pragma once

#include <optional>
#include <string>

#include "clients/receiver-cli/config.h"

#include "shared/base/error.h"

namespace agent {

// Nil on status 201; otherwise the client's error, or "<code> <reason>: <body>".
// Blocking (runs during startup, before the event loop).
base::Error registerTerminal(const std::string& serverURL, const std::string& code,
                             const std::string& terminalID, const std::string& secret);

// The startup sequence's enrolment step for a non-empty code: on success sets Registered,
// saves and logs "registered terminal <id>"; an "already exists" answer for a terminal that
// is Registered is logged and skipped. Returns the fatal log line when startup must end.
std::optional<std::string> enrollStep(agentConfig& cfg, const std::string& path, const std::string& code);

}  // namespace agent
