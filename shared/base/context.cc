/*
 * Contexts form a tree of shared State objects: a child registers a listener with its parent, so
 * the end of one context is passed on to its registered children. Cancel(), an expired timer and a
 * parent's end all meet in State::Finish, which keeps the first error and then runs the listeners.
 * The awaitables build on this by letting a listener cancel the timer they wait on. No state is
 * locked, so all calls belong on the loop's thread.
 */
#include "shared/base/context.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

namespace base {

asio::io_context& Io() {
  static asio::io_context io(1);
  return io;
}

struct Context::State {
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> listeners;
  Subscription parentSub;  // keeps this child registered with its parent

  void Finish(Error e) {
    if (done) return;
    // Set before the listeners run: a callback that calls Cancel() again returns at once, and one
    // that calls OnDone() has its function run directly instead of joining the list being emptied.
    done = true;
    err = std::move(e);
    if (timer) timer->cancel();
    while (!listeners.empty()) {
      auto it = listeners.begin();
      // Moved out and erased before the call, with begin() read afresh each round, because a
      // callback may destroy other Subscriptions and so erase their entries.
      std::function<void()> fn = std::move(it->second);
      listeners.erase(it);
      fn();
    }
  }
};

namespace {

Error CanceledError() {
  static const Error e = Error::Make("context canceled", Kind::canceled);
  return e;
}
Error DeadlineError() {
  static const Error e = Error::Make("context deadline exceeded", Kind::deadlineExceeded);
  return e;
}

void Unsubscribe(const std::shared_ptr<void>& state, std::uint64_t id) {
  static_cast<Context::State*>(state.get())->listeners.erase(id);
}

}  // namespace

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_), unsubscribe_(o.unsubscribe_) {
  o.id_ = 0;
  o.unsubscribe_ = nullptr;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Ends the old registration first, then rebuilds in place. The moved-from object has no
    // unsubscribe_ left, so its destructor does nothing.
    this->~Subscription();
    new (this) Subscription(std::move(o));
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (unsubscribe_ == nullptr) return;
  if (auto s = state_.lock()) unsubscribe_(s, id_);
  unsubscribe_ = nullptr;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::weak_ptr<State> weak = child;
  // If the parent has already ended, OnDone calls back at once and the child is returned ended.
  // The child takes the parent's error, so a parent's deadline shows as deadlineExceeded here too.
  child->parentSub = OnDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->Finish(p ? p->err : CanceledError());
  });
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (c.s_->done) return c;
  if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // the parent ends first anyway
  c.s_->deadline = deadline;
  if (deadline <= Clock::now()) {
    c.s_->Finish(DeadlineError());
    return c;
  }
  c.s_->timer = std::make_unique<asio::steady_timer>(Io(), deadline);
  std::weak_ptr<State> weak = c.s_;
  c.s_->timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->Finish(DeadlineError());
  });
  return c;
}

Context Context::WithTimeout(Duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { s_->Finish(CanceledError()); }

bool Context::IsDone() const { return s_->done; }

Error Context::Err() const { return s_->err; }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  if (s_->done) {
    fn();
    return sub;
  }
  const std::uint64_t id = s_->nextId++;
  s_->listeners.emplace(id, std::move(fn));
  sub.state_ = std::static_pointer_cast<void>(s_);
  sub.id_ = id;
  sub.unsubscribe_ = &Unsubscribe;
  return sub;
}

asio::awaitable<void> Context::Done() const {
  // Must come before OnDone: on an ended context the callback would cancel t before a wait is
  // pending, and the wait, due at time_point::max(), would not finish.
  if (IsDone()) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, Clock::time_point::max());
  // Declared after t so that it is destroyed first and the callback cannot reach a dead timer.
  Subscription sub = OnDone([&t] { t.cancel(); });
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Error> SleepFor(const Context& ctx, Duration d) {
  if (ctx.IsDone()) co_return ctx.Err();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  Context::Subscription sub = ctx.OnDone([&t] { t.cancel(); });
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Asks ctx rather than ec, so an end that arrives just as the timer expires is still reported.
  co_return ctx.IsDone() ? ctx.Err() : Error();
}

asio::awaitable<void> Sleep(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace base
