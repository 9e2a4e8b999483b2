// The one choice of proxy from the environment, shared by the WebSocket dialer and the
// enrolment request: HTTPS_PROXY / https_proxy for https and wss targets, HTTP_PROXY /
// http_proxy for http and ws, NO_PROXY / no_proxy exclusions (host names, domain suffixes,
// IP addresses and CIDR ranges, "*"), and localhost and loopback addresses always direct.
// A proxy value without a scheme means http://.
#pragma once

#include <optional>

#include "shared/base/error.h"
#include "shared/base/url.h"

namespace base {

// nullopt: connect directly. An error: the proxy variable does not hold a usable URL.
Result<std::optional<URL>> ProxyForURL(const URL& target);

}  // namespace base
