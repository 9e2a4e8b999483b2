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

    // The payload is dropped as soon as it is decoded, and the body moves on from the frame
    // to the job to the queue: a large paste is held once, not once per stage.
    const std::size_t payloadBytes = msg.value.data.size();
    base::Result<inboundFrame> frame = decodeInboundFrame(msg.value.data);
    std::string().swap(msg.value.data);
    if (frame.err) {
      base::Logf("[agent] readLoop: bad json (%d bytes): %v", payloadBytes, frame.err);
      continue;
    }
    inboundFrame& f = frame.value;
    base::Logf("[agent] readLoop: frame type=%s delivery_id=%d payload_bytes=%d", f.Type, f.DeliveryID, payloadBytes);
    if (f.Type != "paste") continue;  // "pong" and unknown types: activity only

    base::Logf("[agent] readLoop: paste received delivery_id=%d body_runes=%d body=%s", f.DeliveryID,
               base::RuneCount(f.Body), f.Body);
    logMessageStatus(f.DeliveryID, "received", "frame accepted");
    pasteJob job{f.DeliveryID, std::move(f.Body)};
    // While the queue is full nothing is read: the inbound clock stands still.
    asio::awaitable<bool> push = jobs->Push(shutdown, std::move(job));
    const bool queued = co_await std::move(push);
    if (!queued) co_return;
  }
}

}  // namespace agent
