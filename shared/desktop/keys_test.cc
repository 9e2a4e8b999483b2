/*
 * Checks how the key tools are ordered and how their runs behave, comparing exact argument lists
 * and log lines. Table tests set environment variables and call the pure choices (tool order, KDE
 * guess, socket path), while the fixture tests put small shell scripts in place of xdotool, wtype
 * and ydotool. A call such as emitSyntheticPaste walks the order and starts those scripts; the
 * recorded calls, arguments and environment then show what was pressed, and the captured log shows
 * what was reported. The process environment is the state shared by test and code, so variables,
 * scripts and sockets have to be in place before the call that reads them.
 */
#include "shared/desktop/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "shared/base/task.h"
#include "shared/testsupport/desktop_standins.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using argvList = std::vector<std::string>;

// Every variable the tool order and the key runs read, cleared for the test.
class KeysEnv {
 protected:
  // Unset, not empty: without this the expected orders would depend on the desktop session that
  // happens to run the tests. Tests that need a value put their own ScopedEnv on top.
  ScopedEnv force_{"FERRYPAD_FORCE_SYNTHETIC", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv kdeSession_{"KDE_FULL_SESSION", std::nullopt};
  ScopedEnv socket_{"FERRYPAD_YDOTOOL_SOCKET", std::nullopt};
  // This is the variable ydotool itself receives, unlike FERRYPAD_YDOTOOL_SOCKET, which is the
  // program's setting. Both are cleared so that a daemon on the developer's machine cannot be
  // reached by mistake.
  ScopedEnv inheritedSocket_{"YDOTOOL_SOCKET", std::nullopt};
  // No logind: whether this session is the active one goes unanswered, and ydotool is used.
  ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ferrypad-test-system-bus"};
};

// One row of the order table: five variables to set, then the expected outcome. The rows are
// filled by position and the five share one type, so swapping two columns still compiles and only
// shows up as a wrong order.
struct envCase {
  // nullopt leaves the variable unset while "" sets it to nothing; the table holds rows for both
  // because they must give the same order.
  std::optional<std::string> force, desktop, kdeSession, wayland, display;
  argvList want;
  std::string warning;  // the expected warning line, or "" for none
};

// Runs the order through forced values, KDE, other desktops and invalid settings. The environment
// is read again on each call, so a single test can go through all rows without any reset between
// them.
TEST(SyntheticKeyBackends, OrderFromSettingAndDesktop) {
  const std::nullopt_t unset = std::nullopt;
  // The letters of each name are the first letters of the tools in order: xyw is xdotool, ydotool,
  // wtype.
  const argvList xyw = {"xdotool", "ydotool", "wtype"};
  const argvList wxy = {"wtype", "xdotool", "ydotool"};
  const argvList yxw = {"ydotool", "xdotool", "wtype"};
  // The two lists without xdotool belong to rows where nothing forces a tool and DISPLAY is unset
  // or blank, since xdotool has no X display to talk to there.
  const argvList yw = {"ydotool", "wtype"};
  const argvList wy = {"wtype", "ydotool"};
  // Forced values are trimmed and compared without case, so "  XDOTOOL \t" counts as xdotool. An
  // example of the portal rows: "portal" with KDE and no DISPLAY puts the portal before KDE's
  // short order, giving portal, ydotool, wtype. The first row shows that a forced xdotool stays in
  // the list even without DISPLAY. In the last row the quote, the backslash and the newline must
  // come out escaped, which keeps the warning on one line.
  const std::vector<envCase> cases = {
      // Forced orders hold all three tools, whatever the desktop says.
      {"xdotool", "KDE", "true", ":0", unset, xyw, ""},
      {"  XDOTOOL \t", unset, unset, unset, unset, xyw, ""},
      {"wtype", unset, unset, unset, ":0", wxy, ""},
      {"Ydotool", unset, unset, "wayland-1", ":0", yxw, ""},
      // KDE: ydotool first; xdotool only with DISPLAY.
      {unset, "KDE", unset, unset, ":0", yxw, ""},
      {unset, "KDE", unset, "wayland-0", unset, yw, ""},
      {unset, "ubuntu:kde", unset, "wayland-0", ":0", yxw, ""},
      {unset, unset, "true", unset, unset, yw, ""},
      {unset, unset, "True", unset, ":0", xyw, ""},  // not exactly "true": no KDE
      {unset, unset, " true", unset, unset, wy, ""},
      // Not KDE.
      {unset, "GNOME", unset, "wayland-0", ":0", wxy, ""},
      {unset, "sway", unset, "wayland-0", unset, wy, ""},
      {unset, unset, unset, unset, ":1", xyw, ""},
      {unset, unset, unset, unset, unset, wy, ""},
      {unset, unset, unset, "  ", " \t", wy, ""},  // blank counts as not set
      {"", unset, unset, unset, ":0", xyw, ""},
      {"   ", unset, unset, unset, ":0", xyw, ""},
      // The portal first, then the automatic order (no warning: a valid value).
      {" Portal ", unset, unset, "wayland-0", ":0", {"portal", "wtype", "xdotool", "ydotool"}, ""},
      {"portal", "KDE", unset, "wayland-0", unset, {"portal", "ydotool", "wtype"}, ""},
      {"portal", "GNOME", unset, unset, ":0", {"portal", "xdotool", "ydotool", "wtype"}, ""},
      // Invalid forced values: warned about with the raw value, then the automatic order.
      {" Xdotool2 ", unset, unset, unset, ":0", xyw,
       "[agent] 忽略无效的 FERRYPAD_FORCE_SYNTHETIC=\" Xdotool2 \""},
      {"x\"y\\z\n", "KDE", unset, unset, unset, yw,
       "[agent] 忽略无效的 FERRYPAD_FORCE_SYNTHETIC=\"x\\\"y\\\\z\\n\""},
  };
  // All five variables are set in every round, including those that are unset in the row, so no
  // row depends on the one before it.
  for (const envCase& c : cases) {
    ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", c.force);
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv kdeSession("KDE_FULL_SESSION", c.kdeSession);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    // A fresh capture for each row, so a warning from one row cannot be counted for the next.
    testsupport::LogCapture log;
    // The label spells out the whole row, because a failing comparison of two tool lists would not
    // tell which environment produced it.
    const std::string label = "force=" + c.force.value_or("<unset>") + " desktop=" + c.desktop.value_or("<unset>") +
                              " kde=" + c.kdeSession.value_or("<unset>") + " wayland=" +
                              c.wayland.value_or("<unset>") + " display=" + c.display.value_or("<unset>");
    // Called with portalFirst left at false, so "portal" can only get into the result through the
    // forced value.
    EXPECT_EQ(syntheticKeyBackends(), c.want) << label;
    // An empty warning is a check too: valid, blank and unset values must log nothing at all.
    if (c.warning.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty()) << label;
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre(c.warning)) << label;
    }
  }
}

// The two variables follow different rules. XDG_CURRENT_DESKTOP matches when it contains "kde"
// anywhere in any case, so "plasmakde5" counts; KDE_FULL_SESSION has to be exactly "true", so
// "True", "true " and "1" do not. Either one is enough: GNOME with a session of "true" is still
// taken for KDE.
TEST(KdeLikelyForSynthetic, DesktopVariables) {
  struct Case {
    std::optional<std::string> desktop, session;
    bool want;
  };
  // The braces form an initializer list whose element type is deduced from the entries, which is
  // why each one names Case.
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, false},
           Case{"KDE", std::nullopt, true},
           Case{"kde", std::nullopt, true},
           Case{"X-Cinnamon:KdE", std::nullopt, true},
           Case{"plasmakde5", std::nullopt, true},
           Case{"GNOME", std::nullopt, false},
           Case{"GNOME", "true", true},
           Case{std::nullopt, "True", false},
           Case{std::nullopt, "true ", false},
           Case{std::nullopt, "1", false},
       }) {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv session("KDE_FULL_SESSION", c.session);
    EXPECT_EQ(kdeLikelyForSynthetic(), c.want)
        << c.desktop.value_or("<unset>") << " / " << c.session.value_or("<unset>");
  }
}

// A blank setting falls back to the default path, just like an unset one, and blanks and newlines
// around a real path are trimmed, so a value with a stray line end still names the right socket.
TEST(YdotoolSocketPath, SettingOrDefault) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  for (const Case& c : {
           Case{std::nullopt, "/tmp/ydotool-ferrypad.sock"},
           Case{"", "/tmp/ydotool-ferrypad.sock"},
           Case{" \t ", "/tmp/ydotool-ferrypad.sock"},
           Case{" /run/user/1000/.ydotool_socket\n", "/run/user/1000/.ydotool_socket"},
       }) {
    ScopedEnv socket("FERRYPAD_YDOTOOL_SOCKET", c.value);
    EXPECT_EQ(ydotoolSocketPath(), c.want) << c.value.value_or("<unset>");
  }
}

// A socket bound at path, as ydotoold makes one; closed with the object.
class boundSocket {
 public:
  // Binding is what creates the socket file that the ownership check looks at. Nothing ever reads
  // from the socket, since the scripts that play ydotool do not connect to it.
  explicit boundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array and snprintf cuts a longer path short, so the path must fit
    // with its terminating zero; otherwise the file would appear under another name.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. A failed socket() is reported here as well, as bind then gets an invalid
    // descriptor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  // Closing does not remove the file bound at the path. A test that wants to bind there again has
  // to unlink it first.
  ~boundSocket() { ::close(fd_); }
  // A copy would close the same descriptor twice, the second time possibly one that has since been
  // given to something else.
  boundSocket(const boundSocket&) = delete;
  boundSocket& operator=(const boundSocket&) = delete;

 private:
  int fd_;
};

class KeyToolsTest : public ::testing::Test, protected KeysEnv {
 protected:
  KeyToolsTest() { tools_.RecordEnv({"YDOTOOL_SOCKET"}); }

  testsupport::FakeTools tools_;  // PATH is only the fake tools' directory
  testsupport::LogCapture log_;
  // ydotool is used only with a socket of this user's (or root's): one in a private directory.
  testsupport::TempDir sockDir_;
  // Declaration order matters from sockDir_ to sockSetting_: the path needs the directory, the
  // bound socket needs the path, and destruction in reverse closes the socket before its directory
  // goes.
  const std::string sock_ = sockDir_.Join("ydo.sock");
  boundSocket ydotoold_{sock_};
  ScopedEnv sockSetting_{"FERRYPAD_YDOTOOL_SOCKET", sock_};
};

// One chord fails and the next works: the failure is logged as a try, the success ends the
// attempt, and ctrl+v is never pressed.
TEST_F(KeyToolsTest, XdotoolFallsBackToTheNextChord) {
  // $3 is the chord, after "key" and "--clearmodifiers". The blanks around the message are there
  // to show that a tool's output is trimmed before it is logged.
  tools_.Add("xdotool", R"(case "$3" in ctrl+shift+v) echo '  no such key  '; exit 1;; esac; exit 0)", false);
  EXPECT_TRUE(base::RunSync(tryXdotoolPaste(base::Context::Background(), 42)));
  const std::string dir = tools_.Dir();
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[agent] paste: xdotool paste try failed delivery_id=42 argv=[key --clearmodifiers "
                          "ctrl+shift+v] err=exit status 1 no such key",
                          "[agent] paste: xdotool paste ok delivery_id=42 argv=[key --clearmodifiers shift+Insert]"));
  EXPECT_THAT(tools_.Argv("xdotool"), ElementsAre(argvList{"key", "--clearmodifiers", "ctrl+shift+v"},
                                                  argvList{"key", "--clearmodifiers", "shift+Insert"}));
}

// With no chord chosen the order is ctrl+shift+v, shift+Insert, ctrl+v. An ordinary exit status
// counts as a press that did not happen, so all three are tried before the attempt gives up.
TEST_F(KeyToolsTest, XdotoolAllChordsFailing) {
  tools_.Add("xdotool", "exit 3", false);
  EXPECT_FALSE(base::RunSync(tryXdotoolPaste(base::Context::Background(), 5)));
  const std::string pre = "[agent] paste: xdotool paste try failed delivery_id=5 argv=[key --clearmodifiers ";
  // A tool that printed nothing leaves the line ending in the blank before its output.
  EXPECT_THAT(log_.Lines(), ElementsAre(pre + "ctrl+shift+v] err=exit status 3 ",
                                        pre + "shift+Insert] err=exit status 3 ", pre + "ctrl+v] err=exit status 3 "));
  EXPECT_THAT(tools_.Argv("xdotool"), ElementsAre(argvList{"key", "--clearmodifiers", "ctrl+shift+v"},
                                                  argvList{"key", "--clearmodifiers", "shift+Insert"},
                                                  argvList{"key", "--clearmodifiers", "ctrl+v"}));
}

// Pins the exact arguments and the success line of all six attempts. The arguments are the real
// interface to the tools, so a change here changes what gets pressed in the user's window.
TEST_F(KeyToolsTest, EveryToolSucceedingAlone) {
  tools_.Add("xdotool", "exit 0", false);
  tools_.Add("wtype", "exit 0", false);
  tools_.Add("ydotool", "exit 0", false);
  struct Case {
    // A function pointer does not carry default arguments, so the run limit has to be passed
    // explicitly in the call below.
    asio::awaitable<bool> (*attempt)(base::Context, std::int64_t, base::Duration);
    std::string tool;
    argvList argv;
    std::string line;
  };
  // ydotool takes one code:state pair per event, 1 for down and 0 for up. Keys go up in the
  // reverse order of going down, so the modifiers are still held while the last key is pressed and
  // released: 42, 29, 47 down, then 47, 29, 42 up.
  const std::vector<Case> cases = {
      {tryXdotoolPaste, "xdotool", {"key", "--clearmodifiers", "ctrl+shift+v"},
       "[agent] paste: xdotool paste ok delivery_id=9 argv=[key --clearmodifiers ctrl+shift+v]"},
      {tryXdotoolEnter, "xdotool", {"key", "--clearmodifiers", "Return"},
       "[agent] paste: xdotool enter ok delivery_id=9"},
      {tryWtypePaste, "wtype", {"-M", "shift", "-M", "ctrl", "-k", "v", "-p", "VoidSymbol"},
       "[agent] paste: wtype ctrl+shift+v ok delivery_id=9"},
      {tryWtypeEnter, "wtype", {"-k", "Return", "-p", "VoidSymbol"}, "[agent] paste: wtype enter ok delivery_id=9"},
      {tryYdotoolPaste, "ydotool", {"key", "42:1", "29:1", "47:1", "47:0", "29:0", "42:0"},
       "[agent] paste: ydotool ctrl+shift+v ok delivery_id=9 socket=" + sock_},
      {tryYdotoolEnter, "ydotool", {"key", "28:1", "28:0"},
       "[agent] paste: ydotool enter ok delivery_id=9 socket=" + sock_},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // Empties the record of earlier runs. xdotool has two rows, and without this the second would
    // also see the arguments of the first.
    testsupport::WriteFile(tools_.OutDir() + "/" + c.tool + ".argv", "");
    EXPECT_TRUE(base::RunSync(c.attempt(base::Context::Background(), 9, kKeyToolRunLimit))) << c.line;
    EXPECT_THAT(tools_.Argv(c.tool), ElementsAre(c.argv)) << c.line;
    EXPECT_THAT(log_.Lines(), ElementsAre(c.line));
  }
}

// Each tool presses the chord chosen for the window; its line names it.
TEST_F(KeyToolsTest, EachToolPressesTheChosenChord) {
  struct Case {
    std::string force;
    PasteChord chord;
    // Compared as a whole list, so a second run of the same tool, such as another chord after a
    // success, would fail the case.
    std::vector<argvList> argv;  // of the forced tool, every run
    std::string line;
  };
  const std::vector<Case> cases = {
      {"wtype", PasteChord::ctrlV, {{"-M", "ctrl", "-k", "v", "-p", "VoidSymbol"}}, "[agent] paste: wtype ctrl+v ok delivery_id=3"},
      {"wtype", PasteChord::shiftInsert, {{"-M", "shift", "-k", "Insert", "-p", "VoidSymbol"}},
       "[agent] paste: wtype shift+insert ok delivery_id=3"},
      {"wtype", PasteChord::ctrlShiftV, {{"-M", "shift", "-M", "ctrl", "-k", "v", "-p", "VoidSymbol"}},
       "[agent] paste: wtype ctrl+shift+v ok delivery_id=3"},
      {"ydotool", PasteChord::ctrlV, {{"key", "29:1", "47:1", "47:0", "29:0"}},
       "[agent] paste: ydotool ctrl+v ok delivery_id=3 socket=" + sock_},
      {"ydotool", PasteChord::shiftInsert, {{"key", "42:1", "110:1", "110:0", "42:0"}},
       "[agent] paste: ydotool shift+insert ok delivery_id=3 socket=" + sock_},
      {"xdotool", PasteChord::ctrlV, {{"key", "--clearmodifiers", "ctrl+v"}},
       "[agent] paste: xdotool paste ok delivery_id=3 argv=[key --clearmodifiers ctrl+v]"},
      {"xdotool", PasteChord::shiftInsert, {{"key", "--clearmodifiers", "shift+Insert"}},
       "[agent] paste: xdotool paste ok delivery_id=3 argv=[key --clearmodifiers shift+Insert]"},
  };
  for (const Case& c : cases) {
    // All three tools are installed and would succeed, so the returned name shows that the forced
    // one really came first.
    for (const char* tool : {"xdotool", "wtype", "ydotool"}) tools_.Add(tool, "exit 0", false);
    ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", c.force);
    log_.Clear();
    testsupport::WriteFile(tools_.OutDir() + "/" + c.force + ".argv", "");
    // The return value is the name of the tool that pressed the chord, which here equals the
    // forced value. The two null pointers mean no portal session and no connections lent by a
    // caller.
    EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 3, c.chord, nullptr, nullptr)), c.force) << c.line;
    EXPECT_EQ(tools_.Argv(c.force), c.argv) << c.line;
    EXPECT_THAT(log_.Lines(), ElementsAre(c.line));
  }
}

// A failing xdotool run moves on to the other two chords in their usual order.
TEST_F(KeyToolsTest, XdotoolFallsBackFromTheChosenChordToTheOthers) {
  // No other tool is installed, so after xdotool's three chords the rest of the order fails too
  // and the result is an empty name.
  tools_.Add("xdotool", "exit 1", false);
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "xdotool");
  EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 4, PasteChord::ctrlV, nullptr, nullptr)), "");
  EXPECT_THAT(tools_.Argv("xdotool"), ElementsAre(argvList{"key", "--clearmodifiers", "ctrl+v"},
                                                  argvList{"key", "--clearmodifiers", "ctrl+shift+v"},
                                                  argvList{"key", "--clearmodifiers", "shift+Insert"}));
}

// Pins the failure lines of the attempts that press a single time. xdotool's paste is left out
// because it goes through several chords and has its own tests.
TEST_F(KeyToolsTest, EveryToolFailingAlone) {
  // Writes to both output streams, with blanks at the end, to show that both reach the log line.
  const std::string fail = "echo 'oops'; echo ' detail ' >&2; exit 2";
  for (const char* tool : {"xdotool", "wtype"}) tools_.Add(tool, fail, false);
  // ydotool fails at pressing; its release-only run that follows works.
  tools_.Add("ydotool", "case \"$*\" in *:1*) " + fail + ";; esac", false);
  struct Case {
    asio::awaitable<bool> (*attempt)(base::Context, std::int64_t, base::Duration);
    std::vector<std::string> lines;
  };
  // Only the outer ends of the combined output are trimmed: "oops\n detail \n" becomes "oops\n
  // detail", keeping the inner newline and the blank after it.
  const std::string tail = " err=exit status 2 oops\n detail";
  const std::string ydotool = "[agent] paste: ydotool ";
  // The ydotool cases expect two lines, the failed press and then the release. The release lists
  // just the up events of the same chord, "47:0 29:0 42:0" for ctrl+shift+v, and its success does
  // not turn the attempt into a success.
  for (const Case& c : {
           Case{tryXdotoolEnter, {"[agent] paste: xdotool enter failed delivery_id=-3" + tail}},
           Case{tryWtypePaste, {"[agent] paste: wtype ctrl+shift+v failed delivery_id=-3" + tail}},
           Case{tryWtypeEnter, {"[agent] paste: wtype enter failed delivery_id=-3" + tail}},
           Case{tryYdotoolPaste,
                {ydotool + "ctrl+shift+v failed delivery_id=-3 socket=" + sock_ + tail,
                 ydotool + "release ok delivery_id=-3 socket=" + sock_ + " args=[key 47:0 29:0 42:0]"}},
           Case{tryYdotoolEnter,
                {ydotool + "enter failed delivery_id=-3 socket=" + sock_ + tail,
                 ydotool + "release ok delivery_id=-3 socket=" + sock_ + " args=[key 28:0]"}},
       }) {
    log_.Clear();
    EXPECT_FALSE(base::RunSync(c.attempt(base::Context::Background(), -3, kKeyToolRunLimit))) << c.lines[0];
    EXPECT_EQ(log_.Lines(), c.lines);
  }
}

// A ydotool run that fails or is killed between a press and its release may leave the key down
// in the seat's input device: a run that only releases what that run presses follows, with
// its own budget (the step's may be what ran out).
TEST_F(KeyToolsTest, AFailedOrKilledYdotoolRunIsFollowedByItsRelease) {
  struct Case {
    std::string name;
    std::string script;  // for the runs that press
    base::Duration runLimit;
    // Also decides the expected return value below: a killed run counts as a press and a failed
    // one does not.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"failed", "exit 1", kKeyToolRunLimit, "exit status 1"},
      {"killed at the run limit", "exec /bin/sleep 60", 300ms, "signal: killed"},
  };
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "ydotool");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only arguments containing ":1" run the script. The release run has none, falls through the
    // case and exits with 0.
    tools_.Add("ydotool", "case \"$*\" in *:1*) " + c.script + ";; esac", false);
    testsupport::WriteFile(tools_.OutDir() + "/ydotool.argv", "");
    log_.Clear();
    // A killed run may have pressed its chord: it counts as the delivery's one press.
    EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 5, PasteChord::ctrlV, nullptr, nullptr,
                                               c.runLimit)),
              c.err == "signal: killed" ? "ydotool" : "");
    // Both cases give the same two runs: ctrl+v pressed and released, then a run with its up
    // events alone.
    EXPECT_THAT(tools_.Argv("ydotool"), ElementsAre(argvList{"key", "29:1", "47:1", "47:0", "29:0"},
                                                    argvList{"key", "47:0", "29:0"}));
    const std::vector<std::string> lines = log_.Lines();
    // Only the first two lines are compared, as what follows differs: after a failure the next
    // tools are tried, after a kill comes the line about a chord that may have arrived.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[agent] paste: ydotool ctrl+v failed delivery_id=5 socket=" + sock_ + " err=" + c.err + " ");
    EXPECT_EQ(lines[1], "[agent] paste: ydotool release ok delivery_id=5 socket=" + sock_ + " args=[key 47:0 29:0]");
  }
}

// After a switch to another user (or to the greeter) the seat's keys are theirs: ydotool is
// left out while this login session is not the active one of its seat, and used again once it is.
TEST_F(KeyToolsTest, YdotoolOnlyWhileThisSessionIsTheActiveOne) {
  // A private bus plays the system bus here. Its address replaces the unreachable one from
  // KeysEnv, under which the question of the active session goes unanswered and ydotool is
  // allowed.
  testsupport::SessionBus system;
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
  tools_.Add("ydotool", "exit 0", false);
  {
    testsupport::DesktopStandIn logind(system.Address(), "logind", {"inactive"});
    EXPECT_FALSE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 4, kKeyToolRunLimit)));
    EXPECT_FALSE(base::RunSync(tryYdotoolEnter(base::Context::Background(), 4, kKeyToolRunLimit)));
    EXPECT_THAT(tools_.Argv("ydotool"), IsEmpty());
    const std::string why = " err=this login session is not the active one of its seat; its keys would reach whoever "
                            "is there";
    // Both attempts are skipped before ydotool starts, so no keys went down and no release run
    // follows.
    EXPECT_THAT(log_.Lines(),
                ElementsAre("[agent] paste: ydotool ctrl+shift+v skipped delivery_id=4 socket=" + sock_ + why,
                            "[agent] paste: ydotool enter skipped delivery_id=4 socket=" + sock_ + why));
  }
  log_.Clear();
  testsupport::DesktopStandIn logind(system.Address(), "logind", {"unlocked"});
  EXPECT_TRUE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 5, kKeyToolRunLimit)));
  EXPECT_THAT(log_.Lines(), ElementsAre("[agent] paste: ydotool ctrl+shift+v ok delivery_id=5 socket=" + sock_));
  // Shows that the permission came from asking logind, and not from the fallback used when there
  // is no answer.
  EXPECT_THAT(logind.Record(), ElementsAre("Get Active"));
}

// Anyone can make a socket at the default path in /tmp before the daemon does: ydotool talks
// only to a socket itself that belongs to this user or root, and says why it skipped.
TEST_F(KeyToolsTest, YdotoolSkipsASocketItMustNotTrust) {
  tools_.Add("ydotool", "exit 0", false);
  const std::string path = sockDir_.Join("other.sock");
  const std::string elsewhere = sockDir_.Join("real.sock");
  struct Case {
    std::string name;
    // Puts the object under test at path; it runs after the leftovers of the previous case have
    // been removed.
    std::function<void()> make;
    std::string err;
  };
  // Declared outside the cases because the lambdas fill it by reference and the socket has to stay
  // open until the attempt is over.
  std::optional<boundSocket> bound;
  const std::vector<Case> cases = {
      {"missing", [] {}, "no socket at " + path + ": no such file or directory"},
      {"a regular file", [&] { testsupport::WriteFile(path, "", 0600); }, path + " is not a socket but a regular file"},
      {"a link to a good socket",
       [&] {
         // The link's target is a good socket of this user, so the refusal can only come from the
         // link itself.
         bound.emplace(elsewhere);
         // An ASSERT inside a lambda leaves only the lambda; the case would still go on and fail
         // at the log comparison.
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       path + " is not a socket but a symbolic link"},
      {"another user's socket",
       [&] {
         bound.emplace(path);
         ASSERT_EQ(::lchown(path.c_str(), 12345, 12345), 0);
       },
       base::Sprintf("%s belongs to uid 12345, neither to this user (uid %d) nor to root", path,
                     static_cast<std::int64_t>(::getuid()))},
  };
  ScopedEnv setting("FERRYPAD_YDOTOOL_SOCKET", path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's socket" && ::getuid() != 0) continue;  // only root can give a file away
    // Closing keeps the socket file on disk, so both names are unlinked as well; otherwise the
    // next bind or symlink would find its path taken.
    bound.reset();
    ::unlink(path.c_str());
    ::unlink(elsewhere.c_str());
    c.make();
    log_.Clear();
    EXPECT_FALSE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 2)));
    EXPECT_THAT(log_.Lines(), ElementsAre("[agent] paste: ydotool ctrl+shift+v skipped delivery_id=2 socket=" + path +
                                          " err=" + c.err));
    // ydotool is installed and would succeed, so an empty call list proves that the check came
    // before the start.
    EXPECT_THAT(tools_.Calls(), IsEmpty());
  }
  // A socket of this user's is used.
  bound.reset();
  ::unlink(path.c_str());
  // The counterpart to the refusals: same path, same tool, but a proper socket, so the earlier
  // skips were due to what lay at the path.
  bound.emplace(path);
  EXPECT_TRUE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 2)));
}

TEST_F(KeyToolsTest, YdotoolGetsTheAgentsSocketOverTheInheritedOne) {
  ScopedEnv inherited("YDOTOOL_SOCKET", "/tmp/someone-elses.sock");
  // The raw environment holds the variable once: a program that takes the first match of a
  // repeated name (as getenv does) must still see the agent's path.
  tools_.Add("ydotool", R"sh(/usr/bin/env | /bin/grep '^YDOTOOL_SOCKET=' >>"$FAKE_OUT/ydotool.rawenv")sh", false);
  EXPECT_TRUE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 1)));
  EXPECT_EQ(tools_.Read("ydotool.env"), "YDOTOOL_SOCKET=" + sock_ + "\n");
  EXPECT_EQ(tools_.Read("ydotool.rawenv"), "YDOTOOL_SOCKET=" + sock_ + "\n");
  // The second socket must really be bound, or the ownership check would skip ydotool before any
  // environment is recorded.
  const std::string second = sockDir_.Join("second.sock");
  boundSocket other(second);
  {
    // The setting is read per run, so the new path applies at once, and the blanks around it must
    // not reach the tool.
    ScopedEnv own("FERRYPAD_YDOTOOL_SOCKET", "  " + second + " ");
    EXPECT_TRUE(base::RunSync(tryYdotoolEnter(base::Context::Background(), 1)));
  }
  // The record grows by one line per run, so the first socket is still there and the second
  // follows it.
  EXPECT_EQ(tools_.Read("ydotool.env"), "YDOTOOL_SOCKET=" + sock_ + "\nYDOTOOL_SOCKET=" + second + "\n");
}

TEST_F(KeyToolsTest, MissingToolsAreSkippedOrFail) {
  // Nothing installed: xdotool and ydotool are skipped without a word, wtype is started by
  // name and its start failure is logged.
  EXPECT_FALSE(base::RunSync(tryXdotoolPaste(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryXdotoolEnter(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryYdotoolEnter(base::Context::Background(), 1)));
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_FALSE(base::RunSync(tryWtypePaste(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryWtypeEnter(base::Context::Background(), 1)));
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[agent] paste: wtype ctrl+shift+v failed delivery_id=1 err="));
  EXPECT_THAT(lines[1], StartsWith("[agent] paste: wtype enter failed delivery_id=1 err="));
  // The system's wording of the start error is not pinned. It only has to name the tool, and the
  // line ends in the blank after which output would stand, as a tool that never started has
  // printed nothing.
  for (const std::string& l : lines) {
    EXPECT_THAT(l, ::testing::HasSubstr("wtype")) << "the start error names the tool";
    EXPECT_THAT(l, ::testing::EndsWith(" ")) << "no output after the error";
  }
}

// With both displays set and no KDE the order is wtype, xdotool, ydotool. Enter goes through the
// order again from its head, so the missing wtype is logged once per step and not remembered from
// the paste.
TEST_F(KeyToolsTest, MissingWtypeThenXdotoolForBothSteps) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedEnv display("DISPLAY", ":0");
  tools_.Add("xdotool", "exit 0", false);
  tools_.Add("ydotool", "exit 0", false);
  base::RunSync(emitSyntheticPaste(base::Context::Background(), 77));
  base::RunSync(emitSyntheticEnter(base::Context::Background(), 77));
  const std::vector<std::string> lines = log_.Lines();
  // ASSERT, because the lines are indexed below and a shorter list would be read past its end.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("[agent] paste: wtype ctrl+shift+v failed delivery_id=77 err="));
  EXPECT_EQ(lines[1], "[agent] paste: xdotool paste ok delivery_id=77 argv=[key --clearmodifiers ctrl+shift+v]");
  EXPECT_THAT(lines[2], StartsWith("[agent] paste: wtype enter failed delivery_id=77 err="));
  EXPECT_EQ(lines[3], "[agent] paste: xdotool enter ok delivery_id=77");
  EXPECT_THAT(tools_.Calls(), ElementsAre("xdotool", "xdotool")) << "ydotool is never reached";
}

// Every run fails plainly, so both steps go through the whole order. The paste makes six runs, as
// xdotool tries three chords, and Enter makes four.
TEST_F(KeyToolsTest, AllFailedLinesAndEnterStartsAgainFromTheHead) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "ydotool");
  tools_.Add("ydotool", "exit 1", false);
  tools_.Add("xdotool", "exit 1", false);
  tools_.Add("wtype", "exit 1", false);
  base::RunSync(emitSyntheticPaste(base::Context::Background(), 8));
  base::RunSync(emitSyntheticEnter(base::Context::Background(), 8));
  // Each failed ydotool run is followed by its release-only run.
  EXPECT_THAT(tools_.Calls(), ElementsAre("ydotool", "ydotool", "xdotool", "xdotool", "xdotool", "wtype",  // paste
                                          "ydotool", "ydotool", "xdotool", "wtype"));                     // Enter
  const std::vector<std::string> lines = log_.Lines();
  // Ten runs log one line each and each step adds one for the failure of all: seven for the paste
  // (0 to 6) and five for Enter (7 to 11).
  ASSERT_EQ(lines.size(), 12u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[6],
            "[agent] paste: 全部粘贴快捷键模拟均失败 delivery_id=8（需 xdotool/wtype/ydotool 之一成功；X11 请 apt/dnf "
            "install xdotool，并保证目标窗口有键盘焦点）");
  EXPECT_EQ(lines[7], "[agent] paste: ydotool enter failed delivery_id=8 socket=" + sock_ + " err=exit status 1 ");
  EXPECT_EQ(lines[8], "[agent] paste: ydotool release failed delivery_id=8 socket=" + sock_ +
                          " args=[key 28:0] err=exit status 1 ");
  EXPECT_EQ(lines[11], "[agent] paste: 全部回车模拟均失败 delivery_id=8");
}

// A run killed at its limit may have pressed its keys all the same (a hung xdotool, a
// compositor that answers late): one press per step and delivery, so neither xdotool's other
// chords nor the next tool press again, and the line says so.
TEST_F(KeyToolsTest, AHungToolKilledAtItsLimitIsTheStepsOnlyPress) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "xdotool");
  tools_.Add("xdotool", "exec /bin/sleep 60", false);
  tools_.Add("ydotool", "exit 0", false);
  const auto start = base::Clock::now();
  // The name comes back although the log calls the run failed: a killed run is treated as the
  // press of this step. ydotool would have succeeded, so its absence from the calls shows that the
  // order stopped here.
  EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 3, 200ms)), "xdotool");
  // The bound lies far above the 200 ms limit, to allow for a slow machine, and well below the 60
  // s the script would sleep.
  EXPECT_LT(base::Clock::now() - start, 30s) << "the hung tool was not waited for";
  EXPECT_THAT(tools_.Calls(), ElementsAre("xdotool"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[agent] paste: xdotool paste try failed delivery_id=3 argv=[key --clearmodifiers "
                          "ctrl+shift+v] err=signal: killed ",
                          "[agent] paste: xdotool chord may have reached the window, no other tool presses it "
                          "delivery_id=3 reason=its run was killed at its limit"));
}

// The program's own limit, for real: one hung Enter run costs 5 s.
TEST_F(KeyToolsTest, HungToolIsKilledAfterFiveSeconds) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "xdotool");
  tools_.Add("xdotool", "exec /bin/sleep 60", false);
  tools_.Add("ydotool", "exit 0", false);
  const auto start = base::Clock::now();
  // No limit is passed, so this run is held by kKeyToolRunLimit itself.
  base::RunSync(emitSyntheticEnter(base::Context::Background(), 4));
  const auto took = base::Clock::now() - start;
  // The lower bound matters as much as the upper one: a run cut off early would give a slow but
  // working tool no chance to finish.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);
  EXPECT_THAT(log_.Lines(), ElementsAre("[agent] paste: xdotool enter failed delivery_id=4 err=signal: killed ",
                                        "[agent] paste: xdotool enter may have reached the window, no other tool "
                                        "presses it delivery_id=4 reason=its run was killed at its limit"));
}

// The run limit stays at its default while the caller's context ends after 300 ms, so the earlier
// of the two must end the run. wtype's plain failure passes the step on to xdotool; the kill there
// stops it before ydotool.
TEST_F(KeyToolsTest, TheCallersBudgetBoundsEveryRun) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "wtype");
  tools_.Add("wtype", "exit 1", false);
  tools_.Add("xdotool", "exec /bin/sleep 60", false);
  tools_.Add("ydotool", "exit 0", false);
  // The budget ends during xdotool's first run: that run is killed, and may have pressed its
  // chord, so it is the step's last.
  base::Context budget = base::Context::Background().WithTimeout(300ms);
  EXPECT_EQ(base::RunSync(emitSyntheticPaste(budget, 6)), "xdotool");
  EXPECT_THAT(tools_.Calls(), ElementsAre("wtype", "xdotool"));
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("[agent] paste: wtype ctrl+shift+v failed delivery_id=6 err=exit status 1"));
  EXPECT_EQ(lines[1],
            "[agent] paste: xdotool paste try failed delivery_id=6 argv=[key --clearmodifiers ctrl+shift+v] "
            "err=signal: killed ");
  EXPECT_THAT(lines[2], StartsWith("[agent] paste: xdotool chord may have reached the window"));
}

}  // namespace
}  // namespace desktop
