#include "clients/receiver-cli/connection_loop.h"

#include <string>

#include "clients/receiver-cli/paste_worker.h"
#include "shared/base/log.h"
#include "shared/net/ws_url.h"

namespace agent {

namespace {

constexpr std::string_view kNotEnrolledHint =
    "websocket: 401 — 终端未在此服务端登记。在浏览器打开服务端网页生成注册码后执行: "
    "FERRYPAD_ENROLL=<码> ./run-agent.sh";

}  // namespace

net::WSDialer agentWebSocketDialer(const connectTimings& t) {
  net::WSDialer d = net::agentWebSocketDialer();
  d.handshakeTimeout = t.handshakeTimeout;
  d.stages.lookupAndConnect = t.connectTimeout;
  d.stages.keepAlive = t.keepAlive;
  d.closeReplyLimit = t.session.closeReplyLimit;
  return d;
}

asio::awaitable<void> sleepCtx(base::Context ctx, base::Duration d) { (void)co_await base::SleepFor(ctx, d); }

asio::awaitable<void> connectLoop(base::Context shutdown, const config::agentConfig& cfg, net::TLSContext& tls,
                                  std::shared_ptr<desktop::PortalKeys> portal) {
  co_await connectLoop(shutdown, cfg, tls, connectTimings{}, workerFn(clipboardWorker), std::move(portal));
}

asio::awaitable<void> connectLoop(base::Context shutdown, const config::agentConfig& cfg, net::TLSContext& tls,
                                  connectTimings timings, workerFn worker,
                                  std::shared_ptr<desktop::PortalKeys> portal) {
  // One for the whole run: the worker of an ended session may still be delivering when the
  // next session's worker starts (delivery_guard.h).
  const auto guard = std::make_shared<deliveryGuard>();
  for (;;) {
    if (shutdown.IsDone()) co_return;
    base::Result<std::string> url = net::wsURL(cfg.ServerURL, cfg.TerminalID);
    if (url.err) {
      base::Logln("ws url:", url.err);
    } else {
      net::HTTPHeaders headers;
      headers.emplace_back("Authorization", "Bearer " + cfg.Secret);
      const net::WSDialer dialer = agentWebSocketDialer(timings);
      net::DialResult r = co_await dialer.Dial(url.value, headers, tls);
      if (r.err) {
        if (r.refused) {
          if (r.refused->code == 401) {
            base::Logln(kNotEnrolledHint);
          } else {
            base::Logf("websocket: 握手失败 %s", r.refused->status);
          }
        }
        base::Logln("websocket:", r.err);
      } else {
        base::Logln("connected");
        co_await runSession(shutdown, r.conn, timings.session, worker, guard, portal);
        // The session may have closed it already; a second close does nothing.
        r.conn->Close();
      }
    }
    co_await sleepCtx(shutdown, timings.reconnectPause);
  }
}

}  // namespace agent
