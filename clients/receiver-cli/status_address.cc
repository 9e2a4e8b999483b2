/*
 * Turns an address string into a bound, listening acceptor and the text that names it in errors.
 * openStatusListener splits the string, then takes one of three ways: an empty host with a numeric
 * port means every interface, a literal IP is bound as it is, and the rest goes through the
 * resolver. All three open their socket in listenOn, which leaves the acceptor closed on failure,
 * and the shown text comes from the endpoint really bound.
 */
#include "clients/receiver-cli/status_address.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/format.h"
#include "shared/base/strings.h"
#include "shared/base/url.h"

namespace agent {
namespace {

using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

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
  // Closing here lets the caller try another endpoint on the same acceptor, as assign refuses one
  // that is already open.
  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    return base::Error::Make(base::Sprintf("listen tcp %s: %s: %s", shown, op, socketErrorText(ec)));
  };
  const tcp proto = ep.protocol();
  int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto.protocol());
  if (fd < 0) return fail("socket", error_code(errno, boost::system::system_category()));
  error_code ec;
  acceptor.assign(proto, fd, ec);
  // The acceptor owns fd only after a successful assign, so until then it must be closed by hand.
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

}  // namespace

std::string socketErrorText(const error_code& ec) { return base::LowerFirstLetter(ec.message()); }

asio::awaitable<base::Error> openStatusListener(tcp::acceptor& acceptor, std::string addr, std::string& shownAddr) {
  std::string host, port;
  if (base::Error err = base::SplitHostPort(addr, host, port)) co_return base::Errorf("listen tcp: %s", err);

  // Stays empty for a service name such as "http", which sends the address to the resolver below.
  std::optional<unsigned short> portNum;
  if (port.empty()) {
    portNum = 0;
  } else if (std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    unsigned long n = 0;
    // The cap keeps n from overflowing however long the port is: "99999" ends at 65536 and is
    // refused, "00080" gives 80.
    for (char ch : port) n = std::min<unsigned long>(n * 10 + (ch - '0'), 0x10000);  // leading zeros allowed
    if (n > 0xFFFF) co_return base::Errorf("listen tcp: address %s: invalid port", port);
    portNum = static_cast<unsigned short>(n);
  }

  error_code ec;
  if (host.empty() && portNum) {
    // Every interface: both IP versions on one socket where IPv6 exists.
    base::Error err = listenOn(acceptor, tcp::endpoint(tcp::v6(), *portNum), true);
    // If both attempts fail, the caller sees the IPv4 error.
    if (err) err = listenOn(acceptor, tcp::endpoint(tcp::v4(), *portNum), true);
    // Read back from the socket, because port 0 becomes a real port only in bind.
    if (!err) shownAddr = showEndpoint(acceptor.local_endpoint(ec), true);
    co_return err;
  }
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec && portNum) {
    tcp::endpoint ep(ip, *portNum);
    base::Error err = listenOn(acceptor, ep, false);
    if (!err) shownAddr = showEndpoint(acceptor.local_endpoint(ec), false);
    co_return err;
  }

  // A host name or a service name: resolve, and listen on the first IPv4 address if any.
  tcp::resolver resolver(base::Io());
  auto results = co_await resolver.async_resolve(host, port, tcp::resolver::passive | tcp::resolver::address_configured,
                                                 redirect_error(use_awaitable, ec));
  if (ec) co_return base::Errorf("listen tcp: lookup %s: %s", host.empty() ? port : host, socketErrorText(ec));
  std::optional<tcp::endpoint> chosen;
  for (const auto& r : results) {
    if (!chosen || (r.endpoint().address().is_v4() && !chosen->address().is_v4())) chosen = r.endpoint();
  }
  if (!chosen) co_return base::Errorf("listen tcp: lookup %s: no suitable address", host);
  const bool wildcard = host.empty();
  base::Error err = listenOn(acceptor, *chosen, wildcard);
  if (!err) shownAddr = showEndpoint(acceptor.local_endpoint(ec), wildcard);
  co_return err;
}

}  // namespace agent
