// A first-in first-out lock for coroutines on the process's one event loop.
//
// Lock() waits until the lock is handed over; the lock passes straight from Unlock() to the
// longest waiter, so no later Lock() can overtake. A waiter that leaves before its turn
// (its context ended, or its coroutine was cancelled or destroyed) leaves the queue, and one
// that was handed the lock but leaves before it resumed passes it on: nobody is left
// holding a lock that no code will release. Event loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "shared/base/context.h"

namespace base {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock without a limit. Throws operation_aborted when the coroutine is
  // cancelled meanwhile (without the lock).
  asio::awaitable<void> Lock();
  // Waits for the lock until ctx ends: true when it is held, false when ctx ended first (or
  // had already ended while the lock was taken).
  asio::awaitable<bool> Lock(const Context& ctx);
  bool TryLock();
  // Hands the lock to the longest waiter, or frees it.
  void Unlock();

  bool Locked() const { return locked_; }
  std::size_t Waiters() const { return waiting_; }

  struct Waiter;

 private:
  asio::awaitable<bool> wait(const Context* ctx);
  void append(Waiter* w);
  void remove(Waiter* w);

  bool locked_ = false;
  std::size_t waiting_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Releases a held AsyncMutex on every way out of a scope.
class AsyncMutexHold {
 public:
  explicit AsyncMutexHold(AsyncMutex& m) : m_(&m) {}
  AsyncMutexHold(const AsyncMutexHold&) = delete;
  AsyncMutexHold& operator=(const AsyncMutexHold&) = delete;
  ~AsyncMutexHold() {
    if (m_ != nullptr) m_->Unlock();
  }

 private:
  AsyncMutex* m_;
};

}  // namespace base
