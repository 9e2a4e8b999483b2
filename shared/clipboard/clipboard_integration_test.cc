// The clipboard writers against the real tools on a headless X server and a headless sway,
// both started by the tests themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/testsupport/desktop.h"

namespace {

using namespace std::chrono_literals;

TEST(HeadlessDesktop, X11ServerAcceptsClients) {
  testsupport::X11Desktop x11;
  int status = -1;
  const std::string out = testsupport::RunCapture({"xdpyinfo"}, x11.Env(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("1280x1024"), std::string::npos) << out;
}

TEST(HeadlessDesktop, SwayRunsClientsAndAKeyboard) {
  testsupport::WaylandDesktop wayland;
  wayland.HoldKeyboard();
  testsupport::Process& foot = wayland.StartClient({"foot"});
  EXPECT_TRUE(wayland.WaitForFocusedWindow("foot", 10s)) << wayland.Log();
  EXPECT_TRUE(foot.Running());
  int status = -1;
  const std::string inputs = wayland.Swaymsg({"-t", "get_inputs"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(inputs.find("\"keyboard\""), std::string::npos) << inputs;
}

}  // namespace
