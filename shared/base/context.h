// Cancellation and deadlines for tasks on the process's one event loop.
//
// A Context ends when Cancel() is called on it or on an ancestor, or when its deadline
// passes; then Err() is "context canceled" (Kind::canceled) or "context deadline exceeded"
// (Kind::deadlineExceeded), and every waiter of Done() resumes. Everything here runs on the
// single thread that runs Io(); none of it is thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "shared/base/error.h"
#include "shared/base/format.h"

namespace asio = boost::asio;

namespace base {

using Clock = std::chrono::steady_clock;

// The process's one event loop. Every task, timer, tool run and socket lives on it.
asio::io_context& Io();

class Context {
 public:
  // A root that never ends by itself (it ends only by Cancel()).
  static Context Background();

  // Children end with their parent; a child's own end never reaches the parent.
  Context WithCancel() const;
  Context WithTimeout(Duration d) const;  // d <= 0: already ended with deadlineExceeded
  Context WithDeadline(Clock::time_point deadline) const;

  void Cancel() const;  // no effect once ended
  bool IsDone() const;
  Error Err() const;  // nil while running
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Completes when the context ends (at once if it already has). Cancelling the awaiting
  // coroutine (for example through awaitable operators) is fine.
  asio::awaitable<void> Done() const;

  // Runs fn once when the context ends; at once (synchronously) if it already has.
  // Destroying the Subscription before that unregisters fn.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    struct Impl;
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
    void (*unsubscribe_)(const std::shared_ptr<void>&, std::uint64_t) = nullptr;
  };
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits d, or until ctx ends; returns ctx.Err() when cut short, nil otherwise.
asio::awaitable<Error> SleepFor(const Context& ctx, Duration d);
// Waits d whatever happens (still a timer on the loop, never a blocking sleep).
asio::awaitable<void> Sleep(Duration d);

}  // namespace base
