// Placeholder until URL handling lands.
#include "clients/receiver-cli/ws_url.h"

namespace agent {
base::Result<std::string> wsURL(std::string_view, std::string_view) { return {{}, base::Error::Make("not implemented")}; }
}  // namespace agent
