#include "shared/desktop/focused_window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/task.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/testsupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(FocusedWindow, WMClassNames) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::string("xterm\0XTerm\0", 12), {"xterm", "XTerm"}},
      {std::string("gedit\0Gedit", 11), {"gedit", "Gedit"}},  // no final NUL
      {std::string("\0Chromium\0", 10), {"Chromium"}},        // empty instance
      {"", {}},
      {std::string("a\0b\0c\0", 6), {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWMClass(c.value), c.want) << c.value;
}

TEST(FocusedWindow, FocusedViewOfASwayTree) {
  // Shapes as sway 1.7 sends them, cut down: outputs, workspaces, tiled and floating views.
  const std::string tiled = R"({"id":1,"type":"root","focused":false,"nodes":[
    {"id":3,"type":"output","name":"HEADLESS-1","focused":false,"nodes":[
      {"id":4,"type":"workspace","name":"1","focused":false,"nodes":[
        {"id":5,"type":"con","focused":false,"app_id":"foot","nodes":[],"floating_nodes":[]},
        {"id":6,"type":"con","focused":true,"app_id":"org.gnome.TextEditor","name":"Caf\u00e9 \ud83d\ude00",
         "rect":{"x":0,"y":0,"width":640,"height":480},"marks":[],"nodes":[],"floating_nodes":[]}
      ],"floating_nodes":[]}]}],"floating_nodes":[]})";
  const std::string floatingXwayland = R"({"id":1,"focused":false,"nodes":[{"id":4,"focused":false,"nodes":[],
    "floating_nodes":[{"id":9,"focused":true,"app_id":null,"window_properties":{"class":"XTerm","instance":"xterm",
    "title":"x","transient_for":null},"shell":"xwayland"}]}]})";
  const std::string emptyWorkspace = R"({"id":1,"focused":false,"nodes":[{"id":4,"type":"workspace","focused":true,
    "nodes":[],"floating_nodes":[]}]})";
  const std::string nothingFocused = R"({"id":1,"focused":false,"nodes":[]})";
  struct Case {
    std::string json;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {tiled, std::vector<std::string>{"org.gnome.TextEditor"}},
      {floatingXwayland, std::vector<std::string>{"xterm", "XTerm"}},
      {emptyWorkspace, std::nullopt},
      {nothingFocused, std::nullopt},
      {"", std::nullopt},
      {tiled.substr(0, tiled.size() / 2), std::nullopt},
      {tiled + "x", std::nullopt},
      {std::string(5000, '[') + std::string(5000, ']'), std::nullopt},  // too deep: refused, no crash
  };
  for (const Case& c : cases) {
    const std::optional<WindowClass> got = FocusedFromSwayTree(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json.substr(0, 80);
    if (got) {
      EXPECT_EQ(got->names, *c.want);
      EXPECT_EQ(got->source, "sway");
    }
  }
}

TEST(FocusedWindow, SourceFollowsTheDesktop) {
  struct Case {
    const char* sway;
    const char* wayland;
    const char* display;
    std::string want;
  };
  const Case cases[] = {
      {"/run/user/1000/sway-ipc.sock", "wayland-1", ":0", "sway"},
      {nullptr, "wayland-0", ":0", ""},  // GNOME or KDE on Wayland, Xwayland beside it
      {nullptr, nullptr, ":0", "x11"},
      {nullptr, " ", " :1 ", "x11"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv s("SWAYSOCK", c.sway ? std::optional<std::string>(c.sway) : std::nullopt);
    testsupport::ScopedEnv w("WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
    testsupport::ScopedEnv d("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
    EXPECT_EQ(FocusedWindowSource(), c.want) << (c.sway ? c.sway : "-") << (c.wayland ? c.wayland : "-");
  }
}

std::optional<WindowClass> readNow(base::Duration limit = 2s) {
  return base::RunSync(ReadFocusedWindowClass(base::Context::Background().WithTimeout(limit)));
}

// A Tk window whose entry field (a child window without WM_CLASS) holds the focus: the class
// comes from the top-level above it.
TEST(FocusedWindowDesktop, ReadsTheClassOfTheFocusedTopLevelOnX11) {
  testsupport::X11Desktop x11;
  testsupport::TempDir dir;
  const std::string script = dir.Join("win.tcl");
  std::ofstream(script) << "wm title . classprobe\nentry .e\npack .e\nupdate\nfocus -force .e\n"
                           "after 200 {focus -force .e; set f [open [lindex $argv 0] w]; close $f}\n";
  x11.StartClient({"wish", script, "-name", "probeinstance", "--", dir.Join("ready")});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ::access(dir.Join("ready").c_str(), F_OK) == 0; }, 10s));
  testsupport::ScopedEnv display("DISPLAY", x11.Display());
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testsupport::ScopedEnv sway("SWAYSOCK", std::nullopt);
  std::optional<WindowClass> got;
  // The focus lands once Tk has mapped the window.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (got = readNow()).has_value(); }, 10s));
  EXPECT_EQ(got->names, (std::vector<std::string>{"probeinstance", "Probeinstance"}));
  EXPECT_EQ(got->source, "x11");
}

TEST(FocusedWindowDesktop, NothingWithoutAnXServer) {
  testsupport::ScopedEnv display("DISPLAY", ":987");
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testsupport::ScopedEnv sway("SWAYSOCK", std::nullopt);
  EXPECT_FALSE(readNow().has_value());
}

TEST(FocusedWindowDesktop, ReadsTheAppIdOfTheFocusedViewOnSway) {
  testsupport::WaylandDesktop sway;
  sway.StartClient({"foot", "--app-id=probe.app", "sh", "-c", "sleep 600"});
  ASSERT_TRUE(sway.WaitForFocusedWindow("probe.app", 15s)) << sway.Log();
  testsupport::ScopedEnv sock("SWAYSOCK", sway.SwaySocket());
  const std::optional<WindowClass> got = readNow();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->names, (std::vector<std::string>{"probe.app"}));
  EXPECT_EQ(got->source, "sway");
}

TEST(FocusedWindowDesktop, NothingFromASwaySocketThatIsGone) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv sock("SWAYSOCK", dir.Join("sway-ipc.sock"));
  EXPECT_FALSE(readNow().has_value());
}

}  // namespace
}  // namespace desktop
