/*
 * Serves scripted HTTP answers on a loopback port from one background thread, one connection at a
 * time. Each request is cut out of the byte stream, recorded, passed to the responder with its
 * zero-based number, and answered with exactly the bytes returned. The mutex guards the request
 * list and the current connection's descriptor, which the destructor needs to wake a blocked
 * thread.
 */
#include "shared/testsupport/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace testsupport {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because tolower() is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of Content-Length in a request head, 0 when absent.
std::size_t ContentLength(std::string_view head) {
  const std::string lower = Lower(head);
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
  // does not count. strtoull() skips the blanks and stops at the first non-digit.
  const std::string_view key = "\r\ncontent-length:";
  std::size_t at = lower.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + key.size(), nullptr, 10);
}

// The port in addr is 0, so the kernel picks a free one, which getsockname() then reads back.
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Listening starts before the thread does, so a client may connect as soon as the constructor
// returns.
RawHTTPServer::RawHTTPServer(Responder respond) : respond_(std::move(respond)) {
  listenFd_ = BindLoopback(port_);
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { Serve(); });
}

RawHTTPServer::RawHTTPServer(std::vector<std::string> responses)
    : RawHTTPServer([responses = std::move(responses)](const std::string&, int index) {
        // The last answer repeats: with two responses, request number 5 gets index 1. The list
        // must not be empty.
        return responses.at(std::min<std::size_t>(index, responses.size() - 1));
      }) {}

// The flag is set first, so that a woken accept() finds it. The lock is released before join(),
// because Serve() needs it to finish.
RawHTTPServer::~RawHTTPServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
  }
  thread_.join();
  ::close(listenFd_);
}

std::string RawHTTPServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawHTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawHTTPServer::Serve() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      connFd_ = fd;
    }
    // Checked after connFd_ is published: either the destructor sees the descriptor and shuts it
    // down, or this sees the flag. Without it a connection arriving during shutdown could block
    // the join.
    if (!stopping_) ServeConnection(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared before the close, so the destructor cannot shut down a number that has been
      // reused.
      connFd_ = -1;
    }
    ::close(fd);
  }
}

void RawHTTPServer::ServeConnection(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, n);
    }
    // The +2 keeps the last header's line break, the +4 counts the blank line as well: a head
    // ending at 50 with a length of 5 gives 59. Bytes beyond that stay in buf for the next
    // request.
    const std::size_t total = headEnd + 4 + ContentLength(std::string_view(buf).substr(0, headEnd + 2));
    while (buf.size() < total) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, n);
    }
    std::string request = buf.substr(0, total);
    buf.erase(0, total);
    int index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      index = static_cast<int>(requests_.size()) - 1;
    }
    // Called without the lock, so a responder may itself ask for Requests(), which already holds
    // this one.
    const std::string answer = respond_(request, index);
    std::string_view rest = answer;
    while (!rest.empty()) {
      // send() may take only a part, and MSG_NOSIGNAL keeps a client that hung up from killing the
      // test with SIGPIPE.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(n);
    }
    const std::size_t answerHead = answer.find("\r\n\r\n");
    if (Lower(std::string_view(answer).substr(0, answerHead)).find("\r\nconnection: close") != std::string::npos) return;
  }
}

// Nothing holds the port after the close, so connects to it are refused until someone else binds
// it.
int UnusedLoopbackPort() {
  int port = 0;
  int fd = BindLoopback(port);
  ::close(fd);
  return port;
}

std::string RawResponse(std::string_view statusLine, std::vector<std::string> headers, std::string_view body) {
  std::string out(statusLine);
  out += "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  // Both headers are added here, so callers leave them out; "Connection: close" also makes
  // ServeConnection() end after this answer.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace testsupport
