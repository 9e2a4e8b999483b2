/*
 * Runs one connection's session from start to end: a worker that delivers jobs, a heartbeat, a
 * watchdog and, in the calling task, the read loop. The tasks share one sessionOps, which puts
 * their writes in turn and holds the time of the last inbound activity. Closing the connection is
 * how the heartbeat and the watchdog end a session: the pending read fails, readLoop returns, and
 * runSession then closes the queue, stops the other tasks and waits for them.
 */
#include "clients/receiver-cli/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clients/receiver-cli/frames.h"
#include "clients/receiver-cli/read_loop.h"
#include "shared/base/log.h"

namespace agent {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Waits until `at`, shutdown or stop; true only for the tick.
asio::awaitable<bool> waitTick(asio::steady_timer& timer, base::Clock::time_point at, const base::Context& shutdown,
                               const base::Event& stop) {
  // A signal that is already there wins over a tick that is already due, so no further ping is
  // sent once the session is ending.
  if (shutdown.IsDone() || stop.Fired()) co_return false;
  timer.expires_at(at);
  boost::system::error_code ec;
  // The first of the three to finish cancels the others. A cancelled timer reports through ec
  // instead of throwing, which is why ec is checked as well as the index.
  auto which = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || shutdown.Done() ||
                         stop.Wait());
  co_return which.index() == 0 && !ec;
}

// The next tick of a ticker of period `every` after `prev`; ticks missed while busy are
// dropped, not replayed.
base::Clock::time_point nextTick(base::Clock::time_point prev, base::Duration every) {
  // Steps in whole periods from prev, so the ticks keep their phase: with prev at 0 s, a period of
  // 20 s and now at 50 s, it passes 20 and 40 and returns 60. The period must be positive or the
  // loop would not end.
  base::Clock::time_point next = prev + every;
  const base::Clock::time_point now = base::Clock::now();
  while (next <= now) next += every;
  return next;
}

}  // namespace

sessionOps::sessionOps(std::shared_ptr<Conn> conn, base::Duration writeDeadline)
    : conn_(std::move(conn)), writeDeadline_(writeDeadline) {}

// Static, with ops taken by value: the coroutine's frame then keeps the object and its lock alive
// until the write is done, even if the session has ended meanwhile.
asio::awaitable<base::Error> sessionOps::writeMessageLocked(std::shared_ptr<sessionOps> ops, MessageType type,
                                                            std::string data) {
  co_await ops->writeLock_.Lock();
  base::AsyncMutexHold hold(ops->writeLock_);
  // Set only once the lock is held, so time spent waiting for a turn does not count against this
  // write.
  ops->conn_->SetWriteDeadline(base::Clock::now() + ops->writeDeadline_);
  base::Error err = co_await ops->conn_->WriteMessage(type, std::move(data));
  co_return err;
}

asio::awaitable<base::Error> sessionOps::writeJSONLocked(std::shared_ptr<sessionOps> ops, std::string json) {
  base::Error err = co_await writeMessageLocked(std::move(ops), MessageType::text, std::move(json));
  co_return err;
}

asio::awaitable<void> runJSONHeartbeat(base::Context shutdown, std::shared_ptr<Conn> conn,
                                       std::shared_ptr<sessionOps> ops, base::Event stop, base::Duration every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  base::Clock::time_point at = base::Clock::now() + every;
  for (;;) {
    if (!co_await waitTick(timer, at, shutdown, stop)) co_return;
    std::string ping = encodePingFrame();
    // Takes the same lock as the worker's writes, so a ping may have to wait for one of those to
    // finish.
    base::Error err = co_await sessionOps::writeJSONLocked(ops, ping);
    if (err) {
      base::Logln("[agent] heartbeat: ping send failed:", err);
      conn->Close();
      co_return;
    }
    base::Logln("[agent] heartbeat: ping sent (json)");
    at = nextTick(at, every);
  }
}

asio::awaitable<void> sessionWatchdog(base::Context shutdown, base::Event stop, std::shared_ptr<sessionOps> ops,
                                      std::shared_ptr<Conn> conn, base::Duration tick, base::Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  base::Clock::time_point at = base::Clock::now() + tick;
  for (;;) {
    if (!co_await waitTick(timer, at, shutdown, stop)) co_return;
    const base::Duration silence = ops->sinceInbound();
    // Silence is looked at only on ticks, so a trip can come up to about one tick after the limit
    // is passed.
    if (silence > limit) {
      // Rounded for the log only; the comparison above uses the exact silence.
      const base::Duration whole = std::chrono::floor<std::chrono::seconds>(silence);
      base::Logf("[agent] session-watchdog: no inbound frame for %s (> %s), force reconnect", whole, limit);
      conn->Close();
      co_return;
    }
    at = nextTick(at, tick);
  }
}

// Makes a new guard and a new portal object on each call; a caller that wants to keep them across
// sessions passes its own to the other overload.
asio::awaitable<void> runSession(base::Context shutdown, std::shared_ptr<Conn> conn) {
  co_await runSession(shutdown, conn, sessionTimings{}, clipboardWorker, std::make_shared<deliveryGuard>(),
                      desktop::PortalKeys::Make());
}

asio::awaitable<void> runSession(base::Context shutdown, std::shared_ptr<Conn> conn, sessionTimings timings,
                                 workerFn worker, std::shared_ptr<deliveryGuard> guard,
                                 std::shared_ptr<desktop::PortalKeys> portal) {
  base::Logln("[agent] runSession: websocket ready");
  auto ops = std::make_shared<sessionOps>(conn, timings.writeDeadline);
  auto jobs = std::make_shared<jobQueue>(kJobQueueCapacity);
  const base::Duration clipBudget = clipTimeoutFromEnv();
  // Before the watchdog starts, so that silence is measured from the start of this session.
  ops->markInbound();
  // The worker gets only this function, not the connection, so its writes cannot bypass the lock.
  writeMessageFn writeMessage = [ops](MessageType type, std::string data) {
    return sessionOps::writeMessageLocked(ops, type, std::move(data));
  };
  base::Task workerTask =
      base::Spawn(worker(shutdown, jobs, writeMessage, clipBudget, std::move(guard), std::move(portal)));
  base::Event heartbeatStop;
  base::Task heartbeat = base::Spawn(runJSONHeartbeat(shutdown, conn, ops, heartbeatStop, timings.heartbeatEvery));
  base::Task watchdog =
      base::Spawn(sessionWatchdog(shutdown, heartbeatStop, ops, conn, timings.watchdogTick, timings.silenceLimit));

  std::function<void()> markInbound = [ops] { ops->markInbound(); };
  co_await readLoop(shutdown, conn, jobs, markInbound, timings);

  jobs->Close();  // the jobs already queued still run
  heartbeatStop.Fire();
  // The wait is bounded so that a slow delivery does not hold up the reconnect. A worker still
  // running after it shares ownership of jobs and, through writeMessage, of ops, so both outlive
  // this function.
  if (!co_await workerTask.WaitFor(timings.workerDrainWait)) {
    base::Logf("[agent] runSession: clipboard worker drain timeout (%s), continue reconnect", timings.workerDrainWait);
  }
  // Both tasks see the stop at their next wait; a heartbeat in the middle of a write finishes that
  // first.
  co_await heartbeat.Wait();
  co_await watchdog.Wait();
  base::Logln("[agent] runSession: end");
}

}  // namespace agent
