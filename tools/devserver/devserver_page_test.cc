// The dev server's page in a real browser: a person types a text (non-ASCII included) into
// the page in headless chromium and sends it with Ctrl+Enter; the real agent pastes it into
// the focused window of a headless X11 desktop, and the page says it was delivered. With the
// agent gone, the next send (the Send button) says that no terminal is connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "shared/testsupport/browser.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

constexpr char kCode[] = "PAGETEST";
constexpr char kText[] = "héllo wörld, 你好 🎉 from the page";

constexpr char kNewestOutcome[] = "document.querySelector('#sends .outcome').textContent";

TEST(DevServerPageTest, APersonSendsATextThatLandsInTheFocusedWindow) {
  testsupport::TempDir work, home, outDir;
  const std::string portFile = work.Join("port");
  testsupport::Process server = testsupport::Process::Start(
      {FERRYPAD_DEVSERVER_BINARY, "--listen", "127.0.0.1:0", "--port-file", portFile, "--code", kCode},
      testsupport::EnvironmentWith({}), work.Join("devserver.log"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ReadFile(portFile).empty(); }, 20s))
      << testsupport::ReadFile(work.Join("devserver.log"));
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(testsupport::ReadFile(portFile)));

  testsupport::X11Desktop x11;
  testsupport::StartTkReceiver(x11, outDir.path());
  std::map<std::string, std::string> env = testsupport::AgentEnv(x11.Env(), home.path());
  for (const char* v : {"HTTP_PROXY", "http_proxy"}) env.erase(v);
  env["FERRYPAD_SERVER"] = base;
  env["FERRYPAD_ENROLL"] = kCode;
  auto agent = std::make_unique<testsupport::ChildProcess>(FERRYPAD_AGENT_BINARY, env);
  ASSERT_TRUE(agent->WaitFor("runSession: websocket ready", 30s)) << agent->Output();

  testsupport::HeadlessBrowser page(base + "/");
  EXPECT_EQ(page.Eval("document.getElementById('code').textContent"), kCode);
  // The terminal list is the server's at page load, then refreshed every 2 s.
  EXPECT_TRUE(page.WaitFor("document.getElementById('terminals').textContent.length === 36", "true"))
      << page.Eval("document.getElementById('terminals').textContent");

  page.Eval("document.getElementById('text').focus()");
  page.InsertText(kText);
  EXPECT_EQ(page.Eval("document.getElementById('text').value"), kText);
  page.PressKey("Enter", 13, 2);  // Ctrl+Enter sends
  EXPECT_TRUE(page.WaitFor(kNewestOutcome, "delivered", 60s)) << page.Eval(kNewestOutcome) << "\n" << agent->Output();
  const std::optional<std::string> got = testsupport::WaitForSubmission(outDir.path(), 1);
  ASSERT_TRUE(got.has_value()) << agent->Output();
  EXPECT_EQ(*got, kText);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
  agent.reset();
  EXPECT_TRUE(page.WaitFor("document.getElementById('terminals').textContent", "none"));
  page.Eval("document.getElementById('send').click()");
  EXPECT_TRUE(page.WaitFor(kNewestOutcome, "no terminal connected")) << page.Eval(kNewestOutcome);
  EXPECT_EQ(page.Eval("document.querySelectorAll('#sends li').length"), "2");
}

}  // namespace
