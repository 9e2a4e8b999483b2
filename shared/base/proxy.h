// The one choice of proxy from the environment, shared by the WebSocket dialer and the
// enrolment request: HTTPS_PROXY / https_proxy for https and wss targets, HTTP_PROXY /
// http_proxy for http and ws, NO_PROXY / no_proxy exclusions (host names, domain suffixes,
// IP addresses and CIDR ranges, "*"), and localhost and loopback addresses always direct.
// A proxy value without "://" means http://. Pure apart from reading the environment.
#pragma once

#include <optional>

#include "shared/base/error.h"
#include "shared/base/url.h"

namespace base {

// target's scheme is http, https, ws or wss (any other: direct). nullopt: connect directly.
// Otherwise the proxy URL (scheme http or https; user and password, if any, decoded in
// User()/Password()). An error: the proxy variable does not hold a usable http(s) URL; its
// text names the variable but never quotes the value, which may hold a password.
Result<std::optional<URL>> ProxyForURL(const URL& target);

}  // namespace base
