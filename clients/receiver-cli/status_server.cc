#include "clients/receiver-cli/status_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/format.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/url.h"

namespace agent {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

// Keeps only what the routes and the Host check need: the method, the target, the version
// and the Host fields. Other fields and the body are read and dropped, which keeps the
// connection in step without storing anything (Beast's own field store also throws on a
// single value above 64 KiB, which a client could send).
class requestHead : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  int hostFields = 0;
  std::string host;  // the first Host field's value

 private:
  void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method = std::string(m);
    target = std::string(t);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view, boost::beast::string_view value, error_code&) override {
    if (f != http::field::host) return;
    if (hostFields++ == 0) host = std::string(value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

struct connState {
  connState(tcp::socket s, std::uint64_t order) : socket(std::move(s)), opened(order), idleSince(order) {}
  tcp::socket socket;
  asio::steady_timer headTimer{base::Io()};
  bool idle = true;          // waiting for the first byte of a request
  std::uint64_t opened;      // the server's event counter when accepted
  std::uint64_t idleSince;   // ... when it last became idle
};

// Shared by the server task, its connections and the shutdown watcher; all on the loop.
struct localServer {
  localServer(const agentConfig& c, localHTTPLimits l)
      : terminalID(c.TerminalID), serverURL(c.ServerURL), limits(l), acceptor(base::Io()) {}
  // Copies: the record belongs to the startup sequence.
  const std::string terminalID;
  const std::string serverURL;
  const localHTTPLimits limits;
  tcp::acceptor acceptor;
  std::string shownAddr;  // the bound address as errors show it
  // Set once listening on a loopback address: requests must then name this machine in Host.
  bool loopbackOnly = false;
  std::string listenName;  // the host part of the address it was told to listen on
  bool closing = false;
  std::uint64_t events = 0;  // orders connections by age and idle time
  std::set<std::shared_ptr<connState>> conns;
  base::Event drained;  // fired once closing and no connection is left

  void forget(const std::shared_ptr<connState>& c) {
    conns.erase(c);
    if (closing && conns.empty()) drained.Fire();
  }

  // Closes one connection to make room: the one idle the longest, else (onlyIdle false) the
  // oldest. Its coroutine sees the closed socket and ends. False when there was none.
  bool evictOne(bool onlyIdle) {
    auto before = [](const connState& a, const connState& b) {
      if (a.idle != b.idle) return a.idle;
      return a.idle ? a.idleSince < b.idleSince : a.opened < b.opened;
    };
    std::shared_ptr<connState> victim;
    for (const auto& c : conns) {
      if (onlyIdle && !c->idle) continue;
      if (!victim || before(*c, *victim)) victim = c;
    }
    if (!victim) return false;
    error_code ignored;
    victim->socket.close(ignored);
    victim->headTimer.cancel();
    forget(victim);
    return true;
  }
};

// System error texts in the lower-case form of the usual network error messages
// ("address already in use").
std::string sysText(const error_code& ec) { return base::LowerFirstLetter(ec.message()); }

std::string showEndpoint(const tcp::endpoint& ep, bool wildcard) {
  const std::string port = std::to_string(ep.port());
  if (wildcard) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// Opens, binds and listens on one endpoint; the socket is created close-on-exec (Asio
// would not), so that no tool process inherits the listener.
base::Error listenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool wildcard) {
  const std::string shown = showEndpoint(ep, wildcard);
  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    return base::Error::Make(base::Sprintf("listen tcp %s: %s: %s", shown, op, sysText(ec)));
  };
  const tcp proto = ep.protocol();
  int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto.protocol());
  if (fd < 0) return fail("socket", error_code(errno, boost::system::system_category()));
  error_code ec;
  acceptor.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return fail("socket", ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6() && wildcard) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (acceptor.bind(ep, ec); ec) return fail("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
  return {};
}

asio::awaitable<base::Error> openListener(localServer& srv, std::string addr) {
  std::string host, port;
  if (base::Error err = base::SplitHostPort(addr, host, port)) co_return base::Errorf("listen tcp: %s", err);

  std::optional<unsigned short> portNum;
  if (port.empty()) {
    portNum = 0;
  } else if (std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    unsigned long n = 0;
    for (char ch : port) n = std::min<unsigned long>(n * 10 + (ch - '0'), 0x10000);  // leading zeros allowed
    if (n > 0xFFFF) co_return base::Errorf("listen tcp: address %s: invalid port", port);
    portNum = static_cast<unsigned short>(n);
  }

  error_code ec;
  if (host.empty() && portNum) {
    // Every interface: both IP versions on one socket where IPv6 exists.
    base::Error err = listenOn(srv.acceptor, tcp::endpoint(tcp::v6(), *portNum), true);
    if (err) err = listenOn(srv.acceptor, tcp::endpoint(tcp::v4(), *portNum), true);
    if (!err) srv.shownAddr = showEndpoint(srv.acceptor.local_endpoint(ec), true);
    co_return err;
  }
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec && portNum) {
    tcp::endpoint ep(ip, *portNum);
    base::Error err = listenOn(srv.acceptor, ep, false);
    if (!err) srv.shownAddr = showEndpoint(srv.acceptor.local_endpoint(ec), false);
    co_return err;
  }

  // A host name or a service name: resolve, and listen on the first IPv4 address if any.
  tcp::resolver resolver(base::Io());
  auto results = co_await resolver.async_resolve(host, port, tcp::resolver::passive | tcp::resolver::address_configured,
                                                 redirect_error(use_awaitable, ec));
  if (ec) co_return base::Errorf("listen tcp: lookup %s: %s", host.empty() ? port : host, sysText(ec));
  std::optional<tcp::endpoint> chosen;
  for (const auto& r : results) {
    if (!chosen || (r.endpoint().address().is_v4() && !chosen->address().is_v4())) chosen = r.endpoint();
  }
  if (!chosen) co_return base::Errorf("listen tcp: lookup %s: no suitable address", host);
  const bool wildcard = host.empty();
  base::Error err = listenOn(srv.acceptor, *chosen, wildcard);
  if (!err) srv.shownAddr = showEndpoint(srv.acceptor.local_endpoint(ec), wildcard);
  co_return err;
}

// "Tue, 15 Dec 2026 07:02:43 GMT"
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

answer plainError(int status, std::string reason, std::string message) {
  answer a{status, std::move(reason), {}, std::move(message) + "\n"};
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  return a;
}

answer jsonAnswer(std::string body) {
  answer a;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

// The decoded path of a request target (origin or absolute form); nullopt when malformed.
std::optional<std::string> targetPath(std::string_view target) {
  if (std::size_t scheme = target.find("://"); !target.starts_with("/") && scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    const std::size_t slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  std::string path;
  for (std::size_t i = 0; i < target.size(); i++) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size() || base::HexValue(target[i + 1]) < 0 || base::HexValue(target[i + 2]) < 0) return std::nullopt;
    path.push_back(static_cast<char>(base::HexValue(target[i + 1]) * 16 + base::HexValue(target[i + 2])));
    i += 2;
  }
  if (path.empty()) path = "/";
  return path;
}

// The authority ("host[:port]") of an absolute-form target, without user information;
// nullopt for the origin form ("/path").
std::optional<std::string> targetAuthority(std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (target.starts_with("/") || scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

answer route(std::string_view method, const std::string& path, const localServer& srv) {
  if (method != "GET" && method != "HEAD") {
    answer a = plainError(405, "Method Not Allowed", "Method Not Allowed");
    a.headers.insert(a.headers.begin(), {"Allow", "GET, HEAD"});
    return a;
  }
  if (path == "/health") return jsonAnswer("{\"status\":\"ok\"}");
  if (path == "/") {
    return jsonAnswer(base::Sprintf(
        "{\"service\":\"ferrypad-agent\",\"status\":\"ok\",\"terminal_id\":%q,\"server_url\":%q}", srv.terminalID,
        srv.serverURL));
  }
  return plainError(404, "Not Found", "404 page not found");
}

// Why a request may not be served for its Host, or nullopt when it may. An HTTP/1.1 request
// names exactly one Host; a request with two is ambiguous in any version. On a loopback
// address only requests for this machine are served: a web page whose own name was pointed
// at 127.0.0.1 (DNS rebinding) must not read the identity. The authority of an absolute-form
// target stands in for Host, as for every HTTP server.
std::optional<answer> refusedForHost(const requestHead& req, const localServer& srv) {
  auto refuse = [](int status, std::string reason, std::string_view why) {
    return plainError(status, reason, base::Sprintf("%d %s: %s", status, reason, why));
  };
  if (req.hostFields > 1) return refuse(400, "Bad Request", "too many Host headers");
  if (req.hostFields == 0 && req.version >= 11) return refuse(400, "Bad Request", "missing required Host header");
  if (!srv.loopbackOnly) return std::nullopt;
  if (req.hostFields == 1 && !isLoopbackHost(req.host, srv.listenName)) {
    return refuse(421, "Misdirected Request", "this server answers only for its loopback names");
  }
  if (std::optional<std::string> authority = targetAuthority(req.target);
      authority && !isLoopbackHost(*authority, srv.listenName)) {
    return refuse(421, "Misdirected Request", "this server answers only for its loopback names");
  }
  return std::nullopt;
}

// The answer's bytes. connection: "" (none), "close" or "keep-alive".
std::string serialize(const answer& a, bool http10, bool withBody, std::string_view connection) {
  std::string out = base::Sprintf("HTTP/1.%d %d %s\r\n", http10 ? 0 : 1, a.status, a.reason);
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
  out += "\r\n";
  if (withBody) out += a.body;
  return out;
}

// The answer to a request that cannot be served at all; the connection closes after it.
std::optional<std::string> protocolErrorAnswer(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return std::nullopt;  // a socket error: nobody to answer
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  answer a = ec == http::error::header_limit
                 ? answer{431, "Request Header Fields Too Large", {}, "431 Request Header Fields Too Large"}
                 : answer{400, "Bad Request", {}, "400 Bad Request"};
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return serialize(a, false, true, "close");
}

asio::awaitable<void> serveConn(std::shared_ptr<localServer> srv, std::shared_ptr<connState> c) {
  boost::beast::flat_buffer buf;
  error_code ec;
  for (;;) {
    if (buf.size() == 0) {
      if (!c->idle) c->idleSince = ++srv->events;
      c->idle = true;
      if (srv->closing) break;
      co_await c->socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    c->idle = false;
    requestHead req;
    req.header_limit(srv->limits.maxHeadBytes);
    req.body_limit(boost::none);  // dropped as it arrives
    // A head that takes too long ends the connection without an answer.
    c->headTimer.expires_after(srv->limits.headTimeout);
    c->headTimer.async_wait([weak = std::weak_ptr<connState>(c)](const error_code& timerErr) {
      if (auto conn = weak.lock(); conn && !timerErr) {
        error_code ignored;
        conn->socket.close(ignored);
      }
    });
    co_await http::async_read_header(c->socket, buf, req, redirect_error(use_awaitable, ec));
    // The body (dropped as it arrives) runs on the same clock: a request that announces more
    // than it sends must not hold its connection for ever.
    if (!ec) co_await http::async_read(c->socket, buf, req, redirect_error(use_awaitable, ec));
    c->headTimer.cancel();
    if (ec) {
      if (std::optional<std::string> out = protocolErrorAnswer(ec)) {
        co_await asio::async_write(c->socket, asio::buffer(*out), redirect_error(use_awaitable, ec));
      }
      break;
    }
    std::string out;
    bool keepAlive = false;
    if (std::optional<std::string> path = targetPath(req.target); !path) {
      answer a{400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request"};
      out = serialize(a, false, true, "close");
    } else if (std::optional<answer> refused = refusedForHost(req, *srv)) {
      out = serialize(*refused, req.version == 10, req.method != "HEAD", "close");
    } else {
      const bool http10 = req.version == 10;
      // Once shutdown has begun, the request in progress is the connection's last.
      keepAlive = req.keep_alive() && !srv->closing;
      std::string_view connection;
      if (http10 && keepAlive) connection = "keep-alive";
      if (!http10 && !keepAlive) connection = "close";
      const answer a = route(req.method, *path, *srv);
      out = serialize(a, http10, req.method != "HEAD", connection);
    }
    co_await asio::async_write(c->socket, asio::buffer(out), redirect_error(use_awaitable, ec));
    if (ec || !keepAlive) break;
  }
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->socket.close(ec);
  srv->forget(c);
}

bool temporaryAcceptError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

asio::awaitable<void> serveLocalHTTP(std::shared_ptr<localServer> srv, std::string addr,
                                     std::function<void(int port)> onListening) {
  base::Logln("agent local http listening on", addr);
  if (base::Error err = co_await openListener(*srv, addr)) {
    base::Logln("agent http:", err);
    co_return;
  }
  if (srv->closing) {  // shut down while the address was being resolved
    error_code ignored;
    srv->acceptor.close(ignored);
    co_return;
  }
  {
    error_code ignored;
    srv->loopbackOnly = srv->acceptor.local_endpoint(ignored).address().is_loopback();
    std::string port;
    (void)base::SplitHostPort(addr, srv->listenName, port);
  }
  if (onListening) {
    error_code ignored;
    onListening(srv->acceptor.local_endpoint(ignored).port());
  }

  base::Duration backoff{};
  for (;;) {
    error_code ec;
    co_await srv->acceptor.async_wait(tcp::acceptor::wait_read, redirect_error(use_awaitable, ec));
    if (srv->closing || !srv->acceptor.is_open()) co_return;  // shut down: nothing to report
    if (ec) {
      base::Logln("agent http:", base::Sprintf("accept tcp %s: %s", srv->shownAddr, sysText(ec)));
      co_return;
    }
    // accept4 makes the connection close-on-exec atomically, like the listener.
    const int fd = ::accept4(srv->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      const std::string text = base::Sprintf("accept tcp %s: accept4: %s", srv->shownAddr,
                                             sysText(error_code(err, boost::system::system_category())));
      if (temporaryAcceptError(err)) {
        // Out of descriptors or memory: an idle connection gives its descriptor to the new
        // one; without one, wait and retry, 5 ms doubling up to 1 s.
        if (srv->evictOne(true)) continue;
        using namespace std::chrono_literals;
        backoff = backoff == base::Duration{} ? base::Duration(5ms) : std::min<base::Duration>(backoff * 2, 1s);
        base::Logf("http: Accept error: %s; retrying in %v", text, backoff);
        co_await base::Sleep(backoff);
        continue;
      }
      base::Logln("agent http:", text);
      co_return;
    }
    backoff = {};
    tcp::socket sock(base::Io());
    error_code assignErr;
    sock.assign(srv->acceptor.local_endpoint(assignErr).protocol(), fd, assignErr);
    if (assignErr) {
      ::close(fd);
      continue;
    }
    while (srv->conns.size() >= srv->limits.maxConnections && srv->evictOne(false)) {
    }
    auto conn = std::make_shared<connState>(std::move(sock), ++srv->events);
    srv->conns.insert(conn);
    base::Spawn(serveConn(srv, conn));
  }
}

asio::awaitable<void> watchShutdown(base::Context shutdown, std::shared_ptr<localServer> srv, base::Duration grace) {
  co_await shutdown.Done();
  srv->closing = true;
  error_code ignored;
  srv->acceptor.close(ignored);
  for (const auto& c : srv->conns) {
    if (c->idle) c->socket.close(ignored);
  }
  if (srv->conns.empty()) srv->drained.Fire();
  co_await srv->drained.WaitFor(grace);
  // What still runs after the grace is cut off; the process is about to exit anyway.
  for (const auto& c : srv->conns) c->socket.close(ignored);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

bool isLoopbackHost(std::string_view host, std::string_view listenName) {
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    port = rest.empty() ? rest : rest.substr(1);
    bracketed = true;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (name.find(':') != std::string_view::npos) return false;  // an IPv6 address needs brackets
  }
  if (!allDigits(port) || name.empty()) return false;
  error_code ec;
  if (bracketed) {
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(name), ec);
    if (ec) return false;
    return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
  }
  const std::string lower = base::ToLower(name);
  if (lower == "localhost" || (!listenName.empty() && lower == base::ToLower(listenName))) return true;
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(lower, ec);
  return !ec && v4.is_loopback();
}

localHTTPTasks startAgentLocalHTTP(base::Context shutdown, const std::string& addr, const agentConfig& cfg,
                                   std::function<void(int port)> onListening, localHTTPLimits limits) {
  auto srv = std::make_shared<localServer>(cfg, limits);
  base::Task server = base::Spawn(serveLocalHTTP(srv, addr, std::move(onListening)));
  base::Task watcher = base::Spawn(watchShutdown(shutdown, srv, limits.shutdownGrace));
  return {server, watcher};
}

void runAgentLocalHTTP(base::Context shutdown, const std::string& addr, const agentConfig& cfg) {
  startAgentLocalHTTP(std::move(shutdown), addr, cfg, nullptr);
}

}  // namespace agent
