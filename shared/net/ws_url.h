// The agent channel URL derived from the server base URL.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace net {

// http -> ws, https -> wss (anything else: "unsupported scheme %q"), path replaced by
// "/api/agent/ws", "terminal_id" set in the re-encoded query. Pure.
base::Result<std::string> wsURL(std::string_view serverURL, std::string_view terminalID);

}  // namespace net
