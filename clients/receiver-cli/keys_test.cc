/*
 * Checks which keystroke tool is chosen from the environment, and what each tool is then started
 * with, logs and returns. The first three tests call functions that only read variables, so a
 * table of settings and expected results covers them. The rest share a fixture that clears those
 * variables, puts scripts in place of xdotool, wtype and ydotool, and captures the log. Such a
 * test installs scripts, runs one attempt or a whole paste or Enter to its end with RunSync, then
 * compares the recorded runs with the log lines. Both records grow over a test, so a test that
 * loops over cases and compares exact lists has to reset them.
 */
#include "clients/receiver-cli/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "shared/base/task.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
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
  // std::nullopt means the variable is not set at all, which the tables below keep apart from an
  // empty string.
  ScopedEnv force_{"FERRYPAD_FORCE_SYNTHETIC", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv kdeSession_{"KDE_FULL_SESSION", std::nullopt};
  ScopedEnv socket_{"FERRYPAD_YDOTOOL_SOCKET", std::nullopt};
  // The name under which ydotool itself gets its socket. It is cleared so that a value seen in a
  // fake tool's environment can only come from the code under test or from the test.
  ScopedEnv inheritedSocket_{"YDOTOOL_SOCKET", std::nullopt};
};

// One row of the order table. Rows are filled by position, so the order of the fields matters: all
// five inputs have the same type, and swapping wayland and display would compile and test
// something else.
struct envCase {
  std::optional<std::string> force, desktop, kdeSession, wayland, display;
  // The whole order, compared element by element: a tool that should have been left out fails the
  // row just as a wrong order does.
  argvList want;
  std::string warning;  // the expected warning line, or "" for none
};

TEST(SyntheticKeyBackends, OrderFromSettingAndDesktop) {
  const std::nullopt_t unset = std::nullopt;
  // Each name spells its list by the first letters of the tools, so a row can be read without
  // looking back here.
  const argvList xyw = {"xdotool", "ydotool", "wtype"};
  const argvList wxy = {"wtype", "xdotool", "ydotool"};
  const argvList yxw = {"ydotool", "xdotool", "wtype"};
  // The lists without xdotool belong to rows where DISPLAY is not set or blank and no valid
  // setting forces a tool. For example, desktop "KDE" with only WAYLAND_DISPLAY set gives ydotool,
  // wtype; adding DISPLAY=":0" puts xdotool between them.
  const argvList yw = {"ydotool", "wtype"};
  const argvList wy = {"wtype", "ydotool"};
  // A forced value is compared after trimming and without regard to case, so "  XDOTOOL \t" counts
  // as xdotool, while a blank one counts as not set and draws no warning. Outside KDE,
  // WAYLAND_DISPLAY puts wtype first, and DISPLAY alone puts xdotool first. The last row pins the
  // quoting in the warning: the quote, the backslash and the newline in the value come out
  // escaped, so the warning stays on one line.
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
  // Every row sets all five variables, the unset ones included, so no row depends on the one
  // before it or on the machine's own desktop.
  for (const envCase& c : cases) {
    ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", c.force);
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv kdeSession("KDE_FULL_SESSION", c.kdeSession);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    // A new capture for each row: a warning from an earlier row cannot count for this one.
    testsupport::LogCapture log;
    // Rows have no names, so a failure is identified by its inputs. "<unset>" keeps a missing
    // variable apart from an empty one.
    const std::string label = "force=" + c.force.value_or("<unset>") + " desktop=" + c.desktop.value_or("<unset>") +
                              " kde=" + c.kdeSession.value_or("<unset>") + " wayland=" +
                              c.wayland.value_or("<unset>") + " display=" + c.display.value_or("<unset>");
    EXPECT_EQ(syntheticKeyBackends(), c.want) << label;
    if (c.warning.empty()) {
      // Any line at all fails here, not just the warning about the forced value.
      EXPECT_THAT(log.Lines(), IsEmpty()) << label;
    } else {
      // Exactly one line: a warning given twice within one call would fail too.
      EXPECT_THAT(log.Lines(), ElementsAre(c.warning)) << label;
    }
  }
}

// Either variable is enough, but they are read differently. The desktop name matches when it
// contains "kde" in any case, so "plasmakde5" counts; the session variable must be exactly "true",
// so "True", "1" and "true " with its trailing blank do not.
TEST(KdeLikelyForSynthetic, DesktopVariables) {
  struct Case {
    std::optional<std::string> desktop, session;
    bool want;
  };
  // Each element names its type because a loop over a braced list has to deduce the element type,
  // which it cannot do from nested braces alone.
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

// The setting is trimmed, and one that is empty after trimming counts as not set. The trailing
// newline in the last case must not end up in the path.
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

// KeysEnv is a base class, so its variables are cleared before the members below are built and
// before a test body sets its own.
class KeyToolsTest : public ::testing::Test, protected KeysEnv {
 protected:
  // Makes each fake run note the variable's value as a NAME=value line in the tool's .env file,
  // which the socket test reads back.
  KeyToolsTest() { tools_.RecordEnv({"YDOTOOL_SOCKET"}); }

  testsupport::FakeTools tools_;  // PATH is only the fake tools' directory
  testsupport::LogCapture log_;
};

TEST_F(KeyToolsTest, XdotoolFallsBackToTheNextChord) {
  // The arguments are key, --clearmodifiers and the chord, so $3 is the chord. Only the first
  // chord fails; the second succeeds and ends the attempt, so ctrl+v is never run. The blanks
  // around the message are there to show that the log line gets the output trimmed.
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

TEST_F(KeyToolsTest, XdotoolAllChordsFailing) {
  // The attempt is given up only after all three chords have failed, and each failure has its own
  // line.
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

TEST_F(KeyToolsTest, EveryToolSucceedingAlone) {
  // Set because the ydotool lines name the socket path.
  ScopedEnv socket("FERRYPAD_YDOTOOL_SOCKET", "/run/ydo.sock");
  tools_.Add("xdotool", "exit 0", false);
  tools_.Add("wtype", "exit 0", false);
  tools_.Add("ydotool", "exit 0", false);
  struct Case {
    // A function pointer carries no default arguments, so the run limit has to be passed in the
    // call below, though other tests leave it out.
    asio::awaitable<bool> (*attempt)(base::Context, std::int64_t, base::Duration);
    std::string tool;
    argvList argv;
    std::string line;
  };
  // In ydotool's arguments code:1 presses a key and code:0 releases it. For ctrl+shift+v, 42, 29
  // and 47 go down in turn and come up in reverse, so both modifiers are still held while the last
  // key is struck. The codes must be released as well as pressed, or a key would stay down.
  const std::vector<Case> cases = {
      {tryXdotoolPaste, "xdotool", {"key", "--clearmodifiers", "ctrl+shift+v"},
       "[agent] paste: xdotool paste ok delivery_id=9 argv=[key --clearmodifiers ctrl+shift+v]"},
      {tryXdotoolEnter, "xdotool", {"key", "--clearmodifiers", "Return"},
       "[agent] paste: xdotool enter ok delivery_id=9"},
      {tryWtypePaste, "wtype", {"-M", "shift", "-M", "ctrl", "-k", "v"},
       "[agent] paste: wtype ctrl+shift+v ok delivery_id=9"},
      {tryWtypeEnter, "wtype", {"-k", "Return"}, "[agent] paste: wtype enter ok delivery_id=9"},
      {tryYdotoolPaste, "ydotool", {"key", "42:1", "29:1", "47:1", "47:0", "29:0", "42:0"},
       "[agent] paste: ydotool ctrl+shift+v ok delivery_id=9 socket=/run/ydo.sock"},
      {tryYdotoolEnter, "ydotool", {"key", "28:1", "28:0"},
       "[agent] paste: ydotool enter ok delivery_id=9 socket=/run/ydo.sock"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // xdotool comes up twice in the table. Without emptying its record, the Enter case would also
    // find the arguments of the paste case and fail.
    testsupport::WriteFile(tools_.OutDir() + "/" + c.tool + ".argv", "");
    EXPECT_TRUE(base::RunSync(c.attempt(base::Context::Background(), 9, kKeyToolRunLimit))) << c.line;
    EXPECT_THAT(tools_.Argv(c.tool), ElementsAre(c.argv)) << c.line;
    EXPECT_THAT(log_.Lines(), ElementsAre(c.line));
  }
}

// Each tool presses the chord chosen for the window; its line names it.
TEST_F(KeyToolsTest, EachToolPressesTheChosenChord) {
  ScopedEnv socket("FERRYPAD_YDOTOOL_SOCKET", "/run/ydo.sock");
  struct Case {
    std::string force;
    pasteChord chord;
    // A single entry means that the chosen chord worked on the first run, with no fallback chord
    // tried.
    std::vector<argvList> argv;  // of the forced tool, every run
    std::string line;
  };
  // Comparing the rows shows which ydotool code belongs to which key: ctrl+v uses 29 and 47,
  // shift+insert uses 42 and 110, and ctrl+shift+v above combines 42, 29 and 47.
  const std::vector<Case> cases = {
      {"wtype", pasteChord::ctrlV, {{"-M", "ctrl", "-k", "v"}}, "[agent] paste: wtype ctrl+v ok delivery_id=3"},
      {"wtype", pasteChord::shiftInsert, {{"-M", "shift", "-k", "Insert"}},
       "[agent] paste: wtype shift+insert ok delivery_id=3"},
      {"wtype", pasteChord::ctrlShiftV, {{"-M", "shift", "-M", "ctrl", "-k", "v"}},
       "[agent] paste: wtype ctrl+shift+v ok delivery_id=3"},
      {"ydotool", pasteChord::ctrlV, {{"key", "29:1", "47:1", "47:0", "29:0"}},
       "[agent] paste: ydotool ctrl+v ok delivery_id=3 socket=/run/ydo.sock"},
      {"ydotool", pasteChord::shiftInsert, {{"key", "42:1", "110:1", "110:0", "42:0"}},
       "[agent] paste: ydotool shift+insert ok delivery_id=3 socket=/run/ydo.sock"},
      {"xdotool", pasteChord::ctrlV, {{"key", "--clearmodifiers", "ctrl+v"}},
       "[agent] paste: xdotool paste ok delivery_id=3 argv=[key --clearmodifiers ctrl+v]"},
      {"xdotool", pasteChord::shiftInsert, {{"key", "--clearmodifiers", "shift+Insert"}},
       "[agent] paste: xdotool paste ok delivery_id=3 argv=[key --clearmodifiers shift+Insert]"},
  };
  for (const Case& c : cases) {
    // All three tools are installed and would succeed, so the forced one runs because it heads the
    // order and not because the others are missing.
    for (const char* tool : {"xdotool", "wtype", "ydotool"}) tools_.Add(tool, "exit 0", false);
    ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", c.force);
    log_.Clear();
    testsupport::WriteFile(tools_.OutDir() + "/" + c.force + ".argv", "");
    // The result is the name of the tool that succeeded, which here has to be the forced one.
    EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 3, c.chord)), c.force) << c.line;
    EXPECT_EQ(tools_.Argv(c.force), c.argv) << c.line;
    // One line in all shows that the first success ends the search.
    EXPECT_THAT(log_.Lines(), ElementsAre(c.line));
  }
}

// A failing xdotool run moves on to the other two chords in their usual order.
TEST_F(KeyToolsTest, XdotoolFallsBackFromTheChosenChordToTheOthers) {
  tools_.Add("xdotool", "exit 1", false);
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "xdotool");
  // The empty string means that no tool succeeded. After xdotool's three chords the order still
  // goes on to ydotool and wtype, but neither is installed here.
  EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 4, pasteChord::ctrlV)), "");
  // The chosen chord moves to the front and is not repeated later: ctrl+v first, then ctrl+shift+v
  // and shift+Insert.
  EXPECT_THAT(tools_.Argv("xdotool"), ElementsAre(argvList{"key", "--clearmodifiers", "ctrl+v"},
                                                  argvList{"key", "--clearmodifiers", "ctrl+shift+v"},
                                                  argvList{"key", "--clearmodifiers", "shift+Insert"}));
}

TEST_F(KeyToolsTest, EveryToolFailingAlone) {
  ScopedEnv socket("FERRYPAD_YDOTOOL_SOCKET", "/run/ydo.sock");
  for (const char* tool : {"xdotool", "wtype", "ydotool"}) tools_.Add(tool, "echo 'oops'; echo ' detail ' >&2; exit 2", false);
  // The xdotool paste is not among these cases, since it logs a line for each chord and every case
  // here expects exactly one.
  struct Case {
    asio::awaitable<bool> (*attempt)(base::Context, std::int64_t, base::Duration);
    std::string line;
  };
  // Standard output and standard error end up in one text, which is trimmed only at its ends:
  // "oops", a newline and " detail " become "oops", a newline and " detail", with the inner blank
  // kept.
  const std::string tail = " err=exit status 2 oops\n detail";
  for (const Case& c : {
           Case{tryXdotoolEnter, "[agent] paste: xdotool enter failed delivery_id=-3" + tail},
           Case{tryWtypePaste, "[agent] paste: wtype ctrl+shift+v failed delivery_id=-3" + tail},
           Case{tryWtypeEnter, "[agent] paste: wtype enter failed delivery_id=-3" + tail},
           Case{tryYdotoolPaste, "[agent] paste: ydotool ctrl+shift+v failed delivery_id=-3 socket=/run/ydo.sock" + tail},
           Case{tryYdotoolEnter, "[agent] paste: ydotool enter failed delivery_id=-3 socket=/run/ydo.sock" + tail},
       }) {
    log_.Clear();
    EXPECT_FALSE(base::RunSync(c.attempt(base::Context::Background(), -3, kKeyToolRunLimit))) << c.line;
    EXPECT_THAT(log_.Lines(), ElementsAre(c.line));
  }
}

TEST_F(KeyToolsTest, YdotoolGetsTheAgentsSocketOverTheInheritedOne) {
  // Set over the fixture's cleared value, so that the agent's path has something to replace.
  ScopedEnv inherited("YDOTOOL_SOCKET", "/tmp/someone-elses.sock");
  // The raw environment holds the variable once: a program that takes the first match of a
  // repeated name (as getenv does) must still see the agent's path.
  tools_.Add("ydotool", R"sh(/usr/bin/env | /bin/grep '^YDOTOOL_SOCKET=' >>"$FAKE_OUT/ydotool.rawenv")sh", false);
  EXPECT_TRUE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 1)));
  EXPECT_EQ(tools_.Read("ydotool.env"), "YDOTOOL_SOCKET=/tmp/ydotool-ferrypad.sock\n");
  EXPECT_EQ(tools_.Read("ydotool.rawenv"), "YDOTOOL_SOCKET=/tmp/ydotool-ferrypad.sock\n");
  {
    // The setting is read again for each run: this path takes effect in the same process, after a
    // run that used the default.
    ScopedEnv own("FERRYPAD_YDOTOOL_SOCKET", "  /run/user/1000/ydo.sock ");
    EXPECT_TRUE(base::RunSync(tryYdotoolEnter(base::Context::Background(), 1)));
  }
  // The record is appended to, so the paste run's line is still there and the Enter run's line
  // follows it.
  EXPECT_EQ(tools_.Read("ydotool.env"),
            "YDOTOOL_SOCKET=/tmp/ydotool-ferrypad.sock\nYDOTOOL_SOCKET=/run/user/1000/ydo.sock\n");
}

TEST_F(KeyToolsTest, MissingToolsAreSkippedOrFail) {
  // Nothing installed: xdotool and ydotool are skipped without a word, wtype is started by
  // name and its start failure is logged.
  EXPECT_FALSE(base::RunSync(tryXdotoolPaste(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryXdotoolEnter(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryYdotoolPaste(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryYdotoolEnter(base::Context::Background(), 1)));
  // Checked before wtype is tried, so this covers exactly the four skipped attempts.
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_FALSE(base::RunSync(tryWtypePaste(base::Context::Background(), 1)));
  EXPECT_FALSE(base::RunSync(tryWtypeEnter(base::Context::Background(), 1)));
  // The wording of a start error is not pinned, so only the beginning of each line, the tool's
  // name and the trailing blank are checked.
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[agent] paste: wtype ctrl+shift+v failed delivery_id=1 err="));
  EXPECT_THAT(lines[1], StartsWith("[agent] paste: wtype enter failed delivery_id=1 err="));
  for (const std::string& l : lines) {
    EXPECT_THAT(l, ::testing::HasSubstr("wtype")) << "the start error names the tool";
    EXPECT_THAT(l, ::testing::EndsWith(" ")) << "no output after the error";
  }
}

TEST_F(KeyToolsTest, MissingWtypeThenXdotoolForBothSteps) {
  // With both displays set and no KDE the order is wtype, xdotool, ydotool. wtype is not
  // installed, so each step has to get past its start failure.
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedEnv display("DISPLAY", ":0");
  tools_.Add("xdotool", "exit 0", false);
  tools_.Add("ydotool", "exit 0", false);
  base::RunSync(emitSyntheticPaste(base::Context::Background(), 77));
  base::RunSync(emitSyntheticEnter(base::Context::Background(), 77));
  const std::vector<std::string> lines = log_.Lines();
  // Two lines for each step: Enter begins with wtype again and does not remember that xdotool
  // worked for the paste.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("[agent] paste: wtype ctrl+shift+v failed delivery_id=77 err="));
  EXPECT_EQ(lines[1], "[agent] paste: xdotool paste ok delivery_id=77 argv=[key --clearmodifiers ctrl+shift+v]");
  EXPECT_THAT(lines[2], StartsWith("[agent] paste: wtype enter failed delivery_id=77 err="));
  EXPECT_EQ(lines[3], "[agent] paste: xdotool enter ok delivery_id=77");
  // Only fake tools that really started are recorded, so the two wtype failures do not appear.
  EXPECT_THAT(tools_.Calls(), ElementsAre("xdotool", "xdotool")) << "ydotool is never reached";
}

TEST_F(KeyToolsTest, AllFailedLinesAndEnterStartsAgainFromTheHead) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "ydotool");
  tools_.Add("ydotool", "exit 1", false);
  tools_.Add("xdotool", "exit 1", false);
  tools_.Add("wtype", "exit 1", false);
  base::RunSync(emitSyntheticPaste(base::Context::Background(), 8));
  base::RunSync(emitSyntheticEnter(base::Context::Background(), 8));
  // A paste gives xdotool three runs, one for each chord, and Enter gives it one: 1 + 3 + 1 = 5
  // runs against 1 + 1 + 1 = 3.
  EXPECT_THAT(tools_.Calls(), ElementsAre("ydotool", "xdotool", "xdotool", "xdotool", "wtype",  // paste: 5 runs
                                          "ydotool", "xdotool", "wtype"));                     // Enter: 3 runs
  const std::vector<std::string> lines = log_.Lines();
  // Each run logs its failure and each step adds a closing line: 5 + 1 for the paste, at index 0
  // to 5, and 3 + 1 for Enter, at index 6 to 9.
  ASSERT_EQ(lines.size(), 10u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[5],
            "[agent] paste: 全部粘贴快捷键模拟均失败 delivery_id=8（需 xdotool/wtype/ydotool 之一成功；X11 请 apt/dnf "
            "install xdotool，并保证目标窗口有键盘焦点）");
  EXPECT_EQ(lines[6], "[agent] paste: ydotool enter failed delivery_id=8 socket=/tmp/ydotool-ferrypad.sock err=exit status 1 ");
  EXPECT_EQ(lines[9], "[agent] paste: 全部回车模拟均失败 delivery_id=8");
}

TEST_F(KeyToolsTest, HungToolIsKilledAtItsLimitAndTheNextToolRuns) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "xdotool");
  // exec puts sleep in the place of the shell, so the kill hits the sleeping process itself.
  // Without it, sleep could live on as a child of the killed shell.
  tools_.Add("xdotool", "exec /bin/sleep 60", false);
  tools_.Add("ydotool", "exit 0", false);
  const auto start = base::Clock::now();
  // The limit holds for each run, not for the whole paste: three hung chords at 200 ms make the
  // 600 ms expected below. A shared limit would end sooner and leave ydotool no time.
  base::RunSync(emitSyntheticPaste(base::Context::Background(), 3, 200ms));
  const auto took = base::Clock::now() - start;
  EXPECT_GE(took, 600ms) << "each of the three chords ran into its limit";
  // Loose enough for a loaded machine, yet well under the 60 s that a single sleep would take.
  EXPECT_LT(took, 30s) << "the hung tool was not waited for";
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "[agent] paste: xdotool paste try failed delivery_id=3 argv=[key --clearmodifiers ctrl+shift+v] "
            "err=signal: killed ");
  EXPECT_EQ(lines[3], "[agent] paste: ydotool ctrl+shift+v ok delivery_id=3 socket=/tmp/ydotool-ferrypad.sock");
}

// The program's own limit, for real: one hung Enter run costs 5 s.
TEST_F(KeyToolsTest, HungToolIsKilledAfterFiveSeconds) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "xdotool");
  tools_.Add("xdotool", "exec /bin/sleep 60", false);
  tools_.Add("ydotool", "exit 0", false);
  const auto start = base::Clock::now();
  // No limit is passed, so the default applies. Enter has one xdotool run where a paste has three,
  // which keeps this test at about 5 s instead of 15.
  base::RunSync(emitSyntheticEnter(base::Context::Background(), 4));
  const auto took = base::Clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);
  EXPECT_THAT(log_.Lines(), ElementsAre("[agent] paste: xdotool enter failed delivery_id=4 err=signal: killed ",
                                        "[agent] paste: ydotool enter ok delivery_id=4 socket=/tmp/ydotool-ferrypad.sock"));
}

TEST_F(KeyToolsTest, TheCallersBudgetBoundsEveryRun) {
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "wtype");
  tools_.Add("wtype", "exec /bin/sleep 60", false);
  // These two would succeed if they were started, so their failures below can only come from the
  // spent budget.
  tools_.Add("xdotool", "exit 0", false);
  tools_.Add("ydotool", "exit 0", false);
  // The budget ends during the first run: that run is killed, the rest fail without starting.
  base::Context budget = base::Context::Background().WithTimeout(300ms);
  // The 300 ms budget is shorter than the default limit of 5 s for a run, so here it is the budget
  // that ends the hung wtype.
  base::RunSync(emitSyntheticPaste(budget, 6));
  EXPECT_THAT(tools_.Calls(), ElementsAre("wtype"));
  const std::vector<std::string> lines = log_.Lines();
  // One line for wtype, three for xdotool's chords, one for ydotool and the closing line. A spent
  // budget does not cut the search short: every remaining attempt is still gone through and
  // logged.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  // The error tells the two cases apart: "signal: killed" for the run that had started, "context
  // deadline exceeded" for those that never did.
  EXPECT_EQ(lines[0], "[agent] paste: wtype ctrl+shift+v failed delivery_id=6 err=signal: killed ");
  EXPECT_EQ(lines[1],
            "[agent] paste: xdotool paste try failed delivery_id=6 argv=[key --clearmodifiers ctrl+shift+v] "
            "err=context deadline exceeded ");
  EXPECT_EQ(lines[4],
            "[agent] paste: ydotool ctrl+shift+v failed delivery_id=6 socket=/tmp/ydotool-ferrypad.sock "
            "err=context deadline exceeded ");
  EXPECT_THAT(lines[5], StartsWith("[agent] paste: 全部粘贴快捷键模拟均失败 delivery_id=6"));
}

}  // namespace
}  // namespace agent
