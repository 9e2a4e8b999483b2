#include "shared/desktop/focused_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/format.h"
#include "shared/base/task.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/kde_desktop.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

std::optional<WindowClass> readNow(base::Duration limit = 2s) {
  return base::RunSync(ReadFocusedWindowClass(base::Context::Background().WithTimeout(limit)));
}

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
    const char* desktop;  // XDG_CURRENT_DESKTOP
    std::string want;
  };
  const Case cases[] = {
      {"/run/user/1000/sway-ipc.sock", "wayland-1", ":0", nullptr, "sway"},
      {"/run/user/1000/sway-ipc.sock", "wayland-1", nullptr, "KDE", "sway"},  // the socket says who runs
      {nullptr, "wayland-0", ":0", "GNOME", ""},  // GNOME on Wayland, Xwayland beside it
      {nullptr, "wayland-0", ":0", nullptr, ""},
      {nullptr, "wayland-0", ":0", "KDE", "kwin"},  // Plasma on Wayland, Xwayland beside it
      {nullptr, "wayland-0", nullptr, "kde", "kwin"},
      {nullptr, "wayland-0", nullptr, "ubuntu:KDE", "kwin"},
      {nullptr, nullptr, ":0", "KDE", "x11"},  // Plasma on X11
      {nullptr, nullptr, ":0", nullptr, "x11"},
      {nullptr, " ", " :1 ", "KDE", "x11"},
      {nullptr, nullptr, nullptr, "KDE", ""},
  };
  const auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (const Case& c : cases) {
    testsupport::ScopedEnv s("SWAYSOCK", opt(c.sway));
    testsupport::ScopedEnv w("WAYLAND_DISPLAY", opt(c.wayland));
    testsupport::ScopedEnv d("DISPLAY", opt(c.display));
    testsupport::ScopedEnv x("XDG_CURRENT_DESKTOP", opt(c.desktop));
    EXPECT_EQ(FocusedWindowSource(), c.want) << (c.sway ? c.sway : "-") << " " << (c.wayland ? c.wayland : "-") << " "
                                             << (c.display ? c.display : "-") << " " << (c.desktop ? c.desktop : "-");
  }
}

// Stands in for KWin's scripting on a private bus: owns org.kde.KWin, loads a script
// (loadScript, with its object at /ID, or at /Scripting/ScriptID with "plasma6"), and on run()
// answers first, then calls what the script's callDBus names with "probe-class" and
// "probe-name", as KWin does. "forged-first" has a second connection of its own (not the
// owner of org.kde.KWin) call the same first with "forged"; "silent" never calls back. Every
// call is a line of the record.
constexpr const char* kKwinStandIn = R"py(
import os, re, sys
from gi.repository import Gio, GLib
record, mode = sys.argv[1], sys.argv[2]
XML = '''<node>
<interface name="org.kde.kwin.Scripting">
<method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="i" direction="out"/></method>
<method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
</interface>
<interface name="org.kde.kwin.Script"><method name="run"/><method name="stop"/></interface>
</node>'''
scripting, script = Gio.DBusNodeInfo.new_for_xml(XML).interfaces
scripts = []
loaded = set()
def log(line):
    with open(record, "a") as f:
        f.write(line + "\n")
def answer(conn, target, cls, name):
    try:
        conn.call_sync(target[0], target[1], target[2], target[3], GLib.Variant("(ss)", (cls, name)), None,
                       Gio.DBusCallFlags.NONE, 5000, None)
        return "ok"
    except GLib.Error as e:
        return Gio.DBusError.get_remote_error(e) or e.message
def on_scripting(conn, sender, path, iface, method, params, inv):
    if method == "loadScript":
        file, plugin = params.unpack()
        if plugin in loaded:
            inv.return_value(GLib.Variant("(i)", (-1,)))
            return
        loaded.add(plugin)
        scripts.append((plugin, file, sender))
        n = len(scripts) - 1
        conn.register_object("/Scripting/Script%d" % n if mode == "plasma6" else "/%d" % n, script, on_script, None, None)
        log("loadScript %s mode %o %s" % (plugin, os.stat(file).st_mode & 0o777, file))
        inv.return_value(GLib.Variant("(i)", (n,)))
    else:
        plugin = params.unpack()[0]
        log("unloadScript %s" % plugin)
        inv.return_value(GLib.Variant("(b)", (plugin in loaded,)))
        loaded.discard(plugin)
def on_script(conn, sender, path, iface, method, params, inv):
    plugin, file, loader = scripts[int(re.sub(r"\D", "", path))]
    target = re.search(r'callDBus\("([^"]*)", "([^"]*)", "([^"]*)", "([^"]*)"', open(file).read()).groups()
    log("run %s calls %s" % (plugin, " ".join(target)))
    inv.return_value(None)
    if mode == "forged-first":
        other = Gio.DBusConnection.new_for_address_sync(os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        log("forged answer: " + answer(other, target, "forged", "forged"))
    if mode != "silent":
        log("answer: " + answer(conn, target, "probe-class", "probe-name"))
def acquired(conn, name):
    conn.register_object("/Scripting", scripting, on_scripting, None, None)
def owned(conn, name):
    log("ready")
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.KWin", Gio.BusNameOwnerFlags.NONE, acquired, owned, lambda c, n: sys.exit(1))
GLib.MainLoop().run()
)py";

class KwinReadTest : public ::testing::Test {
 protected:
  // Starts the stand-in in mode and waits until it owns org.kde.KWin; a fatal failure when it
  // does not (call it inside ASSERT_NO_FATAL_FAILURE).
  void startKwin(const std::string& mode) {
    testsupport::WriteFile(dir_.Join("kwin.py"), kKwinStandIn);
    kwin_ = testsupport::Process::Start({"/usr/bin/python3", dir_.Join("kwin.py"), record_, mode}, bus_.Env(),
                                        dir_.Join("kwin.log"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return contains("ready"); }, 10s)) << log();
  }
  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(record_)) return lines;
    std::istringstream in(testsupport::ReadFile(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool contains(const std::string& prefix) const {
    const std::vector<std::string> lines = record();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::string log() const {
    const std::string path = dir_.Join("kwin.log");
    std::string all;
    for (const std::string& line : record()) all += line + "\n";
    return all + (std::filesystem::exists(path) ? testsupport::ReadFile(path) : "");
  }
  // The script file the read handed to loadScript, from the record.
  std::string scriptFile() const {
    for (const std::string& line : record()) {
      if (line.rfind("loadScript ", 0) == 0) return line.substr(line.rfind(' ') + 1);
    }
    return {};
  }

  testsupport::SessionBus bus_;
  testsupport::TempDir dir_, runtime_;
  std::string record_ = dir_.Join("record");
  testsupport::ScopedEnv address_{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()};
  testsupport::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", runtime_.path()};
  testsupport::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "KDE"};
  testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-9"};
  testsupport::ScopedEnv sway_{"SWAYSOCK", std::nullopt};
  testsupport::Process kwin_;
};

// The answer counts only from the owner of org.kde.KWin: another peer's call to the same object,
// made first, is refused and changes nothing. The script is loaded into KWin itself, from a
// file of our own (0600, in XDG_RUNTIME_DIR, gone after the read), and unloaded after it.
TEST_F(KwinReadTest, TakesTheAnswerFromKwinAlone) {
  ASSERT_NO_FATAL_FAILURE(startKwin("forged-first"));
  const std::optional<WindowClass> got = readNow(10s);
  ASSERT_TRUE(got.has_value()) << log();
  EXPECT_EQ(got->names, (std::vector<std::string>{"probe-class", "probe-name"}));
  EXPECT_EQ(got->source, "kwin");
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return contains("unloadScript "); }, 10s)) << log();
  const std::vector<std::string> lines = record();
  ASSERT_EQ(lines.size(), 6u) << log();
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("loadScript ferrypad-active-window-:1\\.[0-9]+ mode 600 " +
                                                runtime_.path() + "/ferrypad-active-window-.*\\.js"));
  const std::string plugin = lines[1].substr(11, lines[1].find(' ', 11) - 11);
  const std::string me = plugin.substr(std::string("ferrypad-active-window-").size());
  EXPECT_EQ(lines[2], "run " + plugin + " calls " + me + " /org/ferrypad/ActiveWindow org.ferrypad.ActiveWindow Class");
  EXPECT_EQ(lines[3], "forged answer: org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(lines[4], "answer: ok");
  EXPECT_EQ(lines[5], "unloadScript " + plugin);
  EXPECT_FALSE(std::filesystem::exists(scriptFile())) << scriptFile();

  // Every read has a connection, a script and a plugin name of its own.
  ASSERT_TRUE(readNow(10s).has_value()) << log();
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return record().size() == 11u; }, 10s)) << log();
  EXPECT_THAT(record()[6], ::testing::Not(::testing::HasSubstr(plugin + " ")));
}

// Plasma 6 keeps a loaded script's object at /Scripting/ScriptID.
TEST_F(KwinReadTest, RunsTheScriptWherePlasma6KeepsIt) {
  ASSERT_NO_FATAL_FAILURE(startKwin("plasma6"));
  const std::optional<WindowClass> got = readNow(10s);
  ASSERT_TRUE(got.has_value()) << log();
  EXPECT_EQ(got->names, (std::vector<std::string>{"probe-class", "probe-name"}));
}

// A KWin that never answers: nothing read once the limit has passed, and the script is
// unloaded all the same.
TEST_F(KwinReadTest, NothingWhenKwinDoesNotAnswerInTime) {
  ASSERT_NO_FATAL_FAILURE(startKwin("silent"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readNow(300ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(testsupport::RunLoopUntil([&] { return contains("unloadScript "); }, 10s)) << log();
  EXPECT_FALSE(std::filesystem::exists(scriptFile())) << scriptFile();
}

TEST_F(KwinReadTest, NothingWithoutKwinOnTheBus) {
  EXPECT_FALSE(readNow(10s).has_value());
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

// Plasma 5.27's own KWin (headless): the class of the window it made active, a Qt 5 field's
// and then a GTK 3 text view's, read as the agent reads it before a delivery. Prints the
// names and the time of a read within the agent's limit.
TEST(FocusedWindowDesktop, ReadsTheClassOfTheActiveWindowOnKwin) {
  testsupport::KdeDesktop::Options options;
  options.portal = true;
  std::string missing = testsupport::KdeDesktop::Missing(options);
  for (const char* path : {"/usr/lib/python3/dist-packages/PyQt5/QtWidgets.abi3.so",
                           "/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib"}) {
    if (::access(path, R_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + path;
  }
  if (!missing.empty()) GTEST_SKIP() << "needs a headless KDE with its portal and the receivers; missing: " << missing;
  testsupport::KdeDesktop kde(options);
  std::string runtimeDir;
  for (const std::string& kv : kde.Env()) {
    if (kv.rfind("XDG_RUNTIME_DIR=", 0) == 0) runtimeDir = kv.substr(16);
  }
  testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", kde.Bus().Address());
  testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir);
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", kde.WaylandDisplay());
  testsupport::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  testsupport::ScopedEnv sway("SWAYSOCK", std::nullopt);
  testsupport::ScopedEnv display("DISPLAY", std::nullopt);
  ASSERT_EQ(FocusedWindowSource(), "kwin");
  testsupport::TempDir out;

  using testsupport::WaylandReceiver;
  struct Case {
    WaylandReceiver receiver;
    std::string windowClass;  // the app id each receiver sets
  };
  for (const Case& c : {Case{WaylandReceiver::qt, "receiver-qt"}, Case{WaylandReceiver::gtkTextView, "receiver-textview"}}) {
    const std::string name = testsupport::WaylandReceiverName(c.receiver);
    SCOPED_TRACE(name);
    const std::string dir = out.Join(name);
    std::filesystem::create_directories(dir);
    // Returns once the window has the keyboard focus: KWin has made it the active window.
    testsupport::StartKdeReceiver(kde, c.receiver, dir);
    const std::optional<WindowClass> got = readNow(10s);
    ASSERT_TRUE(got.has_value()) << kde.Log();
    std::string shown;
    for (const std::string& n : got->names) {
      if (!shown.empty()) shown.push_back(' ');
      shown += base::Quote(n);
    }
    std::printf("[ kwin     ] %s: names %s source %s\n", name.c_str(), shown.c_str(), got->source.c_str());
    EXPECT_EQ(got->names.front(), c.windowClass);
    EXPECT_EQ(got->source, "kwin");

    // Reads in a row within the agent's limit (kWindowClassReadLimit, 200 ms).
    std::vector<double> took;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::optional<WindowClass> again = readNow(200ms);
      took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      ASSERT_TRUE(again.has_value()) << "read " << i << " took " << took.back() << " ms\n" << kde.Log();
      EXPECT_EQ(again->names, got->names);
    }
    std::sort(took.begin(), took.end());
    std::printf("[ kwin     ] %s: a read took %.1f ms (median of %zu), %.1f ms at most\n", name.c_str(),
                took[took.size() / 2], took.size(), took.back());
  }
}

}  // namespace
}  // namespace desktop
