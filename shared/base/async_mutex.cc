#include "shared/base/async_mutex.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base {

// One waiting Lock(), living in its coroutine's frame. Unlock() unlinks it, marks it granted
// and wakes it by cancelling its timer.
struct AsyncMutex::Waiter {
  asio::steady_timer* wake = nullptr;
  bool granted = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

void AsyncMutex::append(Waiter* w) {
  w->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++waiting_;
}

void AsyncMutex::remove(Waiter* w) {
  (w->prev != nullptr ? w->prev->next : head_) = w->next;
  (w->next != nullptr ? w->next->prev : tail_) = w->prev;
  w->prev = w->next = nullptr;
  --waiting_;
}

bool AsyncMutex::TryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  if (head_ == nullptr) {
    locked_ = false;
    return;
  }
  Waiter* w = head_;
  remove(w);
  w->granted = true;  // locked_ stays true: the lock is now w's
  w->wake->cancel();
}

asio::awaitable<void> AsyncMutex::Lock() {
  if (TryLock()) co_return;
  const bool held = co_await wait(nullptr);
  if (!held) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> AsyncMutex::Lock(const Context& ctx) {
  if (ctx.IsDone()) co_return false;
  if (TryLock()) co_return true;
  const bool held = co_await wait(&ctx);
  co_return held;
}

asio::awaitable<bool> AsyncMutex::wait(const Context* ctx) {
  asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
  Waiter w;
  w.wake = &wake;
  append(&w);
  // Runs on every way out, the frame's destruction included: a waiter that does not keep the
  // lock either leaves the queue or hands the lock on.
  struct leave {
    AsyncMutex* m;
    Waiter* w;
    bool keep = false;
    ~leave() {
      if (keep) return;
      if (w->granted) {
        m->Unlock();
      } else {
        m->remove(w);
      }
    }
  } onExit{this, &w};
  Context::Subscription sub;
  if (ctx != nullptr) sub = ctx->OnDone([&wake] { wake.cancel(); });
  boost::system::error_code ec;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled coroutine (an awaitable operator that chose another branch) discards the
  // result, so it must not keep the lock either.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  onExit.keep = w.granted && cs.cancelled() == asio::cancellation_type::none;
  co_return onExit.keep;
}

}  // namespace base
