// An in-memory Conn for tests of the read loop, the worker and the session's tasks, in the
// manner of Beast's test::stream. It lives on the agent's event loop: script it from a
// coroutine on that loop (or before the loop runs). Deadlines are honoured: a read or a
// blocked write fails with "i/o timeout" when its deadline passes.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "shared/net/conn.h"
#include "shared/base/task.h"

namespace testsupport {

class FakeConn final : public net::Conn {
 public:
  // What the peer sends, in order.
  void PushMessage(net::MessageType type, std::string data) { Push({kind::message, type, std::move(data)}); }
  void PushText(std::string data) { PushMessage(net::MessageType::text, std::move(data)); }
  void PushPong() { Push({kind::pong, net::MessageType::text, ""}); }
  void PushPing(std::string data) { Push({kind::ping, net::MessageType::text, std::move(data)}); }
  // Writes wait (until their deadline or Close) while blocked.
  void BlockWrites(bool on) {
    blockWrites_ = on;
    Wake();
  }
  // Every write fails with this text from now on.
  void FailWrites(std::string text) { writeErr_ = base::Error::Make(std::move(text)); }

  std::vector<net::Message> written;
  std::vector<std::string> pongsSent;  // answers to pings
  int closes = 0;
  int reads = 0;              // ReadMessage calls so far
  int maxWritesInFlight = 0;  // more than 1 means two writes overlapped

  asio::awaitable<base::Result<net::Message>> ReadMessage() override {
    ++reads;
    // One result, filled in where the read ends: g++ 12 misread the fields of temporary results
    // in several co_returns as unset.
    base::Result<net::Message> out;
    for (;;) {
      if (closed_) {
        out.err = base::Error::Make("use of closed network connection");
        co_return out;
      }
      if (base::Clock::now() >= readDeadline_) {
        out.err = base::Error::Make("i/o timeout", base::Kind::deadlineExceeded);
        co_return out;
      }
      if (!items_.empty()) {
        item it = std::move(items_.front());
        items_.pop_front();
        if (it.k == kind::pong) {
          if (onPong_) onPong_();
          continue;
        }
        if (it.k == kind::ping) {
          pongsSent.push_back(it.data);
          continue;
        }
        out.value = net::Message{it.type, std::move(it.data)};
        co_return out;
      }
      co_await WaitChangeUntil(readDeadline_);
    }
  }

  asio::awaitable<base::Error> WriteMessage(net::MessageType type, std::string data) override {
    if (writeErr_) co_return writeErr_;
    if (closed_) co_return base::Error::Make("use of closed network connection");
    const base::Clock::time_point deadline = writeDeadline_;
    struct inFlight {
      FakeConn* c;
      explicit inFlight(FakeConn* conn) : c(conn) { c->maxWritesInFlight = std::max(c->maxWritesInFlight, ++c->writing_); }
      ~inFlight() { --c->writing_; }
    } counting(this);
    while (blockWrites_ && !closed_) {
      if (base::Clock::now() >= deadline) {
        writeErr_ = base::Error::Make("i/o timeout", base::Kind::deadlineExceeded);
        closed_ = true;  // a write timeout ends the connection
        Wake();
        co_return writeErr_;
      }
      co_await WaitChangeUntil(deadline);
    }
    if (closed_) co_return base::Error::Make("use of closed network connection");
    written.push_back({type, std::move(data)});
    co_return base::Error();
  }

  void SetReadDeadline(base::Clock::time_point t) override {
    readDeadline_ = t;
    Wake();
  }
  void SetWriteDeadline(base::Clock::time_point t) override { writeDeadline_ = t; }
  void SetPongHandler(std::function<void()> handler) override { onPong_ = std::move(handler); }
  void Close() override {
    ++closes;
    closed_ = true;
    Wake();
  }
  bool Closed() const { return closed_; }

 private:
  enum class kind { message, pong, ping };
  struct item {
    kind k;
    net::MessageType type;
    std::string data;
  };

  void Push(item it) {
    items_.push_back(std::move(it));
    Wake();
  }
  void Wake() {
    base::Event fired = changed_;
    changed_ = base::Event();
    fired.Fire();
  }
  // Waits for the next change of state or until t.
  asio::awaitable<void> WaitChangeUntil(base::Clock::time_point t) {
    using boost::asio::experimental::awaitable_operators::operator||;
    base::Event change = changed_;
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    boost::system::error_code ec;
    co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || change.Wait());
  }

  std::deque<item> items_;
  base::Event changed_;
  bool closed_ = false;
  bool blockWrites_ = false;
  int writing_ = 0;
  base::Error writeErr_;
  base::Clock::time_point readDeadline_ = base::Clock::time_point::max();
  base::Clock::time_point writeDeadline_ = base::Clock::time_point::max();
  std::function<void()> onPong_;
};

}  // namespace testsupport
