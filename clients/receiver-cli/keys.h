// Synthetic keystrokes: the paste chord and Enter in the focused window through xdotool,
// wtype or ydotool, tried in an order chosen from FERRYPAD_FORCE_SYNTHETIC or the desktop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/context.h"

namespace agent {

// The tool order; logs a warning for an invalid FERRYPAD_FORCE_SYNTHETIC on every call.
std::vector<std::string> syntheticKeyBackends();
bool kdeLikelyForSynthetic();
std::string ydotoolSocketPath();

// Try the tools in order until one succeeds; log every attempt and the failure of all.
asio::awaitable<void> emitSyntheticPaste(base::Context ctx, std::int64_t deliveryID);
asio::awaitable<void> emitSyntheticEnter(base::Context ctx, std::int64_t deliveryID);

}  // namespace agent
