// The paste job worker: executes one session's jobs in order (clipboard, pause, paste chord,
// Enter) and acknowledges each through the session's serialised write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clients/receiver-cli/conn.h"
#include "clients/receiver-cli/delivery_guard.h"
#include "clients/receiver-cli/job_queue.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/desktop/portal_keys.h"

namespace agent {

// The session's writeMessageLocked.
using writeMessageFn = std::function<asio::awaitable<base::Error>(MessageType, std::string)>;

// Runs until jobs is closed and empty, or until shutdown is found ended after a receive.
// clipBudget <= 0 means no budget. The worker may outlive its session: it owns what it uses,
// the delivery guard and the portal session too. The workers of one run (one per session)
// share both: guard makes them take turns, and portal is the run's one portal session (the
// desktop asks for consent once per run), which presses the keys when the order names it.
asio::awaitable<void> clipboardWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                      writeMessageFn writeMessageLocked, base::Duration clipBudget,
                                      std::shared_ptr<deliveryGuard> guard,
                                      std::shared_ptr<desktop::PortalKeys> portal);
// A worker with a guard and a portal session of its own: the only worker of a run.
asio::awaitable<void> clipboardWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                      writeMessageFn writeMessageLocked, base::Duration clipBudget);
// What a worker in a test does differently.
struct workerOptions {
  workerTimings timings;
  // Where wl-copy's buffer directories are looked for (clipboard::WriteOptions): a fake
  // wl-copy makes them in a directory of the test's own.
  std::string wlCopyBufferParent = "/tmp";
};
asio::awaitable<void> clipboardWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs,
                                      writeMessageFn writeMessageLocked, base::Duration clipBudget,
                                      workerOptions options, std::shared_ptr<deliveryGuard> guard,
                                      std::shared_ptr<desktop::PortalKeys> portal);

void logMessageStatus(std::int64_t deliveryID, std::string_view status, std::string_view detail);
base::Duration clipTimeoutFromEnv();
base::Duration syntheticDelayFromEnv();
// How long Enter waits, after kFetchBound, for a read of a text of textSize bytes that began
// and had not ended: kFetchBound, plus kReadUnderWayPerPipe per whole 64 KiB, at most
// kLongestReadUnderWayBound.
base::Duration ReadUnderWayBound(std::size_t textSize);

}  // namespace agent
