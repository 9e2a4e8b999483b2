/*
 * Drives the local status endpoint from outside, over real loopback sockets, and compares the raw
 * bytes it answers and the lines it logs. In most of these tests the server and a small coroutine
 * client share one event loop in this process: the fixture starts the server on a free port,
 * runLoop runs a test coroutine to its end, and TearDown cancels the shutdown context and waits
 * for the watcher. The client reads either one answer by its Content-Length or everything until
 * the server closes, and a test must pick the one that fits its request. The AgentEndpointTest
 * cases at the end start the agent binary instead and talk to it over blocking sockets, so they
 * need no loop.
 */
#include "clients/receiver-cli/status_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <regex>

#include "shared/base/task.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/raw_http_server.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using testing::ElementsAre;

// A raw HTTP client connection. Its socket is made close-on-exec like the server's, so that
// the inheritance check below sees only what the server leaks.
struct client {
  // Starts without a descriptor: async_connect opens it when needed, or uses the one that an
  // earlier open() made.
  tcp::socket socket{base::Io()};
  // async_read_until may read past the blank line it looks for. The surplus stays here and is the
  // start of what the next read returns, so both read functions have to go through this buffer.
  std::string pending;  // read but not yet returned
};

// Errors in connecting come out as exceptions, because use_awaitable carries no error code. The
// client is held by pointer, so its address stays the same while coroutines refer to it.
asio::awaitable<std::unique_ptr<client>> dial(int port) {
  auto c = std::make_unique<client>();
  co_await c->socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  ::fcntl(c->socket.native_handle(), F_SETFD, FD_CLOEXEC);
  co_return c;
}

// bytes is taken by value so that it lives in the coroutine's frame: asio::buffer refers to the
// memory without copying it, and the write can suspend long after the caller's temporary is gone.
// The client is a reference and must outlive the call.
asio::awaitable<void> send(client& c, std::string bytes) {
  co_await asio::async_write(c.socket, asio::buffer(bytes), use_awaitable);
}

// One answer: the head up to the blank line, then Content-Length bytes unless head is true.
asio::awaitable<std::string> readAnswer(client& c, bool head = false) {
  // end counts the bytes up to and including the blank line, while pending may already hold part
  // or all of the body, or even the next answer.
  std::size_t end = co_await asio::async_read_until(c.socket, asio::dynamic_buffer(c.pending), "\r\n\r\n", use_awaitable);
  std::size_t total = end;
  if (!head) {
    std::smatch m;
    const std::string headText = c.pending.substr(0, end);
    // The pattern also matches when Content-Length is the last field, because its closing CRLF is
    // the first half of the blank line. Without the field, total stays at end and the answer is
    // taken to have no body.
    if (std::regex_search(headText, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) total += std::stoul(m[1]);
  }
  // The test guards the subtraction, which is unsigned and would wrap around if pending held more
  // than one answer. With a head of 120 bytes, a length of 15 and 128 bytes read so far, 7 more
  // are read.
  if (c.pending.size() < total) {
    co_await asio::async_read(c.socket, asio::dynamic_buffer(c.pending), asio::transfer_exactly(total - c.pending.size()),
                              use_awaitable);
  }
  std::string out = c.pending.substr(0, total);
  // Drops just this answer, so that bytes of a following one are kept for the next call.
  c.pending.erase(0, total);
  co_return out;
}

// Everything until the server closes the connection.
asio::awaitable<std::string> readToEnd(client& c) {
  // transfer_all reads until an error, and end of file is such an error, so it is collected here
  // instead of thrown. Other errors, such as a reset, end the read in the same way: the caller
  // gets what had arrived.
  boost::system::error_code ec;
  co_await asio::async_read(c.socket, asio::dynamic_buffer(c.pending), asio::transfer_all(),
                            asio::redirect_error(use_awaitable, ec));
  // This includes bytes an earlier readAnswer left in pending. A test that expects an empty string
  // therefore also checks that nothing followed the previous answer.
  std::string out = std::move(c.pending);
  // A moved-from string is valid but its content is unspecified; clearing it makes the client
  // usable again.
  c.pending.clear();
  co_return out;
}

// Makes answers comparable byte by byte. A Date field in another format is not replaced, so the
// exact comparisons also check the format of the date.
std::string maskDate(const std::string& answer) {
  return std::regex_replace(answer, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n"),
                            "\r\nDate: *\r\n");
}

// Runs body on the event loop; a body that hangs fails the test after 10 s.
void runLoop(asio::awaitable<void> body) {
  // The body is passed as a parameter, not captured: parameters are moved into the coroutine
  // frame, whereas captures stay in the lambda object, a temporary that may be gone when the
  // coroutine resumes. The other coroutine lambdas here take their data as parameters for the same
  // reason.
  base::RunSync([](asio::awaitable<void> b) -> asio::awaitable<void> {
    // The || operator takes the first side that succeeds and cancels the other; index 1 is the
    // timer. A body that throws has not succeeded, so it too shows up as a timeout once the 10 s
    // are over.
    auto result = co_await (std::move(b) || base::Sleep(10s));
    if (result.index() == 1) ADD_FAILURE() << "timed out";
  }(std::move(body)));
}

// Public: the test coroutines reach the fixture through a pointer.
class StatusServerTest : public testing::Test {
 public:
  // Returns once the server reported its port or its task ended, so afterwards port_ == 0 means
  // that listening failed. A test that passes its own limits replaces the whole default argument:
  // without a shutdownGrace of its own it gets the struct's default, not 10 s.
  void Start(std::string addr = "127.0.0.1:0", localHTTPLimits limits = {.shutdownGrace = 10s}) {
    // cfg_ is read here, so a test that needs another identity has to set it before Start. The
    // callback keeps a pointer to the fixture, which TearDown outlives by waiting for the watcher.
    tasks_ = startAgentLocalHTTP(shutdown_, addr, cfg_, [this](int p) { port_ = p; }, limits);
    // Runs the loop in steps of 1 ms until one of the two outcomes is there. Checking port_ alone
    // would spin for the full 10 s when the address cannot be bound.
    runLoop([](StatusServerTest* t) -> asio::awaitable<void> {
      while (t->port_ == 0 && !t->tasks_->server.Done().Fired()) co_await base::Sleep(1ms);
    }(this));
  }
  // The order matters: the watcher ends after the shutdown context does, so waiting before Cancel
  // would run into the timeout. tasks_ is empty in tests that did not call Start, and tests that
  // already cancelled cancel a second time here.
  void TearDown() override {
    shutdown_.Cancel();
    if (tasks_) runLoop(tasks_->watcher.Wait());
  }

  // The address and the identifier appear again in the expected index answers, so a change here
  // has to be made there too.
  config::agentConfig cfg_{"https://paste.example.com", "0d5d2d4e-7a9b-4f3c-9e61-5b7d0c2a8f10", "secret", true};
  base::Context shutdown_ = base::Context::Background().WithCancel();
  // Exists before Start is called, so the server's very first line is captured as well.
  testsupport::LogCapture log_;
  // 0 until the server has reported the port it is bound to; the default address asks for port 0,
  // so the real number is known only then.
  int port_ = 0;
  std::optional<localHTTPTasks> tasks_;
};

// One request on its own connection; the server closes it because the request says so.
std::string exchange(int port, std::string request) {
  // The request must be one after which the server closes: it asks for that, is HTTP/1.0 without
  // keep-alive, or gets refused. On a connection kept alive, readToEnd would wait until the
  // timeout and the result would be empty.
  std::string out;
  // The coroutine writes its result through a pointer to a local, which is valid because runLoop
  // does not return before the coroutine has ended.
  runLoop([](int port, std::string request, std::string* out) -> asio::awaitable<void> {
    auto c = co_await dial(port);
    co_await send(*c, request);
    *out = maskDate(co_await readToEnd(*c));
  }(port, std::move(request), &out));
  return out;
}

TEST_F(StatusServerTest, AnswersEachRouteWithExactBytes) {
  Start();
  // Written out as one literal, so the order of the fields and the absence of spaces and of a
  // final newline are part of what is checked.
  const std::string index =
      R"({"service":"ferrypad-agent","status":"ok","terminal_id":"0d5d2d4e-7a9b-4f3c-9e61-5b7d0c2a8f10","server_url":"https://paste.example.com"})";
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  const std::string tail = "Date: *\r\nContent-Length: ";
  // {"status":"ok"} has 15 bytes. Both plain texts below have 19, counting the newline: 18 for
  // "404 page not found" or "Method Not Allowed", plus one.
  const std::string health = "HTTP/1.1 200 OK\r\n" + json + tail + "15\r\nConnection: close\r\n\r\n";
  const std::string root = "HTTP/1.1 200 OK\r\n" + json + tail + std::to_string(index.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\n" + plain + tail + "19\r\nConnection: close\r\n\r\n";
  const std::string notAllowed =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n" + plain + tail + "19\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string method, target, want;
  };
  // The cases fix some choices that are easy to break. The method is judged before the path, so
  // PUT /nope gives 405 and not 404. Methods are case-sensitive, so "get" is refused. Percent
  // escapes are decoded before routing (%68 is h), the query is ignored, and /health/ is not
  // /health. A HEAD case expects the head with the length of the GET body but no body.
  const Case cases[] = {
      {"GET", "/health", health + R"({"status":"ok"})"},
      {"HEAD", "/health", health},
      {"GET", "/health?verbose=1", health + R"({"status":"ok"})"},
      {"GET", "/%68ealth", health + R"({"status":"ok"})"},
      {"GET", "http://127.0.0.1/health", health + R"({"status":"ok"})"},
      {"GET", "/", root + index},
      {"GET", "/?x=1", root + index},
      {"HEAD", "/", root},
      {"GET", "/health/", notFound + "404 page not found\n"},
      {"GET", "/healthz", notFound + "404 page not found\n"},
      {"GET", "/other/path?q", notFound + "404 page not found\n"},
      {"HEAD", "/nope", notFound},
      {"POST", "/", notAllowed + "Method Not Allowed\n"},
      {"DELETE", "/health", notAllowed + "Method Not Allowed\n"},
      {"PUT", "/nope", notAllowed + "Method Not Allowed\n"},
      {"get", "/health", notAllowed + "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    const std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(exchange(port_, request), c.want) << c.method << " " << c.target;
  }
  // The whole log is one line, so serving requests logs nothing. The address is the one that was
  // passed in, with port 0, since the line is written before the port is known.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"agent local http listening on 127.0.0.1:0"});
}

TEST_F(StatusServerTest, IdentityIsQuotedWithEscapes) {
  // Set before Start, because the server copies the identity there. The C++ literal holds a real
  // tab, real quotes and a single backslash.
  cfg_.TerminalID = "tab\there \"q\" \\ é";
  cfg_.ServerURL = "http://h\x01st/";
  Start();
  // The port in Host is not the port the server listens on; the request is served all the same.
  const std::string got = exchange(port_, "GET / HTTP/1.1\r\nHost: localhost:8785\r\nConnection: close\r\n\r\n");
  // The expected text is a raw literal, so its backslashes are bytes of the answer: the tab
  // arrives as a backslash and a t, each quote and backslash gets a backslash in front, and é
  // passes unchanged.
  EXPECT_THAT(got, testing::EndsWith(
                       R"({"service":"ferrypad-agent","status":"ok","terminal_id":"tab\there \"q\" \\ é","server_url":"http://h\x01st/"})"));
}

TEST_F(StatusServerTest, RequestBodiesAreReadAndIgnored) {
  Start();
  // The 5 bytes of "hello" match the Content-Length. Were they taken for the start of another
  // request, a second answer could follow, and the EndsWith check below would fail.
  const std::string got = exchange(port_, "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(got, testing::EndsWith("\r\n\r\nMethod Not Allowed\n"));
}

TEST_F(StatusServerTest, KeepsConnectionsAliveForBothVersions) {
  Start();
  runLoop([](int port) -> asio::awaitable<void> {
    // HTTP/1.1: alive by default, closed on request.
    auto c = co_await dial(port);
    co_await send(*c, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string first = co_await readAnswer(*c);
    co_await send(*c, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The answer to HEAD announces the length of the GET body without sending it. Without the
    // true, readAnswer would wait for bytes that do not come.
    std::string second = co_await readAnswer(*c, true);
    co_await send(*c, "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Starts with whatever pending still holds, so the StartsWith check on last also proves that
    // the HEAD answer had no body behind it.
    std::string last = co_await readToEnd(*c);
    EXPECT_THAT(first, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // HTTP/1.1 connections persist by default, so the server says nothing about it; for HTTP/1.0
    // below it is the other way round, and keeping the connection has to be confirmed.
    EXPECT_THAT(first, testing::Not(testing::HasSubstr("Connection:")));
    EXPECT_THAT(second, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(second, testing::EndsWith("\r\n\r\n"));
    EXPECT_THAT(last, testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(last, testing::HasSubstr("\r\nConnection: close\r\n\r\n404 page not found\n"));

    // HTTP/1.0: closed by default, alive on request.
    auto old = co_await dial(port);
    co_await send(*old, "GET /health HTTP/1.0\r\n\r\n");
    // The server closes although neither side sent a Connection field, which is the default for
    // HTTP/1.0.
    EXPECT_EQ(maskDate(co_await readToEnd(*old)),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: *\r\nContent-Length: 15\r\n\r\n"
              R"({"status":"ok"})");
    auto kept = co_await dial(port);
    co_await send(*kept, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string alive = co_await readAnswer(*kept);
    // Keep-alive is decided anew for each request: this one does not ask for it, so the same
    // connection now closes.
    co_await send(*kept, "GET /health HTTP/1.0\r\n\r\n");
    std::string closing = co_await readToEnd(*kept);
    EXPECT_THAT(alive, testing::StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(alive, testing::HasSubstr("\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_THAT(closing, testing::StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(closing, testing::EndsWith(R"({"status":"ok"})"));
  }(port_));
}

TEST_F(StatusServerTest, MalformedRequestsGetBadRequestAndClose) {
  Start();
  struct Case {
    std::string request, wantStatusLine;
  };
  // None of these requests asks for a close, so exchange returning in time shows that the server
  // closes by itself. The request for version 0.9 is answered with an HTTP/1.1 status line.
  for (const Case& c : {Case{"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
                        Case{"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
                        Case{"GET / HTTP/0.9\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"}}) {
    const std::string got = exchange(port_, c.request);
    EXPECT_THAT(got, testing::StartsWith(c.wantStatusLine + "\r\n")) << c.request.substr(0, 40);
    EXPECT_THAT(got, testing::HasSubstr("\r\nConnection: close\r\n")) << c.request.substr(0, 40);
  }
  // A head up to 64 KiB is served (browsers' localhost cookies fit); a larger one gets 431.
  const std::string start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Big: ";
  // start has 65 bytes, so fits is 65536 - 65 - 100 = 65371. With the final 4 bytes the head comes
  // to 65440, 96 below the limit; with 200 more it is 65640, 104 above. The margins keep the test
  // independent of how the server counts the last bytes.
  const std::size_t fits = (64 << 10) - start.size() - 100;
  EXPECT_THAT(exchange(port_, start + std::string(fits, 'a') + "\r\n\r\n"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(exchange(port_, start + std::string(fits + 200, 'a') + "\r\n\r\n"),
              testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  // A big body is dropped as it arrives.
  const std::string body(3 << 20, 'x');
  // exchange starts to read only after the whole body, 3145728 bytes, has been written, so a
  // server that stopped reading could leave the write stuck. The size also shows that the limit on
  // the head does not apply to the body.
  const std::string posted = exchange(port_, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_THAT(posted, testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
}

// On its loopback address the endpoint serves only requests that name this machine: a web
// page that points its own name at 127.0.0.1 must not read the identity.
TEST_F(StatusServerTest, OnLoopbackOnlyRequestsForThisMachineAreServed) {
  Start();
  const std::string served = "HTTP/1.1 200 OK\r\n";
  const std::string missing = "HTTP/1.1 400 Bad Request\r\n";
  const std::string misdirected = "HTTP/1.1 421 Misdirected Request\r\n";
  struct Case {
    std::string request, wantStatusLine;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", served},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8785\r\n", served},
      {"GET / HTTP/1.1\r\nHost: 127.3.2.1:80\r\n", served},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n", served},
      {"GET / HTTP/1.1\r\nHost: LocalHost:8785\r\n", served},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n", served},
      {"GET / HTTP/1.1\r\nHost: [::1]:8785\r\n", served},
      {"GET http://localhost:8785/ HTTP/1.1\r\nHost: 127.0.0.1\r\n", served},
      {"GET / HTTP/1.0\r\n", "HTTP/1.0 200 OK\r\n"},  // HTTP/1.0 needs no Host
      {"GET / HTTP/1.1\r\n", missing},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", missing},
      {"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: rebind.example\r\n", "HTTP/1.0 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: rebind.example:8785\r\n", misdirected},
      {"GET /health HTTP/1.1\r\nHost: rebind.example\r\n", misdirected},
      {"GET / HTTP/1.0\r\nHost: rebind.example\r\n", "HTTP/1.0 421 Misdirected Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: localhost.rebind.example\r\n", misdirected},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1.rebind.example\r\n", misdirected},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n", misdirected},
      {"GET / HTTP/1.1\r\nHost: ::1\r\n", misdirected},
      {"GET / HTTP/1.1\r\nHost: [::1]x\r\n", misdirected},
      {"GET / HTTP/1.1\r\nHost: \r\n", misdirected},
      {"GET http://rebind.example/ HTTP/1.1\r\nHost: 127.0.0.1\r\n", misdirected},
  };
  for (const Case& c : cases) {
    const std::string got = exchange(port_, c.request + "Connection: close\r\n\r\n");
    EXPECT_THAT(got, testing::StartsWith(c.wantStatusLine)) << c.request;
    // The served cases all ask for /, the route that shows the identity, so its presence can be
    // checked for each of them.
    if (c.wantStatusLine.starts_with("HTTP/1.1 200") || c.wantStatusLine.starts_with("HTTP/1.0 200")) {
      EXPECT_THAT(got, testing::HasSubstr("0d5d2d4e-7a9b-4f3c-9e61-5b7d0c2a8f10")) << c.request;
    } else {
      // Looks for the first group of the identifier alone, so that even part of it in a refusal is
      // noticed.
      EXPECT_THAT(got, testing::Not(testing::HasSubstr("0d5d2d4e"))) << c.request;
    }
  }
  // A refusal closes the connection by itself (exchange reads until the server closes).
  EXPECT_EQ(maskDate(exchange(port_, "GET / HTTP/1.1\r\nHost: rebind.example:8785\r\n\r\n")),
            "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 73\r\nConnection: close\r\n\r\n"
            "421 Misdirected Request: this server answers only for its loopback names\n");
  // As with the other answers to HEAD, the refusal states a length but sends no body. For the 421
  // above, the 73 bytes are its text including the newline.
  EXPECT_EQ(maskDate(exchange(port_, "HEAD / HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 46\r\nConnection: close\r\n\r\n");
}

// A request that announces a body it never sends is given up on like a slow head: its
// connection closes and stops counting against the cap.
TEST_F(StatusServerTest, ABodyThatNeverArrivesEndsTheConnection) {
  // The limits not named here keep their defaults.
  Start("127.0.0.1:0", {.headTimeout = 200ms});
  runLoop([](int port) -> asio::awaitable<void> {
    for (const std::string method : {"GET", "POST"}) {
      auto c = co_await dial(port);
      // The head is complete, yet no answer may come: the server answers after the body has
      // arrived, and 4 bytes of the announced 1000000000000 are all it gets. GET is tried as well
      // because the method must not matter here.
      co_await send(*c, method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\nsome");
      EXPECT_EQ(co_await readToEnd(*c), "") << method;  // long before runLoop's 10 s
    }
  }(port_));
}

TEST_F(StatusServerTest, ServesTheIdentityItWasStartedWith) {
  Start();
  // cfg_ is still alive, so a server that kept a reference to it would show the new values instead
  // of crashing. That makes the difference visible.
  cfg_.TerminalID = "changed later";
  cfg_.ServerURL = "https://changed.example";
  EXPECT_THAT(exchange(port_, "GET / HTTP/1.0\r\n\r\n"),
              testing::EndsWith(R"({"service":"ferrypad-agent","status":"ok","terminal_id":"0d5d2d4e-7a9b-4f3c-9e61-)"
                                R"(5b7d0c2a8f10","server_url":"https://paste.example.com"})"));
}

TEST_F(StatusServerTest, AHeadThatTakesTooLongEndsTheConnection) {
  Start("127.0.0.1:0", {.headTimeout = 200ms});
  runLoop([](int port) -> asio::awaitable<void> {
    auto slow = co_await dial(port);
    // There is no blank line, so the head is unfinished and its clock is running.
    co_await send(*slow, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
    EXPECT_EQ(co_await readToEnd(*slow), "");  // closed without an answer, long before runLoop's 10 s
    // Idle keep-alive connections have no time limit: the clock starts with a request's first byte.
    auto kept = co_await dial(port);
    co_await send(*kept, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    co_await readAnswer(*kept);
    // Twice the headTimeout: a clock that ran between requests would have closed the connection by
    // now.
    co_await base::Sleep(400ms);
    co_await send(*kept, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(co_await readAnswer(*kept), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }(port_));
}

TEST_F(StatusServerTest, BeyondTheCapTheOldestIdleConnectionGoesFirst) {
  // With three connections allowed, next below is the fourth and forces a choice between served
  // and fresh, which are idle, and busy, which is not.
  Start("127.0.0.1:0", {.maxConnections = 3});
  runLoop([](int port) -> asio::awaitable<void> {
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto served = co_await dial(port);  // idle after its answer: the oldest idle one
    co_await send(*served, health);
    co_await readAnswer(*served);
    auto busy = co_await dial(port);  // in the middle of a head
    co_await send(*busy, "GET /health HTTP/1.1\r\n");
    auto fresh = co_await dial(port);  // idle since it was opened
    auto next = co_await dial(port);
    co_await send(*next, health);
    EXPECT_THAT(co_await readAnswer(*next), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // served has been idle the longest, so it is the one to go. It read its answer earlier, so the
    // empty result means a plain close.
    EXPECT_EQ(co_await readToEnd(*served), "");
    // The other two still work.
    co_await send(*fresh, health);
    EXPECT_THAT(co_await readAnswer(*fresh), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    co_await send(*busy, "Host: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(co_await readAnswer(*busy), testing::StartsWith("HTTP/1.1 200 OK\r\n"));

    // With none idle, the oldest connection makes room.
    co_await send(*next, "GET /health HTTP/1.1\r\n");
    // The first bytes are sent in the order next, fresh, busy, the reverse of the order in which
    // the connections were opened. That busy is closed below shows that age counts from opening,
    // not from the start of the request.
    co_await send(*fresh, "GET /health HTTP/1.1\r\n");
    co_await send(*busy, "GET /health HTTP/1.1\r\n");
    // Without the pause the server could still take one of the three for idle and close that one
    // instead of the oldest.
    co_await base::Sleep(50ms);  // lets the server see those first bytes
    auto last = co_await dial(port);
    co_await send(*last, health);
    EXPECT_THAT(co_await readAnswer(*last), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(co_await readToEnd(*busy), "");
  }(port_));
}

TEST_F(StatusServerTest, KeepsAcceptingWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe; with this process out of descriptors the
  // probe fails and the check reports every virtual call. The agent binary held to 64
  // descriptors (AgentEndpointTest below) covers this path under the sanitizers.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime uses";
#endif
  // A cap far above the 24 connections keeps it from closing any, so the shortage of descriptors
  // is the one limit at work.
  Start("127.0.0.1:0", {.maxConnections = 1000});
  runLoop([](int port) -> asio::awaitable<void> {
    // The client sockets exist before the limit is lowered; the server's side of each
    // connection then runs out of descriptors after a few.
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 24; i++) clients.push_back(std::make_unique<client>());
    // Opening takes the descriptors now. async_connect uses a socket that is already open, so the
    // clients need no new ones once the limit is low.
    for (auto& c : clients) c->socket.open(tcp::v4());
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // The count includes the descriptor of the directory iterator itself, which is closed again
    // afterwards. With 40 open and no gaps in their numbers, it gives 41 and a limit of 45, which
    // leaves numbers 40 to 44: five new descriptors for 24 connections.
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    low.rlim_cur = static_cast<rlim_t>(open + 4);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (auto& c : clients) {
      // These connects succeed even when the server cannot accept, because the kernel completes
      // the handshake and queues the connection at the listener.
      co_await c->socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    }
    // The last one is answered although the others stay open and idle.
    co_await send(*clients.back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Read while the low limit still holds, so the server has to find a way to answer during the
    // shortage, not after it.
    std::string got = co_await readAnswer(*clients.back());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }(port_));
}

TEST_F(StatusServerTest, ATakenPortIsLoggedAndTheServerGivesUp) {
  // Holds a port for the whole test, so that binding the same address has to fail.
  testsupport::RawHTTPServer other(std::vector<std::string>{""});
  const std::string addr = "127.0.0.1:" + std::to_string(other.Port());
  Start(addr);
  // Start came back because the task ended, not because a port was reported.
  EXPECT_TRUE(tasks_->server.Done().Fired());
  // The "listening on" line is expected although the bind fails: it announces the attempt and
  // comes first.
  EXPECT_THAT(log_.Lines(), ElementsAre("agent local http listening on " + addr,
                                        "agent http: listen tcp " + addr + ": bind: address already in use"));
}

TEST_F(StatusServerTest, MalformedAddressesAreLogged) {
  // A watcher goes on until shutdown even when its server failed at once. These servers are not in
  // tasks_, so TearDown does not wait for them and the test has to.
  std::vector<base::Task> watchers;
  struct Case {
    std::string addr, want;
  };
  // An IPv6 address without brackets has too many colons to tell the port apart. 99999 is above
  // 65535, the highest port, and the number with 21 digits does not fit in 64 bits either; both
  // must be reported as invalid, not wrapped into some valid port.
  for (const Case& c : {
           Case{"--", "agent http: listen tcp: address --: missing port in address"},
           Case{"127.0.0.1", "agent http: listen tcp: address 127.0.0.1: missing port in address"},
           Case{"::1:8785", "agent http: listen tcp: address ::1:8785: too many colons in address"},
           Case{"[::1:8785", "agent http: listen tcp: address [::1:8785: missing ']' in address"},
           Case{"127.0.0.1:99999", "agent http: listen tcp: address 99999: invalid port"},
           Case{"127.0.0.1:123456789012345678901", "agent http: listen tcp: address 123456789012345678901: invalid port"},
       }) {
    // Each case is compared with the complete log, so lines of the case before must go first.
    log_.Clear();
    // nullptr makes an empty std::function, which the server has to accept without calling it.
    localHTTPTasks tasks = startAgentLocalHTTP(shutdown_, c.addr, cfg_, nullptr);
    runLoop(tasks.server.Wait());
    EXPECT_THAT(log_.Lines(), ElementsAre("agent local http listening on " + c.addr, c.want));
    watchers.push_back(tasks.watcher);
  }
  // One Cancel ends the watchers of every case, as they were all started with this context.
  shutdown_.Cancel();
  for (const base::Task& w : watchers) runLoop(w.Wait());
}

TEST_F(StatusServerTest, ListensOnAHostName) {
  Start("localhost:0");
  ASSERT_NE(port_, 0) << testing::PrintToString(log_.Lines());
  EXPECT_THAT(exchange(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// "socket:[inode]" of every socket descriptor of this process.
std::set<std::string> socketsOfThisProcess() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link can vanish between the listing and this read, so errors are collected and such an
    // entry is skipped. The inode number in the target names the same socket in any process that
    // holds it, which lets the test below compare this process with a child.
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

TEST_F(StatusServerTest, ToolProcessesInheritNoSocket) {
  // Sockets this process got from whoever started it are not the server's concern.
  const std::set<std::string> before = socketsOfThisProcess();
  // Started after the first snapshot, so that the server's sockets are among the new ones.
  Start();
  std::set<std::string> serverSockets;
  std::string listing;
  runLoop([](int port, std::set<std::string> before, std::set<std::string>* serverSockets,
             std::string* listing) -> asio::awaitable<void> {
    // An accepted connection stays open while the child runs.
    auto c = co_await dial(port);
    co_await send(*c, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    co_await readAnswer(*c);
    // The client's end of the connection is new as well but does not belong to the server, so it
    // joins the sockets to leave out. before is this coroutine's own copy.
    before.insert(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(c->socket.native_handle())).string());
    for (const std::string& s : socketsOfThisProcess()) {
      if (!before.contains(s)) serverSockets->insert(s);
    }
    // The shell and ls inherit each descriptor that is not close-on-exec, and ls then lists its
    // own. The calls block the loop's thread, so the server cannot close the connection in the
    // meantime.
    FILE* p = ::popen("ls -l /proc/self/fd", "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) listing->append(buf, n);
    ::pclose(p);
  }(port_, before, &serverSockets, &listing));
  // Without this count, the last loop would also pass if no server socket had been found at all.
  EXPECT_EQ(serverSockets.size(), 2u) << "the listener and one accepted connection";
  // ls has the listed directory open, so its own listing names a path in /proc. This proves that
  // the command ran and gave output.
  EXPECT_THAT(listing, testing::HasSubstr("/proc/"));
  for (const std::string& s : serverSockets) EXPECT_THAT(listing, testing::Not(testing::HasSubstr(s))) << listing;
}

TEST_F(StatusServerTest, ShutdownClosesIdleConnectionsAndStopsListening) {
  Start();
  runLoop([](StatusServerTest* t) -> asio::awaitable<void> {
    auto idle = co_await dial(t->port_);
    co_await send(*idle, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    co_await readAnswer(*idle);
    t->shutdown_.Cancel();
    // The grace is 10 s: ending sooner means nothing was waited for.
    co_await t->tasks_->watcher.Wait();
    EXPECT_EQ(co_await readToEnd(*idle), "");
    EXPECT_TRUE(t->tasks_->server.Done().Fired());
    tcp::socket late(base::Io());
    boost::system::error_code ec;
    // The failure is the expected outcome, so it goes into ec instead of being thrown.
    co_await late.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t->port_),
                                asio::redirect_error(use_awaitable, ec));
    // Refused, not merely unanswered: the listening socket is closed, so the kernel no longer
    // queues connections.
    EXPECT_EQ(ec, asio::error::connection_refused);
  }(this));
  // A shutdown is not a failure of serving and must not be logged as one.
  EXPECT_THAT(log_.Matching("agent http:"), testing::IsEmpty());
}

TEST_F(StatusServerTest, ShutdownLetsARequestInProgressFinish) {
  Start();
  runLoop([](StatusServerTest* t) -> asio::awaitable<void> {
    auto busy = co_await dial(t->port_);
    co_await send(*busy, "GET /health HTTP/1.1\r\n");
    co_await base::Sleep(20ms);  // lets the server see the first bytes: the connection is busy
    t->shutdown_.Cancel();
    co_await base::Sleep(20ms);
    // The watcher must still be waiting: the request is unfinished and the grace of 10 s has
    // hardly begun.
    EXPECT_FALSE(t->tasks_->watcher.Done().Fired());
    co_await send(*busy, "Host: 127.0.0.1\r\n\r\n");
    std::string got = co_await readToEnd(*busy);
    EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // The request is HTTP/1.1 and did not ask for a close; the field is there because the server
    // is shutting down.
    EXPECT_THAT(got, testing::HasSubstr("\r\nConnection: close\r\n"));
    co_await t->tasks_->watcher.Wait();
  }(this));
}

TEST_F(StatusServerTest, ShutdownGivesUpOnAStuckRequestAfterTheGrace) {
  // The shutdown happens during the 50 ms, and the rest of the head is never sent, so the watcher
  // can end only by giving up on the request.
  Start("127.0.0.1:0", {.shutdownGrace = 50ms});
  runLoop([](StatusServerTest* t) -> asio::awaitable<void> {
    auto stuck = co_await dial(t->port_);
    co_await send(*stuck, "GET /health HTTP/1.1\r\n");
    co_await base::Sleep(20ms);
    t->shutdown_.Cancel();
    co_await t->tasks_->watcher.Wait();
    // The connection was closed without an answer to the unfinished request.
    EXPECT_EQ(co_await readToEnd(*stuck), "");
  }(this));
}


// One request over a plain blocking socket, for a server in another process.
std::string blockingExchange(int port, const std::string& request) {
  // Returns what was received until the server closed, so the request must lead to a close; the
  // callers send HTTP/1.0 without keep-alive. When the connect or the send fails, the result is
  // empty and the caller's check fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// The agent binary with the endpoint on; the paste server is unreachable, which only makes
// the connection loop retry.
TEST(AgentEndpointTest, ServesWhileTheAgentRunsAndAFailureDoesNotStopIt) {
  testsupport::TempDir home;
  const int port = testsupport::UnusedLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string setting, wantLine;
    bool serves;
  };
  // The first setting has spaces around the address, and the expected line shows that they are
  // trimmed. The second cannot be listened on, and the rest of the agent has to run on regardless.
  for (const Case& c : {Case{" " + addr + " ", "agent local http listening on " + addr, true},
                        Case{"--", "agent http: listen tcp: address --: missing port in address", false}}) {
    testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, {{"HOME", home.path()},
                                                            {"PATH", home.path()},
                                                            {"FERRYPAD_SERVER", "http://127.0.0.1:9"},
                                                            {"FERRYPAD_AGENT_ADDR", c.setting}});
    EXPECT_TRUE(agent.WaitFor(c.wantLine)) << agent.Output();
    // Comes from the connection to the paste server, so in the second case it shows that the agent
    // goes on after the endpoint has failed.
    EXPECT_TRUE(agent.WaitFor("websocket:")) << agent.Output();
    if (c.serves) {
      EXPECT_THAT(blockingExchange(port, "GET /health HTTP/1.0\r\n\r\n"), testing::EndsWith("\r\n\r\n{\"status\":\"ok\"}"));
    }
    agent.Signal(SIGTERM);
    // The agent ends cleanly on SIGTERM in both cases, also when the endpoint was not running.
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  }
}

// A local user floods the endpoint with unfinished requests while the server pushes pastes:
// the agent, held to 64 descriptors, keeps delivering, redials and still answers.
TEST(AgentEndpointTest, DeliveriesGoOnWhileTheEndpointIsFlooded) {
  testsupport::TempDir home;
  testsupport::FakePasteServer server;
  testsupport::FakeTools tools;
  tools.Add("xsel", "exit 0");
  tools.Add("xdotool", "exit 0", false);
  std::filesystem::create_directories(home.Join(".config/ferrypad"));
  testsupport::WriteFile(home.Join(".config/ferrypad/agent.json"),
                         "{\n  \"server_url\": \"" + server.BaseURL() +
                             "\",\n  \"terminal_id\": \"0b6f2c1e-8a1d-4f3e-9c2b-7d5e4a3b2c1d\",\n  \"secret\": "
                             "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\",\n  "
                             "\"registered\": true\n}",
                         0600);
  const int port = testsupport::UnusedLoopbackPort();
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, {{"HOME", home.path()},
                                                          {"PATH", tools.Dir()},
                                                          {"FAKE_OUT", tools.OutDir()},
                                                          {"DISPLAY", ":99"},
                                                          {"FERRYPAD_SYNTHETIC_DELAY_MS", "0"},
                                                          {"FERRYPAD_AGENT_ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(server.WaitForConnections(1, 30s)) << agent.Output();
  // The limit is lowered after this point, so start-up and the first connection run with the
  // normal one.
  ASSERT_TRUE(agent.WaitFor("[agent] runSession: websocket ready")) << agent.Output();
  // The soft and the hard limit are both 64, so an unprivileged agent cannot raise its own limit
  // again.
  const rlimit low{64, 64};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> flood;
  // Without the final blank line the head stays open and the connection counts as busy, not idle.
  // Its 4040 bytes are well below the limit of 64 KiB, so it is not refused for its size.
  const std::string unfinished = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4000, 'a');
  // 150 connections are more than twice the descriptors the agent may have in total.
  for (int i = 0; i < 150; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is tolerated, since the pressure matters and not each single connection.
    // MSG_NOSIGNAL is needed because the agent may already have closed this one, and SIGPIPE would
    // then end the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)::send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
    }
    // Kept open until the end of the test, also after a failed connect, so that the loop there
    // closes each of them.
    flood.push_back(fd);
  }

  server.SendText(R"({"type":"paste","delivery_id":7,"body":"during the flood"})");
  // The acknowledgement and the text that reached xsel show that the agent could still start a
  // tool, which itself takes descriptors, while the flood's sockets were open.
  ASSERT_TRUE(server.WaitForReceived(1, 30s)) << agent.Output();
  EXPECT_EQ(server.Received().at(0), R"({"delivery_id":7,"error":"","ok":true,"type":"ack"})");
  EXPECT_EQ(tools.Read("xsel.stdin"), "during the flood");

  server.DropConnection();
  // The count includes the first connection, so 2 means one redial: the agent got a new socket
  // during the flood.
  ASSERT_TRUE(server.WaitForConnections(2, 30s)) << agent.Output();
  server.SendText(R"({"type":"paste","delivery_id":8,"body":"after a redial"})");
  ASSERT_TRUE(server.WaitForReceived(2, 30s)) << agent.Output();
  EXPECT_EQ(server.Received().at(1), R"({"delivery_id":8,"error":"","ok":true,"type":"ack"})");
  // This request is complete and must be answered although the unfinished ones are still open on
  // this side.
  EXPECT_THAT(blockingExchange(port, "GET /health HTTP/1.0\r\n\r\n"), testing::EndsWith("\r\n\r\n{\"status\":\"ok\"}"));

  for (int fd : flood) ::close(fd);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  // Looked at after the agent has ended, so its output is complete.
  EXPECT_THAT(agent.Output(), testing::Not(testing::HasSubstr("too many open files")));
}

}  // namespace
}  // namespace agent
