// The only translation unit of the program that includes Beast's WebSocket and TLS headers:
// they take about a minute to compile, so everything else sees Conn only.
#include "clients/receiver-cli/ws_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "shared/base/context.h"
#include "shared/base/format.h"
#include "shared/base/proxy.h"
#include "shared/base/task.h"
#include "shared/base/url.h"

namespace agent {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Completion token for co_await: the operation's outcome lands in ec instead of being thrown. A
// success clears ec, so one variable can serve several steps in turn.
auto awaitInto(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

base::Error timeoutError(std::string_view what) {
  return base::Error::Make(std::string(what) + ": i/o timeout", base::Kind::deadlineExceeded);
}

// Codes outside this list give an empty string, and closeText then leaves out the parentheses.
std::string closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// "websocket: close 1000 (normal): reason"
std::string closeText(int code, std::string_view reason) {
  std::string s = base::Sprintf("websocket: close %d", code);
  if (std::string name = closeCodeName(code); !name.empty()) s += " (" + name + ")";
  if (!reason.empty()) s += ": " + std::string(reason);
  return s;
}

// An IPv6 address goes in brackets so that its colons can't be confused with the one before the
// port, as in "[::1]:443".
std::string endpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// EVP_EncodeBlock writes 4 characters for every 3 input bytes begun, then a terminating NUL, hence
// the extra byte. 5 bytes give 4 * 2 + 1 = 9 bytes of room; the call returns 8, and the resize
// drops the NUL.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Dial's TLS step uses this to choose between matching the certificate by address and by name.
bool isIPAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The kernel takes these periods in whole seconds and refuses zero, so the period is rounded up
// and is at least 1: 1500 ms becomes 2, 0 becomes 1. Failures are ignored; the connection then
// keeps the system's values.
void setKeepAlive(tcp::socket& sock, base::Duration period) {
  const int secs = std::max<int>(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count()));
  const int on = 1;
  const int fd = sock.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Errors of a handshake whose HTTP response arrived but did not open the WebSocket.
bool isRefusal(const error_code& ec) {
  // Error numbers are unique only within a category, so the cast below means something only after
  // this check.
  if (ec.category() != make_error_code(websocket::error::upgrade_declined).category()) return false;
  switch (static_cast<websocket::error>(ec.value())) {
    case websocket::error::upgrade_declined:
    case websocket::error::bad_http_version:
    case websocket::error::no_connection:
    case websocket::error::no_connection_upgrade:
    case websocket::error::no_upgrade:
    case websocket::error::no_upgrade_websocket:
    case websocket::error::no_sec_accept:
    case websocket::error::bad_sec_accept:
      return true;
    default:
      return false;
  }
}

// One connection over plain TCP or TLS. Beast allows one read and one write at a time, so callers
// must serialize each kind. Deadlines work by closing the socket: the pending operation then
// fails, and the flags set beforehand let ReadError and WriteError tell why. Objects must be owned
// by a shared_ptr, because reads and writes hold a strong reference while suspended, and timer
// handlers hold a weak one so that a waiting timer doesn't prolong the connection's life.
template <class Stream>
class wsConn final : public Conn, public std::enable_shared_from_this<wsConn<Stream>> {
 public:
  // args go to the stream's next layer: the connected socket, and for TLS the context too. tls is
  // null for a plain connection. The timers take their executor from ws_, so ws_ must stay
  // declared before them.
  template <class... Args>
  wsConn(base::Duration closeReplyLimit, std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)),
        ws_(std::forward<Args>(args)...),
        closeReplyLimit_(closeReplyLimit),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        closeTimer_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }
  void SetAddresses(std::string a) { addrs_ = std::move(a); }

  // Called once the upgrade succeeded: from here on our own timers bound reads and writes.
  void Opened() {
    // Switches off Beast's handshake limit, idle limit and automatic pings, which would otherwise
    // compete with the timers here.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // Zero means no limit; with Beast's default, a larger message would end the read with an
    // error.
    ws_.read_message_max(0);
    // Beast runs this callback only from within a read, so pongs and close frames go unnoticed
    // while no ReadMessage is pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        if (onPong_) onPong_();
      } else if (kind == websocket::frame_type::close) {
        // Beast has queued the echo of the close code; it would then wait for the server to
        // end TCP, which over plain TCP may be never.
        closeReceived_ = true;
        // If the server ends TCP first, the read fails by itself. Otherwise this timer closes the
        // socket, and closeReceived_ makes ReadError still report the server's close code rather
        // than a local close.
        closeTimer_.expires_after(closeReplyLimit_);
        closeTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
          if (ec) return;
          if (auto self = weak.lock()) self->CloseSocket();
        });
      }
    });
  }

  // Returns one whole message, or an error that ReadError words from the connection's state. self
  // keeps the object alive while the coroutine is suspended, even if its owner lets go.
  asio::awaitable<base::Result<Message>> ReadMessage() override {
    auto self = this->shared_from_this();
    // A read after the end gives the same reason as before, since the flags that ReadError checks
    // first are never reset.
    if (closed_) co_return base::Result<Message>{{}, ReadError(asio::error::operation_aborted)};
    beast::flat_buffer buf;
    error_code ec;
    co_await ws_.async_read(buf, awaitInto(ec));
    if (ec) co_return base::Result<Message>{{}, ReadError(ec)};
    Message m;
    m.type = ws_.got_binary() ? MessageType::binary : MessageType::text;
    m.data = beast::buffers_to_string(buf.data());
    co_return base::Result<Message>{std::move(m), {}};
  }

  // data is taken by value because the buffer must live in the coroutine until async_write
  // completes. The first failure is kept in writeErr_ and returned by every later call, as a frame
  // cut off halfway leaves the stream unusable.
  asio::awaitable<base::Error> WriteMessage(MessageType type, std::string data) override {
    auto self = this->shared_from_this();
    if (writeErr_) co_return writeErr_;
    if (closed_) {
      writeErr_ = WriteError(asio::error::operation_aborted);
      co_return writeErr_;
    }
    ws_.binary(type == MessageType::binary);
    // Cancelling a timer doesn't recall a handler that is already queued. Such a handler would
    // arrive without an error, so it compares generations: this write takes 1, its completion
    // makes the counter 2, and the late handler carrying 1 does nothing.
    const std::uint64_t gen = ++writeGen_;
    // The maximum time point stands for no deadline, and then no timer is started.
    const bool bounded = writeDeadline_ != base::Clock::time_point::max();
    if (bounded) {
      writeTimer_.expires_at(writeDeadline_);
      writeTimer_.async_wait([weak = this->weak_from_this(), gen](error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->writeGen_ != gen) return;
        // Without this flag the write that CloseSocket aborts would be reported as a use of a
        // closed connection instead of a timeout.
        s->writeTimedOut_ = true;
        s->CloseSocket();
      });
    }
    error_code ec;
    co_await ws_.async_write(asio::buffer(data), awaitInto(ec));
    ++writeGen_;
    if (bounded) writeTimer_.cancel();
    if (ec) writeErr_ = WriteError(ec);
    co_return writeErr_;
  }

  // With the timer armed for second 120, a message at second 50 may move the deadline to 170. The
  // timer still fires at 120, sees 170 and re-arms for it. An earlier deadline must re-arm at
  // once, or it would be noticed too late.
  void SetReadDeadline(base::Clock::time_point t) override {
    readDeadline_ = t;
    if (closed_) return;
    // Moving the deadline later only records it; the armed timer re-arms when it fires.
    // That keeps a busy connection from touching the timer for every message.
    if (!readTimerArmed_ || t < readTimerAt_) ArmReadTimer(t);
  }
  // Takes effect with the next WriteMessage; a write under way keeps the timer it started with.
  void SetWriteDeadline(base::Clock::time_point t) override { writeDeadline_ = t; }
  // The handler runs inside the pending read, so it should return quickly.
  void SetPongHandler(std::function<void()> handler) override { onPong_ = std::move(handler); }

  // Ends TCP without sending a close frame. No timeout flag is set here, so the operations it
  // breaks off report a closed connection unless another cause came first.
  void Close() override {
    closed_ = true;
    CloseSocket();
  }

  // Closes the TCP socket under every layer; pending operations fail.
  void CloseSocket() {
    // Can be called repeatedly: closing a closed socket only yields an ignored error. The write
    // timer is left alone, because a pending write now fails and WriteMessage cancels it.
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    // Makes a read timer handler that is already queued stale, so it can't mark a closed
    // connection as timed out.
    ++readGen_;
    readTimerArmed_ = false;
    readTimer_.cancel();
    closeTimer_.cancel();
  }

 private:
  // Setting a new expiry cancels the previous wait, and the new generation disarms a handler of it
  // that is already queued. At most one wait therefore counts at a time.
  void ArmReadTimer(base::Clock::time_point t) {
    readTimerArmed_ = true;
    readTimerAt_ = t;
    const std::uint64_t gen = ++readGen_;
    readTimer_.expires_at(t);
    readTimer_.async_wait([weak = this->weak_from_this(), gen](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->readGen_ != gen) return;
      s->readTimerArmed_ = false;
      // Reads the deadline as it is now, not as it was when the timer was armed, since
      // SetReadDeadline may have moved it.
      if (base::Clock::now() >= s->readDeadline_) {
        s->readTimedOut_ = true;
        s->CloseSocket();
      } else {
        s->ArmReadTimer(s->readDeadline_);
      }
    });
  }

  // The order of the checks matters. A received close frame and a timeout both end with closed_
  // set, so they must be tested before it, and ec alone would only say that the operation was
  // aborted.
  base::Error ReadError(const error_code& ec) const {
    if (closeReceived_ || ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_.reason();
      // A close frame may carry no code; 1005 is the number WebSocket reserves for reporting that.
      const int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      return base::Error::Make(closeText(code, std::string_view(r.reason.data(), r.reason.size())));
    }
    if (readTimedOut_) return timeoutError("read tcp " + addrs_);
    if (closed_) return base::Error::Make("read tcp " + addrs_ + ": use of closed network connection");
    // TCP ended without a close frame, in whichever way the layer below reports it. The text
    // becomes "websocket: close 1006 (abnormal closure): unexpected EOF".
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      return base::Error::Make(closeText(1006, "unexpected EOF"));
    }
    return base::Error::Make("read tcp " + addrs_ + ": " + ec.message());
  }

  base::Error WriteError(const error_code& ec) const {
    // Tested before closed_, because the timeout closes the socket as well.
    if (writeTimedOut_) return timeoutError("write tcp " + addrs_);
    if (closed_) return base::Error::Make("write tcp " + addrs_ + ": use of closed network connection");
    return base::Error::Make("write tcp " + addrs_ + ": " + ec.message());
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Stream> ws_;
  std::string addrs_;  // "local->remote", for error texts
  base::Duration closeReplyLimit_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;
  base::Clock::time_point readDeadline_ = base::Clock::time_point::max();
  base::Clock::time_point writeDeadline_ = base::Clock::time_point::max();
  // When the armed timer fires, which may be earlier than readDeadline_. It has meaning only while
  // readTimerArmed_ is true.
  base::Clock::time_point readTimerAt_{};
  bool readTimerArmed_ = false;
  std::uint64_t readGen_ = 0;
  std::uint64_t writeGen_ = 0;
  // Set by Close, a passed deadline or the close timer, and never cleared: a connection isn't
  // reused.
  bool closed_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closeReceived_ = false;
  base::Error writeErr_;  // once set, every later write fails with it
  std::function<void()> onPong_;
};

using plainConn = wsConn<tcp::socket>;
using tlsConn = wsConn<ssl::stream<tcp::socket>>;

// Shared by resolve and the resolver's handler, so that an answer arriving after resolve has
// returned still writes into live memory.
struct resolveState {
  explicit resolveState(asio::any_io_executor ex) : resolver(ex) {}
  tcp::resolver resolver;
  error_code ec;
  tcp::resolver::results_type results;
  base::Event done;
};

// Resolves host within attempt. getaddrinfo cannot be interrupted, so a late answer is left
// to finish on its own.
using resolved = base::Result<tcp::resolver::results_type>;
asio::awaitable<resolved> resolve(base::Context attempt, std::string host,
                                                                   std::string port) {
  auto st = std::make_shared<resolveState>(co_await asio::this_coro::executor);
  st->resolver.async_resolve(host, port, [st](error_code ec, tcp::resolver::results_type r) {
    st->ec = ec;
    st->results = std::move(r);
    st->done.Fire();
  });
  base::Event done = st->done;
  co_await (done.Wait() || attempt.Done());
  // Asks whether the answer came, not which wait ended first, so an answer that arrives together
  // with the limit is still used.
  if (!st->done.Fired()) {
    st->resolver.cancel();
    co_return resolved{{}, timeoutError("dial tcp: lookup " + host)};
  }
  if (st->ec) co_return resolved{{}, base::Error::Make("dial tcp: lookup " + host + ": " + st->ec.message())};
  co_return resolved{st->results, {}};
}

// Connects to the first endpoint that answers within connectCtx.
asio::awaitable<base::Error> connectTCP(base::Context connectCtx, tcp::socket& sock,
                                        tcp::resolver::results_type endpoints) {
  // The close makes a pending async_connect fail at the limit. The limit covers all addresses
  // together, not each one.
  base::Context::Subscription sub = connectCtx.OnDone([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  // Returned as it is when the list is empty; otherwise each failed address replaces it, and the
  // caller sees the last failure.
  base::Error last = base::Error::Make("dial tcp: no address");
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    // The limit's close has already happened by now and wouldn't stop a socket opened after it.
    if (connectCtx.IsDone()) co_return timeoutError("dial tcp " + endpointText(ep));
    error_code ec;
    // Each address needs a fresh socket: open fails on one that is still open, and the next
    // address may be IPv6 after IPv4. On the first pass there is nothing to close, and the error
    // is overwritten by open.
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = base::Error::Make("dial tcp " + endpointText(ep) + ": socket: " + ec.message());
      continue;
    }
    co_await sock.async_connect(ep, awaitInto(ec));
    if (!ec) co_return base::Error();
    // The attempt was broken off by the limit's close, so it is reported as a timeout instead of a
    // cancelled operation.
    if (connectCtx.IsDone()) co_return timeoutError("dial tcp " + endpointText(ep));
    last = base::Error::Make("dial tcp " + endpointText(ep) + ": connect: " + ec.message());
  }
  co_return last;
}

// Opens an HTTP CONNECT tunnel to authority ("host:port") through the connected proxy.
asio::awaitable<base::Error> connectTunnel(base::Context attempt, tcp::socket& sock, const base::URL& proxy,
                                           std::string authority) {
  // Closing the socket is what ends a pending write or read when the attempt runs out; the IsDone
  // checks below then turn that failure into a timeout.
  base::Context::Subscription sub = attempt.OnDone([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  // Credentials are sent only when the proxy URL carries them.
  if (proxy.hasUserinfo) req.set(http::field::proxy_authorization, "Basic " + base64(proxy.User() + ":" + proxy.Password()));
  error_code ec;
  co_await http::async_write(sock, req, awaitInto(ec));
  if (attempt.IsDone()) co_return timeoutError("proxy CONNECT " + authority);
  if (ec) co_return base::Error::Make("proxy CONNECT " + authority + ": " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows the header
  co_await http::async_read_header(sock, buf, parser, awaitInto(ec));
  if (attempt.IsDone()) co_return timeoutError("proxy CONNECT " + authority);
  if (ec) co_return base::Error::Make("proxy CONNECT " + authority + ": " + ec.message());
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    co_return base::Error::Make(base::Sprintf("proxy CONNECT %s: %d %s", authority, res.result_int(),
                                              std::string(res.reason())));
  }
  // The handshakes that follow read from the socket, not from buf, so bytes already taken into buf
  // would be lost to them.
  if (buf.size() != 0) co_return base::Error::Make("proxy CONNECT " + authority + ": unexpected data after the answer");
  co_return base::Error();
}

// A failed certificate check is named by its own reason, such as an expired certificate, which
// says more than the handshake's general error. Other failures leave the verify result at
// X509_V_OK and use the error's text.
std::string tlsErrorText(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return "tls: " + ec.message();
}

}  // namespace

asio::awaitable<dialResult> wsDialer::Dial(std::string url, httpHeaders headers) const {
  dialResult out;
  auto parsed = base::ParseURL(url);
  if (parsed.err) {
    out.err = parsed.err;
    co_return out;
  }
  const base::URL u = parsed.value;
  if ((u.scheme != "ws" && u.scheme != "wss") || u.host.empty()) {
    out.err = base::Error::Make("malformed ws or wss URL");
    co_return out;
  }
  const bool secure = u.scheme == "wss";
  const std::string hostname = u.Hostname();
  const std::string port = u.Port().empty() ? (secure ? "443" : "80") : u.Port();
  // CONNECT needs an explicit port, so a wss URL with host "relay" gives "relay:443". The
  // upgrade's Host header uses u.host without the added port.
  const std::string authority = u.Port().empty() ? u.host + ":" + port : u.host;

  auto proxy = base::ProxyForURL(u);
  if (proxy.err) {
    out.err = base::Errorf("proxy: %w", proxy.err);
    co_return out;
  }
  // With a proxy only the TCP target changes. hostname stays the server's, for the certificate
  // check, and the server's name is left for the proxy to resolve.
  std::string dialHost = hostname;
  std::string dialPort = port;
  if (proxy.value) {
    if (proxy.value->scheme != "http") {
      out.err = base::Errorf("proxy: unsupported proxy scheme %q", proxy.value->scheme);
      co_return out;
    }
    dialHost = proxy.value->Hostname();
    dialPort = proxy.value->Port().empty() ? "80" : proxy.value->Port();
  }

  // The attempt's own clock: a shutdown does not interrupt it, the limit does.
  const base::Context attempt = base::Context::Background().WithTimeout(handshakeTimeout);
  auto endpoints = co_await resolve(attempt, dialHost, dialPort);
  if (endpoints.err) {
    out.err = endpoints.err;
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const base::Context connectCtx = attempt.WithTimeout(connectTimeout);
  if (base::Error err = co_await connectTCP(connectCtx, sock, endpoints.value)) {
    out.err = err;
    co_return out;
  }
  // Has to follow connectTCP, which opens a new socket for each address and would lose options set
  // earlier.
  setKeepAlive(sock, keepAlive);
  std::string addrs;
  {
    // Read now because the socket is moved into the connection later. The text only serves error
    // messages, so failures are ignored; behind a proxy the remote end shown is the proxy.
    error_code e1, e2;
    const tcp::endpoint local = sock.local_endpoint(e1);
    const tcp::endpoint remote = sock.remote_endpoint(e2);
    addrs = endpointText(local) + "->" + endpointText(remote);
  }
  if (proxy.value) {
    if (base::Error err = co_await connectTunnel(attempt, sock, *proxy.value, authority)) {
      out.err = err;
      co_return out;
    }
  }

  // Runs the TLS (when secure) and WebSocket handshakes on c; fills out.
  auto handshake = [](auto c, bool secure, std::string hostname, std::string hostHeader, std::string target,
                      httpHeaders headers, base::Context attempt, dialResult& out) -> asio::awaitable<void> {
    // The raw pointer is enough: c lives in this coroutine's frame and is destroyed after sub.
    base::Context::Subscription sub = attempt.OnDone([raw = c.get()] { raw->CloseSocket(); });
    auto& ws = c->ws();
    error_code ec;
    // Must be decided at compile time, since the plain connection's next layer is a bare socket
    // without the TLS calls below.
    if constexpr (std::is_same_v<decltype(c), std::shared_ptr<tlsConn>>) {
      (void)secure;
      auto& tls = ws.next_layer();
      // OpenSSL's client default lets the handshake go on after a failed certificate check; this
      // makes the failure end it.
      tls.set_verify_mode(ssl::verify_peer);
      // The name check is OpenSSL's own, so a mismatch reads "hostname mismatch".
      if (isIPAddress(hostname)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), hostname.c_str());
      } else {
        SSL_set1_host(tls.native_handle(), hostname.c_str());
        SSL_set_tlsext_host_name(tls.native_handle(), hostname.c_str());  // SNI is for names only
      }
      co_await tls.async_handshake(ssl::stream_base::client, awaitInto(ec));
      // Checked before ec, because the limit's close also makes the handshake fail, with a less
      // telling error.
      if (attempt.IsDone()) {
        out.err = timeoutError("tls handshake");
        co_return;
      }
      if (ec) {
        out.err = base::Error::Make(tlsErrorText(tls.native_handle(), ec));
        co_return;
      }
    }
    // Beast calls this while it builds the upgrade request. headers is copied because the stream
    // keeps the decorator; set replaces a field of the same name, so the last of duplicates wins.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // Filled in even when the upgrade fails on the response, which is where the refusal's code and
    // reason come from.
    websocket::response_type res;
    co_await ws.async_handshake(res, hostHeader, target, awaitInto(ec));
    if (attempt.IsDone()) {
      out.err = timeoutError("websocket handshake");
      co_return;
    }
    if (ec) {
      if (isRefusal(ec)) {
        refusedUpgrade r;
        r.code = res.result_int();
        // Gives "403 Forbidden", or just "403" when the response has no reason phrase.
        r.status = std::to_string(r.code);
        if (!res.reason().empty()) r.status += " " + std::string(res.reason());
        out.refused = r;
        out.err = base::Error::Make("websocket: bad handshake");
      } else {
        out.err = base::Error::Make("websocket handshake: " + ec.message());
      }
      co_return;
    }
    // Done before the connection is handed out, so that the first read already has the control
    // callback and the lifted size limit.
    c->Opened();
    out.conn = c;
  };

  const std::string target = u.RequestURI();
  if (secure) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // The error isn't examined: without any root certificates loaded, the peer check fails in the
    // handshake and is reported there.
    tls->set_default_verify_paths(ec);
    // tls is passed twice: the shared pointer keeps the context alive, and the reference is what
    // the TLS stream is built from.
    auto c = std::make_shared<tlsConn>(closeReplyLimit, tls, std::move(sock), *tls);
    c->SetAddresses(addrs);
    co_await handshake(c, secure, hostname, u.host, target, headers, attempt, out);
  } else {
    auto c = std::make_shared<plainConn>(closeReplyLimit, nullptr, std::move(sock));
    c->SetAddresses(addrs);
    co_await handshake(c, secure, hostname, u.host, target, headers, attempt, out);
  }
  co_return out;
}

}  // namespace agent
