// The one way from the programs to a server: the agent channel, the enrolment request and
// the doctor's server check all open their connections here.
//
// A dial runs named stages, each bounded by its own limit from DialTimings (where it has one),
// the first two also by lookupAndConnect together, and all of them by the caller's context:
//   resolve  the host (the proxy's host when a proxy is chosen),
//   connect  TCP to the first address that answers (keep-alive on),
//   tunnel   an HTTP CONNECT through the proxy, when base::ProxyForURL chooses one (and the
//            target is not a plain http request that the proxy forwards itself),
//   tls      for wss and https: verified against the trust store (tls_context.h) with the
//            URL's host name.
// A stage that passes its limit, or the caller's deadline, fails with "<stage text>: i/o timeout"
// (Kind::deadlineExceeded).
//
// Dialing never throws: a failure of any stage, also one a library reports by an exception
// (an over-long header field, for example), comes back as an error value. Error texts never
// show a password from the target or proxy URL.
//
// Event-loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <optional>
#include <string>

#include "shared/net/timings.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/url.h"
#include "shared/net/tls_context.h"

namespace net {

// A TCP socket as the dialer opens it. onTeardown, when set, is called when a WebSocket over
// it starts waiting for the server to end TCP after a closing handshake (ws_conn.cc bounds
// that wait).
class TCPSocket : public asio::ip::tcp::socket {
 public:
  using base_type = asio::ip::tcp::socket;
  using base_type::base_type;
  std::function<void()> onTeardown;
};
using TLSStream = asio::ssl::stream<TCPSocket>;

// What a dial opened: exactly one of plain and tls is set.
struct DialedStream {
  std::optional<TCPSocket> plain;
  std::optional<TLSStream> tls;
  std::string addrs;  // "local->remote" of the TCP connection, for error texts
  // A plain http request goes to this proxy as is: the request line carries the absolute
  // URL and proxyAuthorization (empty when the proxy URL has no user) goes with it.
  bool forwardProxy = false;
  std::string proxyAuthorization;
};

enum class ProxyUse {
  tunnel,          // always CONNECT through a proxy (the WebSocket)
  forwardPlainHTTP  // http targets are forwarded by the proxy, https ones tunnelled
};

// Dials target (scheme ws, wss, http or https; the port defaults to the scheme's). ctx bounds
// the whole dial on top of the stages' own limits. A wss or https dial takes its TLS settings
// from tls, which must outlive the dial.
asio::awaitable<base::Result<DialedStream>> DialServer(base::Context ctx, base::URL target, DialTimings timings,
                                                       TLSContext& tls, ProxyUse use = ProxyUse::tunnel);

// The first two stages only: resolves host and connects to port within the stages' limits;
// returns the address connected to. The connection is closed again.
asio::awaitable<base::Result<std::string>> ReachTCP(base::Context ctx, std::string host, std::string port,
                                                    DialTimings timings);

// "Basic " + base64(user ":" password) of the URL's user information.
std::string BasicAuthorization(const base::URL& u);

}  // namespace net
