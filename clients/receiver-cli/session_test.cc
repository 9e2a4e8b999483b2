// Sessions end to end: the connection loop against the substitute server, with shortened
// timings and a stand-in worker that acknowledges each job as "ack:<id>".
#include "clients/receiver-cli/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "clients/receiver-cli/agent_loop_testing.h"
#include "shared/base/log.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentLoop;
using testing::CountLines;
using testing::Eventually;
using testing::WaitForLine;
using testsupport::FakePasteServer;
using testsupport::LogCapture;
using testsupport::ScopedEnv;

// A workerFn is a plain function that can hold no state, so the tests pass the delay through this
// global. It is atomic because the test's thread sets it while ackingWorker reads it on the
// agent's thread. Zero means no delay.
std::atomic<int> workerDelayMs{0};

// Acknowledges through the session's own write function, one job at a time, so the acks reach the
// server in the order in which the jobs were queued. A failed write is dropped and the loop goes
// on to the next job.
asio::awaitable<void> ackingWorker(base::Context, std::shared_ptr<jobQueue> jobs, writeMessageFn write,
                                   base::Duration, std::shared_ptr<deliveryGuard>, std::shared_ptr<desktop::PortalKeys>) {
  for (;;) {
    std::optional<pasteJob> job = co_await jobs->Pop();
    // An empty result from Pop is the only way out: the shutdown context is ignored, so a worker
    // that is asleep or writing finishes that job first.
    if (!job) co_return;
    if (const int ms = workerDelayMs.load(); ms > 0) co_await base::Sleep(std::chrono::milliseconds(ms));
    std::string ack = "ack:" + std::to_string(job->deliveryID);
    base::Error err = co_await write(MessageType::text, ack);
    (void)err;
  }
}

// Takes one job, then holds on to it until shutdown: the queue behind it fills up.
asio::awaitable<void> stuckWorker(base::Context shutdown, std::shared_ptr<jobQueue> jobs, writeMessageFn,
                                  base::Duration, std::shared_ptr<deliveryGuard>, std::shared_ptr<desktop::PortalKeys>) {
  std::optional<pasteJob> job = co_await jobs->Pop();
  co_await shutdown.Done();
}

// The values depend on each other. Five 200 ms heartbeats fit into the 1 s silence limit, so
// answered pings keep a session alive. The 50 ms tick notices silence soon after the limit, and
// the 5 s read deadline lies far enough behind it that the watchdog is the one to end a silent
// session.
connectTimings fast() {
  connectTimings t;
  t.reconnectPause = 200ms;
  t.handshakeTimeout = 3s;
  t.connectTimeout = 2s;
  t.session.heartbeatEvery = 200ms;
  t.session.watchdogTick = 50ms;
  t.session.silenceLimit = 1s;
  t.session.workerDrainWait = 300ms;
  t.session.readDeadline = 5s;
  return t;
}

// The body goes into the JSON as it is, without escaping, so a caller has to pass text that is
// already valid inside a JSON string. paste(1, "one") gives
// {"type":"paste","delivery_id":1,"body":"one"}.
std::string paste(std::int64_t id, const std::string& body) {
  return "{\"type\":\"paste\",\"delivery_id\":" + std::to_string(id) + ",\"body\":\"" + body + "\"}";
}

// Heartbeat pings arrive between the acks, so a test that compares acknowledgements has to filter
// them out. The order of arrival is kept.
std::vector<std::string> acks(const FakePasteServer& server) {
  std::vector<std::string> out;
  for (const std::string& m : server.Received()) {
    if (m.rfind("ack:", 0) == 0) out.push_back(m);
  }
  return out;
}

// Satisfied by n or more acks. Tests that need an exact set compare the whole list afterwards.
bool waitForAcks(const FakePasteServer& server, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  return Eventually([&] { return acks(server).size() >= n; }, timeout);
}

// The agent is started by Start and not by SetUp, so that a test can first change how the server
// answers or how slow the worker is.
class SessionTest : public ::testing::Test {
 protected:
  // The delay is a global and outlasts a test, so without this reset a slow test would slow down
  // the next one.
  void SetUp() override { workerDelayMs = 0; }
  void Start(workerFn worker = ackingWorker, connectTimings t = fast()) {
    // Two waits, one for each side: the server has counted the connection, and the agent has
    // logged that its session is ready. Pastes sent after both meet a running session.
    agent_.emplace(cfg(), t, worker);
    ASSERT_TRUE(server_.WaitForConnections(1, 5s));
    ASSERT_TRUE(WaitForLine(log_, "[agent] runSession: websocket ready"));
  }
  config::agentConfig cfg() {
    config::agentConfig c;
    c.ServerURL = server_.BaseURL();
    c.TerminalID = "t";
    c.Secret = "s";
    return c;
  }
  // Declared first: destroyed last, after the agent's thread has ended.
  ScopedEnv noProxy_{"HTTP_PROXY", std::nullopt}, noProxyLower_{"http_proxy", std::nullopt};
  LogCapture log_;
  FakePasteServer server_;
  // Optional because worker and timings are known only in Start. As the last member it is
  // destroyed first, while the log and the server it uses still exist.
  std::optional<AgentLoop> agent_;
};

TEST_F(SessionTest, PastesAreLoggedAndAcknowledgedInOrder) {
  Start();
  // The escapes are sent as they stand, so this frame is 60 bytes long while its decoded body is
  // much shorter. The two log lines checked below report the two different sizes.
  const std::string second = paste(2, "h\\u00e9llo\\n\\u4e16");
  server_.SendText(paste(1, "one"));
  server_.SendText(second);
  server_.SendText(paste(3, "three"));
  ASSERT_TRUE(waitForAcks(server_, 3));
  EXPECT_THAT(acks(server_), ::testing::ElementsAre("ack:1", "ack:2", "ack:3"));
  EXPECT_EQ(CountLines(log_, "[agent] readLoop: frame type=paste delivery_id=2 payload_bytes=" +
                                 std::to_string(second.size())),
            1);
  // Seven code points: h, é, l, l, o, the line feed and 世. In UTF-8 they take 10 bytes, so a byte
  // count would fail here.
  EXPECT_EQ(CountLines(log_, "[agent] readLoop: paste received delivery_id=2 body_runes=7 body=héllo\n世"), 1);
}

TEST_F(SessionTest, HeartbeatSendsTheSixteenBytePingEveryPeriod) {
  const auto started = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(Eventually([&] { return CountLines(log_, "[agent] heartbeat: ping sent (json)") >= 3; }));
  // The line follows the write; the server's thread may still be reading the third ping.
  ASSERT_TRUE(Eventually([&] { return server_.Received().size() >= 3u; }));
  // The first ping comes one period after the start, so the third cannot come before 3 × 200 ms.
  // The clock was read before Start, which can only make the measured time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  // Fifteen characters of JSON and the line feed make the sixteen bytes. No paste was sent, so
  // pings are all that the server may have received.
  for (const std::string& m : server_.Received()) EXPECT_EQ(m, std::string("{\"type\":\"ping\"}\n"));
  EXPECT_GE(server_.Received().size(), 3u);
}

TEST_F(SessionTest, JSONPongsKeepTheSessionPastTheSilenceLimit) {
  Start();
  // Thirteen pongs, one per 200 ms heartbeat, span more than 2.5 silence limits of 1 s.
  const std::string pong = "[agent] readLoop: frame type=pong delivery_id=0 payload_bytes=15";
  ASSERT_TRUE(Eventually([&] { return CountLines(log_, pong) >= 13; }, 20s));
  // A session ended by the watchdog would have been followed by a second connection.
  EXPECT_EQ(server_.Connections(), 1u);
  EXPECT_TRUE(log_.Matching("session-watchdog").empty());
}

TEST_F(SessionTest, WebSocketPongsKeepTheSessionPastTheSilenceLimit) {
  // Set before Start, so that no ping of the session gets a JSON answer that would also count as
  // inbound.
  server_.AnswerJSONPings(false);
  Start();
  // A WebSocket pong for every JSON ping, the only inbound frames, until thirteen heartbeats
  // of 200 ms have passed: more than 2.5 silence limits of 1 s.
  std::size_t answered = 0;
  ASSERT_TRUE(Eventually([&] {
    // The counter lives outside the lambda, so each poll sends only the pongs still owed for pings
    // that arrived since the last one.
    for (const std::size_t pings = server_.ReceivedCount(); answered < pings; ++answered) server_.SendPong("");
    return answered >= 13;
  }, 20s));
  EXPECT_EQ(server_.Connections(), 1u);
  EXPECT_TRUE(log_.Matching("session-watchdog").empty());
}

TEST_F(SessionTest, SilenceEndsInTheWatchdogLineAndAReconnect) {
  server_.AnswerJSONPings(false);
  Start();
  ASSERT_TRUE(WaitForLine(log_, "[agent] session-watchdog: no inbound frame for 1s (> 1s), force reconnect"));
  ASSERT_TRUE(WaitForLine(log_, "[agent] runSession: end"));
  ASSERT_TRUE(server_.WaitForConnections(2, 5s));
  const std::vector<std::string> lines = log_.Lines();
  // Index of the first line with the prefix, or -1. The watchdog line is known to be present, so a
  // missing read error would fail the first comparison below.
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const int watchdog = at("[agent] session-watchdog:");
  const int readError = at("[agent] readLoop: read error: ");
  const int end = at("[agent] runSession: end");
  // The order shows the cause: the watchdog closes the connection, that close makes the pending
  // read fail, and only then does the teardown finish.
  EXPECT_LT(watchdog, readError);
  EXPECT_LT(readError, end);
  // This is the error of a connection closed on the agent's own side, not of a close frame from
  // the server.
  EXPECT_THAT(lines[readError], ::testing::EndsWith("use of closed network connection"));
  EXPECT_EQ(log_.Matching("session-watchdog").size(), 1u);
}

TEST_F(SessionTest, ServerPingsAreAnsweredButDoNotCountAsActivity) {
  server_.AnswerJSONPings(false);
  Start();
  const std::string watchdogLine = "[agent] session-watchdog: no inbound frame for 1s (> 1s), force reconnect";
  // A server ping for every heartbeat ping of the agent, until the watchdog gives up.
  std::size_t answered = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const std::size_t pings = server_.ReceivedCount(); answered < pings; ++answered) {
      // The payload is checked again below, since a pong has to carry the data of the ping it
      // answers.
      server_.SendPing("are you there");
    }
    return CountLines(log_, watchdogLine) == 1;
  }));
  int pongs = 0;
  for (const testsupport::ReceivedFrame& f : server_.ControlFrames()) {
    // Opcode 10 is a WebSocket pong, the agent's answer to a server ping.
    if (f.opcode == 10) {
      EXPECT_EQ(f.data, "are you there");
      ++pongs;
    }
  }
  EXPECT_GE(pongs, 3);  // each answered, none counted as activity
}

TEST_F(SessionTest, PayloadsThatAreNotPastes) {
  Start();
  // An empty frame is not JSON and is logged as bad, whereas null decodes to a message with an
  // empty type and id 0.
  server_.SendText("");
  server_.SendText("null");
  // The type is compared with its case, so PASTE is logged as a frame but never handed to the
  // worker.
  const std::string upper = R"({"type":"PASTE","delivery_id":5,"body":"x"})";
  server_.SendText(upper);
  // A string where the number belongs fails the decoding of the whole frame, so id 6 appears in no
  // log line.
  const std::string quoted = R"({"type":"paste","delivery_id":"6","body":"x"})";
  server_.SendText(quoted);
  server_.SendText(R"({"type":"pong"})");
  // A binary frame with paste JSON is handled like a text frame.
  server_.SendBinary(paste(7, "bin"));
  // A missing id counts as 0 and a missing body as empty. Both are still delivered and
  // acknowledged.
  server_.SendText(R"({"type":"paste","body":"no id"})");
  server_.SendText(R"({"type":"paste","delivery_id":8})");
  // Frames are read in order and id 8 was sent last, so its ack means that all the earlier frames
  // have been dealt with.
  ASSERT_TRUE(waitForAcks(server_, 3));
  EXPECT_THAT(acks(server_), ::testing::ElementsAre("ack:7", "ack:0", "ack:8"));

  EXPECT_EQ(log_.Matching("[agent] readLoop: bad json (0 bytes): ").size(), 1u);
  EXPECT_EQ(CountLines(log_, "[agent] readLoop: frame type= delivery_id=0 payload_bytes=4"), 1);
  EXPECT_EQ(CountLines(log_, "[agent] readLoop: frame type=PASTE delivery_id=5 payload_bytes=" +
                                 std::to_string(upper.size())),
            1);
  EXPECT_EQ(log_.Matching("[agent] readLoop: bad json (" + std::to_string(quoted.size()) + " bytes): ").size(), 1u);
  EXPECT_EQ(CountLines(log_, "[agent] readLoop: frame type=pong delivery_id=0 payload_bytes=15"), 1);
  EXPECT_EQ(CountLines(log_, "[agent] readLoop: paste received delivery_id=8 body_runes=0 body="), 1);
  EXPECT_TRUE(log_.Matching("delivery_id=5 body_runes").empty());
  EXPECT_TRUE(log_.Matching("delivery_id=6").empty());
}

TEST_F(SessionTest, CloseFrameIsEchoedAndEndsTheReadWhileTheServerKeepsTCPOpen) {
  Start();
  server_.SendClose(1001);
  ASSERT_TRUE(WaitForLine(log_, "[agent] readLoop: read error: websocket: close 1001 (going away)"));
  ASSERT_TRUE(WaitForLine(log_, "[agent] runSession: end"));
  ASSERT_TRUE(server_.WaitForConnections(2, 5s));
  std::vector<testsupport::ReceivedFrame> closes;
  for (const testsupport::ReceivedFrame& f : server_.ControlFrames()) {
    if (f.opcode == 8) closes.push_back(f);
  }
  ASSERT_EQ(closes.size(), 1u);
  // The code is sent as two bytes, high byte first: 0x03e9 is 3 × 256 + 233 = 1001. The explicit
  // length keeps the comparison to exactly these two bytes.
  EXPECT_EQ(closes[0].data, std::string("\x03\xe9", 2));  // the code alone, no reason
}

TEST_F(SessionTest, ABurstOf150PastesIsAcknowledgedInOrderWithASlowWorker) {
  workerDelayMs = 3;
  Start();
  // More than the 129 jobs that worker and queue can hold together, so the read loop may have to
  // wait for room, and must not drop or reorder anything when it does.
  for (int id = 1; id <= 150; ++id) server_.SendText(paste(id, "burst " + std::to_string(id)));
  ASSERT_TRUE(waitForAcks(server_, 150, 30s));
  std::vector<std::string> want;
  for (int id = 1; id <= 150; ++id) want.push_back("ack:" + std::to_string(id));
  EXPECT_EQ(acks(server_), want);
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(SessionTest, ShutdownDuringASessionEndsItAndTheLoop) {
  Start();
  agent_->Shutdown();
  ASSERT_TRUE(agent_->WaitDone());
  const std::vector<std::string> lines = log_.Lines();
  // With this as the last line, the loop did not dial again after the session.
  EXPECT_EQ(lines.back(), "[agent] runSession: end");
  EXPECT_EQ(log_.Matching("[agent] readLoop: read error: ").size(), 1u);
  // The heartbeat returns on shutdown without logging, and the idle worker ends well within its
  // 300 ms drain wait.
  EXPECT_TRUE(log_.Matching("heartbeat").empty());
  EXPECT_TRUE(log_.Matching("drain timeout").empty());
}

TEST_F(SessionTest, ShutdownReleasesAHandOffBlockedOnAFullQueue) {
  Start(stuckWorker);
  // One job in the worker, 128 queued, the 130th waits for room, the 131st is never read.
  for (int id = 1; id <= 131; ++id) server_.SendText(paste(id, "x"));
  // The line is logged before the hand-off, so it appears for 130 although that job has no room in
  // the queue yet.
  ASSERT_TRUE(WaitForLine(log_, "[agent] readLoop: paste received delivery_id=130 body_runes=1 body=x"));
  agent_->Shutdown();
  ASSERT_TRUE(agent_->WaitDone());
  // The whole log: the read loop stayed in the hand-off of 130 until shutdown.
  EXPECT_TRUE(log_.Matching("delivery_id=131").empty());
  // The loop was waiting in the hand-off and not in a read, so shutdown ends it without a read
  // error.
  EXPECT_TRUE(log_.Matching("[agent] readLoop: read error").empty());
  EXPECT_EQ(log_.Lines().back(), "[agent] runSession: end");
}

TEST_F(SessionTest, ABusyWorkerIsLeftToDrainAfterTheWaitLimit) {
  // Ten times the 300 ms drain wait, so the worker is still asleep when the teardown gives up on
  // it.
  workerDelayMs = 3000;
  Start();
  server_.SendText(paste(1, "slow"));
  // The connection is dropped only after the job has been received, since an idle worker would end
  // in time.
  ASSERT_TRUE(WaitForLine(log_, "[agent] readLoop: paste received delivery_id=1 body_runes=4 body=slow"));
  server_.DropConnection();
  ASSERT_TRUE(WaitForLine(log_, "[agent] runSession: end"));
  const std::vector<std::string> lines = log_.Lines();
  const auto drain = std::find(lines.begin(), lines.end(),
                               "[agent] runSession: clipboard worker drain timeout (300ms), continue reconnect");
  ASSERT_NE(drain, lines.end());
  EXPECT_EQ(*(drain + 1), "[agent] runSession: end");
  // The reconnect follows about 200 ms after the session's end, while the old worker still sleeps.
  // Its late ack goes to the old connection, and an error there is discarded.
  EXPECT_TRUE(server_.WaitForConnections(2, 5s));
}

TEST_F(SessionTest, TheRealWorkerPastesAndAcknowledgesThroughTheSession) {
  ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", "wl-copy");
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-fake");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv keys("FERRYPAD_FORCE_SYNTHETIC", "wtype");
  ScopedEnv delay("FERRYPAD_SYNTHETIC_DELAY_MS", "0");
  testsupport::FakeTools tools;
  tools.Add("wl-copy", "");
  tools.Add("wtype", "", false);
  Start(clipboardWorker);
  server_.SendText(paste(42, "hello <&>"));
  // The whole message is compared, so the order of the keys and the absence of spaces are part of
  // what is checked.
  const std::string ack = R"({"delivery_id":42,"error":"","ok":true,"type":"ack"})";
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> got = server_.Received();
    return std::find(got.begin(), got.end(), ack) != got.end();
  }));
  // The characters <, & and > reach the clipboard tool as they were sent, neither escaped nor
  // passed through a shell.
  EXPECT_EQ(tools.Read("wl-copy.stdin"), "hello <&>");
}

}  // namespace
}  // namespace agent
