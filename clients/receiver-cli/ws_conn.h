// The real Conn: a client WebSocket over TCP (ws) or TLS (wss), opened by wsDialer.
//
// Dialing: the proxy comes from the environment (base::ProxyForURL); with a proxy the
// connection is an HTTP CONNECT tunnel through it (credentials in the proxy URL go out as
// Basic Proxy-Authorization and are never logged). TLS verifies the server against the
// system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) with the URL's host name.
// The whole attempt (DNS, TCP, proxy, TLS, upgrade) is bounded by handshakeTimeout, the
// TCP connect alone by connectTimeout.
//
// After the handshake the connection keeps its own read-deadline and write-deadline timers;
// either closes the socket when it passes, which ends the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/receiver-cli/conn.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/error.h"

namespace agent {

// The HTTP answer of a server that refused the upgrade.
struct refusedUpgrade {
  int code = 0;
  std::string status;  // code and reason phrase as sent, e.g. "403 Forbidden"
};

struct dialResult {
  std::shared_ptr<Conn> conn;  // set on success
  base::Error err;
  std::optional<refusedUpgrade> refused;  // set when the server answered with HTTP, not 101
};

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

struct wsDialer {
  base::Duration handshakeTimeout = kHandshakeTimeout;  // whole attempt, DNS included
  base::Duration connectTimeout = kConnectTimeout;
  base::Duration keepAlive = kTCPKeepAlive;  // idle time and probe interval
  // After a close frame from the server the read ends within this, even if the server
  // keeps the TCP connection open.
  base::Duration closeReplyLimit = 1s;

  // Opens the WebSocket at url ("ws://" or "wss://"); headers are added to the opening
  // request, which otherwise carries only the standard WebSocket fields. Never throws.
  asio::awaitable<dialResult> Dial(std::string url, httpHeaders headers) const;
};

}  // namespace agent
