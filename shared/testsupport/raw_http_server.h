// A tiny HTTP/1.x server on 127.0.0.1 for tests of blocking HTTP clients. It runs on a
// thread of its own, takes one connection at a time, records every request's raw bytes
// (head and Content-Length body) and answers with raw bytes the test scripts.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class RawHTTPServer {
 public:
  // Given the raw request and its index (0 for the first request the server sees), returns
  // the raw bytes to answer. The connection is closed after an answer that carries
  // "Connection: close" (any letter case); otherwise the next request is read from it.
  using Responder = std::function<std::string(const std::string& request, int index)>;

  explicit RawHTTPServer(Responder respond);
  // Answers request i with responses[i], the last one again for later requests.
  explicit RawHTTPServer(std::vector<std::string> responses);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The raw requests so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void ServeConnection(int fd);

  Responder respond_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  int connFd_ = -1;  // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// A loopback port on which nothing listens (bound and closed again), for refused connections.
int UnusedLoopbackPort();

// A complete raw response: status line, the given header lines (each without CRLF),
// "Content-Length", "Connection: close", the blank line and body.
std::string RawResponse(std::string_view statusLine, std::vector<std::string> headers, std::string_view body);

}  // namespace testsupport
