// Tasks on the process's one event loop: one-shot events, spawned coroutines that can be
// awaited with a limit, and running a coroutine to completion from plain code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <stdexcept>
#include <optional>
#include <utility>

#include "shared/base/context.h"

namespace base {

// A one-shot signal without payload: Fire() wakes every waiter, now and later.
class Event {
 public:
  Event() : ctx_(Context::Background()) {}
  void Fire() const { ctx_.Cancel(); }
  bool Fired() const { return ctx_.IsDone(); }
  asio::awaitable<void> Wait() const { return ctx_.Done(); }
  // Waits at most d; true when the event fired.
  asio::awaitable<bool> WaitFor(Duration d) const;
  const Context& AsContext() const { return ctx_; }

 private:
  Context ctx_;
};

// A coroutine running on its own; Done() fires when it returns. An exception escaping it is
// a bug and ends the process.
class Task {
 public:
  const Event& Done() const { return done_; }
  asio::awaitable<void> Wait() const { return done_.Wait(); }
  asio::awaitable<bool> WaitFor(Duration d) const { return done_.WaitFor(d); }

 private:
  friend Task Spawn(asio::awaitable<void> body);
  Event done_;
};

Task Spawn(asio::awaitable<void> body);

// Runs Io() until body has completed and returns its result. For main() and tests only;
// must not be called from inside the loop.
template <class T>
T RunSync(asio::awaitable<T> body) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(Io(), std::move(body), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  Io().restart();
  while (!finished && Io().run_one() > 0) {
  }
  if (!finished) throw std::logic_error("RunSync: the event loop ran out of work");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void RunSync(asio::awaitable<void> body);

}  // namespace base
