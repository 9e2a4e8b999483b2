// The read loop and the session's tasks against an in-memory connection, on the agent's
// event loop.
#include "clients/receiver-cli/read_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/receiver-cli/session.h"
#include "shared/base/task.h"
#include "shared/testsupport/fake_conn.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeConn;
using testsupport::LogCapture;

// Twenty control frames 50 ms apart span about 1 s, over three times the read deadline. Each pong
// runs the handler that readLoop installs, which moves the deadline on; a ping is answered inside
// the read and moves nothing, so that loop ends about 300 ms in.
TEST(ReadLoop, PongsMoveTheReadDeadlineAndServerPingsDoNot) {
  struct Case {
    const char* name;
    bool pongs;
  };
  for (const Case c : {Case{"pongs", true}, Case{"pings", false}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto conn = std::make_shared<FakeConn>();
    auto marks = std::make_shared<int>(0);
    // True when the loop was still reading after 1 s of control frames every 50 ms.
    const bool alive = base::RunSync([](std::shared_ptr<FakeConn> conn, std::shared_ptr<int> marks,
                                        bool pongs) -> asio::awaitable<bool> {
      sessionTimings t;
      // Six frame intervals long: a late sleep does not end the pong case by accident, yet the
      // deadline passes well within the 1 s of pings.
      t.readDeadline = 300ms;
      auto jobs = std::make_shared<jobQueue>(kJobQueueCapacity);
      std::function<void()> mark = [marks] { ++*marks; };
      base::Task loop = base::Spawn(readLoop(base::Context::Background(), conn, jobs, mark, t));
      for (int i = 0; i < 20; ++i) {
        co_await base::Sleep(50ms);
        if (pongs) {
          conn->PushPong();
        } else {
          conn->PushPing("p");
        }
      }
      // Sampled before the wait below: the loop ends in both cases once the frames stop, so
      // afterwards the two could not be told apart.
      const bool stillReading = !loop.Done().Fired();
      co_await loop.Wait();  // ends at the read deadline
      co_return stillReading;
    }(conn, marks, c.pongs));
    EXPECT_EQ(alive, c.pongs);
    // The pong handler calls markInbound once per pong, giving 20; no data message arrives, so the
    // pings leave the count at 0.
    EXPECT_EQ(*marks, c.pongs ? 20 : 0);
    if (c.pongs) {
      EXPECT_TRUE(conn->pongsSent.empty());
    } else {  // answered while the loop read, until the deadline ended it
      // About 300 / 50 = 6 pings are answered before the deadline. The exact number depends on
      // timing, so only the bounds are checked.
      EXPECT_GT(conn->pongsSent.size(), 0u);
      EXPECT_LT(conn->pongsSent.size(), 20u);
    }
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("[agent] readLoop: read error: i/o timeout"));
  }
}

// The three messages fail in different ways: broken JSON, valid JSON that is not an object, and an
// object of a type the loop does not act on. None of them may end the loop, which has to go on to
// the next read.
TEST(ReadLoop, EveryDataMessageCountsAsActivityEvenWhenItIsNotAFrame) {
  LogCapture log;
  auto conn = std::make_shared<FakeConn>();
  auto marks = std::make_shared<int>(0);
  conn->PushText("{");
  conn->PushMessage(MessageType::binary, "[]");
  conn->PushText(R"({"type":"hello"})");
  base::RunSync([](std::shared_ptr<FakeConn> conn, std::shared_ptr<int> marks) -> asio::awaitable<void> {
    auto jobs = std::make_shared<jobQueue>(kJobQueueCapacity);
    std::function<void()> mark = [marks] { ++*marks; };
    base::Task loop = base::Spawn(readLoop(base::Context::Background(), conn, jobs, mark, sessionTimings{}));
    // Time for the loop to read all three messages; the close then fails the read it is waiting
    // in, which gives the last log line.
    co_await base::Sleep(20ms);
    conn->Close();
    co_await loop.Wait();
    // Only a "paste" frame becomes a job, so the queue stays empty.
    EXPECT_EQ(jobs->Size(), 0u);
  }(conn, marks));
  // markInbound runs before decoding, so the two messages that do not decode count as well.
  EXPECT_EQ(*marks, 3);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[agent] readLoop: bad json (1 bytes): "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[agent] readLoop: bad json (2 bytes): "));
  // The payload {"type":"hello"} is 16 bytes long; it has no delivery_id, which is therefore
  // logged as 0.
  EXPECT_EQ(lines[2], "[agent] readLoop: frame type=hello delivery_id=0 payload_bytes=16");
  EXPECT_EQ(lines[3], "[agent] readLoop: read error: use of closed network connection");
}

// With writes blocked, the first writer holds the lock inside its write while the other two queue
// for it. Once unblocked they must go out one at a time and in the order they came.
TEST(SessionOps, WritesTakeTurnsUnderTheWriteLock) {
  auto conn = std::make_shared<FakeConn>();
  conn->BlockWrites(true);
  auto ops = std::make_shared<sessionOps>(conn, 10s);
  base::RunSync([](std::shared_ptr<FakeConn> conn, std::shared_ptr<sessionOps> ops) -> asio::awaitable<void> {
    std::vector<base::Task> writers;
    for (const char* text : {"a", "b", "c"}) {
      // The writer takes ops and text as parameters because a coroutine keeps those in its own
      // frame. Captures would be gone with the temporary lambda while the spawned task still runs.
      writers.push_back(base::Spawn([](std::shared_ptr<sessionOps> ops, std::string text) -> asio::awaitable<void> {
        base::Error err = co_await sessionOps::writeMessageLocked(ops, MessageType::text, text);
        EXPECT_FALSE(err) << err.Text();
      }(ops, text)));
    }
    // Lets all three writers start and pile up; without it the writes could be unblocked before
    // there is any contention.
    co_await base::Sleep(20ms);
    conn->BlockWrites(false);
    for (const base::Task& w : writers) co_await w.Wait();
  }(conn, ops));
  ASSERT_EQ(conn->written.size(), 3u);
  EXPECT_EQ(conn->written[0].data + conn->written[1].data + conn->written[2].data, "abc");
  EXPECT_EQ(conn->maxWritesInFlight, 1);
}

// The second write fails although writes are no longer blocked, and with the very same error.
// writeMessageLocked only passes on what WriteMessage returns, so it is the connection that stays
// failed after a missed deadline.
TEST(SessionOps, AWriteStuckPastItsDeadlineFailsAndLaterWritesFailAtOnce) {
  auto conn = std::make_shared<FakeConn>();
  conn->BlockWrites(true);
  auto ops = std::make_shared<sessionOps>(conn, 50ms);
  const base::Error first = base::RunSync(sessionOps::writeMessageLocked(ops, MessageType::text, "a"));
  EXPECT_TRUE(base::Is(first, base::Kind::deadlineExceeded)) << first.Text();
  conn->BlockWrites(false);
  const base::Error second = base::RunSync(sessionOps::writeJSONLocked(ops, "{}\n"));
  EXPECT_EQ(second, first);
  // Neither message got through, not even the one sent after the unblocking.
  EXPECT_TRUE(conn->written.empty());
}

// The stop event here never fires, so the failed ping is the only thing that can end the heartbeat
// and let RunSync return.
TEST(Heartbeat, AFailedPingIsLoggedAndClosesTheConnection) {
  LogCapture log;
  auto conn = std::make_shared<FakeConn>();
  conn->FailWrites("write tcp a->b: broken pipe");
  auto ops = std::make_shared<sessionOps>(conn, 10s);
  base::RunSync(runJSONHeartbeat(base::Context::Background(), conn, ops, base::Event(), 20ms));
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("[agent] heartbeat: ping send failed: write tcp a->b: broken pipe"));
  EXPECT_EQ(conn->closes, 1);
}

// With periods of one hour no tick falls inside the test: the tasks can end only because waitTick
// also listens to stop and shutdown.
TEST(SessionTasks, HeartbeatAndWatchdogEndQuietlyOnStopAndOnShutdown) {
  for (const bool byShutdown : {false, true}) {
    LogCapture log;
    auto conn = std::make_shared<FakeConn>();
    auto ops = std::make_shared<sessionOps>(conn, 10s);
    base::RunSync([](std::shared_ptr<FakeConn> conn, std::shared_ptr<sessionOps> ops,
                     bool byShutdown) -> asio::awaitable<void> {
      base::Context shutdown = base::Context::Background();
      base::Event stop;
      base::Task heartbeat = base::Spawn(runJSONHeartbeat(shutdown, conn, ops, stop, 1h));
      base::Task watchdog = base::Spawn(sessionWatchdog(shutdown, stop, ops, conn, 1h, 1h));
      // Lets both tasks reach their wait, so that the signal interrupts it instead of being seen
      // by the check before it.
      co_await base::Sleep(10ms);
      if (byShutdown) {
        shutdown.Cancel();
      } else {
        stop.Fire();
      }
      co_await heartbeat.Wait();
      co_await watchdog.Wait();
    }(conn, ops, byShutdown));
    EXPECT_TRUE(log.Lines().empty());
    // A quiet end leaves the connection to its owner; only a failed ping or too long a silence
    // closes it.
    EXPECT_EQ(conn->closes, 0);
    EXPECT_TRUE(conn->written.empty());
  }
}

TEST(SessionTasks, WatchdogTripsOnceWithTheSilenceInWholeSeconds) {
  LogCapture log;
  auto conn = std::make_shared<FakeConn>();
  auto ops = std::make_shared<sessionOps>(conn, 10s);
  // Starts the silence from here. Ticks come every 10 ms, and the first one that finds more than
  // 100 ms trips, at roughly 110 ms; rounded down to whole seconds that is logged as 0s.
  ops->markInbound();
  base::RunSync(sessionWatchdog(base::Context::Background(), base::Event(), ops, conn, 10ms, 100ms));
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("[agent] session-watchdog: no inbound frame for 0s (> 100ms), force reconnect"));
  EXPECT_EQ(conn->closes, 1);
  // Tripping does not restart the inbound clock.
  EXPECT_GT(ops->sinceInbound(), 100ms);
}

}  // namespace
}  // namespace agent
