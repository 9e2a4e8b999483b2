// Built-in defaults fixed at build time.
#pragma once

#include <string>

namespace defaults {

// The production paste server base URL (set by the FERRYPAD_PRODUCTION_SERVER_URL cache
// variable), with surrounding white space and every trailing '/' removed.
std::string ProductionServerURL();
// The version shown in the startup banner (FERRYPAD_VERSION).
const char* Version();

}  // namespace defaults
