// Terminal enrolment: one JSON POST to the server's registration route.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace agent {

// Nil on status 201; otherwise the client's error, or "<code> <reason>: <body>".
// Blocking (runs during startup, before the event loop).
base::Error registerTerminal(const std::string& serverURL, const std::string& code,
                             const std::string& terminalID, const std::string& secret);

}  // namespace agent
