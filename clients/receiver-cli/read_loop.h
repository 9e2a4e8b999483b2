// The read loop: reads the connection until it fails, keeps the read deadline and the
// inbound clock fresh, and hands every "paste" frame to the worker through the job queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "clients/receiver-cli/conn.h"
#include "clients/receiver-cli/job_queue.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/context.h"

namespace agent {

// Runs in the session's calling task. Returns when a read fails (logged), or silently when
// shutdown comes while it waits for room in jobs (that frame is dropped). While it runs,
// shutdown closes conn so that a blocked read fails at once. markInbound is called for
// every data message and every pong.
asio::awaitable<void> readLoop(base::Context shutdown, std::shared_ptr<Conn> conn, std::shared_ptr<jobQueue> jobs,
                               std::function<void()> markInbound, sessionTimings timings);

}  // namespace agent
