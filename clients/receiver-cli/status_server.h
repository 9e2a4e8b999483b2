// The local status endpoint: a plain HTTP server, by default on the loopback interface,
// reporting that the agent is alive and which terminal identifier and server address it uses.
// This file holds the routes, the connections (accept, the cap and eviction, the head's clock)
// and the shutdown; the address forms are in status_address.h, the request reading, the Host
// check and the answer's bytes in status_http.h.
//
//   GET|HEAD /health  200 {"status":"ok"}
//   GET|HEAD /        200 {"service":"ferrypad-agent","status":"ok","terminal_id":..,"server_url":..}
//   GET|HEAD other    404 "404 page not found\n"
//   any other method  405 "Method Not Allowed\n", Allow: GET, HEAD
// Every answer carries its Content-Length (never chunked); HEAD gets the headers of GET
// without the body. HTTP/1.0 and HTTP/1.1 with keep-alive.
//
// Host: an HTTP/1.1 request without a Host field, and a request of any version with two, get
// 400. While the endpoint listens on a loopback address (the default), a request whose Host,
// or whose absolute-form target, does not name this machine (isLoopbackHost in status_http.h)
// gets 421: a web page that points a name of its own at 127.0.0.1 (DNS rebinding) reads
// nothing. Both close the connection. An endpoint put on another address answers any Host.
//
// Any local account can connect, so a client's share is bounded (localHTTPLimits): at most
// maxConnections connections (a new one closes the oldest idle one first), a request (head
// and body) must arrive within headTimeout of its first byte, else the connection closes
// without an answer, and its head must stay within maxHeadBytes (else 431). Idle keep-alive
// connections have no time limit, only the cap. Running out of descriptors pauses accepting
// (5 ms doubling up to 1 s) instead of spinning or giving up. Its sockets are close-on-exec,
// so no tool process started later inherits them.
#pragma once

#include <functional>
#include <string>

#include "clients/receiver-cli/timings.h"
#include "shared/base/context.h"
#include "shared/base/task.h"
#include "shared/config/config.h"

namespace agent {

// Starts the server task and its shutdown watcher on the event loop and returns at once.
// Call it from the loop's thread (or before the loop runs). The terminal identifier and the
// server address are copied from cfg: cfg may go away afterwards.
//
// The server task logs "agent local http listening on <addr>" first, then listens on addr
// ("host:port", "[v6]:port", ":port" for every interface, a host name, port 0 for any free
// port). When listening or serving fails it logs "agent http: <error>" once and ends; the
// rest of the agent is unaffected. When shutdown ends, the watcher stops listening, closes
// idle connections and lets requests in progress finish, waiting for them at most
// kLocalHTTPShutdownGrace; it closes whatever is left then.
void runAgentLocalHTTP(base::Context shutdown, const std::string& addr, const config::agentConfig& cfg);

// runAgentLocalHTTP with what tests need: onListening (may be empty) gets the bound port
// once listening succeeded; limits replaces the defaults; the server task ends when
// listening failed or the server was shut down, the watcher when its shutdown is over.
struct localHTTPTasks {
  base::Task server;
  base::Task watcher;
};
localHTTPTasks startAgentLocalHTTP(base::Context shutdown, const std::string& addr, const config::agentConfig& cfg,
                                   std::function<void(int port)> onListening,
                                   localHTTPLimits limits = {});

}  // namespace agent
