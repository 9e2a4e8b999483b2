/*
 * Hands out build-time macros, trimming the server URL.
 */
#include "shared/defaults/defaults.h"

#include "shared/base/strings.h"

namespace defaults {

std::string ProductionServerURL() {
  // White space goes first, uncovering the slashes: "u/ " becomes "u".
  return std::string(base::TrimRightChar(base::TrimSpace(FERRYPAD_PRODUCTION_SERVER_URL), '/'));
}

const char* Version() { return FERRYPAD_VERSION; }

}  // namespace defaults
