// A substitute paste server for tests: a real WebSocket endpoint on 127.0.0.1 (port 0),
// optionally behind real TLS with a test CA made at test time, plus a loopback HTTP CONNECT
// proxy. Each runs its own event loop on its own thread, so a test drives it with plain
// calls and waits with deadlines while the agent runs on its own loop.
//
// The server accepts every POST (an enrolment) with 201 Created, upgrades any other request
// (or refuses it with a scripted status), records every
// request and every message the agent sends, answers JSON pings with JSON pongs unless told
// not to, answers WebSocket pings and closing handshakes like any server, and sends what the
// test scripts to the latest connection. Frames are written by hand so that a test can send
// a close frame and keep the TCP connection open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A CA and a server certificate for "localhost", "paste.test" and 127.0.0.1, written as PEM
// files into dir (ca.pem is what SSL_CERT_FILE should name).
struct TestCA {
  std::string caFile;
  std::string serverCertPEM;
  std::string serverKeyPEM;
};
TestCA MakeTestCA(const std::string& dir);

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> headerNames;         // lower-case, in the order sent
  std::chrono::steady_clock::time_point at;
};

struct ReceivedFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string data;
};

class FakePasteServer {
 public:
  struct Options {
    const TestCA* tls = nullptr;  // serve wss with this certificate
  };
  FakePasteServer() : FakePasteServer(Options{}) {}
  explicit FakePasteServer(Options options);
  ~FakePasteServer();
  FakePasteServer(const FakePasteServer&) = delete;
  FakePasteServer& operator=(const FakePasteServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://host:port" or "https://host:port".
  std::string BaseURL(const std::string& host = "127.0.0.1") const;

  // For the following requests: refuse the upgrade with this status (0: accept).
  void RefuseUpgrade(int status, std::string reason);
  // Answer {"type":"ping"} with {"type":"pong"} (default true).
  void AnswerJSONPings(bool on);

  std::vector<RecordedRequest> Requests() const;
  std::size_t Connections() const;      // upgrades so far
  std::size_t Disconnections() const;   // upgraded connections that ended
  // Data messages from the agent (text and binary), in order, over all connections.
  std::vector<std::string> Received() const;
  std::size_t ReceivedCount() const;
  std::string ReceivedMessage(std::size_t i) const;  // Received()[i] without copying them all
  // Control frames from the agent, in order.
  std::vector<ReceivedFrame> ControlFrames() const;

  // Waits until pred() (called under the server's lock) holds; false at the deadline.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForDisconnections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;

  // Acting on the latest upgraded connection (no effect when there is none).
  void SendText(std::string data);
  void SendBinary(std::string data);
  void SendPing(std::string data);
  void SendPong(std::string data);
  // A close frame; the TCP connection stays open until the agent closes it.
  void SendClose(int code);
  // Ends the TCP connection without a closing handshake.
  void DropConnection();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels every request to 127.0.0.1 at the port
// the request names, whatever its host (so tests can name hosts nobody resolves).
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  std::vector<RecordedRequest> Requests() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
