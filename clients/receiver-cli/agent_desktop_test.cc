// The ferrypad-agent binary end to end: connected to the substitute paste server, it pastes a
// pushed text into the focused window of a headless X11 and a headless Wayland desktop and
// acknowledges it. Real tools, real timings, the program as users run it. On a headless
// GNOME the keys go through the real RemoteDesktop portal, with the consent dialog answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "clients/receiver-cli/agent_process_testing.h"
#include "clients/receiver-cli/desktop_delivery_testing.h"
#include "shared/base/json.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/gnome_desktop.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

constexpr char kText[] = "héllo 你好 🎉\tfrom the agent";

// Pushes one paste, waits for its ack and for the receiver's submission, stops the agent.
void pasteThroughTheAgent(const std::map<std::string, std::string>& env, testsupport::FakePasteServer& server,
                          const std::string& outDir) {
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env);
  ASSERT_TRUE(server.WaitForConnections(1, 30s)) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("[agent] runSession: websocket ready")) << agent.Output();

  server.SendText(R"({"type":"paste","delivery_id":4242,"body":)" + base::QuoteJSON(kText) + "}");
  ASSERT_TRUE(server.WaitForReceived(1, 30s)) << agent.Output();
  EXPECT_EQ(server.Received().at(0), R"({"delivery_id":4242,"error":"","ok":true,"type":"ack"})");

  const std::optional<std::string> got = testsupport::WaitForSubmission(outDir, 1);
  ASSERT_TRUE(got.has_value()) << agent.Output();
  EXPECT_EQ(*got, kText);
  EXPECT_TRUE(agent.WaitFor("[agent] message-status: delivery_id=4242 status=done detail=ack sent"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

TEST(AgentDesktopTest, PastesIntoTheFocusedWindowOnX11) {
  testsupport::X11Desktop x11;
  testsupport::TempDir outDir, home;
  testsupport::StartTkReceiver(x11, outDir.path());

  testsupport::FakePasteServer server;
  std::map<std::string, std::string> env = agent::testing::AgentEnv(home, server.BaseURL(), x11.Env());
  // The Tk receiver pastes on the Ctrl+Shift+V bound for it, whatever its class.
  env["FERRYPAD_PASTE_CHORDS"] = "*=ctrl+shift+v";
  pasteThroughTheAgent(env, server, outDir.path());
}

TEST(AgentDesktopTest, PastesIntoTheFocusedWindowOnWayland) {
  testsupport::WaylandDesktop sway;
  const std::string outDir = testsupport::StartFootReceiver(sway);

  testsupport::TempDir home;
  testsupport::FakePasteServer server;
  std::map<std::string, std::string> env = agent::testing::AgentEnv(home, server.BaseURL(), sway.Env());
  pasteThroughTheAgent(env, server, outDir);
}


// GNOME on Wayland offers wtype no virtual keyboard and this machine has no /dev/uinput for
// ydotool: only the desktop's portal can press the keys, and the agent takes it with nothing
// set, as a user who only installed it runs it. The user consents once, when the agent
// starts; then every text lands in the focused window (a terminal, a GTK text view, a GTK
// terminal) and is submitted.
TEST(AgentDesktopTest, PastesThroughTheRemoteDesktopPortalOnGnome) {
  std::string why;
  if (!testsupport::GnomeDesktop::Available(&why)) GTEST_SKIP() << why;
  testsupport::GnomeDesktop gnome;
  testsupport::TempDir home, outDir;
  ::chmod(outDir.path().c_str(), 0777);

  testsupport::FakePasteServer server;
  std::map<std::string, std::string> env = agent::testing::AgentEnv(home, server.BaseURL(), gnome.Env());
  env["XDG_CURRENT_DESKTOP"] = "GNOME";
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env);
  const agent::testing::KeepOnFailure keep([&] {
    return std::map<std::string, std::string>{{"agent.log", agent.Output()},
                                              {"gnome.log", gnome.Log()},
                                              {"foot-raw", testsupport::ReadFile(outDir.Join("foot/raw"))},
                                              {"textview-events", testsupport::ReadFile(outDir.Join("textview/events"))},
                                              {"vte-events", testsupport::ReadFile(outDir.Join("vte/events"))}};
  });

  // The dialog comes up at the agent's start; answer it until the agent has its keyboard.
  const std::string granted = "[agent] portal: 已通过 RemoteDesktop 门户取得键盘 version=1";
  bool consented = false;
  for (int attempt = 0; attempt < 15 && !consented; ++attempt) {
    gnome.AnswerConsent();
    consented = agent.WaitFor(granted, 4s);
  }
  ASSERT_TRUE(consented) << agent.Output() << gnome.Log();
  EXPECT_TRUE(agent.WaitFor("模拟按键将按顺序尝试: portal → wtype → ydotool", 1s)) << agent.Output();
  EXPECT_TRUE(agent.WaitFor("按键路径: 桌面的 RemoteDesktop 门户 (no virtual keyboard in the compositor", 1s))
      << agent.Output();
  ASSERT_TRUE(server.WaitForConnections(1, 30s)) << agent.Output();

  // The receivers come after the dialog so that the answer's keys cannot reach them: foot,
  // then a GTK 3 text view and a GTK VTE terminal (GNOME's own toolkit, which reads the
  // paste in its main loop), each taking the focus as it opens. 20 texts in a row each.
  const std::vector<std::string> samples = {kText, "plain ascii", "two\nlines", "你好，世界 🎉🎉", "tab\there"};
  const int inARow = agent::testing::InARow();
  int id = 0;
  for (const std::string kind : {"foot", "textview", "vte"}) {
    SCOPED_TRACE(kind);
    agent::testing::RowReport report{"gnome", kind == "textview" ? "gtk-textview" : kind, 0};
    const std::size_t logFrom = agent.Output().size();
    const std::string dir = outDir.Join(kind);
    std::filesystem::create_directories(dir);
    if (kind == "foot") {
      testsupport::WriteFile(dir + "/prompt.py", testsupport::kFootPrompt);
      gnome.StartClient({"foot", "/usr/bin/python3", dir + "/prompt.py", dir});
      ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(dir + "/ready"); }, 20s))
          << gnome.Log();
    } else {
      testsupport::StartGnomeGtkReceiver(gnome, kind, dir);
    }
    for (int i = 1; i <= inARow; ++i) {
      ++id;
      const std::string text = std::to_string(id) + " " + samples[static_cast<std::size_t>(id) % samples.size()];
      const auto sent = std::chrono::steady_clock::now();
      server.SendText(R"({"type":"paste","delivery_id":)" + std::to_string(id) + R"(,"body":)" +
                      base::QuoteJSON(text) + "}");
      ASSERT_TRUE(agent::testing::WaitForAck(server, id)) << "delivery " << id << "\n" << agent.Output();
      report.took.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
      const std::optional<std::string> got = testsupport::WaitForSubmission(dir, i, 20s);
      ASSERT_TRUE(got.has_value()) << "delivery " << id << "\n" << agent.Output() << gnome.Log()
                                   << testsupport::ReadFile(dir + "/events");
      EXPECT_EQ(*got, text) << "delivery " << id << "\n" << testsupport::ReadFile(dir + "/events");
      if (*got == text) ++report.intact;
    }
    report.count = inARow;
    report.lines = agent::testing::LinesOf(agent.Output().substr(logFrom));
    agent::testing::Report(report);
  }
  // One consent for the whole run, and no other key tool was needed.
  const std::string output = agent.Output();
  EXPECT_EQ(output.find("[agent] paste: portal ctrl+shift+v failed"), std::string::npos) << output;
  EXPECT_EQ(output.find("门户取得键盘", output.find(granted) + granted.size()), std::string::npos) << output;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

}  // namespace
