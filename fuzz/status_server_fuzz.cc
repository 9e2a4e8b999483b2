// Fuzz target for the status endpoint's request reader: any local account can send it
// anything. One server runs for the whole fuzzing run; each input is sent on a connection of
// its own, the client ends its side, and the answers are read until the server closes. The
// client runs on a thread of its own with plain non-blocking sockets while this thread runs
// the server's event loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "clients/receiver-cli/status_server.h"
#include "shared/base/context.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

const config::agentConfig& identity() {
  static const config::agentConfig cfg{"https://paste.example", "T-fuzz", "s3cret", true};
  return cfg;
}

int serverPort() {
  static const int port = [] {
    static base::Context shutdown = base::Context::Background();
    int bound = 0;
    agent::startAgentLocalHTTP(shutdown, "127.0.0.1:0", identity(), [&bound](int p) { bound = p; });
    while (bound == 0) {
      if (base::Io().run_one() == 0) {
        std::fprintf(stderr, "the status server did not start\n");
        std::abort();
      }
    }
    return bound;
  }();
  return port;
}

// Sends request, ends the sending side and reads until the server closes. Empty optional:
// the connection failed or the server did not close within the bound.
std::optional<std::string> exchange(std::string_view request, std::string& problem) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    problem = "socket failed";
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(serverPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    problem = "connect failed";
    ::close(fd);
    return std::nullopt;
  }
  std::string response;
  std::size_t sent = 0;
  bool shut = false;
  constexpr int kBoundMs = 30000;  // far beyond any answer; only a server that never closes hits it
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const int n = ::poll(&p, 1, kBoundMs);
    if (n == 0) {
      problem = "the server did not close the connection";
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = "poll failed";
      break;
    }
    if (!shut && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = sent < request.size()
                            ? ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL)
                            : 0;
      if (w > 0) sent += static_cast<std::size_t>(w);
      // A server that closed early makes the rest unsendable: that is an answer too.
      if (sent == request.size() || (w < 0 && errno != EAGAIN)) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        response.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0 || errno != EAGAIN) {
        ::close(fd);
        return response;  // closed (a reset after an early close counts as closed too)
      }
    }
  }
  ::close(fd);
  return std::nullopt;
}

std::string_view headerValue(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Checks that the bytes are a sequence of whole, well-formed answers.
void checkAnswers(std::string_view in, std::string_view response) {
  const std::string health = "{\"status\":\"ok\"}";
  const std::string root =
      "{\"service\":\"ferrypad-agent\",\"status\":\"ok\",\"terminal_id\":\"T-fuzz\",\"server_url\":\"https://paste.example\"}";
  std::string_view rest = response;
  bool closed = false;
  while (!rest.empty()) {
    if (closed) fuzzcheck::fail("an answer after Connection: close", in, response);
    if (!rest.starts_with("HTTP/1.1 ") && !rest.starts_with("HTTP/1.0 ")) {
      fuzzcheck::fail("the answer does not start with a status line", in, response);
    }
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) fuzzcheck::fail("an answer's head is cut off", in, response);
    const std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);
    const std::string_view status = head.substr(9, 3);
    if (status != "200" && status != "400" && status != "404" && status != "405" && status != "421" &&
        status != "431") {
      fuzzcheck::fail("an unexpected status", in, response);
    }
    if (headerValue(head, "Date").empty()) fuzzcheck::fail("an answer without Date", in, response);
    const std::string_view length = headerValue(head, "Content-Length");
    if (length.empty() || length.size() > 6) fuzzcheck::fail("an answer without a usable Content-Length", in, response);
    const std::size_t n = std::stoul(std::string(length));
    closed = headerValue(head, "Connection") == "close";
    // A HEAD answer has no body; no body of this server starts like a status line.
    if (rest.empty() || rest.starts_with("HTTP/1.")) continue;
    if (rest.size() < n) fuzzcheck::fail("an answer's body is cut off", in, response);
    const std::string_view body = rest.substr(0, n);
    rest.remove_prefix(n);
    if (status == "200" && body != health && body != root) fuzzcheck::fail("a 200 with another body", in, response);
    // The server listens on 127.0.0.1: whatever names another host never sees the identity.
    if (status != "200" && body.find("T-fuzz") != std::string_view::npos) {
      fuzzcheck::fail("the identity in a refusal", in, response);
    }
  }
}

// One thread for the client side of every input (a thread per input costs more than the
// exchange under the sanitizers). run() hands it a job; the job tells the loop when it is done.
class worker {
 public:
  worker() : thread_([this] { loop(); }) {}
  ~worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      job_ = std::move(job);
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || job_; });
        if (stop_) return;
        job = std::exchange(job_, nullptr);
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

worker& clientThread() {
  static worker w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  serverPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);
  std::optional<std::string> response;
  std::string problem;
  bool done = false;
  clientThread().run([&] {
    response = exchange(in, problem);
    asio::post(base::Io(), [&done] { done = true; });
  });
  while (!done) base::Io().run_one();
  if (!response) fuzzcheck::fail(problem, in);
  checkAnswers(in, *response);
  return 0;
}
