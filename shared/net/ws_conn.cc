// The only translation unit that includes Beast's WebSocket headers: they
// take about a minute to compile, so everything else sees Conn only.
#include "shared/net/ws_conn.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <exception>
#include <new>

#include "shared/net/dialer.h"
#include "shared/base/context.h"
#include "shared/base/format.h"
#include "shared/base/url.h"
#include "shared/net/await.h"

namespace net {

// Beast waits for the server to end TCP after every closing handshake, whoever started it
// (the server's close frame, or a frame the library itself failed), which over a live but
// silent connection is never. Its teardown of our socket first tells the connection, which
// then bounds the wait (found by argument-dependent lookup; the TLS teardown ends here too).
template <class Handler>
void async_teardown(boost::beast::role_type role, TCPSocket& socket, Handler&& handler) {
  if (socket.onTeardown) socket.onTeardown();
  boost::beast::websocket::async_teardown(role, static_cast<TCPSocket::base_type&>(socket),
                                          std::forward<Handler>(handler));
}
// The TLS close (close_notify both ways) comes before the TCP teardown and may wait as long.
template <class Handler>
void async_teardown(boost::beast::role_type role, TLSStream& stream, Handler&& handler) {
  if (stream.next_layer().onTeardown) stream.next_layer().onTeardown();
  boost::beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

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

// Errors of a handshake whose HTTP response arrived but did not open the WebSocket.
bool isRefusal(const error_code& ec) {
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

// A point in time at which onPassed runs (it ends the connection). Moving it later only
// records the new time; the armed timer re-arms when it fires. That keeps a busy connection
// from touching the timer for every message.
class deadline {
 public:
  deadline(asio::any_io_executor ex, std::function<void()> onPassed)
      : s_(std::make_shared<state>(ex, std::move(onPassed))) {}

  // t == time_point::max(): none.
  void Set(base::Clock::time_point t) {
    s_->at = t;
    if (t == base::Clock::time_point::max()) return;
    if (!s_->armed || t < s_->armedAt) Arm(s_, t);
  }
  void Stop() {
    s_->at = base::Clock::time_point::max();
    s_->armed = false;
    ++s_->gen;
    s_->timer.cancel();
  }
  bool Passed() const { return s_->passed; }

 private:
  struct state {
    state(asio::any_io_executor ex, std::function<void()> fn) : timer(ex), onPassed(std::move(fn)) {}
    asio::steady_timer timer;
    std::function<void()> onPassed;
    base::Clock::time_point at = base::Clock::time_point::max();
    base::Clock::time_point armedAt{};
    bool armed = false;
    bool passed = false;
    std::uint64_t gen = 0;
  };

  // A wait that completes after the deadline is gone, or after it moved, does nothing.
  static void Arm(const std::shared_ptr<state>& s, base::Clock::time_point t) {
    s->armed = true;
    s->armedAt = t;
    const std::uint64_t gen = ++s->gen;
    s->timer.expires_at(t);
    s->timer.async_wait([weak = std::weak_ptr<state>(s), gen](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->gen) return;
      s->armed = false;
      if (base::Clock::now() < s->at) {
        if (s->at != base::Clock::time_point::max()) Arm(s, s->at);
        return;
      }
      s->passed = true;
      s->onPassed();
    });
  }

  std::shared_ptr<state> s_;
};

// Each read of a message takes what has arrived, at most this much at a time.
constexpr std::size_t kReadChunk = 16 * 1024;

template <class Stream>
class wsConn final : public Conn, public std::enable_shared_from_this<wsConn<Stream>> {
 public:
  wsConn(Stream stream, std::string addrs, base::Duration closeReplyLimit)
      : ws_(std::move(stream)),
        addrs_(std::move(addrs)),
        closeReplyLimit_(closeReplyLimit),
        read_(ws_.get_executor(), [this] { CloseSocket(); }),
        write_(ws_.get_executor(), [this] { CloseSocket(); }),
        closing_(ws_.get_executor(), [this] { EndReceiving(); }) {}

  ~wsConn() override { tcp().onTeardown = nullptr; }

  websocket::stream<Stream>& ws() { return ws_; }

  // Called once the upgrade succeeded: from here on our own deadlines bound reads and writes.
  void Opened() {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // No limit on a message's size; ReadMessage grows its buffer with what arrives.
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && onPong_) onPong_();
      if (kind == websocket::frame_type::close) closeReceived_ = true;
    });
    tcp().onTeardown = [this] {
      if (!closingStarted_) closing_.Set(base::Clock::now() + closeReplyLimit_);
      closingStarted_ = true;
    };
  }

  asio::awaitable<base::Result<Message>> ReadMessage() override {
    auto self = this->shared_from_this();
    // One result, filled in where the read ends (g++ 12 took the temporary results of several
    // co_returns for ones read before they were set).
    base::Result<Message> out;
    if (closed_) {
      out.err = ReadError(asio::error::operation_aborted);
      co_return out;
    }
    Message m;
    error_code ec;
    try {
      // Beast would size a dynamic buffer from the length a frame header announces (up to
      // 2^63 bytes); a fixed chunk appended to the message grows only with real data.
      do {
        const std::size_t n = co_await ws_.async_read_some(asio::buffer(readChunk_), net::AwaitInto(ec));
        m.data.append(readChunk_.data(), n);
      } while (!ec && !ws_.is_message_done());
    } catch (const std::bad_alloc&) {
      CloseSocket();
      out.err = base::Error::Make("read tcp " + addrs_ + ": message too large for the memory available");
      co_return out;
    }
    if (ec) {
      out.err = ReadError(ec);
      co_return out;
    }
    m.type = ws_.got_binary() ? MessageType::binary : MessageType::text;
    out.value = std::move(m);
    co_return out;
  }

  asio::awaitable<base::Error> WriteMessage(MessageType type, std::string data) override {
    auto self = this->shared_from_this();
    if (writeErr_) co_return writeErr_;
    if (closed_) {
      writeErr_ = WriteError(asio::error::operation_aborted);
      co_return writeErr_;
    }
    ws_.binary(type == MessageType::binary);
    write_.Set(writeDeadline_);
    error_code ec;
    co_await ws_.async_write(asio::buffer(data), net::AwaitInto(ec));
    write_.Stop();
    if (ec) writeErr_ = WriteError(ec);
    co_return writeErr_;
  }

  void SetReadDeadline(base::Clock::time_point t) override {
    if (!closed_) read_.Set(t);
  }
  void SetWriteDeadline(base::Clock::time_point t) override { writeDeadline_ = t; }
  void SetPongHandler(std::function<void()> handler) override { onPong_ = std::move(handler); }

  void Close() override { CloseSocket(); }

  // The server did not end TCP in time after a closing handshake: ending our receiving side
  // makes the pending read see the end of the stream, so that it completes with the
  // handshake's own outcome (the close code, or the library's reason for failing a frame).
  void EndReceiving() {
    error_code ec;
    tcp().shutdown(asio::socket_base::shutdown_receive, ec);
  }

  // Closes the TCP socket under every layer; pending operations fail.
  void CloseSocket() {
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    read_.Stop();
    closing_.Stop();
  }

 private:
  TCPSocket& tcp() { return beast::get_lowest_layer(ws_); }

  base::Error ReadError(const error_code& ec) const {
    if (closeReceived_ || ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_.reason();
      const int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      return base::Error::Make(closeText(code, std::string_view(r.reason.data(), r.reason.size())));
    }
    if (read_.Passed()) return net::TimeoutError("read tcp " + addrs_);
    // The library failed a frame (bad UTF-8 in a text message, a malformed header) and
    // closed the connection itself: its own reason says which.
    if (closingStarted_ && ec.category() == make_error_code(websocket::error::closed).category()) {
      return base::Error::Make("websocket: " + base::LowerFirstLetter(ec.message()));
    }
    if (closed_) return base::Error::Make("read tcp " + addrs_ + ": use of closed network connection");
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      return base::Error::Make(closeText(1006, "unexpected EOF"));
    }
    return base::Error::Make("read tcp " + addrs_ + ": " + base::LowerFirstLetter(ec.message()));
  }

  base::Error WriteError(const error_code& ec) const {
    if (write_.Passed()) return net::TimeoutError("write tcp " + addrs_);
    if (closed_) return base::Error::Make("write tcp " + addrs_ + ": use of closed network connection");
    return base::Error::Make("write tcp " + addrs_ + ": " + base::LowerFirstLetter(ec.message()));
  }

  websocket::stream<Stream> ws_;
  std::array<char, kReadChunk> readChunk_;  // one read at a time
  std::string addrs_;  // "local->remote", for error texts
  base::Duration closeReplyLimit_;
  deadline read_;     // refreshed by the session (data messages and pongs)
  deadline write_;    // one write at a time
  deadline closing_;  // the server's end of TCP after a closing handshake
  base::Clock::time_point writeDeadline_ = base::Clock::time_point::max();
  bool closed_ = false;
  bool closeReceived_ = false;
  bool closingStarted_ = false;
  base::Error writeErr_;  // once set, every later write fails with it
  std::function<void()> onPong_;
};

using plainConn = wsConn<TCPSocket>;
using tlsConn = wsConn<TLSStream>;

// The response header fields that would switch on something the request did not offer.
base::Error unofferedInAnswer(const websocket::response_type& res) {
  if (auto it = res.find(http::field::sec_websocket_extensions); it != res.end()) {
    return base::Errorf("websocket: bad handshake: extension %q not offered", std::string(it->value()));
  }
  if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) {
    return base::Errorf("websocket: bad handshake: subprotocol %q not offered", std::string(it->value()));
  }
  return {};
}

// Beast refuses (by throwing) to build a request with a field above 64 KiB.
constexpr std::size_t kMaxFieldBytes = 0xffff - 2;

// The WebSocket upgrade on an opened stream, within attempt.
template <class Connection>
asio::awaitable<DialResult> upgrade(std::shared_ptr<Connection> c, std::string hostHeader, std::string target,
                                    HTTPHeaders headers, base::Context attempt) {
  DialResult out;
  base::Context::Subscription sub = attempt.OnDone([raw = c.get()] { raw->CloseSocket(); });
  auto& ws = c->ws();
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, hostHeader, target, net::AwaitInto(ec));
  if (attempt.IsDone()) {
    out.err = net::TimeoutError("websocket handshake");
  } else if (ec && isRefusal(ec)) {
    RefusedUpgrade r;
    r.code = res.result_int();
    r.status = std::to_string(r.code);
    if (!res.reason().empty()) r.status += " " + std::string(res.reason());
    out.refused = r;
    out.err = base::Error::Make("websocket: bad handshake");
  } else if (ec) {
    out.err = base::Error::Make("websocket handshake: " + base::LowerFirstLetter(ec.message()));
  } else if (base::Error err = unofferedInAnswer(res)) {
    out.err = err;
  }
  if (out.err) {
    c->CloseSocket();
    co_return out;
  }
  c->Opened();
  out.conn = c;
  co_return out;
}

asio::awaitable<DialResult> dialWebSocket(const WSDialer& d, std::string url, HTTPHeaders headers, TLSContext& tls) {
  DialResult out;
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
  for (const auto& [name, value] : headers) {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      out.err = base::Errorf("request header %s too long (%d bytes, at most %d)", name.substr(0, 64),
                             value.size(), kMaxFieldBytes);
      co_return out;
    }
  }
  if (u.host.size() > kMaxFieldBytes) {
    out.err = base::Errorf("host name too long (%d bytes)", u.host.size());
    co_return out;
  }

  // The attempt's own clock: a shutdown does not interrupt it, the limit does.
  const base::Context attempt = base::Context::Background().WithTimeout(d.handshakeTimeout);
  base::Result<DialedStream> opened = co_await DialServer(attempt, u, d.stages, tls);
  if (opened.err) {
    out.err = opened.err;
    co_return out;
  }
  const std::string target = u.RequestURI();
  if (opened.value.tls) {
    auto c = std::make_shared<tlsConn>(std::move(*opened.value.tls), opened.value.addrs, d.closeReplyLimit);
    co_return co_await upgrade(c, u.host, target, headers, attempt);
  }
  auto c = std::make_shared<plainConn>(std::move(*opened.value.plain), opened.value.addrs, d.closeReplyLimit);
  co_return co_await upgrade(c, u.host, target, headers, attempt);
}

}  // namespace

WSDialer agentWebSocketDialer() {
  WSDialer d;
  d.handshakeTimeout = kHandshakeTimeout;
  d.stages = kAgentChannelStages;
  return d;
}

asio::awaitable<DialResult> WSDialer::Dial(std::string url, HTTPHeaders headers, TLSContext& tls) const {
  // Whatever the library reports by throwing on outside input becomes a failed dial.
  try {
    co_return co_await dialWebSocket(*this, std::move(url), std::move(headers), tls);
  } catch (const std::exception& e) {
    DialResult out;
    out.err = base::Error::Make("websocket handshake: " + base::LowerFirstLetter(e.what()));
    co_return out;
  }
}

}  // namespace net
