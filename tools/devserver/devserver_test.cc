/*
 * Drives a live paste server over loopback, with the test's client coroutines running on the same
 * event loop as the server. The fixture listens on a free port and spawns Serve, and the tests
 * hand coroutines to Run, which turns the loop until they end. Connect enrols a fixed terminal and
 * opens its websocket; the tests then play the agent's side by hand, reading paste frames and
 * writing acks, while post plays the person who pushes. The last test replaces the hand-written
 * agent with the real binary. Anything that needs an answer from the server must wait through Run,
 * because a plain blocking wait would not let the loop turn.
 */
#include "tools/devserver/devserver.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "shared/base/task.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/testsupport.h"
#include "tools/devserver/flat_json.h"

namespace devserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Completions yield a tuple with the error code first instead of throwing. That lets dialAgent
// turn a refused handshake into a status and readText turn a closed channel into text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kCode = "TESTCODE";
constexpr const char* kTerminal = "0b7c6c1e-2f4e-4a51-9d1c-2b7f0a9c1d23";
constexpr const char* kSecret = "5f0f9b331628e78c7f2ddc7a1c885e0c5b5ed697d4880a697689a8f1df3127f0";

struct reply {
  unsigned status = 0;
  std::string body;
};

// Each call uses its own connection. An HTTP error status comes back as an ordinary reply; only a
// transport failure throws, so a test can expect 403 or 504 without catching anything.
asio::awaitable<reply> httpCall(std::uint16_t port, http::verb method, std::string target, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers) {
  beast::tcp_stream stream(base::Io());
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) throw std::runtime_error("connect: " + cec.message());
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces an existing field, so a caller's Host header overrides the default from the line
  // above. The origin test relies on this to send a foreign host name to the loopback address.
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) throw std::runtime_error("write: " + wec.message());
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(stream, buf, res, kTuple);
  if (rec) throw std::runtime_error("read: " + rec.message());
  co_return reply{res.result_int(), res.body()};
}

asio::awaitable<reply> post(std::uint16_t port, std::string target, std::string body) {
  std::vector<std::pair<std::string, std::string>> none;
  co_return co_await httpCall(port, http::verb::post, std::move(target), std::move(body), std::move(none));
}

std::string registerBody(std::string code, std::string terminal, std::string secret) {
  return "{\"code\":" + jsonQuote(code) + ",\"secret\":" + jsonQuote(secret) + ",\"terminal_id\":" +
         jsonQuote(terminal) + "}";
}

using wsStream = websocket::stream<beast::tcp_stream>;

// Opens the agent channel as the agent does; the refused status (0 when accepted).
asio::awaitable<unsigned> dialAgent(std::uint16_t port, std::string terminal, std::string secret,
                                    std::shared_ptr<wsStream>& out) {
  // The stream is handed out before the handshake, so the caller holds a non-null pointer even
  // when the server refuses. Only a return of 0 means that the channel is open.
  out = std::make_shared<wsStream>(base::Io());
  auto [cec] = co_await beast::get_lowest_layer(*out).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) throw std::runtime_error("connect: " + cec.message());
  std::string auth = "Bearer " + secret;
  // The decorator runs while the handshake request is being built, so it has to be installed
  // before async_handshake. It holds its own copy of the header text.
  out->set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& req) { req.set(http::field::authorization, auth); }));
  websocket::response_type res;
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string target = "/api/agent/ws?terminal_id=" + terminal;
  auto [hec] = co_await out->async_handshake(res, host, target, kTuple);
  if (hec) co_return res.result_int();
  co_return 0;
}

// A failed read becomes the text "read error: ..." instead of an exception, so a comparison in a
// test shows the cause.
asio::awaitable<std::string> readText(std::shared_ptr<wsStream> ws) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws->async_read(buf, kTuple);
  if (ec) co_return "read error: " + ec.message();
  co_return beast::buffers_to_string(buf.data());
}

asio::awaitable<void> writeText(std::shared_ptr<wsStream> ws, std::string text) {
  ws->text(true);
  auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
  if (ec) throw std::runtime_error("ws write: " + ec.message());
}

class DevServerTest : public testing::Test {
 protected:
  // Listen has already bound the port when it returns, so port() is valid before the spawned Serve
  // gets its first turn. ackTimeout_ is read here, after all constructors have run, which is why a
  // derived fixture can change it in its constructor.
  void SetUp() override {
    options opts;
    opts.listen = "127.0.0.1:0";
    opts.code = kCode;
    opts.ackTimeout = ackTimeout_;
    auto [s, err] = pasteServer::Listen(opts);
    ASSERT_FALSE(err) << err.Text();
    server_ = s;
    ctx_ = base::Context::Background().WithCancel();
    serving_ = base::Spawn(server_->Serve(ctx_));
  }
  // Cancelling only asks Serve to stop; the wait lets it finish closing its connections before the
  // fixture's members are destroyed. The task is passed as a parameter so that the coroutine frame
  // owns its copy.
  void TearDown() override {
    ctx_.Cancel();
    base::RunSync([](base::Task t) -> asio::awaitable<void> { co_await t.Wait(); }(serving_));
  }

  // Runs body to its end on the loop, with the server serving beside it.
  template <class T>
  T Run(asio::awaitable<T> body) {
    return base::RunSync(std::move(body));
  }

  std::uint16_t port() const { return server_->Port(); }

  // Enrols the test terminal and opens its channel.
  std::shared_ptr<wsStream> Connect() {
    // Call this once per test: a second enrolment of the same id would get 409 instead of 201. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    reply r = Run(post(port(), "/api/terminals/register", registerBody(kCode, kTerminal, kSecret)));
    EXPECT_EQ(r.status, 201u) << r.body;
    std::shared_ptr<wsStream> ws;
    EXPECT_EQ(Run(dialAgent(port(), kTerminal, kSecret, ws)), 0u);
    return ws;
  }

  base::Duration ackTimeout_ = 5s;
  std::shared_ptr<pasteServer> server_;
  base::Context ctx_ = base::Context::Background();
  base::Task serving_;
};

// The cases share one server, so each sees the enrolments made before it. The wrong code for an
// enrolled id gives 403 and not 409: the code is judged before the id, and a caller without the
// code cannot learn which ids exist.
TEST_F(DevServerTest, EnrolmentAnswers) {
  struct Case {
    std::string name, body;
    unsigned want;
    std::string wantBody;
  };
  // In order: the second valid enrolment of the same id is the "already exists" answer.
  std::vector<Case> cases = {
      {"wrong code", registerBody("NOTTHIS", kTerminal, kSecret), 403, "invalid enrolment code"},
      {"valid", registerBody(kCode, kTerminal, kSecret), 201, kTerminal},
      {"same id again", registerBody(kCode, kTerminal, kSecret), 409, "already exists"},
      {"same id, other secret", registerBody(kCode, kTerminal, "other"), 409, "already exists"},
      {"id enrolled, wrong code", registerBody("NOTTHIS", kTerminal, kSecret), 403, "invalid enrolment code"},
      {"not json", "code=TESTCODE", 400, "invalid JSON"},
      {"empty secret", registerBody(kCode, "t2", ""), 400, "non-empty"},
      {"code as number", R"({"code":1,"secret":"s","terminal_id":"t3"})", 400, "non-empty"},
      {"trailing data", registerBody(kCode, "t4", "s") + "x", 400, "invalid JSON"},
  };
  for (const Case& c : cases) {
    reply r = Run(post(port(), "/api/terminals/register", c.body));
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.wantBody)) << c.name;
  }
}

// An unknown id and a wrong secret get the same 401. The suffix case would pass a comparison that
// stops at the stored secret's length, and the final case shows that earlier refusals leave the
// enrolment usable.
TEST_F(DevServerTest, AgentChannelRefusesUnknownTerminalsAndWrongSecrets) {
  reply r = Run(post(port(), "/api/terminals/register", registerBody(kCode, kTerminal, kSecret)));
  ASSERT_EQ(r.status, 201u);
  struct Case {
    std::string name, terminal, secret;
    unsigned want;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown terminal", "nobody", kSecret, 401},
           {"wrong secret", kTerminal, "5f0c", 401},
           {"secret with a suffix", kTerminal, std::string(kSecret) + "0", 401},
           {"empty secret", kTerminal, "", 401},
           {"enrolled", kTerminal, kSecret, 0},
       }) {
    std::shared_ptr<wsStream> ws;
    EXPECT_EQ(Run(dialAgent(port(), c.terminal, c.secret, ws)), c.want) << c.name;
  }
}

// The ping carries a trailing newline, which the server must accept; the pong is compared byte for
// byte and has none.
TEST_F(DevServerTest, AnswersJsonPingsWithPongs) {
  auto ws = Connect();
  Run(writeText(ws, "{\"type\":\"ping\"}\n"));
  EXPECT_EQ(Run(readText(ws)), "{\"type\":\"pong\"}");
}

// The agent acks after the paste; the person who pushed gets that ack back.
asio::awaitable<reply> pasteAndAck(std::uint16_t port, std::shared_ptr<wsStream> ws, std::string text,
                                   std::string ackError, std::string& frameSeen) {
  using namespace asio::experimental::awaitable_operators;
  // Being a static function and not a capturing lambda, run keeps its arguments in the coroutine
  // frame, where they live as long as the coroutine does.
  struct agentSide {
    static asio::awaitable<std::string> run(std::shared_ptr<wsStream> ws, std::string ackError) {
      std::string frame = co_await readText(ws);
      auto [obj, err] = parseFlatObject(frame);
      // A frame that does not parse leaves obj empty, so the ack goes out for id -1. The parse
      // error is not lost: the raw frame is returned for the test to inspect.
      std::int64_t id = intField(obj, "delivery_id").value_or(-1);
      // ok is true exactly when ackError is empty. For delivery 1 without an error this builds
      // {"delivery_id":1,"error":"","ok":true,"type":"ack"}, the text the pusher is expected to
      // get back.
      std::string ack = "{\"delivery_id\":" + std::to_string(id) + ",\"error\":" + jsonQuote(ackError) +
                        ",\"ok\":" + (ackError.empty() ? "true" : "false") + ",\"type\":\"ack\"}";
      co_await writeText(ws, ack);
      co_return frame;
    }
  };
  // Both sides must run at once: the POST is answered only after the ack, and the ack needs the
  // frame that the POST causes. Awaiting them one after the other would hang until the ack
  // timeout.
  auto [r, frame] = co_await (post(port, "/paste", std::move(text)) && agentSide::run(ws, std::move(ackError)));
  frameSeen = frame;
  co_return r;
}

TEST_F(DevServerTest, PasteReachesTheTerminalAndReturnsItsAck) {
  auto ws = Connect();
  std::string frame;
  // Quotes, a newline, non-ASCII and an invalid byte: the frame must stay valid JSON and UTF-8.
  reply r = Run(pasteAndAck(port(), ws, "hé \"llo\"\n\xff", "", frame));
  EXPECT_EQ(r.status, 200u);
  // The pusher gets the agent's ack text followed by a newline. Delivery ids start at 1 on each
  // fresh server, so the second paste below is number 2.
  EXPECT_EQ(r.body, "{\"delivery_id\":1,\"error\":\"\",\"ok\":true,\"type\":\"ack\"}\n");
  auto [obj, err] = parseFlatObject(frame);
  ASSERT_FALSE(err) << frame;
  EXPECT_EQ(stringField(obj, "type"), "paste");
  EXPECT_EQ(intField(obj, "delivery_id"), 1);
  // The lone byte ff arrives as U+FFFD, encoded ef bf bd, while the valid two-byte é is unchanged.
  EXPECT_EQ(stringField(obj, "body"), "hé \"llo\"\n\xef\xbf\xbd");

  // A failed clipboard write comes back as a failure with the agent's error text.
  r = Run(pasteAndAck(port(), ws, "second", "wl-copy: exit status 1: no seat", frame));
  EXPECT_EQ(r.status, 502u);
  EXPECT_THAT(r.body, HasSubstr("\"delivery_id\":2"));
  EXPECT_THAT(r.body, HasSubstr("no seat"));
}

// Two different 503 answers: first no terminal is connected at all, then one is connected but the
// push names another. The push must not fall back to the connected one.
TEST_F(DevServerTest, PasteWithoutTerminalOrAckFails) {
  reply r = Run(post(port(), "/paste", "nobody listens"));
  EXPECT_EQ(r.status, 503u);
  EXPECT_THAT(r.body, HasSubstr("no terminal connected"));

  auto ws = Connect();
  r = Run(post(port(), "/paste?terminal_id=someone-else", "hello"));
  EXPECT_EQ(r.status, 503u);
  EXPECT_THAT(r.body, HasSubstr("not connected"));
}

class DevServerShortAckTest : public DevServerTest {
 protected:
  // Runs before SetUp, which copies the value into the server's options; setting it later would
  // have no effect.
  DevServerShortAckTest() { ackTimeout_ = 200ms; }
};

TEST_F(DevServerShortAckTest, NoAckInTimeIsAGatewayTimeout) {
  auto ws = Connect();
  // Nobody reads the channel while this call waits, so the frame stays buffered. The read at the
  // end finds it there, which also shows that a timed-out delivery does not close the channel.
  reply r = Run(post(port(), "/paste?terminal_id=" + std::string(kTerminal), "hello"));
  EXPECT_EQ(r.status, 504u);
  EXPECT_THAT(r.body, HasSubstr("no ack for delivery 1 within 200ms"));
  // The server resends nothing: the one frame is all the terminal got.
  EXPECT_THAT(Run(readText(ws)), HasSubstr("\"delivery_id\":1"));
}

TEST_F(DevServerTest, DisconnectBeforeAckFailsThePush) {
  auto ws = Connect();
  using namespace asio::experimental::awaitable_operators;
  struct dropper {
    static asio::awaitable<void> run(std::shared_ptr<wsStream> ws) {
      // Waiting for the frame first makes sure the delivery is pending when the connection drops.
      // Closing earlier could give the 503 for a missing terminal instead.
      co_await readText(ws);
      // Closes the TCP socket without a websocket close handshake, as a killed agent would.
      beast::get_lowest_layer(*ws).socket().close();
    }
  };
  // The right side returns void, so the combined await yields just the reply. The lambda captures
  // nothing; its parameters live in the coroutine frame.
  reply r = Run([](std::uint16_t port, std::shared_ptr<wsStream> ws) -> asio::awaitable<reply> {
    co_return co_await (post(port, "/paste", "hello") && dropper::run(ws));
  }(port(), ws));
  EXPECT_EQ(r.status, 502u);
  EXPECT_THAT(r.body, HasSubstr("disconnected before acknowledging delivery 1"));
}

TEST_F(DevServerTest, PersonRoutesRefuseOtherOrigins) {
  auto ws = Connect();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned want;
  };
  // An origin includes the port, so the page's own origin has to be built from the port picked at
  // run time.
  std::string self = "http://127.0.0.1:" + std::to_string(port());
  for (const Case& c : std::vector<Case>{
           {"other web site", {{"Origin", "https://evil.example"}}, 403},
           {"rebound host name", {{"Host", "evil.example:" + std::to_string(port())}}, 403},
           {"own page", {{"Origin", self}}, 200},
       }) {
    reply r = Run(httpCall(port(), http::verb::get, "/", "", c.headers));
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
  }
  // A terminal is connected, so an accepted push would be sent and then time out with 504. The 403
  // therefore comes from the origin check and not from a missing terminal.
  reply refused = Run(httpCall(port(), http::verb::post, "/paste", "rm -rf ~", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(refused.status, 403u);
}

TEST_F(DevServerTest, PageOffersATextBoxAndShowsTheCodeAndTerminals) {
  reply before = Run(httpCall(port(), http::verb::get, "/state", "", {}));
  EXPECT_EQ(before.status, 200u);
  // Compared as a whole, so the key order, the empty array and the final newline are all fixed by
  // this test.
  EXPECT_EQ(before.body, std::string("{\"code\":\"") + kCode + "\",\"terminals\":[]}\n");

  auto ws = Connect();
  reply r = Run(httpCall(port(), http::verb::get, "/", "", {}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_THAT(r.body, HasSubstr("<textarea"));
  EXPECT_THAT(r.body, HasSubstr(std::string("<code id=\"code\">") + kCode + "</code>"));
  EXPECT_THAT(r.body, HasSubstr(kTerminal));
  reply after = Run(httpCall(port(), http::verb::get, "/state", "", {}));
  EXPECT_EQ(after.body, std::string("{\"code\":\"") + kCode + "\",\"terminals\":[\"" + kTerminal + "\"]}\n");
  reply foreign = Run(httpCall(port(), http::verb::get, "/state", "", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(foreign.status, 403u);
}

// The pairs of unequal length would wrongly match if the comparison stopped at the end of the
// shorter text.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(RandomCode, IsFreshAndReadable) {
  std::string a = randomCode(), b = randomCode();
  EXPECT_EQ(a.size(), 8u);
  // Two random codes could be equal in principle, but far too rarely to disturb the test.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("01ILO"), std::string::npos);
}

}  // namespace
}  // namespace devserver

// The real agent against the dev server: enrolment, the channel, one paste with fake desktop
// tools, and the "already exists" answer on a later start with the same identity.
namespace devserver {
namespace {

// Runs the loop (the server lives on it) until the child's output holds part, or the limit.
asio::awaitable<bool> childSays(testsupport::ChildProcess* child, std::string part, base::Duration limit) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (child->Output().find(part) != std::string::npos) co_return true;
    // Sleeping on the loop lets the server answer the child between two looks. A blocking sleep
    // would stall the very server the child is waiting for.
    co_await base::Sleep(20ms);
  }
  co_return false;
}

TEST_F(DevServerTest, TheAgentEnrolsReceivesAPasteAndAcks) {
  testsupport::TempDir home;
  testsupport::FakeTools tools(/*isolated=*/false);
  // Both fakes exit with 0, so the agent sees its clipboard and typing tools succeed and can ack
  // with ok true.
  tools.Add("wl-copy", "exit 0");
  tools.Add("wtype", "exit 0");
  auto env = testsupport::CurrentEnvironment();
  for (const char* v : {"DISPLAY", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "HTTP_PROXY", "http_proxy"}) env.erase(v);
  // erase returns the next iterator, which keeps the loop valid while entries go. It has to run
  // before the FERRYPAD_ settings below, or it would remove those too.
  for (auto it = env.begin(); it != env.end();) it = it->first.rfind("FERRYPAD_", 0) == 0 ? env.erase(it) : std::next(it);
  env["HOME"] = home.path();
  // The fakes' directory comes first, so they win over real tools of the same name in /usr/bin.
  env["PATH"] = tools.Dir() + ":/usr/bin:/bin";
  env["FAKE_OUT"] = tools.OutDir();
  env["WAYLAND_DISPLAY"] = "wayland-test";
  env["FERRYPAD_SERVER"] = server_->BaseURL();
  env["FERRYPAD_ENROLL"] = kCode;
  env["FERRYPAD_AGENT_ADDR"] = "-";
  env["FERRYPAD_SYNTHETIC_DELAY_MS"] = "0";
  {
    // The inner scope ends the first agent before the second starts with the same HOME against the
    // same server.
    testsupport::ChildProcess agentProcess(FERRYPAD_AGENT_BINARY, env);
    ASSERT_TRUE(Run(childSays(&agentProcess, "runSession", 20s))) << agentProcess.Output();
    EXPECT_THAT(agentProcess.Output(), HasSubstr("registered terminal"));
    EXPECT_EQ(server_->ConnectedTerminals().size(), 1u);

    reply r = Run(post(port(), "/paste", "hello from the dev server"));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "{\"delivery_id\":1,\"error\":\"\",\"ok\":true,\"type\":\"ack\"}\n");
    EXPECT_EQ(tools.Read("wl-copy.stdin"), "hello from the dev server");
    agentProcess.Signal(SIGTERM);
    EXPECT_EQ(agentProcess.Wait(), 0);
  }
  // A second start with the code still set: the server answers "already exists" and the
  // agent, already enrolled, goes on and connects.
  testsupport::ChildProcess again(FERRYPAD_AGENT_BINARY, env);
  ASSERT_TRUE(Run(childSays(&again, "runSession", 20s))) << again.Output();
  // The Chinese log text says that the terminal already exists on this server and that the step is
  // skipped.
  EXPECT_THAT(again.Output(), HasSubstr("register: 终端已存在于此服务端，跳过"));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

}  // namespace
}  // namespace devserver
