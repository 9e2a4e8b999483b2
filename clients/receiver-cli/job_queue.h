// jobQueue: the bounded first-in first-out queue of one session's paste jobs. The read loop is
// the only producer, the worker the only consumer. Closing keeps the queued jobs: the worker
// still takes them and only then sees the end. Single-threaded (the event loop's thread).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "shared/base/context.h"
#include "shared/base/task.h"

namespace agent {

struct pasteJob {
  std::int64_t deliveryID = 0;
  std::string body;  // UTF-8 as received
};

class jobQueue {
 public:
  explicit jobQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room or for ctx to end. True when queued; false when ctx ended first or the
  // queue is closed (the job is then dropped).
  asio::awaitable<bool> Push(const base::Context& ctx, pasteJob job) {
    using boost::asio::experimental::awaitable_operators::operator||;
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx.IsDone()) co_return false;
      base::Event room = roomOrClose_;
      co_await (room.Wait() || ctx.Done());
    }
    if (closed_ || ctx.IsDone()) co_return false;
    items_.push_back(std::move(job));
    Wake(itemOrClose_);
    co_return true;
  }

  // The next job; nullopt once the queue is closed and empty.
  asio::awaitable<std::optional<pasteJob>> Pop() {
    while (items_.empty() && !closed_) {
      base::Event ready = itemOrClose_;
      co_await ready.Wait();
    }
    if (items_.empty()) co_return std::nullopt;
    pasteJob job = std::move(items_.front());
    items_.pop_front();
    Wake(roomOrClose_);
    co_return job;
  }

  void Close() {
    closed_ = true;
    Wake(itemOrClose_);
    Wake(roomOrClose_);
  }

  std::size_t Size() const { return items_.size(); }

 private:
  // Fires the current event and installs a fresh one for later waiters.
  static void Wake(base::Event& e) {
    base::Event fired = e;
    e = base::Event();
    fired.Fire();
  }

  std::size_t capacity_;
  bool closed_ = false;
  std::deque<pasteJob> items_;
  base::Event itemOrClose_;
  base::Event roomOrClose_;
};

}  // namespace agent
