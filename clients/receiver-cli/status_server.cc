#include "clients/receiver-cli/status_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "clients/receiver-cli/status_address.h"
#include "clients/receiver-cli/status_http.h"
#include "shared/base/format.h"
#include "shared/base/log.h"
#include "shared/base/url.h"

namespace agent {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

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
  localServer(const config::agentConfig& c, localHTTPLimits l)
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

httpAnswer route(std::string_view method, const std::string& path, const localServer& srv) {
  if (method != "GET" && method != "HEAD") {
    httpAnswer a = plainError(405, "Method Not Allowed", "Method Not Allowed");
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
      httpAnswer a{400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request"};
      out = serializeAnswer(a, false, true, "close");
    } else if (std::optional<httpAnswer> refused = refusedForHost(req, srv->loopbackOnly, srv->listenName)) {
      out = serializeAnswer(*refused, req.version == 10, req.method != "HEAD", "close");
    } else {
      const bool http10 = req.version == 10;
      // Once shutdown has begun, the request in progress is the connection's last.
      keepAlive = req.keep_alive() && !srv->closing;
      std::string_view connection;
      if (http10 && keepAlive) connection = "keep-alive";
      if (!http10 && !keepAlive) connection = "close";
      const httpAnswer a = route(req.method, *path, *srv);
      out = serializeAnswer(a, http10, req.method != "HEAD", connection);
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
  if (base::Error err = co_await openStatusListener(srv->acceptor, addr, srv->shownAddr)) {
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
      base::Logln("agent http:", base::Sprintf("accept tcp %s: %s", srv->shownAddr, socketErrorText(ec)));
      co_return;
    }
    // accept4 makes the connection close-on-exec atomically, like the listener.
    const int fd = ::accept4(srv->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      const std::string text = base::Sprintf("accept tcp %s: accept4: %s", srv->shownAddr,
                                             socketErrorText(error_code(err, boost::system::system_category())));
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

}  // namespace

localHTTPTasks startAgentLocalHTTP(base::Context shutdown, const std::string& addr, const config::agentConfig& cfg,
                                   std::function<void(int port)> onListening, localHTTPLimits limits) {
  auto srv = std::make_shared<localServer>(cfg, limits);
  base::Task server = base::Spawn(serveLocalHTTP(srv, addr, std::move(onListening)));
  base::Task watcher = base::Spawn(watchShutdown(shutdown, srv, limits.shutdownGrace));
  return {server, watcher};
}

void runAgentLocalHTTP(base::Context shutdown, const std::string& addr, const config::agentConfig& cfg) {
  startAgentLocalHTTP(std::move(shutdown), addr, cfg, nullptr);
}

}  // namespace agent
