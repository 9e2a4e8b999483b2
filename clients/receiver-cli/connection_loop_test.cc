#include "clients/receiver-cli/connection_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "clients/receiver-cli/agent_loop_testing.h"
#include "shared/base/task.h"
#include "shared/net/dialer.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/raw_http_server.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentLoop;
using testing::WaitForLine;
using testsupport::FakePasteServer;
using testsupport::LogCapture;
using testsupport::ScopedEnv;

constexpr char kHint[] =
    "websocket: 401 — 终端未在此服务端登记。在浏览器打开服务端网页生成注册码后执行: FERRYPAD_ENROLL=<码> "
    "./run-agent.sh";

// Sessions end at once (the worker has nothing to do) and dialing is quick.
connectTimings fastTimings() {
  connectTimings t;
  t.reconnectPause = 300ms;
  t.handshakeTimeout = 3s;
  t.connectTimeout = 2s;
  return t;
}

asio::awaitable<void> idleWorker(base::Context, std::shared_ptr<jobQueue> jobs, writeMessageFn, base::Duration,
                                 std::shared_ptr<deliveryGuard>, std::shared_ptr<desktop::PortalKeys>) {
  for (;;) {
    std::optional<pasteJob> job = co_await jobs->Pop();
    if (!job) co_return;
  }
}

config::agentConfig configFor(std::string serverURL) {
  config::agentConfig cfg;
  cfg.ServerURL = std::move(serverURL);
  cfg.TerminalID = "T 1";
  cfg.Secret = "s3cret";
  return cfg;
}

// No proxy from the test runner's environment may leak into a dial.
struct directEnv {
  ScopedEnv a{"HTTP_PROXY", std::nullopt}, b{"http_proxy", std::nullopt}, c{"HTTPS_PROXY", std::nullopt},
      d{"https_proxy", std::nullopt}, e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt};
};

TEST(ConnectLoop, DialsTheAgentChannelWithOnlyTheBearerHeader) {
  directEnv env;
  LogCapture log;
  FakePasteServer server;
  AgentLoop agent(configFor(server.BaseURL() + "/app/?b=2&a=1&terminal_id=old"), fastTimings(), idleWorker);
  ASSERT_TRUE(server.WaitForConnections(1, 5s));
  ASSERT_TRUE(WaitForLine(log, "connected"));

  const testsupport::RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/agent/ws");
  EXPECT_EQ(req.query, "a=1&b=2&terminal_id=T+1");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer s3cret");
  EXPECT_EQ(req.headers.at("host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(req.headers.at("sec-websocket-version"), "13");
  EXPECT_THAT(req.headerNames, ::testing::UnorderedElementsAre("host", "upgrade", "connection", "sec-websocket-key",
                                                               "sec-websocket-version", "authorization"));
}

TEST(ConnectLoop, RedialsAfterThePauseWhenTheSessionEnds) {
  directEnv env;
  LogCapture log;
  FakePasteServer server;
  AgentLoop agent(configFor(server.BaseURL()), fastTimings(), idleWorker);
  ASSERT_TRUE(server.WaitForConnections(1, 5s));
  const auto dropped = std::chrono::steady_clock::now();
  server.DropConnection();
  ASSERT_TRUE(server.WaitForConnections(2, 5s));
  EXPECT_GE(server.Requests().at(1).at - dropped, 300ms);
  EXPECT_TRUE(WaitForLine(log, "[agent] runSession: end"));
  EXPECT_TRUE(testing::Eventually([&] { return testing::CountLines(log, "connected") == 2; }));
}

// What each session's worker was handed, in the order the sessions began; written on the
// agent's thread.
std::mutex handedMutex;
std::vector<std::pair<const deliveryGuard*, const desktop::PortalKeys*>> handed;

asio::awaitable<void> recordingWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs, writeMessageFn write,
                                      base::Duration clipBudget, std::shared_ptr<deliveryGuard> guard,
                                      std::shared_ptr<desktop::PortalKeys> portal) {
  {
    std::lock_guard<std::mutex> lock(handedMutex);
    handed.emplace_back(guard.get(), portal.get());
  }
  co_await idleWorker(std::move(shutdown), std::move(jobs), std::move(write), clipBudget, std::move(guard),
                      std::move(portal));
}

// The workers of every session of a run share the run's delivery guard and its portal
// session: a portal session of each connection's own would ask the user for consent again
// after every reconnect.
TEST(ConnectLoop, EverySessionsWorkerGetsTheRunsGuardAndPortal) {
  directEnv env;
  LogCapture log;
  FakePasteServer server;
  AgentLoop agent(configFor(server.BaseURL()), fastTimings(), recordingWorker);
  ASSERT_TRUE(server.WaitForConnections(1, 5s));
  server.DropConnection();
  ASSERT_TRUE(server.WaitForConnections(2, 5s));
  auto sessions = [] {
    std::lock_guard<std::mutex> lock(handedMutex);
    return handed;
  };
  ASSERT_TRUE(testing::Eventually([&] { return sessions().size() >= 2; }));
  const auto got = sessions();
  ASSERT_NE(agent.Portal(), nullptr);
  EXPECT_EQ(got[0].second, agent.Portal());
  EXPECT_EQ(got[1].second, agent.Portal());
  ASSERT_NE(got[0].first, nullptr);
  EXPECT_EQ(got[1].first, got[0].first);
}

TEST(ConnectLoop, RefusedUpgradeLogsTheHintOnlyFor401) {
  struct Case {
    int status;
    std::string reason;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {401, "Unauthorized", {kHint, "websocket: websocket: bad handshake"}},
      {403, "Forbidden", {"websocket: 握手失败 403 Forbidden", "websocket: websocket: bad handshake"}},
      {503, "Busy Right Now", {"websocket: 握手失败 503 Busy Right Now", "websocket: websocket: bad handshake"}},
  };
  directEnv env;
  for (const Case& c : cases) {
    LogCapture log;
    FakePasteServer server;
    server.RefuseUpgrade(c.status, c.reason);
    AgentLoop agent(configFor(server.BaseURL()), fastTimings(), idleWorker);
    ASSERT_TRUE(server.WaitForRequests(2, 5s)) << c.status;
    ASSERT_TRUE(WaitForLine(log, c.want[1])) << c.status;
    agent.Shutdown();
    ASSERT_TRUE(agent.WaitDone());
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), c.want) << c.status;
    EXPECT_GE(server.Requests().at(1).at - server.Requests().at(0).at, 300ms);
  }
}

TEST(ConnectLoop, NetworkFailureLogsOneLineAndRetries) {
  directEnv env;
  LogCapture log;
  // A port that was free a moment ago: nothing listens there.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  AgentLoop agent(configFor("http://127.0.0.1:" + std::to_string(port)), fastTimings(), idleWorker);
  const std::string want = "websocket: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  ASSERT_TRUE(testing::Eventually([&] { return testing::CountLines(log, want) >= 2; }));
  agent.Shutdown();
  ASSERT_TRUE(agent.WaitDone());
  for (const std::string& l : log.Lines()) EXPECT_EQ(l, want);
}

TEST(ConnectLoop, UnusableServerURLIsLoggedEveryCycle) {
  directEnv env;
  LogCapture log;
  AgentLoop agent(configFor("wss://paste.example"), fastTimings(), idleWorker);
  ASSERT_TRUE(testing::Eventually([&] { return testing::CountLines(log, "ws url: unsupported scheme \"wss\"") >= 2; }));
}

TEST(ConnectLoop, ShutdownCutsThePauseShort) {
  directEnv env;
  LogCapture log;
  FakePasteServer server;
  server.RefuseUpgrade(403, "Forbidden");
  connectTimings t = fastTimings();
  t.reconnectPause = 1h;
  AgentLoop agent(configFor(server.BaseURL()), t, idleWorker);
  ASSERT_TRUE(WaitForLine(log, "websocket: websocket: bad handshake"));
  agent.Shutdown();
  EXPECT_TRUE(agent.WaitDone(5s));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A failed dial is logged once with the connection loop's prefix; the error text does not
// repeat it.
TEST(ConnectLoop, DialFailuresCarryOnePrefix) {
  directEnv env;
  struct Case {
    std::string serverURL, secret, want;
  };
  const std::string longName(70000, 'h');
  for (const Case& c : {Case{"http://127.0.0.1:9", std::string(70000, 's'),
                             "websocket: request header Authorization too long (70007 bytes, at most 65533)"},
                        Case{"http://" + longName + ".test", "s3cret", "websocket: host name too long (70005 bytes)"}}) {
    LogCapture log;
    config::agentConfig cfg = configFor(c.serverURL);
    cfg.Secret = c.secret;
    AgentLoop agent(cfg, fastTimings(), idleWorker);
    ASSERT_TRUE(testing::Eventually([&] { return !log.Matching("websocket:").empty(); })) << c.want;
    agent.Shutdown();
    ASSERT_TRUE(agent.WaitDone());
    EXPECT_EQ(log.Matching("websocket:").at(0), c.want);
  }
}

// The agent's own dialer with every limit a hundredth of the real one, so that a test sees
// which limit ends an attempt without waiting 45 s.
net::WSDialer scaledAgentDialer() {
  net::WSDialer d = net::agentWebSocketDialer();
  auto scale = [](base::Duration& limit) {
    if (limit != net::kNoStageLimit) limit /= 100;
  };
  scale(d.handshakeTimeout);
  for (base::Duration* limit : {&d.stages.lookupAndConnect, &d.stages.resolve, &d.stages.connect, &d.stages.tunnel,
                                &d.stages.tls}) {
    scale(*limit);
  }
  return d;
}

// Through a proxy that takes the connection and never answers, or a server that never answers
// TLS, the agent channel's attempt runs until the handshake limit (45 s, scaled), not until
// the 30 s of a single stage.
TEST(AgentChannelDial, TheHandshakeLimitBoundsTheWholeAttemptProxyAndTLSIncluded) {
  directEnv env;
  testsupport::RawHTTPServer silentProxy(std::vector<std::string>{""});
  testsupport::RawHTTPServer tunnellingProxy(std::vector<std::string>{"HTTP/1.1 200 Connection established\r\n\r\n"});
  testsupport::RawHTTPServer silentServer(std::vector<std::string>{""});  // reads the TLS hello, says nothing
  net::TLSContext tls;
  struct Case {
    std::string url, proxyVariable, proxyURL, want;
  };
  for (const Case& c : {
           Case{"ws://paste.test/api/agent/ws", "HTTP_PROXY", silentProxy.URL(), "proxy CONNECT paste.test:80: i/o timeout"},
           Case{"wss://paste.test/api/agent/ws", "HTTPS_PROXY", silentProxy.URL(),
                "proxy CONNECT paste.test:443: i/o timeout"},
           Case{"wss://paste.test/api/agent/ws", "HTTPS_PROXY", tunnellingProxy.URL(), "tls handshake: i/o timeout"},
           Case{"wss://127.0.0.1:" + std::to_string(silentServer.Port()) + "/api/agent/ws", "HTTPS_PROXY", "",
                "tls handshake: i/o timeout"},
       }) {
    std::optional<ScopedEnv> proxy;
    if (!c.proxyURL.empty()) proxy.emplace(c.proxyVariable, c.proxyURL);
    const net::WSDialer dialer = scaledAgentDialer();
    const auto start = std::chrono::steady_clock::now();
    net::DialResult r = base::RunSync(dialer.Dial(c.url, {{"Authorization", "Bearer s3cret"}}, tls));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.err.Text(), c.want) << c.url << " " << c.proxyURL;
    EXPECT_TRUE(base::Is(r.err, base::Kind::deadlineExceeded)) << c.want;
    EXPECT_GE(took, dialer.handshakeTimeout) << c.want;  // timers never fire early
    EXPECT_LT(took, 20 * dialer.handshakeTimeout) << c.want;
  }
}

// The enrolment request and the doctor keep each stage's own limit: the silent proxy's
// tunnel ends after the tunnel stage's, long before the caller's (here only a backstop).
TEST(AgentChannelDial, OtherDialsKeepTheStagesOwnLimits) {
  directEnv env;
  testsupport::RawHTTPServer silentProxy(std::vector<std::string>{""});
  ScopedEnv proxy("HTTPS_PROXY", silentProxy.URL());
  net::DialTimings stages;
  stages.tunnel = 200ms;
  const base::Context caller = base::Context::Background().WithTimeout(60s);
  net::TLSContext tls;
  const auto start = std::chrono::steady_clock::now();
  base::Result<net::DialedStream> r =
      base::RunSync(net::DialServer(caller, base::ParseURL("https://paste.test/api/terminals/register").value, stages, tls));
  EXPECT_EQ(r.err.Text(), "proxy CONNECT paste.test:443: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

class TLSConnectLoop : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::TestCA ca_ = testsupport::MakeTestCA(dir_.path());
  directEnv env_;
};

TEST_F(TLSConnectLoop, TrustsTheCANamedBySSLCertFile) {
  ScopedEnv certs("SSL_CERT_FILE", ca_.caFile);
  LogCapture log;
  FakePasteServer server(FakePasteServer::Options{&ca_});
  AgentLoop agent(configFor(server.BaseURL("localhost")), fastTimings(), idleWorker);
  ASSERT_TRUE(server.WaitForConnections(1, 5s));
  EXPECT_TRUE(WaitForLine(log, "connected"));
  EXPECT_EQ(server.Requests().at(0).headers.at("authorization"), "Bearer s3cret");
}

TEST_F(TLSConnectLoop, RejectsAServerTheTrustStoreDoesNotKnow) {
  ScopedEnv certs("SSL_CERT_FILE", dir_.Join("missing.pem"));
  ScopedEnv certDir("SSL_CERT_DIR", dir_.Join("none"));
  LogCapture log;
  FakePasteServer server(FakePasteServer::Options{&ca_});
  AgentLoop agent(configFor(server.BaseURL("localhost")), fastTimings(), idleWorker);
  ASSERT_TRUE(WaitForLine(log, "websocket: tls: certificate verify failed", /*prefix=*/true));
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(TLSConnectLoop, RejectsACertificateForAnotherName) {
  ScopedEnv certs("SSL_CERT_FILE", ca_.caFile);
  LogCapture log;
  testsupport::ConnectProxy proxy;  // reaches the server under any name
  ScopedEnv proxyEnv("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  FakePasteServer server(FakePasteServer::Options{&ca_});
  AgentLoop agent(configFor("https://other.test:" + std::to_string(server.Port())), fastTimings(), idleWorker);
  ASSERT_TRUE(WaitForLine(log, "websocket: tls: certificate verify failed: hostname mismatch"));
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(TLSConnectLoop, TunnelsThroughTheProxyWithItsCredentials) {
  struct Case {
    std::string scheme;
    std::string proxyVariable;
  };
  for (const Case& c : {Case{"http", "HTTP_PROXY"}, Case{"https", "https_proxy"}}) {
    ScopedEnv certs("SSL_CERT_FILE", ca_.caFile);
    LogCapture log;
    testsupport::ConnectProxy proxy;
    FakePasteServer server(c.scheme == "https" ? FakePasteServer::Options{&ca_} : FakePasteServer::Options{});
    ScopedEnv proxyEnv(c.proxyVariable, "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port()));
    // Nobody resolves paste.test: only the proxy's mapping reaches the server.
    AgentLoop agent(configFor(c.scheme + "://paste.test:" + std::to_string(server.Port())), fastTimings(),
                    idleWorker);
    ASSERT_TRUE(server.WaitForConnections(1, 5s)) << c.scheme;
    ASSERT_TRUE(WaitForLine(log, "connected")) << c.scheme;
    agent.Shutdown();
    ASSERT_TRUE(agent.WaitDone());

    const testsupport::RecordedRequest connect = proxy.Requests().at(0);
    EXPECT_EQ(connect.method, "CONNECT");
    EXPECT_EQ(connect.target, "paste.test:" + std::to_string(server.Port()));
    EXPECT_EQ(connect.headers.at("proxy-authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
    EXPECT_EQ(server.Requests().at(0).headers.at("authorization"), "Bearer s3cret");
    EXPECT_EQ(server.Requests().at(0).headers.count("proxy-authorization"), 0u);
    for (const std::string& l : log.Lines()) {
      EXPECT_EQ(l.find("p@ss"), std::string::npos) << l;
      EXPECT_EQ(l.find("dXNlcjpwQHNz"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace agent
