/*
 * Opens TCP connections in stages that run one after another, each a coroutine that hands its
 * failure back as a value. dialStages first settles which host to dial, the proxy's or the
 * target's, then takes one socket through connect, tunnel and TLS into a DialedStream, while
 * ReachTCP stops after connect. The stages that work on a socket close it when their context ends,
 * which makes the pending operation complete; a failure is then put down to the context before the
 * error code is looked at. Exceptions rise through the stages to DialServer and ReachTCP, which
 * turn them into error values.
 */
#include "shared/net/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "shared/base/format.h"
#include "shared/base/proxy.h"
#include "shared/base/task.h"
#include "shared/net/await.h"

namespace net {
namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A stage's context: ctx itself for a stage without a limit of its own.
base::Context stageContext(const base::Context& ctx, base::Duration limit) {
  // kNoStageLimit is Duration::max(), a marker and not a usable timeout: added to the current time
  // it would overflow.
  return limit == kNoStageLimit ? ctx : ctx.WithTimeout(limit);
}

std::string endpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

bool isIPAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

void setKeepAlive(tcp::socket& sock, base::Duration period) {
  // The socket options take whole seconds and refuse 0, hence the rounding up and the floor of 1:
  // 1500 ms becomes 2, and 0 becomes 1.
  const int secs = std::max<int>(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count()));
  const int on = 1;
  const int fd = sock.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// ---- Stages ----

struct resolveState {
  // Shared by resolveStage and the resolver's handler. The handler's own reference keeps the state
  // alive when the stage has timed out and returned before the answer comes.
  explicit resolveState(asio::any_io_executor ex) : resolver(ex) {}
  tcp::resolver resolver;
  error_code ec;
  tcp::resolver::results_type results;
  base::Event done;
};

// getaddrinfo cannot be interrupted, so a late answer is left to finish on its own.
using resolved = base::Result<tcp::resolver::results_type>;

// An address written out (and a numeric port) needs no lookup: getaddrinfo would answer with
// that address alone, and asking it costs a resolver thread, started at the first lookup and
// kept for the process, and a hand-off to it on every dial.
std::optional<tcp::resolver::results_type> literalEndpoint(const std::string& host, const std::string& port) {
  // The length check comes before stoul so that the number cannot overflow it. "99999" gets
  // through here and is refused by the range check below; a service name such as "https" is left
  // to the resolver.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(number)), host, port);
}

asio::awaitable<resolved> resolveStage(base::Context stage, std::string host, std::string port) {
  // An ended stage does not take the shortcut, so a written-out address cannot turn a passed limit
  // into a success.
  if (std::optional<tcp::resolver::results_type> literal = literalEndpoint(host, port); literal && !stage.IsDone()) {
    co_return resolved{std::move(*literal), {}};
  }
  auto st = std::make_shared<resolveState>(co_await asio::this_coro::executor);
  st->resolver.async_resolve(host, port, [st](error_code ec, tcp::resolver::results_type r) {
    st->ec = ec;
    st->results = std::move(r);
    st->done.Fire();
  });
  using namespace asio::experimental::awaitable_operators;
  base::Event done = st->done;
  co_await (done.Wait() || stage.Done());
  // The event is asked, not which side of the wait ended first: an answer that is already there
  // counts even if the stage ended at the same moment.
  if (!st->done.Fired()) {
    st->resolver.cancel();
    co_return resolved{{}, net::TimeoutError("dial tcp: lookup " + host)};
  }
  if (st->ec) co_return resolved{{}, base::Error::Make("dial tcp: lookup " + host + ": " + base::LowerFirstLetter(st->ec.message()))};
  co_return resolved{st->results, {}};
}

// Connects to the first endpoint that answers within the stage.
asio::awaitable<base::Error> connectStage(base::Context stage, tcp::socket& sock, tcp::resolver::results_type endpoints) {
  // Closing the socket is what ends a pending async_connect. The callback holds sock by reference,
  // so the caller's socket has to outlive this coroutine.
  base::Context::Subscription sub = stage.OnDone([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  // Stays the result when the endpoint list is empty; otherwise the error of the last address
  // tried replaces it.
  base::Error last = base::Error::Make("dial tcp: no address");
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    // Checked before the socket is opened again: the callback has already run by then, and nothing
    // would close a socket opened after it.
    if (stage.IsDone()) co_return net::TimeoutError("dial tcp " + endpointText(ep));
    error_code ec;
    // Every address starts with a new socket, because open() fails on one that is already open and
    // IPv4 and IPv6 need different protocols. In the first round there is nothing to close.
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = base::Error::Make("dial tcp " + endpointText(ep) + ": socket: " + base::LowerFirstLetter(ec.message()));
      continue;
    }
    co_await sock.async_connect(ep, net::AwaitInto(ec));
    if (!ec) co_return base::Error();
    // After a timeout ec only says that the operation was cancelled by the close. Without this
    // check the loop would record that as the address's own error.
    if (stage.IsDone()) co_return net::TimeoutError("dial tcp " + endpointText(ep));
    last = base::Error::Make("dial tcp " + endpointText(ep) + ": connect: " + base::LowerFirstLetter(ec.message()));
  }
  co_return last;
}

// An HTTP CONNECT tunnel to authority ("host:port") through the connected proxy.
asio::awaitable<base::Error> tunnelStage(base::Context stage, tcp::socket& sock, const base::URL& proxy,
                                         std::string authority) {
  base::Context::Subscription sub = stage.OnDone([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  // A CONNECT request names "host:port" where other requests have a path; 11 stands for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  // These credentials are meant for the proxy and travel in the CONNECT request alone, not through
  // the tunnel.
  if (proxy.hasUserinfo) req.set(http::field::proxy_authorization, BasicAuthorization(proxy));
  error_code ec;
  co_await http::async_write(sock, req, net::AwaitInto(ec));
  if (stage.IsDone()) co_return net::TimeoutError("proxy CONNECT " + authority);
  if (ec) co_return base::Error::Make("proxy CONNECT " + authority + ": " + base::LowerFirstLetter(ec.message()));
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows the header
  co_await http::async_read_header(sock, buf, parser, net::AwaitInto(ec));
  if (stage.IsDone()) co_return net::TimeoutError("proxy CONNECT " + authority);
  if (ec) co_return base::Error::Make("proxy CONNECT " + authority + ": " + base::LowerFirstLetter(ec.message()));
  const auto& res = parser.get();
  // Another 2xx status is refused too. The proxy's own words go into the error, as in "proxy
  // CONNECT example.com:443: 407 Proxy Authentication Required".
  if (res.result_int() != 200) {
    co_return base::Error::Make(
        base::Sprintf("proxy CONNECT %s: %d %s", authority, res.result_int(), std::string(res.reason())));
  }
  // Reading the header may pull in bytes that follow it. buf ends with this function and the next
  // layer reads from the socket, so such bytes would be lost to it; the dial fails instead.
  if (buf.size() != 0) co_return base::Error::Make("proxy CONNECT " + authority + ": unexpected data after the answer");
  co_return base::Error();
}

std::string tlsErrorText(SSL* ssl, const error_code& ec) {
  // The verify result names the exact reason, such as an expired certificate, where ec only
  // reports a failed handshake. It is X509_V_OK when the failure had nothing to do with the
  // certificate, and then ec's text is used.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return "tls: " + base::LowerFirstLetter(ec.message());
}

asio::awaitable<base::Error> tlsStage(base::Context stage, TLSStream& tls, const std::string& hostname) {
  base::Context::Subscription sub = stage.OnDone([&tls] {
    error_code ignored;
    tls.lowest_layer().close(ignored);
  });
  // The name check is OpenSSL's own, so a mismatch reads "hostname mismatch".
  if (isIPAddress(hostname)) {
    // The expected address or name has to be in place before the handshake, since OpenSSL compares
    // it while verifying the certificate.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), hostname.c_str());
  } else {
    SSL_set1_host(tls.native_handle(), hostname.c_str());
    SSL_set_tlsext_host_name(tls.native_handle(), hostname.c_str());  // SNI is for names only
  }
  error_code ec;
  co_await tls.async_handshake(ssl::stream_base::client, net::AwaitInto(ec));
  if (stage.IsDone()) co_return net::TimeoutError("tls handshake");
  if (ec) co_return base::Error::Make(tlsErrorText(tls.native_handle(), ec));
  co_return base::Error();
}

std::string defaultPort(const std::string& scheme) { return scheme == "wss" || scheme == "https" ? "443" : "80"; }

asio::awaitable<base::Result<DialedStream>> dialStages(base::Context ctx, const base::URL& u, DialTimings t,
                                                       TLSContext& tls, ProxyUse use) {
  using result = base::Result<DialedStream>;
  const bool secure = u.scheme == "wss" || u.scheme == "https";
  const std::string hostname = u.Hostname();
  const std::string port = u.Port().empty() ? defaultPort(u.scheme) : u.Port();
  // The tunnel's target always carries a port: for wss, "example.com" becomes "example.com:443",
  // while "example.com:8443" stays as written.
  const std::string authority = u.Port().empty() ? u.host + ":" + port : u.host;

  auto proxy = base::ProxyForURL(u);
  // A proxy setting that cannot be used fails the dial; it does not fall back to a direct
  // connection.
  if (proxy.err) co_return result{{}, base::Errorf("proxy: %w", proxy.err)};
  std::string dialHost = hostname;
  std::string dialPort = port;
  if (proxy.value) {
    // CONNECT is spoken in clear to the proxy; a TLS connection to the proxy itself is not.
    if (proxy.value->scheme != "http") {
      co_return result{{}, base::Errorf("proxy: unsupported proxy scheme %q", proxy.value->scheme)};
    }
    // Only the address to dial changes. hostname and authority still name the target, for the
    // certificate check and the CONNECT request.
    dialHost = proxy.value->Hostname();
    dialPort = proxy.value->Port().empty() ? "80" : proxy.value->Port();
  }

  // Stage contexts are named variables: g++ 12 destroys a temporary made inside a co_await
  // expression twice.
  const base::Context tcpCtx = stageContext(ctx, t.lookupAndConnect);
  // Lookup and connect both derive from tcpCtx, so they share its time: with kAgentChannelStages a
  // lookup of 10 s leaves 20 s of the 30 s for connecting. With DialTimings{} tcpCtx is ctx
  // itself, and each step has its own 30 s.
  const base::Context resolveCtx = stageContext(tcpCtx, t.resolve);
  auto endpoints = co_await resolveStage(resolveCtx, dialHost, dialPort);
  if (endpoints.err) co_return result{{}, endpoints.err};
  DialedStream out;
  TCPSocket sock(co_await asio::this_coro::executor);
  const base::Context connectCtx = stageContext(tcpCtx, t.connect);
  if (base::Error err = co_await connectStage(connectCtx, sock, endpoints.value)) {
    co_return result{{}, err};
  }
  setKeepAlive(sock, t.keepAlive);
  {
    error_code e1, e2;
    const tcp::endpoint local = sock.local_endpoint(e1);
    const tcp::endpoint remote = sock.remote_endpoint(e2);
    out.addrs = endpointText(local) + "->" + endpointText(remote);
  }
  if (proxy.value) {
    // No CONNECT here: the caller has to send the request in proxy form with the credentials left
    // in out. A ws target under ProxyUse::tunnel takes the other branch although it is not secure.
    if (!secure && use == ProxyUse::forwardPlainHTTP) {
      out.forwardProxy = true;
      if (proxy.value->hasUserinfo) out.proxyAuthorization = BasicAuthorization(*proxy.value);
    } else {
      // Derived from ctx and not tcpCtx, so the time spent on lookup and connect counts only
      // against the caller's limit.
      const base::Context tunnelCtx = stageContext(ctx, t.tunnel);
      if (base::Error err = co_await tunnelStage(tunnelCtx, sock, *proxy.value, authority)) co_return result{{}, err};
    }
  }
  if (!secure) {
    out.plain.emplace(std::move(sock));
    co_return result{std::move(out), {}};
  }
  // The stream is built in its place in out and moved on only after tlsStage has returned, because
  // that stage's callback refers to it. If the handshake fails, the connection closes with out.
  out.tls.emplace(std::move(sock), tls.ForDial());
  const base::Context tlsCtx = stageContext(ctx, t.tls);
  if (base::Error err = co_await tlsStage(tlsCtx, *out.tls, hostname)) co_return result{{}, err};
  co_return result{std::move(out), {}};
}

}  // namespace

std::string BasicAuthorization(const base::URL& u) {
  const std::string in = u.User() + ":" + u.Password();
  // Base64 turns every 3 bytes, or the rest of them, into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero. "user:pass" has 9 bytes: 4 * 3 + 1 = 13 are reserved, n is 12, and the
  // resize drops the zero.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

asio::awaitable<base::Result<DialedStream>> DialServer(base::Context ctx, base::URL target, DialTimings timings,
                                                       TLSContext& tls, ProxyUse use) {
  // Beast and the standard library report some failures on outside input (a header field
  // above 64 KiB from a long proxy credential or host, an allocation) by throwing; here they
  // become an error value like any other failed dial.
  try {
    // The co_await has to stand inside the try, as the stages' exceptions surface there.
    // dialStages takes target by reference, which holds because this coroutine's frame keeps it
    // until the dial ends.
    co_return co_await dialStages(ctx, target, timings, tls, use);
  } catch (const std::exception& e) {
    co_return base::Result<DialedStream>{{}, base::Error::Make("dial: " + base::LowerFirstLetter(e.what()))};
  }
}

asio::awaitable<base::Result<std::string>> ReachTCP(base::Context ctx, std::string host, std::string port,
                                                    DialTimings timings) {
  using result = base::Result<std::string>;
  try {
    // The same nesting of limits as in dialStages, but no proxy is looked up: host itself is
    // dialed.
    const base::Context tcpCtx = stageContext(ctx, timings.lookupAndConnect);
    const base::Context resolveCtx = stageContext(tcpCtx, timings.resolve);
    auto endpoints = co_await resolveStage(resolveCtx, host, port);
    if (endpoints.err) co_return result{{}, endpoints.err};
    tcp::socket sock(co_await asio::this_coro::executor);
    const base::Context connectCtx = stageContext(tcpCtx, timings.connect);
    if (base::Error err = co_await connectStage(connectCtx, sock, endpoints.value)) {
      co_return result{{}, err};
    }
    error_code ec;
    // Asked before the close, since a closed socket no longer has a remote endpoint.
    const tcp::endpoint remote = sock.remote_endpoint(ec);
    sock.close(ec);
    co_return result{remote.address().to_string(), {}};
  } catch (const std::exception& e) {
    co_return result{{}, base::Error::Make("dial: " + base::LowerFirstLetter(e.what()))};
  }
}

}  // namespace net
