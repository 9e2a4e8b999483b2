#include "clients/receiver-cli/read_loop.h"

#include <string>

#include "clients/receiver-cli/frames.h"
#include "clients/receiver-cli/paste_worker.h"
#include "shared/base/format.h"
#include "shared/base/log.h"

namespace agent {

asio::awaitable<void> readLoop(base::Context shutdown, std::shared_ptr<Conn> conn, std::shared_ptr<jobQueue> jobs,
                               std::function<void()> markInbound, sessionTimings timings) {
  const base::Duration readDeadline = timings.readDeadline;
  conn->SetReadDeadline(base::Clock::now() + readDeadline);
  // Pongs are unsolicited (the agent sends no WebSocket pings) but count as activity;
  // server pings are answered inside the read and count for nothing.
  conn->SetPongHandler([c = conn.get(), markInbound, readDeadline] {
    c->SetReadDeadline(base::Clock::now() + readDeadline);
    markInbound();
  });
  // The handler refers back to the session; dropping it on every way out breaks the cycle.
  struct dropPongHandler {
    Conn* c;
    ~dropPongHandler() { c->SetPongHandler(nullptr); }
  } dropHandler{conn.get()};
  // The shutdown watcher: closing the connection makes a blocked read fail at once. It ends
  // with this loop.
  base::Context::Subscription watcher = shutdown.OnDone([c = conn.get()] { c->Close(); });

  for (;;) {
    base::Result<Message> msg = co_await conn->ReadMessage();
    if (msg.err) {
      base::Logf("[agent] readLoop: read error: %v", msg.err);
      co_return;
    }
    // Before decoding: a malformed message is activity too.
    conn->SetReadDeadline(base::Clock::now() + readDeadline);
    markInbound();

    const std::string& payload = msg.value.data;
    base::Result<inboundFrame> frame = decodeInboundFrame(payload);
    if (frame.err) {
      base::Logf("[agent] readLoop: bad json (%d bytes): %v", payload.size(), frame.err);
      continue;
    }
    const inboundFrame& f = frame.value;
    base::Logf("[agent] readLoop: frame type=%s delivery_id=%d payload_bytes=%d", f.Type, f.DeliveryID,
               payload.size());
    if (f.Type != "paste") continue;  // "pong" and unknown types: activity only

    base::Logf("[agent] readLoop: paste received delivery_id=%d body_runes=%d body=%s", f.DeliveryID,
               base::RuneCount(f.Body), f.Body);
    logMessageStatus(f.DeliveryID, "received", "frame accepted");
    pasteJob job{f.DeliveryID, f.Body};
    // While the queue is full nothing is read: the inbound clock stands still.
    const bool queued = co_await jobs->Push(shutdown, job);
    if (!queued) co_return;
  }
}

}  // namespace agent
