// The ferrypad-agent binary end to end on a headless KDE Plasma (kwin_wayland --virtual):
// Plasma's own Klipper holds every text, KWin names the active window, the real RemoteDesktop
// portal with its KDE backend presses the chord chosen for it, and a stock Qt 5 field and a
// stock GTK 3 text view (Ctrl+V pastes, Ctrl+Shift+V does nothing), both on Wayland, must
// submit each text intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clients/receiver-cli/agent_process_testing.h"
#include "clients/receiver-cli/desktop_delivery_testing.h"
#include "shared/base/json.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/kde_desktop.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

// What the receivers need beyond the desktop, with the Debian package of each ("" when all is there).
std::string receiversMissing() {
  const std::pair<const char*, const char*> needed[] = {
      {"/usr/lib/python3/dist-packages/PyQt5/QtWidgets.abi3.so", "python3-pyqt5"},
      {"/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib", "gir1.2-gtk-3.0"},
  };
  std::string missing;
  for (const auto& [path, package] : needed) {
    if (::access(path, R_OK) != 0) {
      missing += (missing.empty() ? "" : ", ") + std::string(path) + " (Debian: " + package + ")";
    }
  }
  return missing;
}

std::string eventsOf(const std::string& dir) {
  return std::filesystem::exists(dir + "/events") ? testsupport::ReadFile(dir + "/events") : std::string();
}

// KDE on Wayland offers wtype no virtual keyboard and this machine has no /dev/uinput for
// ydotool: the desktop's portal presses the keys, and the agent takes it with nothing set. A
// caller without an application id is granted at once, with no dialog. On KDE the automatic
// clipboard choice is Klipper, which serves the text from inside the desktop; every text must
// still land in the focused window (Qt, KDE's own toolkit, and GTK, which reads the paste in
// its main loop) and be submitted. Neither window binds Ctrl+Shift+V: a text arrives only
// when the agent read the window's class through KWin and the portal pressed Ctrl+V.
TEST(KdeAgentDesktopTest, PastesThroughTheRemoteDesktopPortalAndKlipperOnKde) {
  testsupport::KdeDesktop::Options options;
  options.portal = true;
  const std::string missing = testsupport::KdeDesktop::Missing(options) + receiversMissing();
  if (!missing.empty()) GTEST_SKIP() << "needs a headless KDE with its portal; missing: " << missing;
  testsupport::KdeDesktop kde(options);
  testsupport::TempDir home, outDir;
  ::chmod(outDir.path().c_str(), 0777);

  testsupport::FakePasteServer server;
  std::map<std::string, std::string> env = agent::testing::AgentEnv(home, server.BaseURL(), kde.Env());
  env["XDG_CURRENT_DESKTOP"] = "KDE";
  env["KDE_FULL_SESSION"] = "true";
  env["KDE_SESSION_VERSION"] = "5";
  testsupport::ChildProcess agent(FERRYPAD_AGENT_BINARY, env);
  const agent::testing::KeepOnFailure keep([&] {
    return std::map<std::string, std::string>{{"agent.log", agent.Output()},
                                              {"kde.log", kde.Log()},
                                              {"qt-events", eventsOf(outDir.Join("qt"))},
                                              {"gtk-textview-events", eventsOf(outDir.Join("gtk-textview"))}};
  });

  const std::string granted = "[agent] portal: 已通过 RemoteDesktop 门户取得键盘 version=1";
  ASSERT_TRUE(agent.WaitFor(granted, 60s)) << agent.Output() << kde.Log();
  ASSERT_TRUE(server.WaitForConnections(1, 30s)) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("[agent] runSession: websocket ready")) << agent.Output();
  // Nothing set: the agent finds the portal the only key path here, ahead of ydotool.
  EXPECT_TRUE(agent.WaitFor("模拟按键将按顺序尝试: portal → ydotool → wtype", 1s)) << agent.Output();
  EXPECT_TRUE(agent.WaitFor("按键路径: 桌面的 RemoteDesktop 门户 (no virtual keyboard in the compositor", 1s))
      << agent.Output();

  const std::vector<std::string> samples = {"héllo 你好 🎉\tfrom the agent", "plain ascii", "two\nlines",
                                            "你好，世界 🎉🎉", "tab\there"};
  const int count = agent::testing::InARow();
  int id = 0;
  using testsupport::WaylandReceiver;
  struct receiverCase {
    WaylandReceiver receiver;
    std::string windowClass;  // its app id, as KWin reports it first
  };
  for (const receiverCase& c : {receiverCase{WaylandReceiver::qt, "receiver-qt"},
                                receiverCase{WaylandReceiver::gtkTextView, "receiver-textview"}}) {
    const std::string name = testsupport::WaylandReceiverName(c.receiver);
    SCOPED_TRACE(name);
    const std::string dir = outDir.Join(name);
    std::filesystem::create_directories(dir);
    testsupport::StartKdeReceiver(kde, c.receiver, dir, testsupport::PasteBinding::stock);
    agent::testing::RowReport report{"kde", name, 0};
    const std::size_t logFrom = agent.Output().size();
    for (int i = 1; i <= count; ++i) {
      ++id;
      const std::string text = std::to_string(id) + " " + samples[static_cast<std::size_t>(id) % samples.size()];
      const auto sent = std::chrono::steady_clock::now();
      server.SendText(R"({"type":"paste","delivery_id":)" + std::to_string(id) + R"(,"body":)" +
                      base::QuoteJSON(text) + "}");
      ASSERT_TRUE(agent::testing::WaitForAck(server, id)) << "delivery " << id << "\n" << agent.Output();
      report.took.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
      const std::optional<std::string> got = testsupport::WaitForSubmission(dir, i, 20s);
      ASSERT_TRUE(got.has_value()) << "delivery " << id << "\n" << agent.Output() << kde.Log() << eventsOf(dir);
      EXPECT_EQ(*got, text) << "delivery " << id << "\n" << eventsOf(dir);
      if (*got == text) ++report.intact;
      // Klipper, not the wl-copy behind it, held the text: the agent could not watch the fetch.
      EXPECT_TRUE(agent.WaitFor("[agent] paste: take not observed delivery_id=" + std::to_string(id) +
                                " reason=klipper serves the clipboard"))
          << agent.Output();
      // The class came from KWin, and the portal pressed the chord chosen for it.
      EXPECT_TRUE(agent.WaitFor("[agent] paste: chord delivery_id=" + std::to_string(id) + " window=\"" +
                                c.windowClass + "/", 1s))
          << agent.Output();
      const std::string output = agent.Output();
      const std::size_t chordLine = output.find("[agent] paste: chord delivery_id=" + std::to_string(id) + " ");
      ASSERT_NE(chordLine, std::string::npos) << output;
      EXPECT_THAT(output.substr(chordLine, output.find('\n', chordLine) - chordLine),
                  ::testing::EndsWith(" source=kwin chord=ctrl+v reason=not a terminal"));
      EXPECT_TRUE(agent.WaitFor("[agent] paste: portal ctrl+v ok delivery_id=" + std::to_string(id), 1s))
          << agent.Output();
    }
    report.count = count;
    report.lines = agent::testing::LinesOf(agent.Output().substr(logFrom));
    agent::testing::Report(report);
  }
  // One portal session for the whole run, and every chord went through it.
  const std::string output = agent.Output();
  EXPECT_EQ(output.find("[agent] paste: portal ctrl+v failed"), std::string::npos) << output;
  EXPECT_EQ(output.find("[agent] paste: portal ctrl+shift+v"), std::string::npos) << output;
  EXPECT_EQ(output.find("门户取得键盘", output.find(granted) + granted.size()), std::string::npos) << output;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

}  // namespace
