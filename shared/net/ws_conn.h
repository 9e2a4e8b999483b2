// The real Conn: a client WebSocket over TCP (ws) or TLS (wss), opened by WSDialer.
//
// Dialing goes through the one dialer (dialer.h): resolve, TCP connect, a CONNECT
// tunnel when the proxy variables choose a proxy, TLS. The whole attempt (all stages and
// the upgrade) is bounded by handshakeTimeout, each stage by its own limit. The answer to
// the upgrade must not name an extension or subprotocol: the agent offers none.
//
// After the handshake one deadline mechanism bounds reads and writes: the read deadline, the
// per-write deadline, and the wait for the server to end TCP after a close (the server's
// close frame, or one the library sends on a protocol error), which is closeReplyLimit. Each
// closes the socket when it passes, which ends the connection. A message may be of any size;
// memory grows with the bytes that actually arrive, never with a length a frame announces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/error.h"
#include "shared/net/conn.h"
#include "shared/net/timings.h"
#include "shared/net/tls_context.h"

namespace net {

// The HTTP answer of a server that refused the upgrade.
struct RefusedUpgrade {
  int code = 0;
  std::string status;  // code and reason phrase as sent, e.g. "403 Forbidden"
};

struct DialResult {
  std::shared_ptr<Conn> conn;  // set on success
  base::Error err;
  std::optional<RefusedUpgrade> refused;  // set when the server answered with HTTP, not 101
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct WSDialer {
  base::Duration handshakeTimeout = kHandshakeTimeout;  // whole attempt, DNS included
  DialTimings stages;
  // After a close frame the read ends within this, even if the server keeps TCP open.
  base::Duration closeReplyLimit = std::chrono::seconds(1);

  // Opens the WebSocket at url ("ws://" or "wss://"); headers are added to the opening
  // request, which otherwise carries only the standard WebSocket fields. A wss dial takes
  // its TLS settings from tls, which must outlive the dial. Never throws: a header the
  // library cannot send (a field above 64 KiB) fails the dial with an error.
  asio::awaitable<DialResult> Dial(std::string url, HTTPHeaders headers, TLSContext& tls) const;
};

// A fresh dialer with the agent channel's limits: 45 s for the whole attempt (proxy tunnel
// and TLS have no limits of their own), 30 s for the TCP dial step (lookup and connect)
// within it, 45 s keep-alive, proxy from the environment. The agent's connection loop and
// the doctor dial the agent channel with it.
WSDialer agentWebSocketDialer();

}  // namespace net
