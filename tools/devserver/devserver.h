// A small paste server for trying the agent locally and for the project's own tests.
//
// It issues one enrolment code, enrols terminals (POST /api/terminals/register), serves the
// agent channel (GET /api/agent/ws with "Authorization: Bearer <secret>"), answers the
// agent's JSON pings with pongs, and lets a person push a text to a connected terminal with
// POST /paste (the raw request body is the text) or the web page at "/". It resends nothing:
// a delivery that is not acknowledged in time is reported to whoever pushed it and dropped.
// Enrolments live in memory only.
//
// Everything runs on base::Io(); nothing here is thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace devserver {

struct options {
  // "host:port" or "[v6]:port"; the host must be an IP address. Port 0 picks a free port.
  std::string listen = "127.0.0.1:8788";
  // The enrolment code; empty means a fresh random one.
  std::string code;
  // How long POST /paste waits for the terminal's ack.
  base::Duration ackTimeout = std::chrono::seconds(60);
};

class pasteServer {
 public:
  // Binds and listens at once, so that the port is known before serving starts.
  static base::Result<std::shared_ptr<pasteServer>> Listen(options opts);
  ~pasteServer();

  std::uint16_t Port() const;
  // "http://<listen host>:<port>", the value for FERRYPAD_SERVER.
  std::string BaseURL() const;
  const std::string& Code() const;
  // Terminal ids with at least one open agent channel, each once, in ascending order.
  std::vector<std::string> ConnectedTerminals() const;

  // Accepts and serves until ctx ends; then closes the listener and every connection, and
  // fails the pushes that are still waiting. Call once.
  asio::awaitable<void> Serve(base::Context ctx);

  struct state;

 private:
  explicit pasteServer(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// A random enrolment code: 8 characters without look-alikes (no 0/O, 1/I/L).
std::string randomCode();
// Equal texts, in a time that does not depend on where they differ or on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace devserver
