// The clipboard writers against the real tools on a headless X server and a headless sway,
// both started by the tests themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/process.h"
#include "shared/base/task.h"
#include "shared/clipboard/clipboard.h"
#include "shared/clipboard/internal.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/kde_desktop.h"
#include "shared/testsupport/klipper_standin.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
  std::string name;
  std::string text;
};

std::vector<Sample> samples() {
  return {
      {"ascii", "hello world"},
      {"unicode", "héllo 你好 🎉"},
      {"two lines", "first line\nsecond line"},
      {"leading blank, trailing newline", " indented\n"},
      {"tab and CR LF", "a\tb\r\nc\r\n"},
      {"100 KB on one line", std::string(100 * 1024, 'x') + "end"},
  };
}

// Every variable the library reads, unset unless a test sets it; the real tools stay on PATH.
class CleanSettings {
 public:
  CleanSettings() {
    for (const char* name : {"FERRYPAD_CLIPBOARD_BACKEND", "WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP",
                             "KDE_FULL_SESSION", "FERRYPAD_X11_CLIP_TIMEOUT_MS", "FERRYPAD_X11_CLIP_FIRST",
                             "FERRYPAD_X11_PRIMARY", "XDG_RUNTIME_DIR"}) {
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    }
  }
  void Set(const std::string& name, std::string value) {
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// One SetContext call under a generous budget; returns the error and how long it took.
base::Error timedWrite(const std::string& text, double* millis) {
  const auto start = std::chrono::steady_clock::now();
  base::Error err = base::RunSync(clipboard::SetContext(base::Context::Background().WithTimeout(30s), text));
  *millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return err;
}

std::string readBack(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int status = -1;
  std::string out = testsupport::RunCapture(argv, env, &status);
  EXPECT_EQ(status, 0) << argv[0] << ": " << out.substr(0, 200);
  return out;
}

// Fails without printing 100 KB when the texts differ.
void expectSame(const std::string& got, const std::string& want, const std::string& what) {
  EXPECT_TRUE(got == want) << what << ": got " << got.size() << " bytes " << base::Quote(got.substr(0, 80))
                           << ", want " << want.size() << " bytes " << base::Quote(want.substr(0, 80));
}

// Reads with argv until it yields want, for at most 2 s. xsel exits before the server it
// forks owns the selection, so the previous owner may still answer for a few milliseconds.
std::string readBackUntil(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& want) {
  std::string got;
  int reads = 0;
  const auto start = std::chrono::steady_clock::now();
  testsupport::WaitUntil(
      [&] {
        ++reads;
        got = testsupport::RunCapture(argv, env);
        return got == want;
      },
      2s);
  if (reads > 1) {
    std::printf("  %s %s: %d reads in %.0f ms until the new text showed\n", argv[0].c_str(), argv.back().c_str(), reads,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return got;
}

// Every sample is written twice and each selection read once per write, with each reader.
// xsel's server is unreliable with texts of some tens of KB (measured from 30 KB): it stops
// answering after a few transfers, and under load even the first read sometimes gets
// nothing ("target STRING not available"). A round that does not read back is therefore
// written and read again, at most three times; a wrong text never passes.
void x11WritesEveryText(const std::string& tool) {
  testsupport::X11Desktop x11;
  CleanSettings settings;
  settings.Set("DISPLAY", x11.Display());
  settings.Set("FERRYPAD_X11_CLIP_FIRST", tool);
  settings.Set("FERRYPAD_X11_PRIMARY", "1");
  testsupport::LogCapture log;
  using Argv = std::vector<std::string>;
  const Argv xclipClipboard = {"xclip", "-o", "-selection", "clipboard"};
  const Argv xclipPrimary = {"xclip", "-o", "-selection", "primary"};
  const Argv xselClipboard = {"xsel", "-o", "--clipboard"};
  const Argv xselPrimary = {"xsel", "-o", "--primary"};
  const std::pair<Argv, Argv> rounds[] = {{xclipClipboard, xselPrimary}, {xselClipboard, xclipPrimary}};
  for (const Sample& s : samples()) {
    for (const auto& [clipboardReader, primaryReader] : rounds) {
      std::string clipboard, primary;
      for (int attempt = 1; attempt <= 3; ++attempt) {
        double millis = 0;
        base::Error err = timedWrite(s.text, &millis);
        ASSERT_FALSE(err) << s.name << ": " << err.Text();
        std::printf("%s: %-32s write (CLIPBOARD and PRIMARY) %.1f ms\n", tool.c_str(), s.name.c_str(), millis);
        EXPECT_LT(millis, 10000) << s.name << ": the write waited for the tool's server";
        clipboard = readBackUntil(clipboardReader, x11.Env(), s.text);
        primary = readBackUntil(primaryReader, x11.Env(), s.text);
        if (clipboard == s.text && primary == s.text) break;
        std::printf("  attempt %d: read %zu and %zu of %zu bytes\n", attempt, clipboard.size(), primary.size(),
                    s.text.size());
      }
      expectSame(clipboard, s.text, s.name + " (" + clipboardReader[0] + " -o)");
      expectSame(primary, s.text, s.name + " (" + primaryReader[0] + " -o, PRIMARY)");
    }
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "a tool failed on the way";
}

TEST(X11ClipboardIntegration, XselWritesEveryText) { x11WritesEveryText("xsel"); }

TEST(X11ClipboardIntegration, XclipWritesEveryText) { x11WritesEveryText("xclip"); }

// An xterm that does nothing, as the only client of x11; true once its window exists.
// Each xdotool run of the wait is the server's only client until the xterm is in, and the
// server resets when its last client leaves, closing a client that connected meanwhile: an
// xterm that was closed so is started again.
bool startBareXterm(testsupport::X11Desktop& x11) {
  const std::vector<std::string> argv = {"xterm", "-T", "bare-xterm", "-e", "sleep", "600"};
  testsupport::Process* xterm = &x11.StartClient(argv);
  return testsupport::WaitUntil(
      [&] {
        if (!xterm->Running()) xterm = &x11.StartClient(argv);
        return !testsupport::RunCapture({"xdotool", "search", "--name", "^bare-xterm$"}, x11.Env()).empty();
      },
      60s);
}

// xsel offers UTF-8 only when the display already has the UTF8_STRING atom. On an X server
// where only an xterm runs (it makes the atom at its first paste, not before), xterm got the
// UTF-8 bytes as Latin-1 STRING. The writer makes the atom first. (The xterm also keeps the
// server from resetting, which would forget the atom, as on any desktop.)
TEST(X11ClipboardIntegration, XselOffersUtf8OnABareServer) {
  testsupport::X11Desktop x11;
  ASSERT_TRUE(startBareXterm(x11));
  CleanSettings settings;
  settings.Set("DISPLAY", x11.Display());
  settings.Set("FERRYPAD_X11_CLIP_FIRST", "xsel");
  const std::string text = "héllo 中文";
  double millis = 0;
  base::Error err = timedWrite(text, &millis);
  ASSERT_FALSE(err) << err.Text();
  std::string targets;
  testsupport::WaitUntil(
      [&] {
        targets = testsupport::RunCapture({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, x11.Env());
        return targets.find("STRING") != std::string::npos;
      },
      10s);
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(readBack({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, x11.Env()), text);
}

// xsel and xclip exit before the server they leave behind owns the selection (under load
// xsel's took it some 100 ms later): the write is over only once the new owner has it, or a
// paste pressed at once gets the previous text. Here an xsel whose server takes CLIPBOARD
// 300 ms after it exited, through the real xclip.
TEST(X11ClipboardIntegration, TheWriteEndsOnceTheNewOwnerHasTheSelection) {
  testsupport::X11Desktop x11;
  CleanSettings settings;
  settings.Set("DISPLAY", x11.Display());
  const std::string xclip = base::LookPath("xclip");
  ASSERT_FALSE(xclip.empty());
  testsupport::FakeTools tools(false);
  tools.Add("xsel", "(/bin/sleep 0.3; exec " + xclip + " -selection clipboard <\"$FAKE_OUT/xsel.stdin\") "
                    ">/dev/null 2>&1 </dev/null &\nexit 0\n");
  for (const std::string text : {"the first text", "the second text"}) {
    base::Error err = base::RunSync(clipboard::SetContext(base::Context::Background(), text));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(testsupport::RunCapture({xclip, "-o", "-selection", "clipboard"}, x11.Env()), text);
  }
}

// On X11 only the focused window's fetch counts: a program reading CLIPBOARD every 0.2 s
// beside it (as a polling clipboard manager does) must not make "taken", and the focused
// window's own paste must, in every toolkit (their requestor windows are hidden ones; the Tk
// receiver reads through an xclip it starts).
TEST(X11ClipboardIntegration, OnlyTheFocusedWindowsFetchCounts) {
  using Outcome = clipboard::FetchWatch::Outcome;
  for (testsupport::X11Receiver r : testsupport::kAllX11Receivers) {
    SCOPED_TRACE(testsupport::X11ReceiverName(r));
    testsupport::X11Desktop x11;
    testsupport::TempDir out;
    testsupport::StartX11Receiver(x11, r, out.path());
    CleanSettings settings;
    settings.Set("DISPLAY", x11.Display());
    settings.Set("FERRYPAD_X11_CLIP_FIRST", "xsel");
    const std::string text = "héllo 中文";
    clipboard::FetchWatch watch;
    base::Error err = base::RunSync(clipboard::SetContext(base::Context::Background(), text, watch));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(watch.Observable()) << watch.Reason();
    const auto wait = [&](std::chrono::milliseconds limit) {
      return base::RunSync(watch.WaitFetched(base::Context::Background(), std::chrono::steady_clock::now() + limit));
    };

    const std::string reads = out.Join("poller-reads");
    x11.StartClient({"sh", "-c",
                     "while :; do xclip -o -selection clipboard >/dev/null 2>&1 && echo >>\"$1\"; sleep 0.2; done",
                     "sh", reads});
    const auto readsSoFar = [&] {
      const std::string r = testsupport::ReadFile(reads);
      return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return readsSoFar() >= 1; }, 30s));
    watch.Arm();
    const int before = readsSoFar();
    while (readsSoFar() < before + 3) ASSERT_NE(wait(100ms), Outcome::fetched) << "the poller's read counted";

    testsupport::RunCapture({"xdotool", "key", "--clearmodifiers", "ctrl+shift+v"}, x11.Env());
    EXPECT_EQ(wait(30s), Outcome::fetched);
    testsupport::RunCapture({"xdotool", "key", "--clearmodifiers", "Return"}, x11.Env());
    EXPECT_EQ(testsupport::WaitForSubmission(out.path(), 1).value_or("(none)"), text);
  }
}

TEST(WaylandClipboardIntegration, WlCopyWritesEveryText) {
  testsupport::WaylandDesktop wayland;
  CleanSettings settings;
  for (const std::string& e : wayland.WaylandEnv()) settings.Set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  testsupport::LogCapture log;
  for (const Sample& s : samples()) {
    double millis = 0;
    base::Error err = timedWrite(s.text, &millis);
    ASSERT_FALSE(err) << s.name << ": " << err.Text();
    std::printf("wl-copy: %-32s write (four runs) %.1f ms\n", s.name.c_str(), millis);
    EXPECT_LT(millis, 10000) << s.name << ": the write waited for wl-copy's server";
    expectSame(readBack({"wl-paste", "-n"}, wayland.Env()), s.text, s.name + " (wl-paste -n)");
    expectSame(readBack({"wl-paste", "-p", "-n"}, wayland.Env()), s.text, s.name + " (wl-paste -p -n)");
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "a run failed on the way";
}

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

// Klipper is reached over the agent's own session bus connection: fake qdbus and wl-copy in
// front of the real tools record any run, and none may happen.
std::vector<Sample> klipperSamples() {
  std::vector<Sample> all = samples();
  std::string large;
  for (int i = 0; large.size() < 1024 * 1024; ++i) large += "line " + std::to_string(i) + " 剪贴板 héllo 🎉\n";
  all.push_back({"1 MiB, many lines", std::move(large)});
  return all;
}

void expectNoToolRan(const testsupport::FakeTools& tools) {
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{}) << "neither qdbus nor another writer may run";
}

TEST(KlipperClipboardIntegration, TheSessionBusReachesAKlipperStandIn) {
  testsupport::SessionBus bus;
  testsupport::KlipperStandIn klipper(bus);
  testsupport::FakeTools tools(false);
  for (const char* name : {"qdbus", "wl-copy", "xsel", "xclip"}) tools.Add(name, "exit 1");

  // A KDE desktop without any display: only Klipper can succeed.
  CleanSettings settings;
  settings.Set("XDG_CURRENT_DESKTOP", "KDE");
  settings.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  testsupport::LogCapture log;
  int calls = 0;
  for (const Sample& s : klipperSamples()) {
    double millis = 0;
    base::Error err = timedWrite(s.text, &millis);
    ASSERT_FALSE(err) << s.name << ": " << err.Text();
    std::printf("klipper stand-in: %-32s write %.1f ms\n", s.name.c_str(), millis);
    ASSERT_EQ(klipper.Calls(), ++calls) << s.name;
    expectSame(klipper.Text(calls), s.text, s.name + " (Klipper stand-in)");
  }
  expectNoToolRan(tools);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

// Plasma's own Klipper on a headless kwin_wayland: the text must reach the Wayland clipboard
// as a window reads it.
TEST(KlipperClipboardIntegration, RealKlipperOnKwinPutsEveryTextOnTheClipboard) {
  const std::string missing = testsupport::KdeDesktop::Missing();
  if (!missing.empty()) GTEST_SKIP() << "needs Plasma's Klipper on kwin_wayland; missing: " << missing;
  testsupport::KdeDesktop kde;
  testsupport::FakeTools tools(false);
  for (const char* name : {"qdbus", "wl-copy", "xsel", "xclip"}) tools.Add(name, "exit 1");

  // The automatic choice on KDE's Wayland session, as the agent runs there.
  CleanSettings settings;
  settings.Set("XDG_CURRENT_DESKTOP", "KDE");
  settings.Set("KDE_FULL_SESSION", "true");
  settings.Set("WAYLAND_DISPLAY", kde.WaylandDisplay());
  settings.Set("DBUS_SESSION_BUS_ADDRESS", kde.Bus().Address());
  testsupport::LogCapture log;
  for (const Sample& s : klipperSamples()) {
    double millis = 0;
    base::Error err = timedWrite(s.text, &millis);
    ASSERT_FALSE(err) << s.name << ": " << err.Text() << "\n" << kde.Log();
    std::printf("real klipper: %-32s write %.1f ms\n", s.name.c_str(), millis);
    expectSame(kde.Paste(), s.text, s.name + " (wl-paste from kwin_wayland)");
  }
  expectNoToolRan(tools);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

}  // namespace
