#include "shared/base/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

#include "shared/base/task.h"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Takes the lock, notes who got it, keeps it briefly and lets go.
asio::awaitable<void> takeInTurn(base::AsyncMutex* mu, std::vector<int>* order, int who) {
  co_await mu->Lock();
  order->push_back(who);
  co_await base::Sleep(1ms);
  mu->Unlock();
}

// Waits (with a generous bound) until n coroutines queue for mu.
asio::awaitable<void> untilWaiting(const base::AsyncMutex& mu, std::size_t n) {
  const auto until = base::Clock::now() + 10s;
  while (mu.Waiters() < n && base::Clock::now() < until) co_await base::Sleep(1ms);
  EXPECT_EQ(mu.Waiters(), n);
}

TEST(AsyncMutex, HandsOverInArrivalOrderWithoutOvertaking) {
  base::AsyncMutex mu;
  std::vector<int> order;
  base::RunSync([](base::AsyncMutex* mu, std::vector<int>* order) -> asio::awaitable<void> {
    EXPECT_TRUE(mu->TryLock());
    std::vector<base::Task> tasks;
    for (int who = 1; who <= 3; ++who) tasks.push_back(base::Spawn(takeInTurn(mu, order, who)));
    co_await untilWaiting(*mu, 3);
    mu->Unlock();
    EXPECT_FALSE(mu->TryLock()) << "the lock went straight to the first waiter";
    for (const base::Task& t : tasks) co_await t.Wait();
  }(&mu, &order));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(mu.Locked());
}

// Each way a waiter can give up before its turn; afterwards the lock still reaches the next
// waiter and is free once that one lets go.
TEST(AsyncMutex, WaitersThatGiveUpLeaveTheQueue) {
  enum class leave { contextEnds, operatorPicksOtherBranch, contextAlreadyEnded };
  for (leave how : {leave::contextEnds, leave::operatorPicksOtherBranch, leave::contextAlreadyEnded}) {
    base::AsyncMutex mu;
    std::vector<int> order;
    base::RunSync([](base::AsyncMutex* mu, std::vector<int>* order, leave how) -> asio::awaitable<void> {
      EXPECT_TRUE(mu->TryLock());
      switch (how) {
        case leave::contextEnds:
          EXPECT_FALSE(co_await mu->Lock(base::Context::Background().WithTimeout(10ms)));
          break;
        case leave::operatorPicksOtherBranch: {
          auto which = co_await (mu->Lock() || base::Sleep(10ms));
          EXPECT_EQ(which.index(), 1u);
          break;
        }
        case leave::contextAlreadyEnded: {
          base::Context ended = base::Context::Background().WithCancel();
          ended.Cancel();
          EXPECT_FALSE(co_await mu->Lock(ended));
          break;
        }
      }
      EXPECT_EQ(mu->Waiters(), 0u);
      base::Task next = base::Spawn(takeInTurn(mu, order, 2));
      co_await untilWaiting(*mu, 1);
      mu->Unlock();
      co_await next.Wait();
    }(&mu, &order, how));
    EXPECT_EQ(order, std::vector<int>{2}) << static_cast<int>(how);
    EXPECT_FALSE(mu.Locked()) << static_cast<int>(how);
  }
}

// The lock was handed to a waiter whose coroutine is cancelled before it resumed: it passes
// the lock on instead of keeping it.
TEST(AsyncMutex, WaiterCancelledAfterTheHandOverPassesTheLockOn) {
  base::AsyncMutex mu;
  std::vector<int> order;
  auto firstGotIt = std::make_shared<std::optional<bool>>();
  base::RunSync([](base::AsyncMutex* mu, std::vector<int>* order,
                   std::shared_ptr<std::optional<bool>> firstGotIt) -> asio::awaitable<void> {
    EXPECT_TRUE(mu->TryLock());
    asio::cancellation_signal cancelFirst;
    asio::co_spawn(
        base::Io(),
        [](base::AsyncMutex* mu, std::shared_ptr<std::optional<bool>> got) -> asio::awaitable<void> {
          *got = co_await mu->Lock(base::Context::Background());
        }(mu, firstGotIt),
        asio::bind_cancellation_slot(cancelFirst.slot(), [](std::exception_ptr) {}));
    co_await untilWaiting(*mu, 1);
    base::Task second = base::Spawn(takeInTurn(mu, order, 2));
    co_await untilWaiting(*mu, 2);
    mu->Unlock();  // hands the lock to the first waiter...
    cancelFirst.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it runs
    EXPECT_TRUE(co_await second.WaitFor(10s));
  }(&mu, &order, firstGotIt));
  ASSERT_TRUE(firstGotIt->has_value());
  EXPECT_FALSE(**firstGotIt);
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_FALSE(mu.Locked());
}

}  // namespace
