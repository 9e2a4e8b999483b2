// The agent binary started as a child: banner, identity file, server address, enrolment, fatal
// lines and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include "shared/testsupport/child_process.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/raw_http_server.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::RawHTTPServer;
using testsupport::RawResponse;

// Has to equal the address built into the agent. Names under .invalid never resolve, so a start
// without any settings reaches no real server.
constexpr char kProduction[] = "https://paste.ferrypad.invalid";
// Nothing listens there: every dial fails at once with a connection refused.
constexpr char kDeadServer[] = "http://127.0.0.1:9";

// Each test prepares a home directory and env_, then starts the real binary as a child and judges
// it by its messages, its exit status and the identity file it leaves behind.
class AgentStartTest : public testing::Test {
 protected:
  AgentStartTest() {
    std::filesystem::create_directories(home_.Join("bin"));
    // PATH names an empty directory, so tools installed on the machine are not found and the
    // banner is the same everywhere. The address "-" turns the local status endpoint off, so the
    // children need no fixed port.
    env_ = {
        {"HOME", home_.path()},
        {"PATH", home_.Join("bin")},
        {"FERRYPAD_AGENT_ADDR", "-"},
        {"TZ", "UTC"},
    };
  }

  std::string ConfigFile() const { return home_.Join(".config/ferrypad/agent.json"); }

  // Writes the file in the layout the agent itself uses, with a fixed identity. Only the address
  // and the registered flag differ between tests.
  void WriteConfig(const std::string& serverURL, bool registered) {
    std::filesystem::create_directories(home_.Join(".config/ferrypad"));
    testsupport::WriteFile(ConfigFile(),
                           "{\n  \"server_url\": \"" + serverURL +
                               "\",\n  \"terminal_id\": \"0b6f2c1e-8a1d-4f3e-9c2b-7d5e4a3b2c1d\",\n  \"secret\": "
                               "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\",\n  "
                               "\"registered\": " +
                               (registered ? "true" : "false") + "\n}",
                           0600);
  }

  // Starts the agent, waits until it is dialling (signals are captured by then), stops it
  // with sig and returns its messages; expects exit status 0.
  std::vector<std::string> RunUntilDialling(int sig = SIGINT) {
    // The agent would go on dialling for ever, so the signal is what ends it. Status 0 shows that
    // the signal was caught and led to an orderly end.
    testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
    EXPECT_TRUE(agent.WaitFor("websocket:") || agent.WaitFor("ws url:")) << agent.Output();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    return agent.Messages();
  }

  // Runs the agent to a fatal end; expects exit status 1.
  std::vector<std::string> RunToFatal() {
    // No signal is sent here: the agent has to give up by itself.
    testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
    EXPECT_EQ(agent.Wait(), 1) << agent.Output();
    return agent.Messages();
  }

  testsupport::TempDir home_;
  std::map<std::string, std::string> env_;
};

// Takes fewer than n when there are fewer, so that a short output fails in the matcher, which
// prints it, and does not read past the end.
std::vector<std::string> Head(const std::vector<std::string>& v, std::size_t n) {
  return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
}

TEST_F(AgentStartTest, FirstStartCreatesTheIdentityAndPrintsTheBanner) {
  const auto lines = RunUntilDialling();
  const std::string path = ConfigFile();
  // Eight lines of banner, then the new identity, the effective address and the first dial. Of the
  // variables in env_, only FERRYPAD_AGENT_ADDR is among the settings the banner lists. Without
  // DISPLAY, xdotool is left out of the order of key tools.
  EXPECT_THAT(Head(lines, 11),
              ElementsAre("=== ferrypad-agent（Velunde · 命令行接收端）===", "版本: 1.0.2",
                          std::string("服务端地址: ") + kProduction, "配置文件: " + path, "环境变量 FERRYPAD_AGENT_ADDR=-",
                          "图形会话 DISPLAY=(未设置)，xdotool 不可用，自动粘贴大概率无效",
                          "模拟按键将按顺序尝试: wtype → ydotool",
                          "按键工具检测: xdotool=未找到, wtype=未找到, ydotool=未找到",
                          "created new terminal id; set FERRYPAD_ENROLL=<code> from web and restart agent to register",
                          std::string("当前生效服务端地址: ") + kProduction, testing::StartsWith("websocket: ")));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the terminal's secret, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(home_.Join(".config/ferrypad").c_str(), &st), 0);
  // The usual umask of 0022 takes nothing away from 0755, so the expected mode is 0755 itself.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~0022u);
  const std::string file = testsupport::ReadFile(path);
  // The id is a random UUID: the fixed 4 is its version, and one of 8, 9, a or b marks its
  // variant. The secret is 32 bytes written as 64 hex digits. The file ends at the brace, without
  // a line feed.
  EXPECT_THAT(file, testing::MatchesRegex("\\{\n  \"server_url\": \"https://paste.ferrypad.invalid\",\n"
                                          "  \"terminal_id\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\",\n  \"secret\": \"[0-9a-f]{64}\",\n"
                                          "  \"registered\": false\n\\}"));
}

TEST_F(AgentStartTest, SettingsAreListedAndTheEnrolmentCodeIsMasked) {
  // Two degrees of trimming show in the banner: the server line loses the spaces and both slashes,
  // while the line that lists the variable loses only the spaces.
  env_["FERRYPAD_SERVER"] = std::string("  ") + kDeadServer + "//  ";
  env_["FERRYPAD_ENROLL"] = "  secret-code-4711 ";
  env_["FERRYPAD_CLIPBOARD_BACKEND"] = " x11 ";
  // A value of nothing but spaces counts as not set, so the banner has no line for it.
  env_["FERRYPAD_X11_CLIP_FIRST"] = "   ";
  env_["DISPLAY"] = " :7 ";
  env_["WAYLAND_DISPLAY"] = "wayland-1";
  // An executable of this name is enough for the tool to be reported as installed.
  testsupport::WriteFile(home_.Join("bin/ydotool"), "#!/bin/sh\nexit 0\n", 0755);
  // The enrolment is attempted against an address that refuses the connection, which is fatal.
  const auto lines = RunToFatal();
  // No compositor behind wayland-1: the key path line says why the usual order stands.
  EXPECT_THAT(Head(lines, 13),
              ElementsAre("=== ferrypad-agent（Velunde · 命令行接收端）===", "版本: 1.0.2",
                          std::string("服务端地址: ") + kDeadServer, testing::StartsWith("配置文件: "),
                          std::string("环境变量 FERRYPAD_SERVER=") + kDeadServer + "//",
                          "环境变量 FERRYPAD_ENROLL=******", "环境变量 FERRYPAD_AGENT_ADDR=-",
                          "环境变量 FERRYPAD_CLIPBOARD_BACKEND=x11", "图形会话 DISPLAY=:7", "WAYLAND_DISPLAY=wayland-1",
                          "模拟按键将按顺序尝试: wtype → xdotool → ydotool",
                          "按键路径: the compositor's globals could not be read (XDG_RUNTIME_DIR is not set: the "
                          "compositor's socket cannot be found)",
                          "按键工具检测: xdotool=未找到, wtype=未找到, ydotool=已安装"));
  // This hint needs all three conditions: a DISPLAY, no xdotool and an installed ydotool.
  EXPECT_THAT(lines.at(13), HasSubstr("提示：未检测到 xdotool，将用 ydotool 发键"));
  EXPECT_THAT(lines.back(), testing::StartsWith("register: "));
  // Covers every message, the enrolment's error included, and not just the banner line with the
  // mask.
  for (const std::string& l : lines) EXPECT_THAT(l, testing::Not(HasSubstr("secret-code-4711")));
}

TEST_F(AgentStartTest, OverrideWithAnotherHostClearsRegistration) {
  WriteConfig("https://old.example", true);
  env_["FERRYPAD_SERVER"] = kDeadServer;
  // SIGTERM here, while other tests use SIGINT: both have to end the agent with status 0.
  const auto lines = RunUntilDialling(SIGTERM);
  // The effective address is logged before the override is applied, so this line still shows the
  // stored one.
  EXPECT_THAT(lines, testing::Contains("当前生效服务端地址: https://old.example"));
  EXPECT_THAT(lines, testing::Contains("已切换服务端地址，需用新站点网页上的注册码完成登记（见下方 FERRYPAD_ENROLL 说明）"));
  EXPECT_THAT(lines, testing::Contains(std::string("server_url 已按 FERRYPAD_SERVER 更新为 ") + kDeadServer));
  const std::string file = testsupport::ReadFile(ConfigFile());
  EXPECT_THAT(file, HasSubstr(std::string("\"server_url\": \"") + kDeadServer + "\""));
  // A registration belongs to one server, so a new host needs a new enrolment.
  EXPECT_THAT(file, HasSubstr("\"registered\": false"));
}

TEST_F(AgentStartTest, OverrideOfThePathOnlyKeepsRegistration) {
  WriteConfig(std::string(kDeadServer) + "/old", true);
  // The host stays the same and only the path changes, so the registration is kept. The trailing
  // slash is removed before the address is saved, which leaves /new.
  env_["FERRYPAD_SERVER"] = std::string(kDeadServer) + "/new/";
  const auto lines = RunUntilDialling();
  EXPECT_THAT(lines, testing::Not(testing::Contains(HasSubstr("已切换服务端地址"))));
  EXPECT_THAT(lines, testing::Contains(std::string("server_url 已按 FERRYPAD_SERVER 更新为 ") + kDeadServer + "/new"));
  EXPECT_THAT(testsupport::ReadFile(ConfigFile()), HasSubstr("\"registered\": true"));
}

TEST_F(AgentStartTest, OverrideEqualToTheStoredAddressChangesNothing) {
  WriteConfig(kDeadServer, true);
  const std::string before = testsupport::ReadFile(ConfigFile());
  // Without its trailing slash the override equals the stored address, so nothing is saved and the
  // file stays the same byte for byte.
  env_["FERRYPAD_SERVER"] = std::string(kDeadServer) + "/";
  const auto lines = RunUntilDialling();
  EXPECT_THAT(lines, testing::Not(testing::Contains(HasSubstr("server_url 已按"))));
  EXPECT_EQ(testsupport::ReadFile(ConfigFile()), before);
}

TEST_F(AgentStartTest, LegacyLocalAddressIsMigrated) {
  // The spaces and the trailing slash must not keep the old default address from being recognised.
  WriteConfig(" http://127.0.0.1:8787/ ", false);
  const auto lines = RunUntilDialling();
  EXPECT_THAT(lines, testing::Contains(std::string("已将旧版默认本机地址迁移为生产地址 ") + kProduction));
  // The migration comes before this line, so it already shows the new address.
  EXPECT_THAT(lines, testing::Contains(std::string("当前生效服务端地址: ") + kProduction));
  EXPECT_THAT(testsupport::ReadFile(ConfigFile()), HasSubstr(std::string("\"server_url\": \"") + kProduction + "\""));
}

TEST_F(AgentStartTest, MalformedIdentityFileIsFatal) {
  std::filesystem::create_directories(home_.Join(".config/ferrypad"));
  // Blank content is an error and is not treated like a missing file, for which a new identity
  // would be created.
  testsupport::WriteFile(ConfigFile(), "  \n", 0600);
  const auto lines = RunToFatal();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::Not(HasSubstr("当前生效服务端地址")));
  // Eight banner lines and the error make nine. The banner is printed before the identity file is
  // loaded, so it appears even when that fails.
  EXPECT_EQ(lines.size(), 9u) << "the banner, then the error's text alone";
}

// "Max open files  <soft>  <hard>  files" of /proc/PID/limits.
std::pair<std::string, std::string> openFileLimits(int pid) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // After the label come the soft limit, the hard limit and the unit. The limits are kept as
    // text because the kernel may print "unlimited" in place of a number.
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(AgentStartTest, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit has to lie above the lowered soft one, or there would be nothing to raise.
  ASSERT_GT(saved.rlim_max, 64u);
  rlimit low = saved;
  low.rlim_cur = 64;  // inherited by the agent started below
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Started between the two setrlimit calls: the child inherits the low limit, and the test
  // process gets its own back at once.
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Raising the limit is the first step of the agent's start, so it is done by the time the agent
  // dials.
  ASSERT_TRUE(agent.WaitFor("websocket:")) << agent.Output();
  const auto [soft, hard] = openFileLimits(agent.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "64");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

TEST_F(AgentStartTest, ToolsDoNotInheritTheEnrolmentCode) {
  testsupport::FakePasteServer server;
  testsupport::FakeTools tools;
  tools.RecordEnv({"FERRYPAD_ENROLL"});
  tools.Add("xsel", "exit 0");
  tools.Add("xdotool", "exit 0", false);
  WriteConfig(server.BaseURL(), false);
  env_["PATH"] = tools.Dir();
  env_["FAKE_OUT"] = tools.OutDir();
  // With a DISPLAY the delivery goes through the X11 tools, xsel for the clipboard and xdotool for
  // the keys.
  env_["DISPLAY"] = ":99";
  env_["FERRYPAD_ENROLL"] = "CODE-42";
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
  ASSERT_TRUE(server.WaitForConnections(1, 30s)) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("[agent] runSession: websocket ready")) << agent.Output();
  server.SendText(R"({"type":"paste","delivery_id":1,"body":"x"})");
  // The delivery is over at this line, so both tools have run and left their records.
  ASSERT_TRUE(agent.WaitFor("status=done")) << agent.Output();
  for (const char* tool : {"xsel.env", "xdotool.env"}) {
    // The variable has to be absent, not merely empty. The agent removes it from its own
    // environment once the enrolment is over, and its children inherit the result.
    EXPECT_THAT(tools.Read(tool), HasSubstr("FERRYPAD_ENROLL=<unset>")) << tool;
    EXPECT_THAT(tools.Read(tool), testing::Not(HasSubstr("CODE-42"))) << tool;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

TEST_F(AgentStartTest, AnIdentityPathThatIsNoFileIsFatalAtOnce) {
  std::filesystem::create_directories(home_.Join(".config/ferrypad"));
  // Opening a named pipe for reading normally blocks until a writer comes, so an agent that simply
  // opened this path could hang instead of failing.
  ASSERT_EQ(::mkfifo(ConfigFile().c_str(), 0600), 0);
  const auto lines = RunToFatal();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "refusing to use " + ConfigFile() +
                              ": it is a named pipe, not a regular file: remove it, and the agent creates a new identity");
}

// The agent binary started with FERRYPAD_ENROLL against a server that answers the enrolment
// as scripted and refuses the agent channel.
class EnrolAtStartTest : public testing::Test {
 protected:
  // The code has spaces around it, and the success test expects it to reach the server without
  // them. No tool is on PATH, since these tests deliver nothing.
  EnrolAtStartTest() {
    std::filesystem::create_directories(home_.Join(".config/ferrypad"));
    env_ = {{"HOME", home_.path()}, {"PATH", home_.path()}, {"FERRYPAD_AGENT_ADDR", "-"},
            {"FERRYPAD_ENROLL", " CODE-42 "}};
  }
  // Compact JSON, unlike the indented form the agent writes, so a file that the agent has saved
  // can be told from one it left alone.
  void WriteConfig(const std::string& serverURL, bool registered) {
    testsupport::WriteFile(ConfigFile(), "{\"server_url\":\"" + serverURL + "\",\"terminal_id\":\"" + kID +
                                             "\",\"secret\":\"s3cret\",\"registered\":" +
                                             (registered ? "true" : "false") + "}",
                           0600);
  }
  std::string ConfigFile() const { return home_.Join(".config/ferrypad/agent.json"); }

  static constexpr char kID[] = "0b6f2c1e-8a1d-4f3e-9c2b-7d5e4a3b2c1d";
  testsupport::TempDir home_;
  std::map<std::string, std::string> env_;
};

// The enrolment is the POST. Any other request is the agent trying to open its channel, and the
// 401 keeps a session from starting. The answer is captured by value because the returned function
// outlives this call.
RawHTTPServer::Responder enrolmentAnswers(std::string enrolment) {
  return [enrolment](const std::string& request, int) {
    if (request.starts_with("POST ")) return enrolment;
    return RawResponse("HTTP/1.1 401 Unauthorized", {}, "");
  };
}

TEST_F(EnrolAtStartTest, SuccessMarksTheTerminalRegisteredAndStartGoesOn) {
  RawHTTPServer server(enrolmentAnswers(RawResponse("HTTP/1.1 201 Created", {}, "{}")));
  WriteConfig(server.URL(), false);
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
  EXPECT_TRUE(agent.WaitFor("websocket:")) << agent.Output();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  EXPECT_THAT(agent.Messages(), testing::Contains(std::string("registered terminal ") + kID));
  // The space after the colon appears only in the agent's own layout, so this also shows that the
  // file was written anew.
  EXPECT_THAT(testsupport::ReadFile(ConfigFile()), HasSubstr("\"registered\": true"));
  ASSERT_FALSE(server.Requests().empty());
  const std::string request = server.Requests()[0];
  // The body starts after the blank line that ends the headers, and the 4 skips that separator.
  EXPECT_THAT(request.substr(request.find("\r\n\r\n") + 4), HasSubstr("\"code\":\"CODE-42\""));
}

TEST_F(EnrolAtStartTest, AlreadyExistsIsSkippedOnlyForARegisteredTerminal) {
  // The same 409 answer is harmless for a terminal already marked as registered, and fatal for one
  // that is not.
  for (bool registered : {true, false}) {
    RawHTTPServer server(enrolmentAnswers(RawResponse("HTTP/1.1 409 Conflict", {}, "terminal already exists")));
    WriteConfig(server.URL(), registered);
    const std::string before = testsupport::ReadFile(ConfigFile());
    testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
    if (registered) {
      EXPECT_TRUE(agent.WaitFor("websocket:")) << agent.Output();
      agent.Signal(SIGINT);
      EXPECT_EQ(agent.Wait(), 0) << agent.Output();
      EXPECT_THAT(agent.Messages(), testing::Contains("register: 终端已存在于此服务端，跳过"));
    } else {
      EXPECT_EQ(agent.Wait(), 1) << agent.Output();
      EXPECT_EQ(agent.Messages().back(), "register: 409 Conflict: terminal already exists");
    }
    // Neither case saves the file: a 409 does not turn an unregistered terminal into a registered
    // one.
    EXPECT_EQ(testsupport::ReadFile(ConfigFile()), before) << registered;
  }
}

TEST_F(EnrolAtStartTest, AnyOtherFailureEndsTheStart) {
  RawHTTPServer server(enrolmentAnswers(RawResponse("HTTP/1.1 500 Internal Server Error", {}, "")));
  // The terminal is marked as registered, yet that excuses only the 409: a 500 is fatal all the
  // same.
  WriteConfig(server.URL() + "/", true);
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env_);
  EXPECT_EQ(agent.Wait(), 1) << agent.Output();
  // The server's body follows the status, and as it is empty here, the line ends after the colon
  // and the space.
  EXPECT_EQ(agent.Messages().back(), "register: 500 Internal Server Error: ");
  // The start ended before the connection loop, so nothing was dialled for the channel.
  EXPECT_THAT(agent.Messages(), testing::Not(testing::Contains(testing::StartsWith("websocket:"))));
}

}  // namespace
