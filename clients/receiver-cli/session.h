// One session: everything that lives for one established connection. runSession starts the
// paste job worker, the JSON heartbeat and the silence watchdog, runs the read loop in the
// calling task until the connection fails, then tears the session down in a fixed order.
// Everything runs on the event loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "clients/receiver-cli/conn.h"
#include "clients/receiver-cli/delivery_guard.h"
#include "clients/receiver-cli/job_queue.h"
#include "clients/receiver-cli/paste_worker.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/async_mutex.h"
#include "shared/base/context.h"
#include "shared/base/task.h"
#include "shared/desktop/portal_keys.h"

namespace agent {

// The session's shared state, bound to one connection: the write lock with the serialised
// whole-message writes, and the inbound clock. The worker may outlive its session, so the
// operations are handed out as functions that own the state.
class sessionOps {
 public:
  sessionOps(std::shared_ptr<Conn> conn, base::Duration writeDeadline);

  // Serialised writes: the lock is held for one message, whose write deadline is set to
  // writeDeadline from the moment the lock is held. They return the write error; they
  // neither log nor close.
  // json is an encoded value with its line feed (encodePingFrame), sent as a text message.
  static asio::awaitable<base::Error> writeJSONLocked(std::shared_ptr<sessionOps> ops, std::string json);
  static asio::awaitable<base::Error> writeMessageLocked(std::shared_ptr<sessionOps> ops, MessageType type,
                                                          std::string data);

  // The inbound clock, on the monotonic clock.
  void markInbound() { lastInbound_ = base::Clock::now(); }
  base::Duration sinceInbound() const { return base::Clock::now() - lastInbound_; }

 private:
  std::shared_ptr<Conn> conn_;
  base::Duration writeDeadline_;
  // The write lock: held for one message; writers take turns in arrival order.
  base::AsyncMutex writeLock_;
  base::Clock::time_point lastInbound_ = base::Clock::now();
};

// The paste job worker as the session starts it: clipboardWorker, or a stand-in in tests. A
// plain function, so that it holds no state of the session that started it (the worker may
// outlive its session); guard and portal are the run's, shared by the workers of all its
// sessions.
using workerFn = asio::awaitable<void> (*)(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                           writeMessageFn writeMessageLocked, base::Duration clipBudget,
                                           std::shared_ptr<deliveryGuard> guard,
                                           std::shared_ptr<desktop::PortalKeys> portal);

// Returns when the read loop has returned and the teardown is over (the worker may still be
// draining in the background). The caller closes conn afterwards. The first form is a
// session on its own, whose worker has a delivery guard and a portal session of its own.
asio::awaitable<void> runSession(base::Context shutdown, std::shared_ptr<Conn> conn);
asio::awaitable<void> runSession(base::Context shutdown, std::shared_ptr<Conn> conn, sessionTimings timings,
                                 workerFn worker, std::shared_ptr<deliveryGuard> guard,
                                 std::shared_ptr<desktop::PortalKeys> portal);

// Sends {"type":"ping"} every `every`, the first one `every` after it starts. A failed ping
// closes conn. Returns on shutdown, on stop or after a failed ping.
asio::awaitable<void> runJSONHeartbeat(base::Context shutdown, std::shared_ptr<Conn> conn,
                                       std::shared_ptr<sessionOps> ops, base::Event stop, base::Duration every);

// Every tick, closes conn when nothing came in for strictly more than limit, then returns.
// Also returns on shutdown or stop.
asio::awaitable<void> sessionWatchdog(base::Context shutdown, base::Event stop, std::shared_ptr<sessionOps> ops,
                                      std::shared_ptr<Conn> conn, base::Duration tick, base::Duration limit);

}  // namespace agent
