/*
 * Checks how contexts end and who notices: cancellation that passes down but not up, deadlines
 * that wake waiters, children of ended parents and sleeps cut short. The last test covers
 * Task::WaitFor instead. The asynchronous cases run through base::RunSync with real timers, so one
 * hour serves as a wait that must not run to its end.
 */
#include "shared/base/context.h"

#include <gtest/gtest.h>

#include "shared/base/task.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  base::Context root = base::Context::Background();
  base::Context child = root.WithCancel();
  // With an hour left on its own timer, the grandchild can only have ended through child, so the
  // error checked below is the inherited one.
  base::Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_TRUE(base::Is(grandchild.Err(), base::Kind::canceled));
}

TEST(Context, DeadlineEndsWaiters) {
  base::Context ctx = base::Context::Background().WithTimeout(20ms);
  base::RunSync([ctx]() -> asio::awaitable<void> { co_await ctx.Done(); }());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(ctx.Err(), base::Kind::deadlineExceeded));
}

TEST(Context, ChildOfEndedParentIsEnded) {
  base::Context root = base::Context::Background();
  root.Cancel();
  EXPECT_TRUE(root.WithTimeout(1h).IsDone());
  // A zero timeout is already due in WithDeadline, which ends the context without starting a
  // timer.
  EXPECT_TRUE(base::Context::Background().WithTimeout(0s).IsDone());
}

TEST(Context, SleepForIsCutShort) {
  base::Context ctx = base::Context::Background();
  const auto start = base::Clock::now();
  base::Error err = base::RunSync([ctx]() -> asio::awaitable<base::Error> {
    // Coroutine lambdas take what they use as parameters: captures die with the lambda.
    base::Spawn([](base::Context c) -> asio::awaitable<void> {
      co_await base::Sleep(10ms);
      c.Cancel();
    }(ctx));
    co_return co_await base::SleepFor(ctx, 1h);
  }());
  EXPECT_TRUE(base::Is(err, base::Kind::canceled));
  // Far below the hour asked for, yet loose enough for a slow machine; the cancel is due after
  // about 10 ms.
  EXPECT_LT(base::Clock::now() - start, 10s);
}

TEST(Task, WaitForReportsCompletion) {
  bool finished = base::RunSync([]() -> asio::awaitable<bool> {
    base::Task slow = base::Spawn([]() -> asio::awaitable<void> { co_await base::Sleep(1h); }());
    bool done = co_await slow.WaitFor(10ms);
    EXPECT_FALSE(done);
    base::Task quick = base::Spawn([]() -> asio::awaitable<void> { co_return; }());
    co_return co_await quick.WaitFor(10s);
  }());
  EXPECT_TRUE(finished);
}

}  // namespace
