// The clipboard library against fake tools on a private PATH: backend choice, exact
// arguments and input, error texts and their causes, log lines, limits.
#include "shared/clipboard/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/task.h"
#include "shared/clipboard/internal.h"
#include "shared/clipboard/x11_conn.h"
#include "shared/testsupport/klipper_standin.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// Kills the processes a fake tool left behind, by the PIDs it recorded.
struct KillAtEnd {
  // PIDs are added as soon as they are read from the tool's record, since only those listed here
  // are killed when the test ends.
  std::vector<pid_t> pids;
  KillAtEnd() = default;
  // A copy would signal the same PIDs a second time, when the system may already have given them
  // to other processes.
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
};

// Every variable the library reads starts unset; fake tools form the whole PATH.
class ClipboardTest : public testing::Test {
 protected:
  ClipboardTest() {
    for (const char* name : {"FERRYPAD_CLIPBOARD_BACKEND", "WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP",
                             "KDE_FULL_SESSION", "FERRYPAD_X11_CLIP_TIMEOUT_MS", "FERRYPAD_X11_CLIP_FIRST",
                             "FERRYPAD_X11_PRIMARY"}) {
      // The overrides are kept in env_ so that they last for the whole test and not just for this
      // loop.
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    }
    // No session bus: Klipper is reached through the fake qdbus unless a test starts a bus.
    Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrypad-test-bus");
  }

  // Adds an override on top of the earlier ones, and the latest value for a name is the one in
  // force. KlipperBusTest relies on this when it names its own bus after this constructor has set
  // a dead address.
  void Set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::move(value)));
  }

  // Installs every tool, each succeeding and recording its input per run.
  void AddAllTools() {
    // Tools that would succeed make an unwanted run visible: a test that expects no run or one
    // particular tool finds every other one in Calls().
    for (const char* name : {"wl-copy", "xsel", "xclip", "qdbus"}) tools_.Add(name, "exit 0");
  }

  // wl-copy that keeps the input of every run (stdin.1, stdin.2, ...) and then runs body.
  void AddCountingWlCopy(const std::string& body = "exit 0") {
    // The first run finds no file n, so the count starts from 0 and the input goes to stdin.1; a
    // full Wayland write ends with stdin.4. cat is called by its full path because PATH holds only
    // the fakes. The input is read before body runs, so it is kept even when body exits with an
    // error.
    tools_.Add("wl-copy",
               "n=$(/bin/cat \"$FAKE_OUT/n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n >\"$FAKE_OUT/n\"\n"
               "/bin/cat >\"$FAKE_OUT/stdin.$n\"\n" +
                   body,
               false);
  }

  // Blocks until the write has ended and returns its error. It uses the overload without a watch,
  // so the options stay at their defaults.
  static base::Error setText(std::string text, base::Context ctx = base::Context::Background()) {
    return base::RunSync(clipboard::SetContext(ctx, std::move(text)));
  }

  testsupport::FakeTools tools_;
  testsupport::LogCapture log_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// One Wayland write takes four runs: clear the regular selection, clear PRIMARY, write the regular
// one, write PRIMARY. WaylandClearsBothThenWritesBoth checks their arguments; other tests only
// compare the names.
const Strings kFourWlCopyRuns = {"wl-copy", "wl-copy", "wl-copy", "wl-copy"};

// --- SetContext ---

TEST_F(ClipboardTest, BlankTextIsRefusedBeforeAnythingElse) {
  AddAllTools();
  // With a cancelled context the two refusals compete: if SetContext looked at the context first,
  // the error would be "context canceled" instead of "empty text".
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The last sample holds a no-break space, an ideographic space and a line separator, so trimming
  // has to know Unicode blanks and not just the ASCII ones.
  for (const char* text : {"", " ", " \n\t\r\n ", "\u00a0\u3000\u2028"}) {
    base::Error err = setText(text, cancelled);
    EXPECT_EQ(err.Text(), "empty text") << base::Quote(text);
  }
  EXPECT_THAT(tools_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ClipboardTest, EndedContextIsReturnedUnchangedAndNothingRuns) {
  AddAllTools();
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // A limit of zero has run out by the time the write begins, which gives the deadline error
  // without any waiting.
  base::Context expired = base::Context::Background().WithTimeout(0ms);
  for (const base::Context& ctx : {cancelled, expired}) {
    base::Error err = setText("hello", ctx);
    // The context's own error comes back without a backend prefix, because SetContext returns it
    // before it chooses a writer.
    EXPECT_EQ(err, ctx.Err());
  }
  EXPECT_EQ(setText("hello", cancelled).Text(), "context canceled");
  EXPECT_EQ(setText("hello", expired).Text(), "context deadline exceeded");
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

TEST_F(ClipboardTest, BackendSettingChoosesTheWriter) {
  // An X11-only KDE desktop: the automatic choice would take Klipper.
  Set("DISPLAY", ":0");
  Set("XDG_CURRENT_DESKTOP", "KDE");
  // One value of FERRYPAD_CLIPBOARD_BACKEND, with nullopt for unset, and the runs and log lines it
  // must cause. Case and surrounding blanks do not matter for the choice, but the log line quotes
  // the raw value: "Bogus " keeps its capital and its trailing blank.
  struct Case {
    std::optional<std::string> backend;
    Strings calls;
    Strings log;
  };
  const Case cases[] = {
      {std::nullopt, {"qdbus"}, {}},
      {"  ", {"qdbus"}, {}},
      {"auto", {"qdbus"}, {}},
      {" KLIPPER ", {"qdbus"}, {}},
      {"kde", {"qdbus"}, {}},
      {"XCLIP", {"xsel"}, {}},  // the X11 writer, which still tries xsel first
      {"xsel", {"xsel"}, {}},
      {"x11", {"xsel"}, {}},
      {"wl-copy", kFourWlCopyRuns, {}},
      {" WlCopy", kFourWlCopyRuns, {}},
      {"Bogus ",
       kFourWlCopyRuns,
       {R"([clipboard] unknown FERRYPAD_CLIPBOARD_BACKEND="Bogus ", using wl-copy)"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own set of tools, so its call list starts empty and holds the runs of
    // this case alone.
    testsupport::FakeTools tools;
    for (const char* name : {"wl-copy", "xsel", "xclip", "qdbus"}) tools.Add(name, "exit 0");
    testsupport::ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", c.backend);
    log_.Clear();
    base::Error err = setText("hello");
    const std::string label = c.backend ? base::Quote(*c.backend) : "unset";
    EXPECT_FALSE(err) << label << ": " << err.Text();
    EXPECT_EQ(tools.Calls(), c.calls) << label;
    EXPECT_EQ(log_.Lines(), c.log) << label;
  }
}

// Each row sets up a desktop through four variables and the installed tools, then compares the
// order of runs. In "KDE, Klipper down, Wayland" both displays are set: qdbus runs and fails, then
// Wayland wins over X11 and wl-copy runs four times. The desktop name may contain KDE anywhere and
// in any case, while KDE_FULL_SESSION counts only as exactly "true". A display variable holding
// only blanks counts as unset, and without any display wl-copy is chosen.
TEST_F(ClipboardTest, AutomaticChoiceFollowsTheDesktop) {
  struct Case {
    std::string name;
    bool qdbus;             // a qdbus tool is installed
    bool klipperWorks;      // and Klipper takes the text
    std::optional<std::string> xdgDesktop, kdeFullSession, wayland, display;
    Strings calls;
  };
  const Case cases[] = {
      {"KDE with Klipper", true, true, "KDE", std::nullopt, "wayland-0", std::nullopt, {"qdbus"}},
      {"KDE, Klipper down, Wayland", true, false, "KDE", std::nullopt, "wayland-0", ":0",
       {"qdbus", "wl-copy", "wl-copy", "wl-copy", "wl-copy"}},
      {"KDE last in a list, Klipper down, X11", true, false, "ubuntu:GNOME:KDE", std::nullopt, std::nullopt, ":0",
       {"qdbus", "xsel"}},
      {"KDE without qdbus", false, false, "KDE", "true", std::nullopt, ":0", {"xsel"}},
      {"KDE_FULL_SESSION true", true, true, std::nullopt, "true", std::nullopt, ":0", {"qdbus"}},
      {"KDE_FULL_SESSION in capitals", true, true, std::nullopt, "TRUE", std::nullopt, ":0", {"xsel"}},
      {"KDE_FULL_SESSION with a blank", true, true, std::nullopt, " true", std::nullopt, ":0", {"xsel"}},
      {"kde inside a word, any case", true, true, "xKdEx", std::nullopt, std::nullopt, ":0", {"qdbus"}},
      {"GNOME on X11", true, true, "GNOME", std::nullopt, std::nullopt, ":0", {"xsel"}},
      {"no display at all", false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kFourWlCopyRuns},
      {"both displays blank", false, false, std::nullopt, std::nullopt, "  ", " ", kFourWlCopyRuns},
      {"both displays set", false, false, std::nullopt, std::nullopt, "wayland-1", ":0", kFourWlCopyRuns},
  };
  for (const Case& c : cases) {
    testsupport::FakeTools tools;
    for (const char* name : {"wl-copy", "xsel", "xclip"}) tools.Add(name, "exit 0");
    // Without qdbus there is no way to Klipper at all here, since the fixture's bus address leads
    // nowhere; the write must still succeed through the display's own tool.
    if (c.qdbus) tools.Add("qdbus", c.klipperWorks ? "exit 0" : "echo 'Service not found' >&2; exit 1");
    testsupport::ScopedEnv xdg("XDG_CURRENT_DESKTOP", c.xdgDesktop);
    testsupport::ScopedEnv full("KDE_FULL_SESSION", c.kdeFullSession);
    testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    testsupport::ScopedEnv display("DISPLAY", c.display);
    log_.Clear();
    base::Error err = setText("hello");
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(tools.Calls(), c.calls) << c.name;
    EXPECT_THAT(log_.Lines(), IsEmpty()) << c.name;  // a Klipper failure is silent
  }
}

// The agent and ferrypad-doctor both take their plan from this one function.
TEST(ChooseWriters, SettingFirstThenTheDesktop) {
  using clipboard::Writer;
  // Inputs and expected plan of chooseWriters, which gets everything as arguments and so needs no
  // environment or tools. An explicit setting overrules the desktop flags: "xclip" gives the X11
  // writer even with wayland true and x11 false. The setting must arrive trimmed and in lower
  // case, as the function compares it exactly.
  struct Case {
    std::string setting;
    bool kde, wayland, x11;
    std::vector<Writer> want;
    bool automatic, unknown;
  };
  for (const Case& c : {
           Case{"", false, false, true, {Writer::x11}, true, false},
           Case{"auto", false, true, true, {Writer::wlcopy}, true, false},
           Case{"", false, false, false, {Writer::wlcopy}, true, false},
           Case{"", true, false, true, {Writer::klipper, Writer::x11}, true, false},
           Case{"auto", true, true, false, {Writer::klipper, Writer::wlcopy}, true, false},
           Case{"klipper", false, true, true, {Writer::klipper}, false, false},
           Case{"kde", true, false, true, {Writer::klipper}, false, false},
           Case{"xclip", true, true, false, {Writer::x11}, false, false},
           Case{"wl-copy", false, false, true, {Writer::wlcopy}, false, false},
           Case{"gnome", false, false, true, {Writer::wlcopy}, false, true},
       }) {
    const clipboard::WriterPlan plan = clipboard::chooseWriters(c.setting, c.kde, c.wayland, c.x11);
    EXPECT_EQ(plan.writers, c.want) << c.setting << " kde=" << c.kde << " wayland=" << c.wayland;
    EXPECT_EQ(plan.automatic, c.automatic) << c.setting;
    EXPECT_EQ(plan.unknown, c.unknown) << c.setting;
  }
}

// SetContext overwrites its error with each writer's result, so of two failures only the later one
// is returned. With neither display set the second writer is wl-copy, and the text "Service not
// found" from qdbus is lost on purpose.
TEST_F(ClipboardTest, AutomaticChoiceReturnsOnlyTheNextBackendsError) {
  tools_.Add("qdbus", "echo 'Service not found' >&2; exit 1");
  tools_.Add("wl-copy", "echo 'no seat' >&2; exit 1");
  Set("XDG_CURRENT_DESKTOP", "KDE");
  base::Error err = setText("hello");
  EXPECT_EQ(err.Text(), "wl-copy: exit status 1: no seat");
}

TEST_F(ClipboardTest, FindQdbusPrefersQt6ThenQdbus6) {
  struct Case {
    Strings installed;
    std::string want;
  };
  const Case cases[] = {
      {{"qdbus", "qdbus6", "qdbus-qt6"}, "qdbus-qt6"},
      {{"qdbus", "qdbus6"}, "qdbus6"},
      {{"qdbus"}, "qdbus"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    testsupport::FakeTools tools;
    for (const std::string& name : c.installed) tools.Add(name, "exit 0");
    // The result is the full path inside the private directory, or an empty string when none of
    // the three names is installed.
    EXPECT_EQ(clipboard::findQdbus(), c.want.empty() ? "" : tools.Dir() + "/" + c.want);
  }
}

// --- Klipper ---

// "PID: command line" of every process whose command line holds part.
Strings commandLinesHolding(const std::string& part) {
  // Reads /proc/PID/cmdline for every process. If /proc cannot be opened the result is empty,
  // which would pass for "not found"; the qdbus half of KlipperTextIsOnNoCommandLine, which needs
  // a hit, guards against that.
  Strings found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    // Only all-digit names are processes. This also skips "self", which would list the calling
    // process a second time.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);  // empty once the process is gone
    std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Arguments are separated by NUL bytes, so the search runs on the raw line and finds part only
    // within a single argument. The NULs become blanks afterwards, just for printing.
    if (line.find(part) == std::string::npos) continue;
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.push_back(pid + ": " + line.substr(0, 120));
  }
  return found;
}

// 1 MiB and more of text in one line after another, Chinese, accents and emoji among ASCII.
std::string largeText() {
  std::string text;
  // The size is checked before each line is added, so the result ends with a whole line and
  // exceeds 1048576 bytes by less than one line. No character is cut in half.
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += "line " + std::to_string(i) + " 剪贴板 héllo 🎉\n";
  return text;
}

// A session bus of the test's own, as DBUS_SESSION_BUS_ADDRESS for the library.
class KlipperBusTest : public ClipboardTest {
 protected:
  // The base constructor has already set a dead bus address, and bus_ is a member that exists
  // before this body runs, so its address can replace the dead one here.
  KlipperBusTest() {
    Set("DBUS_SESSION_BUS_ADDRESS", bus_.Address());
    Set("FERRYPAD_CLIPBOARD_BACKEND", "klipper");
    tools_.Add("qdbus", "exit 0");  // must never run while the bus answers
  }
  testsupport::SessionBus bus_;
};

TEST_F(KlipperBusTest, TheTextArrivesByteForByte) {
  testsupport::KlipperStandIn klipper(bus_);
  const Strings texts = {
      " héllo 你好 🎉\n-second line\n",
      "中文剪贴板：你好，世界！\r\n第二行\t制表符",
      largeText(),
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    base::Error err = setText(texts[i]);
    ASSERT_FALSE(err) << i << ": " << err.Text();
    ASSERT_EQ(klipper.Calls(), static_cast<int>(i + 1));
    // Calls are counted from 1, so text i is call i + 1. Comparing inside EXPECT_TRUE keeps a
    // failure from printing more than 1 MiB of text.
    EXPECT_TRUE(klipper.Text(static_cast<int>(i + 1)) == texts[i]) << "text " << i << " changed on the way";
  }
  EXPECT_THAT(tools_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(KlipperBusTest, ErrorsComeFromTheBusAndNothingElseRuns) {
  struct Case {
    std::string name;
    std::optional<std::string> standIn;  // nullopt: nobody owns org.kde.klipper; else its error name
    std::string text;
    std::string want;
  };
  // The NUL sample gives its length, 6 + 1 + 5 = 12, because a string built from the bare literal
  // would end at the NUL and be a valid text.
  const Case cases[] = {
      {"Klipper not running", std::nullopt, "hello",
       "klipper setClipboardContents: org.freedesktop.DBus.Error.ServiceUnknown: The name org.kde.klipper was not "
       "provided by any .service files"},
      {"Klipper answers an error", "org.kde.klipper.Error.Refused", "hello",
       "klipper setClipboardContents: org.kde.klipper.Error.Refused: the stand-in was told to fail"},
      {"a NUL in the text", "", std::string("before\0after", 12),
       "klipper setClipboardContents: the text holds a NUL character, which Klipper cannot take"},
      {"not UTF-8", "", "caf\xe9",
       "klipper setClipboardContents: cannot build setClipboardContents: invalid argument"},
  };
  for (const Case& c : cases) {
    std::optional<testsupport::KlipperStandIn> klipper;
    if (c.standIn) klipper.emplace(bus_, testsupport::KlipperStandIn::Options{false, *c.standIn});
    base::Error err = setText(c.text);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (klipper) {
      EXPECT_EQ(klipper->Calls(), c.standIn->empty() ? 0 : 1) << c.name;
    }
  }
  EXPECT_THAT(tools_.Calls(), IsEmpty()) << "qdbus runs only when the bus cannot be reached";
}

TEST_F(KlipperBusTest, TheCallEndsWithTheContext) {
  testsupport::KlipperStandIn klipper(bus_, {.hold = true, .error = {}});
  base::Error err = setText("hello", base::Context::Background().WithTimeout(300ms));
  EXPECT_EQ(err.Text(), "klipper setClipboardContents: context deadline exceeded");
  // The prefix added for Klipper must not hide the cause: callers can still ask the error for its
  // kind.
  EXPECT_TRUE(base::Is(err, base::Kind::deadlineExceeded));
  EXPECT_EQ(klipper.Calls(), 1);
  klipper.Release();
}

TEST_F(KlipperBusTest, AutomaticChoiceNeedsNoQdbus) {
  // With the tool gone, the first write can reach Klipper only over the bus, so the automatic
  // choice must recognise the desktop without finding qdbus on PATH.
  tools_.Remove("qdbus");
  AddCountingWlCopy();
  // Undoes the explicit backend of the fixture's constructor; with it in place, wl-copy would
  // never be tried.
  Set("FERRYPAD_CLIPBOARD_BACKEND", std::nullopt);
  Set("XDG_CURRENT_DESKTOP", "KDE");
  Set("WAYLAND_DISPLAY", "wayland-0");
  {
    testsupport::KlipperStandIn klipper(bus_);
    base::Error err = setText("over the bus");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(klipper.Text(1), "over the bus");
    EXPECT_THAT(tools_.Calls(), IsEmpty());
  }
  // Klipper gone from the bus: its failure is silent and wl-copy decides.
  base::Error err = setText("through wl-copy");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tools_.Calls(), kFourWlCopyRuns);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// While the call is under way (the stand-in or the fake qdbus holds it) the text is looked for
// in every process's command line. Through qdbus it is there, which shows that the look finds
// it; over the bus it must be nowhere.
TEST_F(ClipboardTest, KlipperTextIsOnNoCommandLine) {
  Set("FERRYPAD_CLIPBOARD_BACKEND", "klipper");
  // The fake stays alive until the file "release" appears, so its command line can be read while
  // the text is on it. sleep is called by full path because PATH holds only the fakes.
  tools_.Add("qdbus", "while [ ! -e \"$FAKE_OUT/release\" ]; do /bin/sleep 0.01; done");
  for (const bool overTheBus : {true, false}) {
    // The PID and the suffix make the text unique, so neither another run of this test nor the
    // previous pass of the loop can supply a match.
    const std::string secret = "pass-" + std::to_string(::getpid()) + (overTheBus ? "-bus" : "-qdbus") + "-w0rd";
    std::optional<testsupport::SessionBus> bus;
    std::optional<testsupport::KlipperStandIn> klipper;
    std::optional<testsupport::ScopedEnv> address;
    if (overTheBus) {
      bus.emplace();
      klipper.emplace(*bus, testsupport::KlipperStandIn::Options{.hold = true, .error = {}});
      address.emplace("DBUS_SESSION_BUS_ADDRESS", bus->Address());
    }
    Strings seen;
    bool arrived = false;
    // The search needs its own thread because setText blocks this one until the held call is let
    // go.
    std::thread look([&] {
      arrived = testsupport::WaitUntil(
          [&] { return overTheBus ? klipper->Calls() == 1 : !tools_.Read("qdbus.argv").empty(); }, 20s);
      if (arrived) seen = commandLinesHolding(secret);
      // The release does not depend on arrived: if the call has not shown up within 20 s, the
      // write must still be able to end, or the test would hang instead of failing.
      if (overTheBus) klipper->Release();
      testsupport::WriteFile(tools_.OutDir() + "/release", "");
    });
    base::Error err = setText(secret);
    // The thread writes seen and arrived, so they may be read only after the join. It also has to
    // come before the first ASSERT, since returning with a joinable std::thread ends the whole
    // program.
    look.join();
    const char* way = overTheBus ? "over the bus" : "through qdbus";
    ASSERT_TRUE(arrived) << way << ": " << err.Text();
    EXPECT_FALSE(err) << way << ": " << err.Text();
    if (overTheBus) {
      EXPECT_THAT(seen, IsEmpty()) << way;
      EXPECT_EQ(klipper->Text(1), secret);
    } else {
      // qdbus, and for a moment each fork of the fake's shell before its sleep runs.
      EXPECT_THAT(seen, Not(IsEmpty())) << way;
    }
    // Both passes create the file, though only the fake qdbus waits for it. Left over from the
    // first pass, it would let qdbus exit at once in the second, before its command line was
    // searched.
    std::filesystem::remove(tools_.OutDir() + "/release");
  }
}

// No session bus here (the fixture's address leads nowhere): the qdbus tool, as before.
TEST_F(ClipboardTest, WithoutABusKlipperGetsTheTextAsQdbusLastArgument) {
  // The fake saves its fourth argument without adding a newline, so the comparison shows whether
  // the text's own trailing newline survived. The count is saved as well: four arguments mean that
  // the text was not split at its blanks or newlines.
  tools_.Add("qdbus", R"(printf '%s' "$4" >"$FAKE_OUT/text"; printf '%s\n' "$#" >"$FAKE_OUT/argc")");
  Set("FERRYPAD_CLIPBOARD_BACKEND", "klipper");
  const std::string text = " héllo 你好 🎉\n-second line\n";
  base::Error err = setText(text);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(tools_.Argv("qdbus").size(), 1u);
  const Strings argv = tools_.Argv("qdbus")[0];
  EXPECT_THAT(Strings(argv.begin(), argv.begin() + 3),
              ElementsAre("org.kde.klipper", "/klipper", "org.kde.klipper.klipper.setClipboardContents"));
  EXPECT_EQ(tools_.Read("argc"), "4\n");
  EXPECT_EQ(tools_.Read("text"), text);
  // The text goes in the argument alone and is not sent on standard input too.
  EXPECT_EQ(tools_.Read("qdbus.stdin"), "");
}

TEST_F(ClipboardTest, WithoutABusKlipperFailures) {
  Set("FERRYPAD_CLIPBOARD_BACKEND", "kde");
  // What qdbus does when no bus answers. Its output is trimmed before it joins the error, and a
  // silent failure leaves the text ending in ": ". Without the tool, the error names both ways
  // that failed.
  struct Case {
    std::optional<std::string> body;  // nullopt: no qdbus tool at all
    std::string want;
    base::Kind kind;
  };
  const Case cases[] = {
      {"exit 1", "klipper setClipboardContents: exit status 1: ", base::Kind::exited},
      {"printf '  Service not found \\n\\n' >&2; exit 2", "klipper setClipboardContents: exit status 2: Service not found",
       base::Kind::exited},
      {std::nullopt,
       "klipper setClipboardContents: cannot connect to the session bus: no such file or directory, and qdbus not in "
       "PATH",
       base::Kind::other},
  };
  for (const Case& c : cases) {
    testsupport::FakeTools tools;
    tools.Add("wl-copy", "exit 0");
    tools.Add("xsel", "exit 0");
    if (c.body) tools.Add("qdbus", *c.body);
    base::Error err = setText("hello");
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(base::Is(err, c.kind)) << c.want;
    // Working wl-copy and xsel are installed, yet an explicit setting yields a plan with one
    // writer, so its failure is final.
    EXPECT_EQ(tools.Calls(), c.body ? Strings{"qdbus"} : Strings{}) << "no other backend is tried";
  }
}

// --- X11 settings ---

TEST_F(ClipboardTest, X11AttemptLimitSetting) {
  // A value counts only if, after trimming, it is a whole number of milliseconds above zero, a
  // plus sign being allowed: " 250 " gives 250 ms. Anything else, such as "0", "1.5" or "250ms",
  // falls back to 5 s.
  struct Case {
    std::optional<std::string> value;
    base::Duration want;
  };
  const Case cases[] = {
      {std::nullopt, 5s},  {"", 5s},         {"0", 5s},      {"-250", 5s},  {"1.5", 5s},
      {"250ms", 5s},       {"abc", 5s},      {" 250 ", 250ms}, {"+1500", 1500ms},
      {"99999999999999999999", 5s},  // beyond int64
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv v("FERRYPAD_X11_CLIP_TIMEOUT_MS", c.value);
    EXPECT_EQ(clipboard::x11ClipboardWriteTimeout(), c.want) << (c.value ? *c.value : "unset");
  }
  // Fits int64 milliseconds but not int64 nanoseconds: a very long limit, never a negative one.
  testsupport::ScopedEnv huge("FERRYPAD_X11_CLIP_TIMEOUT_MS", "9223372036854775807");
  // A plain multiplication by 1000000 would wrap around in 64 bits to -1000000 ns, and a limit of
  // minus 1 ms would end every attempt at once. More than a year proves that the value was capped.
  EXPECT_GT(clipboard::x11ClipboardWriteTimeout(), std::chrono::hours(24 * 365));
}

TEST_F(ClipboardTest, X11PrimarySetting) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // After trimming and ignoring case just "1", "true" and "yes" switch PRIMARY on; "on" and "2" do
  // not.
  const Case cases[] = {{std::nullopt, false}, {"1", true},  {"true", true}, {" YES ", true}, {"Yes", true},
                        {"on", false},         {"2", false}, {"", false},    {"no", false}};
  for (const Case& c : cases) {
    testsupport::ScopedEnv v("FERRYPAD_X11_PRIMARY", c.value);
    EXPECT_EQ(clipboard::x11PrimarySelectionWanted(), c.want) << (c.value ? *c.value : "unset");
  }
}

TEST_F(ClipboardTest, X11ToolOrder) {
  const std::string invalidLine = "[clipboard] 忽略无效的 FERRYPAD_X11_CLIP_FIRST=%q，改用 xsel→xclip";
  // The flags say which tools are installed, xclip first as in the call, although xsel leads the
  // default order. The setting matters only when both exist: "bogus" with xsel alone gives no log
  // line, as there is nothing to choose.
  struct Case {
    bool xclip, xsel;
    std::optional<std::string> first;
    Strings want;
    Strings log;
  };
  const Case cases[] = {
      {true, true, std::nullopt, {"xsel", "xclip"}, {}},
      {true, true, " ", {"xsel", "xclip"}, {}},
      {true, true, "xsel", {"xsel", "xclip"}, {}},
      {true, true, "  XCLIP ", {"xclip", "xsel"}, {}},
      {true, true, "Clip\t", {"xsel", "xclip"}, {base::Sprintf(invalidLine, "Clip\t")}},
      {true, false, "xsel", {"xclip"}, {}},
      {false, true, "xclip", {"xsel"}, {}},
      {false, true, "bogus", {"xsel"}, {}},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv v("FERRYPAD_X11_CLIP_FIRST", c.first);
    log_.Clear();
    EXPECT_EQ(clipboard::x11ClipTryOrder(c.xclip, c.xsel), c.want) << (c.first ? *c.first : "unset");
    EXPECT_EQ(log_.Lines(), c.log);
  }
  // The expected log lines above are built with the same Sprintf the library may use, so a mistake
  // in its quoting could cancel out. This compares it once with a text written by hand.
  EXPECT_EQ(base::Sprintf(invalidLine, "Clip\t"),
            "[clipboard] 忽略无效的 FERRYPAD_X11_CLIP_FIRST=\"Clip\\t\"，改用 xsel→xclip");
}

// An Xauthority entry: family, then address, number, name and data, each with a big-endian length.
std::string authEntry(std::uint16_t family, const std::string& address, const std::string& number,
                      const std::string& name, const std::string& data) {
  // Family 256 becomes the bytes 01 00, and the data "LOCAL0" is preceded by 00 06. A field may
  // hold at most 65535 bytes, as its length is written in two.
  std::string out{static_cast<char>(family >> 8), static_cast<char>(family & 0xff)};
  for (const std::string* f : {&address, &number, &name, &data}) {
    out += static_cast<char>(f->size() >> 8);
    out += static_cast<char>(f->size() & 0xff);
    out += *f;
  }
  return out;
}

TEST_F(ClipboardTest, X11CookieFromTheAuthorityFile) {
  const std::string cookie = "MIT-MAGIC-COOKIE-1";
  const std::string other = authEntry(256, "otherhost", "0", cookie, "OTHER");
  const std::string local0 = authEntry(256, "box", "0", cookie, "LOCAL0");
  const std::string local1 = authEntry(256, "box", "1", cookie, "LOCAL1");
  const std::string wild = authEntry(65535, "", "", cookie, "WILD");
  const std::string xdm = authEntry(256, "box", "0", "XDM-AUTHORIZATION-1", "XDM");
  // The answer is the data of an entry that fits both the host "box" and the display number. In
  // "our host and number" the first entry fails on the host, the second on the number, and the
  // third gives LOCAL0. The wildcard entry has an empty number and so serves display 7 as well.
  // The truncated entry announces 6 bytes of data but holds 5, and must not yield a partial
  // cookie.
  struct Case {
    std::string name, file, number, want;
  };
  const Case cases[] = {
      {"empty file", "", "0", ""},
      {"our host and number", other + local1 + local0, "0", "LOCAL0"},
      {"another number", local1, "0", ""},
      {"another host only", other, "0", ""},
      {"wildcard", other + wild, "7", "WILD"},
      {"other methods skipped", xdm + local0, "0", "LOCAL0"},
      {"truncated entry ignored", local0.substr(0, local0.size() - 1), "0", ""},
      {"garbage after a good entry", local0 + "\xff\xff\xff", "0", "LOCAL0"},
  };
  for (const Case& c : cases) EXPECT_EQ(clipboard::x11Cookie(c.file, c.number, "box"), c.want) << c.name;
}

// A SelectionNotify as the server delivers it, little-endian unless swapped.
std::string selectionNotify(std::uint8_t code, std::uint32_t selection, std::uint32_t target, std::uint32_t property,
                            bool swapped = false) {
  // An X11 event is 32 bytes long. What is not set here, such as the time at offset 4, stays zero.
  std::string ev(32, '\0');
  ev[0] = static_cast<char>(code);
  const auto put = [&](std::size_t at, std::uint32_t v) {
    // The byte order is chosen by position: 300 is 0x12C and is stored as 2C 01 00 00, or as 00 00
    // 01 2C when swapped.
    for (int i = 0; i < 4; ++i) ev[at + (swapped ? 3 - i : i)] = static_cast<char>(v >> (8 * i));
  };
  put(8, 0x400001);  // requestor
  put(12, selection);
  put(16, target);
  put(20, property);
  return ev;
}

TEST_F(ClipboardTest, X11AnswerThatCountsAsTheTextFetched) {
  // PRIMARY and STRING have the fixed atoms 1 and 31 in the X protocol. The others are numbered by
  // each server as they are created, so the values here are made up and x11TextAnswer must take
  // them from its arguments.
  constexpr std::uint32_t kClipboard = 300, kPrimary = 1, kUtf8 = 301, kString = 31, kTargets = 302, kProp = 303;
  const std::set<std::uint32_t> text = {kUtf8, kString};
  // Each event differs from an accepted one in one respect. The bit 0x80 marks an event sent by
  // another client, and must be ignored when the code is compared with 31, SelectionNotify. A
  // property of 0 means that the owner refused, and an answer listing TARGETS hands over no text,
  // so neither counts as a fetch.
  struct Case {
    std::string name, event;
    bool swapped, want;
  };
  const Case cases[] = {
      {"UTF8_STRING sent by the owner", selectionNotify(0x80 | 31, kClipboard, kUtf8, kProp), false, true},
      {"STRING from the server itself", selectionNotify(31, kClipboard, kString, kProp), false, true},
      {"swapped byte order", selectionNotify(0x80 | 31, kClipboard, kUtf8, kProp, true), true, true},
      {"TARGETS only", selectionNotify(0x80 | 31, kClipboard, kTargets, kProp), false, false},
      {"refused (no property)", selectionNotify(0x80 | 31, kClipboard, kUtf8, 0), false, false},
      {"PRIMARY", selectionNotify(0x80 | 31, kPrimary, kUtf8, kProp), false, false},
      {"SelectionRequest", selectionNotify(0x80 | 30, kClipboard, kUtf8, kProp), false, false},
      {"short", selectionNotify(0x80 | 31, kClipboard, kUtf8, kProp).substr(0, 31), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clipboard::x11TextAnswer(c.event, c.swapped, kClipboard, text), c.want) << c.name;
  }
}

// --- X11 writer ---

TEST_F(ClipboardTest, X11WritesWithTheFirstToolThatSucceeds) {
  // Saving $0 shows that the tool is started by the full path it was found under.
  tools_.Add("xsel", R"(printf '%s' "$0" >"$FAKE_OUT/xsel.path")");
  tools_.Add("xclip", "exit 0");
  const std::string text = " leading blank\ttab\r\nand a trailing newline\n";
  base::Error err = base::RunSync(clipboard::setClipboardX11(base::Context::Background(), text));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tools_.Calls(), Strings{"xsel"});
  // The single run also shows that PRIMARY is left alone while neither the setting nor the caller
  // asks for it.
  EXPECT_EQ(tools_.Argv("xsel"), std::vector<Strings>{Strings({"--clipboard", "--input"})});
  EXPECT_EQ(tools_.Read("xsel.stdin"), text);
  EXPECT_EQ(tools_.Read("xsel.path"), tools_.Dir() + "/xsel");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ClipboardTest, X11FallsBackAndWritesPrimaryWithTheToolThatWorked) {
  tools_.Add("xsel", "echo 'cannot open display' >&2; exit 1");
  tools_.Add("xclip", "exit 0");
  Set("FERRYPAD_X11_PRIMARY", "yes");
  base::Error err = base::RunSync(clipboard::setClipboardX11(base::Context::Background(), "hello"));
  ASSERT_FALSE(err) << err.Text();
  // xsel fails on CLIPBOARD, so it is not tried again for PRIMARY: the second xclip run is the
  // PRIMARY write. The failure of xsel is only logged, because the write as a whole succeeded.
  EXPECT_EQ(tools_.Calls(), Strings({"xsel", "xclip", "xclip"}));
  EXPECT_EQ(tools_.Argv("xclip"), std::vector<Strings>({{"-selection", "clipboard"}, {"-selection", "primary"}}));
  EXPECT_EQ(tools_.Read("xclip.stdin"), "hello");
  EXPECT_EQ(log_.Lines(),
            Strings{"[clipboard] xsel 写 CLIPBOARD 失败（限 5s）: xsel --clipboard: exit status 1: cannot open display"});
}

// A window that pastes PRIMARY on its chord: the caller asks for PRIMARY for this write only.
TEST_F(ClipboardTest, X11WritesPrimaryWhenTheCallerAsksWithoutTheSetting) {
  tools_.Add("xsel", "exit 0");
  Set("FERRYPAD_CLIPBOARD_BACKEND", "x11");
  // The overload that takes options needs a watch as well; this test does not look at it.
  clipboard::FetchWatch watch;
  base::Error err = base::RunSync(
      clipboard::SetContext(base::Context::Background(), "hello", watch, clipboard::WriteOptions{.primary = true}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tools_.Argv("xsel"), std::vector<Strings>({{"--clipboard", "--input"}, {"--primary", "--input"}}));
}

TEST_F(ClipboardTest, X11ReportsTheLastToolsError) {
  tools_.Add("xsel", "echo 'xsel broke' >&2; exit 1");
  // This fake complains on standard output and xsel on standard error: the message has to be
  // picked up from either, and trimmed.
  tools_.Add("xclip", "echo ' xclip broke ' ; exit 2");
  Set("FERRYPAD_X11_CLIP_TIMEOUT_MS", "250");
  base::Error err = base::RunSync(clipboard::setClipboardX11(base::Context::Background(), "hello"));
  // Only the last tool's failure is returned, behind a prefix that leaves its kind readable. The
  // log holds one line per tool, each with the limit in force, here 250 ms.
  EXPECT_EQ(err.Text(), "x11 clipboard 写入 CLIPBOARD 失败: xclip -selection clipboard: exit status 2: xclip broke");
  EXPECT_TRUE(base::Is(err, base::Kind::exited));
  EXPECT_EQ(log_.Lines(),
            Strings({"[clipboard] xsel 写 CLIPBOARD 失败（限 250ms）: xsel --clipboard: exit status 1: xsel broke",
                     "[clipboard] xclip 写 CLIPBOARD 失败（限 250ms）: xclip -selection clipboard: exit status 2: xclip broke"}));
}

TEST_F(ClipboardTest, X11WithoutEitherTool) {
  // A working wl-copy is at hand, but an explicit X11 setting must not switch to it, even when
  // neither X11 tool is installed.
  tools_.Add("wl-copy", "exit 0");
  Set("FERRYPAD_CLIPBOARD_BACKEND", "xsel");
  base::Error err = setText("hello");
  EXPECT_EQ(err.Text(), "x11 clipboard: 未找到 xclip 或 xsel，请安装其一（如 sudo dnf install xclip xsel）");
  EXPECT_THAT(tools_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ClipboardTest, X11HangingToolIsKilledAtTheLimitAndTheNextIsTried) {
  // exec replaces the shell with sleep under the same PID, so the recorded number is that of the
  // process which has to be killed.
  tools_.Add("xsel", "echo $$ >\"$FAKE_OUT/xsel.pid\"; exec /bin/sleep 30");
  tools_.Add("xclip", "exit 0");
  Set("FERRYPAD_X11_CLIP_TIMEOUT_MS", "200");
  const auto start = std::chrono::steady_clock::now();
  base::Error err = base::RunSync(clipboard::setClipboardX11(base::Context::Background(), "hello"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tools_.Calls(), Strings({"xsel", "xclip"}));
  EXPECT_EQ(log_.Lines(), Strings{"[clipboard] xsel 写 CLIPBOARD 失败（限 200ms）: xsel --clipboard: signal: killed: "});
  // The lower bound shows that xsel was given its full limit. The upper one, far below the 30 s of
  // the sleep, shows that the write did not wait for it to end by itself.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  const pid_t pid = std::stoi(tools_.Read("xsel.pid"));
  // Signal 0 sends nothing and only asks whether the PID exists. An ended child that nobody has
  // waited for still exists in this sense, so the check also demands that the killed tool was
  // reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hanging xsel still runs";
}

TEST_F(ClipboardTest, X11ServerLeftByTheToolDoesNotDelayTheWrite) {
  // Like xclip: the tool forks a server that keeps stdout and stderr, then exits.
  tools_.Add("xclip", "/bin/sleep 30 & echo $! >\"$FAKE_OUT/server.pid\"; exit 0");
  // The sleep inherits the tool's output, so a writer that read until the end of that output would
  // wait 30 s. The bound of 10 s below tells the two apart with room for a slow machine.
  KillAtEnd server;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = base::RunSync(clipboard::setClipboardX11(base::Context::Background(), "hello"));
  const auto took = std::chrono::steady_clock::now() - start;
  const pid_t pid = std::stoi(tools_.Read("server.pid"));
  // Listed before the first ASSERT, so that the process is killed even when the test ends early.
  server.pids.push_back(pid);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_LT(took, 10s);
  std::printf("write with a server holding the output took %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  // The process left behind stands for the one that serves the selection; if the writer killed it
  // along with the tool, the text would be gone from the clipboard.
  EXPECT_EQ(::kill(pid, 0), 0) << "the server was killed";
}

TEST_F(ClipboardTest, X11CallerContextEndingStopsTheLoop) {
  tools_.Add("xsel", "exec /bin/sleep 30");
  tools_.Add("xclip", "exit 0");
  // The caller's 200 ms end well before the 5 s each tool may take, so xsel is killed by the
  // caller's limit and not by its own.
  base::Context ctx = base::Context::Background().WithTimeout(200ms);
  base::Error err = base::RunSync(clipboard::setClipboardX11(ctx, "hello"));
  EXPECT_EQ(err.Text(), "x11 clipboard 写入 CLIPBOARD 失败: xclip -selection clipboard: context deadline exceeded: ");
  EXPECT_TRUE(base::Is(err, base::Kind::deadlineExceeded));
  EXPECT_EQ(tools_.Calls(), Strings{"xsel"}) << "xclip must not start after the caller's end";
  // The loop still reaches xclip and logs a line for it, but the context has ended and no process
  // is started. That is why there are two lines and only one recorded run.
  EXPECT_EQ(log_.Lines(),
            Strings({"[clipboard] xsel 写 CLIPBOARD 失败（限 5s）: xsel --clipboard: signal: killed: ",
                     "[clipboard] xclip 写 CLIPBOARD 失败（限 5s）: xclip -selection clipboard: context deadline exceeded: "}));
}

TEST_F(ClipboardTest, X11PrimaryFailureNeverFailsTheWrite) {
  // The fake succeeds for CLIPBOARD and fails or hangs only when its first argument is --primary.
  // Both cases must end in success with a single log line.
  struct Case {
    std::string xselBody;
    std::string line;
  };
  const Case cases[] = {
      {R"([ "$1" = --primary ] && { echo nope >&2; exit 1; }; exit 0)",
       "[clipboard] PRIMARY: xsel --primary: exit status 1: nope"},
      // The PRIMARY write has its own 2 s limit.
      {R"([ "$1" = --primary ] && exec /bin/sleep 30; exit 0)", "[clipboard] PRIMARY: xsel --primary: signal: killed: "},
  };
  Set("FERRYPAD_X11_PRIMARY", "1");
  for (const Case& c : cases) {
    testsupport::FakeTools tools;
    tools.Add("xsel", c.xselBody);
    tools.Add("xclip", "exit 0");
    log_.Clear();
    const auto start = std::chrono::steady_clock::now();
    base::Error err = base::RunSync(clipboard::setClipboardX11(base::Context::Background(), "hello"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(err) << err.Text();
    // Two runs of xsel and none of xclip: a failed PRIMARY write is not repeated with the other
    // tool.
    EXPECT_EQ(tools.Calls(), Strings({"xsel", "xsel"}));
    EXPECT_EQ(log_.Lines(), Strings{c.line});
    EXPECT_LT(took, 10s);
  }
}

// --- Wayland writer ---

TEST_F(ClipboardTest, WaylandClearsBothThenWritesBoth) {
  AddCountingWlCopy();
  Set("FERRYPAD_CLIPBOARD_BACKEND", "wl-copy");
  const std::string text = " leading blank and a trailing newline\n";
  base::Error err = setText(text);
  ASSERT_FALSE(err) << err.Text();
  // Both selections are cleared before either is written, and the regular write comes before
  // PRIMARY. "-p" is what selects PRIMARY, in the clear as in the write.
  EXPECT_EQ(tools_.Argv("wl-copy"), std::vector<Strings>({{"--clear"},
                                                          {"--clear", "-p"},
                                                          {"--type", "text/plain"},
                                                          {"--type", "text/plain", "-p"}}));
  // The clearing runs must get no input; the writing runs each get the whole text, with its
  // trailing newline.
  EXPECT_EQ(tools_.Read("stdin.1"), "");
  EXPECT_EQ(tools_.Read("stdin.2"), "");
  EXPECT_EQ(tools_.Read("stdin.3"), text);
  EXPECT_EQ(tools_.Read("stdin.4"), text);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ClipboardTest, WaylandWithoutWlCopy) {
  base::Error err = base::RunSync(clipboard::setClipboardWlCopy(base::Context::Background(), "hello"));
  EXPECT_EQ(err.Text(), R"(wl-copy: exec: "wl-copy": executable file not found in $PATH: )");
  EXPECT_TRUE(base::Is(err, base::Kind::notFound));
  // Each failed clear is logged and the write goes on, then the regular write fails with the same
  // cause and is returned. No line for the PRIMARY write follows, as it is not attempted after
  // that.
  EXPECT_EQ(log_.Lines(),
            Strings({R"([clipboard] wl-copy --clear primary=false: exec: "wl-copy": executable file not found in $PATH )",
                     R"([clipboard] wl-copy --clear primary=true: exec: "wl-copy": executable file not found in $PATH )"}));
}

TEST_F(ClipboardTest, WaylandOnlyTheRegularWriteDecides) {
  // One failing step, the resulting error, which is empty for success, and the number of runs. A
  // failed clear or PRIMARY write is only logged, so all four runs take place. When the regular
  // write fails, the count stops at 3: two clears and that write, without PRIMARY.
  struct Case {
    std::string name;
    std::string body;  // sh code deciding per run; "$*" holds the arguments
    std::string wantErr;
    int runs;
    Strings log;
  };
  const Case cases[] = {
      {"primary write fails",
       R"(case "$*" in "--type text/plain -p") echo 'no primary' >&2; exit 1;; esac)", "", 4,
       {"[clipboard] wl-copy -p (primary): wl-copy -p: exit status 1: no primary"}},
      {"both clears fail", R"(case "$*" in --clear*) echo " busy " >&2; exit 4;; esac)", "", 4,
       {"[clipboard] wl-copy --clear primary=false: exit status 4 busy",
        "[clipboard] wl-copy --clear primary=true: exit status 4 busy"}},
      {"regular write fails", R"(case "$*" in "--type text/plain") echo oops; exit 3;; esac)",
       "wl-copy: exit status 3: oops", 3, {}},
  };
  for (const Case& c : cases) {
    testsupport::FakeTools tools;
    tools.Add("wl-copy", c.body);
    log_.Clear();
    base::Error err = base::RunSync(clipboard::setClipboardWlCopy(base::Context::Background(), "hello"));
    EXPECT_EQ(err.Text(), c.wantErr) << c.name;
    EXPECT_EQ(static_cast<int>(tools.Calls().size()), c.runs) << c.name;
    EXPECT_EQ(log_.Lines(), c.log) << c.name;
  }
}

TEST_F(ClipboardTest, WaylandContextEndingDuringTheFirstClear) {
  // The pattern fits only the clear without "-p", so it is the very first run that hangs until the
  // context ends.
  tools_.Add("wl-copy", R"([ "$*" = --clear ] && exec /bin/sleep 30; exit 0)");
  base::Context ctx = base::Context::Background().WithTimeout(200ms);
  base::Error err = base::RunSync(clipboard::setClipboardWlCopy(ctx, "hello"));
  EXPECT_EQ(err.Text(), "wl-copy: context deadline exceeded: ");
  EXPECT_TRUE(base::Is(err, base::Kind::deadlineExceeded));
  // The second clear and the regular write are refused before a process starts. The clear's
  // refusal is logged and the write's is returned, so one run yields two log lines and an error.
  EXPECT_EQ(tools_.Calls(), Strings{"wl-copy"});
  EXPECT_EQ(log_.Lines(), Strings({"[clipboard] wl-copy --clear primary=false: signal: killed ",
                                   "[clipboard] wl-copy --clear primary=true: context deadline exceeded "}));
}

TEST_F(ClipboardTest, WaylandServerLeftByWlCopyDoesNotDelayTheWrite) {
  // Only the writing runs leave a process behind, as clearing has nothing to serve. The PIDs are
  // appended, one per line, because two runs write to the same file.
  tools_.Add("wl-copy", R"(case "$*" in --type*) /bin/sleep 30 & echo $! >>"$FAKE_OUT/servers";; esac; exit 0)");
  const auto start = std::chrono::steady_clock::now();
  base::Error err = base::RunSync(clipboard::setClipboardWlCopy(base::Context::Background(), "hello"));
  const auto took = std::chrono::steady_clock::now() - start;
  KillAtEnd servers;
  std::istringstream pids(tools_.Read("servers"));
  // The PIDs are collected before any ASSERT, so both processes are killed however the test ends.
  for (std::string pid; std::getline(pids, pid);) servers.pids.push_back(std::stoi(pid));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(servers.pids.size(), 2u);
  EXPECT_LT(took, 10s);
  for (pid_t pid : servers.pids) EXPECT_EQ(::kill(pid, 0), 0);
}

// An X11Conn over a socketpair, with the test as the X server at the other end. What the
// connection sends is read and dropped by a thread of the server's own, so that a long run of
// requests never fills the socket.
class fakeX11Server {
 public:
  fakeX11Server() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    server_ = fds[1];
    // The connection takes over the first descriptor and closes it when destroyed; the second
    // stays with this class as the server's end.
    conn_ = std::make_unique<clipboard::X11Conn>(asio::generic::stream_protocol::socket(
        base::Io(), asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
    // The thread reads through a duplicate that it closes itself, so its descriptor does not
    // depend on when server_ is closed. It drops what it reads, and ends once the client's end is
    // closed.
    reader_ = std::thread([fd = ::dup(server_)] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
  }
  ~fakeX11Server() {
    // This must come before the join: the thread sits in read() until the client's end closes, and
    // the join would wait for it without end.
    conn_.reset();  // the reader sees the end
    reader_.join();
    ::close(server_);
  }
  clipboard::X11Conn& Conn() { return *conn_; }
  void Write(std::string_view data) {
    // write() may take only part of the data, so the rest is sent in further rounds until nothing
    // is left.
    while (!data.empty()) {
      const ssize_t n = ::write(server_, data.data(), data.size());
      if (n <= 0) throw std::runtime_error("write to the X11 client failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int server_ = -1;
  std::unique_ptr<clipboard::X11Conn> conn_;
  std::thread reader_;
};

// A reply to request sequence holding value at 8 and extraWords more words after the 32 bytes;
// an error (BadWindow) to it; an event (PropertyNotify) sent after it.
std::string x11Reply(std::uint16_t sequence, std::uint32_t value, std::uint32_t extraWords = 0) {
  // The header holds the kind 1 at byte 0, the sequence at 2, the number of extra words at 4 and
  // the value at 8. With 3 extra words the reply is 32 + 12 = 44 bytes long. The filler 0x5a is
  // neither 0 nor 1, so data mistaken for a new message would not look like an error or a reply.
  std::string r;
  r += '\1';
  r += '\0';
  clipboard::x11Put16(r, sequence);
  clipboard::x11Put32(r, extraWords);
  clipboard::x11Put32(r, value);
  r.resize(32 + 4 * extraWords, '\x5a');
  return r;
}
std::string x11Error(std::uint16_t sequence) {
  std::string e;
  e += '\0';
  e += '\3';
  clipboard::x11Put16(e, sequence);
  e.resize(32, '\0');
  return e;
}
std::string x11Event(std::uint16_t sequence) {
  std::string e;
  e += static_cast<char>(28);
  e += '\0';
  clipboard::x11Put16(e, sequence);
  e.resize(32, '\x5a');
  return e;
}

// The next answer on conn, or nullopt once within has passed.
std::optional<std::string> x11NextWithin(clipboard::X11Conn& conn, base::Duration within) {
  // RunSync blocks, so the time limit is what lets a test give up on an answer that was not sent
  // yet.
  base::Context ask = base::Context::Background().WithTimeout(within);
  std::optional<std::string> r = base::RunSync(conn.Next(ask));
  ask.Cancel();
  return r;
}

// A request whose caller gave up before its answer came: the answer, whenever and however it
// comes, is dropped, and the next request gets its own answer, not the late one.
TEST(X11Conn, ALateAnswerIsNotTakenForTheNextRequests) {
  const std::string late = x11Reply(1, 0x111, 3);
  // The late reply belongs to request 1 and is 44 bytes long. It is cut at byte 20, inside the
  // header, or at byte 40, with 8 of its 12 data bytes sent, so the connection must remember a
  // partly read message after the caller has gone. Events also carry a sequence number but answer
  // nothing, whereas an error is an answer: the last case expects the one for request 2.
  struct Case {
    std::string name;
    std::string beforeGivingUp;  // what the server sent of its answers before the caller gave up
    std::string after;           // and after the next request
    std::string want;            // the answer the next request gets
  };
  const Case cases[] = {
      {"late reply", "", late + x11Reply(2, 0x222), x11Reply(2, 0x222)},
      {"late error", "", x11Error(1) + x11Reply(2, 0x222), x11Reply(2, 0x222)},
      {"half the reply before", late.substr(0, 20), late.substr(20) + x11Reply(2, 0x222), x11Reply(2, 0x222)},
      {"in the reply's data", late.substr(0, 40), late.substr(40) + x11Reply(2, 0x222), x11Reply(2, 0x222)},
      {"events between", x11Event(1), x11Event(1) + late + x11Event(2) + x11Reply(2, 0x222, 1), x11Reply(2, 0x222, 1)},
      {"the next one's error", "", late + x11Error(2), x11Error(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeX11Server server;
    clipboard::X11Conn& conn = server.Conn();
    ASSERT_TRUE(base::RunSync(conn.Send(base::Context::Background(), clipboard::x11GetInputFocus())));
    server.Write(c.beforeGivingUp);
    // Nothing complete has come for request 1, so this caller leaves empty-handed, and request 2
    // is sent while the first answer is still owed.
    EXPECT_EQ(x11NextWithin(conn, 100ms), std::nullopt);
    ASSERT_TRUE(base::RunSync(conn.Send(base::Context::Background(), clipboard::x11GetSelectionOwner(1))));
    server.Write(c.after);
    // The whole message is compared, so an answer that lost bytes or took some from its neighbour
    // fails as well.
    EXPECT_EQ(x11NextWithin(conn, 20s), c.want);
  }
}

// Sequence numbers are 16 bits: answers are matched to their requests across the wrap.
TEST(X11Conn, AnswersAreMatchedAcrossTheSequenceWrap) {
  fakeX11Server server;
  clipboard::X11Conn& conn = server.Conn();
  std::string many;
  for (int i = 0; i < 0xffff; ++i) many += clipboard::x11GetInputFocus();
  // Without the server's reading thread this long run of requests could fill the socket and block
  // the send.
  ASSERT_TRUE(base::RunSync(conn.Send(base::Context::Background(), many)));  // requests 1 to 0xffff, in one write
  EXPECT_EQ(x11NextWithin(conn, 100ms), std::nullopt);                       // all of them given up
  ASSERT_TRUE(base::RunSync(conn.Send(base::Context::Background(), clipboard::x11GetSelectionOwner(1))));
  // The new request is number 65536, whose low 16 bits are 0. Compared as plain numbers, 0 would
  // seem older than 0xffff, and the late reply could be taken for the newer one.
  server.Write(x11Reply(0xffff, 0x111) + x11Reply(0, 0x222));  // the last one's late reply, then 0x10000's
  EXPECT_EQ(x11NextWithin(conn, 20s), x11Reply(0, 0x222));
}

}  // namespace
