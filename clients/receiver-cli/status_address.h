// Where the local status endpoint listens: its address setting turned into a listening
// socket. Forms: "host:port", "[v6]:port", ":port" (every interface: IPv6 and IPv4 on one
// socket where IPv6 exists, else IPv4), a host name or a service name (resolved; the first
// IPv4 address wins), port 0 or an empty port for any free port.
//
// Failures read like the usual network errors: "listen tcp 127.0.0.1:80: bind: permission
// denied", "listen tcp: address 99999: invalid port", "listen tcp: lookup nohost: ...".
// The socket is created close-on-exec, so no tool process started later inherits it.
// Event loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace agent {

// Opens, binds and listens on acceptor (closed before, closed again on failure). shownAddr
// gets the bound address as later errors show it (":8785", "127.0.0.1:8785", "[::1]:8785").
asio::awaitable<base::Error> openStatusListener(asio::ip::tcp::acceptor& acceptor, std::string addr,
                                                std::string& shownAddr);

// A system error in the lower-case form of the usual network error messages ("address
// already in use").
std::string socketErrorText(const boost::system::error_code& ec);

}  // namespace agent
