/*
 * Runs the doctor's checks against a desktop built for each case: cleared environment variables,
 * small shell scripts on PATH in place of the desktop tools, and probes that return fixed answers.
 * A check yields a section, which the tests flatten to one line per finding so that verdict, text
 * and fix can be matched together. Where the agent's own behaviour can be run, as with the
 * clipboard writer, the server dialer and a real agent process, the doctor's words are compared
 * with it. The environment has to be set before a check runs, because the checks read it at that
 * moment.
 */
#include "tools/doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/clipboard/clipboard.h"
#include "shared/config/config.h"
#include "shared/config/enroll.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/desktop_standins.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/klipper_standin.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"
#include "tools/devserver/devserver.h"
#include "shared/desktop/wayland_globals.h"

namespace doctor {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;
using testing::Not;
using testsupport::FakeTools;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The identity and server tests search the rendered report for this text, so a finding that quoted
// the secret would fail them.
constexpr const char* kSecret = "5f0f9b331628e78c7f2ddc7a1c885e0c5b5ed697d4880a697689a8f1df3127f0";
// Also serves as the id that differs from the one the real agent made for itself, in the test of a
// running agent with another identity.
constexpr const char* kTerminal = "0b7c6c1e-2f4e-4a51-9d1c-2b7f0a9c1d23";

// Every variable the agent or the doctor reads, cleared so that the machine running the
// tests does not leak into them; each case sets what it needs afterwards.
class cleanEnv {
 public:
  // Clearing comes first and the case's own values follow through Set, so a column left at nullopt
  // means the variable is absent, not inherited from the shell that started the tests.
  cleanEnv() {
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "XDG_SESSION_TYPE",
          "DBUS_SESSION_BUS_ADDRESS", "FERRYPAD_SERVER", "FERRYPAD_CLIPBOARD_BACKEND", "FERRYPAD_FORCE_SYNTHETIC",
          "FERRYPAD_YDOTOOL_SOCKET", "FERRYPAD_X11_CLIP_FIRST", "FERRYPAD_X11_PRIMARY", "HTTP_PROXY", "HTTPS_PROXY",
          "http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE"}) {
      vars_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // nullopt leaves the variable unset, which lets the case tables hand over their optional columns
  // as they are.
  void Set(const std::string& name, std::optional<std::string> value) {
    vars_.emplace_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

 private:
  // One heap object per change, so that the vector can grow without moving a ScopedEnv.
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Has both globals the checks look for: the virtual keyboard that wtype needs and the data-control
// protocol that wl-copy is judged by.
std::set<std::string> sway() { return {"wl_seat", desktop::kVirtualKeyboardGlobal, "zwlr_data_control_manager_v1"}; }
// Has neither the virtual keyboard nor data control, so wtype counts as unable to work even when
// installed, and wl-copy draws a warning.
std::set<std::string> gnome() { return {"wl_seat", "gtk_primary_selection_device_manager"}; }

// Leaves dial, portal and keyPath unset, so a check reports the desktop's own key order and the
// portal as not checked until a test fills them in. With nullopt the globals probe returns an
// error, as when no compositor can be reached.
probes fakeProbes(std::optional<std::set<std::string>> globals) {
  probes p;
  // The set is captured by value because the lambda lives on in the returned probes, after the
  // parameter is gone.
  p.waylandGlobals = [globals]() -> base::Result<std::set<std::string>> {
    if (!globals) return {{}, base::Error::Make("cannot connect to the Wayland compositor")};
    return {*globals, {}};
  };
  // Shorter than the defaults of 5 and 15 seconds, so a tool or server that hangs costs a case
  // little time.
  p.toolLimit = 2s;
  p.serverLimit = 5s;
  return p;
}

// Puts the verdict in front of the text, as in "WARN no identity yet | fix: ...", so one substring
// can pin both. An info finding starts with "- ", and the fix part is left out when there is none.
std::string joined(const section& s) {
  std::string out;
  for (const auto& f : s.findings) {
    out += std::string(f.lvl == level::ok ? "ok" : f.lvl == level::info ? "-" : f.lvl == level::warn ? "WARN" : "FAIL") +
           " " + f.text + (f.fix.empty() ? "" : " | fix: " + f.fix) + "\n";
  }
  return out;
}

// Complements the substring checks: it shows that no other finding in the section failed beside
// the expected one.
bool anyFail(const section& s) {
  for (const auto& f : s.findings) {
    if (f.lvl == level::fail) return true;
  }
  return false;
}

// A WAYLAND_DISPLAY socket the session check can find.
class fakeCompositorSocket {
 public:
  explicit fakeCompositorSocket(const TempDir& dir) {
    // Binding is enough to create the socket file. Nothing listens on it or speaks Wayland, since
    // the compositor's answers come from the waylandGlobals probe.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must equal the WAYLAND_DISPLAY value of the cases, and the directory must be their
    // XDG_RUNTIME_DIR, because a Wayland display name is looked up there.
    path_ = dir.Join("wayland-9");
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~fakeCompositorSocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The clipboard plan the doctor prints must name the writer the agent really runs first.
TEST(DoctorClipboard, NamesTheWriterTheAgentRuns) {
  // Each case is judged twice, by the plan the doctor prints and by the tool that a real clipboard
  // write runs first, so the two cannot drift apart unnoticed.
  struct Case {
    std::string name;
    std::optional<std::string> backend, wayland, display, desktop;
    bool qdbus;
    bool klipperUp;
    std::string wantPlan;       // in the "would write with" line
    std::string wantFirstTool;  // the first tool SetContext runs
  };
  // The backend word is trimmed and compared without regard to case, as " KLIPPER " shows. A word
  // that is not known does not bring back the automatic choice: "pbcopy" with only DISPLAY set
  // gives wl-copy, where the same desktop with no word gives xsel.
  std::vector<Case> cases = {
      {"x11 auto", std::nullopt, std::nullopt, ":0", std::nullopt, false, false, "X11 (xsel/xclip)", "xsel"},
      {"wayland auto", std::nullopt, "wayland-9", ":0", std::nullopt, false, false, "wl-copy", "wl-copy"},
      {"no display", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "wl-copy", "wl-copy"},
      {"kde with klipper", std::nullopt, "wayland-9", std::nullopt, "KDE", true, true, "Klipper → wl-copy", "qdbus"},
      // No session bus and no qdbus: Klipper is tried and fails at once, silently.
      {"kde without qdbus", std::nullopt, std::nullopt, ":0", "KDE", false, false, "Klipper → X11 (xsel/xclip)", "xsel"},
      {"forced klipper", " KLIPPER ", std::nullopt, ":0", std::nullopt, true, true, "Klipper", "qdbus"},
      {"forced xclip word", "xclip", "wayland-9", ":0", std::nullopt, false, false, "X11 (xsel/xclip)", "xsel"},
      {"unknown word", "pbcopy", std::nullopt, ":0", std::nullopt, false, false, "wl-copy", "wl-copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    TempDir runtime;
    fakeCompositorSocket compositor(runtime);
    env.Set("XDG_RUNTIME_DIR", runtime.path());
    env.Set("FERRYPAD_CLIPBOARD_BACKEND", c.backend);
    env.Set("WAYLAND_DISPLAY", c.wayland);
    env.Set("DISPLAY", c.display);
    env.Set("XDG_CURRENT_DESKTOP", c.desktop);
    FakeTools tools;
    tools.Add("wl-copy", "exit 0");
    tools.Add("xsel", "exit 0");
    tools.Add("xclip", "exit 0");
    if (c.qdbus) tools.Add("qdbus", c.klipperUp ? "exit 0" : "echo 'Service not found' >&2; exit 1");

    section s = base::RunSync(checkClipboard(fakeProbes(sway())));
    // The plan is the first finding. The words on both sides pin the whole chain: a plan of
    // "Klipper → wl-copy" does not satisfy a case that wants "Klipper" alone, because ", because"
    // has to follow at once.
    EXPECT_THAT(s.findings.front().text, HasSubstr("would write with " + c.wantPlan + ", because")) << joined(s);

    // The check may have run tools itself, so the count is taken here and the calls from this
    // index on belong to the write below.
    std::size_t before = tools.Calls().size();
    // The agent's real writer, run in the same environment the doctor has just described.
    base::Error err = base::RunSync(clipboard::SetContext(base::Context::Background(), "hello"));
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> calls = tools.Calls();
    // Has to stop the test: without a new call, the index below would lie past the end of the
    // list.
    ASSERT_GT(calls.size(), before);
    EXPECT_EQ(calls[before], c.wantFirstTool);
  }
}

// The line after each paste chord is explained for the writer the agent would use.
TEST(DoctorClipboard, ExplainsTheLineAfterThePasteChord) {
  // One case for each kind of writer: Wayland, X11 and Klipper. Each has words of its own that the
  // explanation must hold, such as RECORD on X11.
  struct Case {
    std::string name;
    std::optional<std::string> wayland, display, desktop;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"wayland", "wayland-9", std::nullopt, std::nullopt, {"taken by the focused window", "nothing took the paste"}},
      {"x11", std::nullopt, ":0", std::nullopt, {"RECORD", "taken by the focused window", "nothing took the paste", "Ctrl+Shift+V"}},
      {"kde on wayland", "wayland-9", std::nullopt, "KDE", {"taken by the focused window", "Klipper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    TempDir runtime;
    fakeCompositorSocket compositor(runtime);
    env.Set("XDG_RUNTIME_DIR", runtime.path());
    env.Set("WAYLAND_DISPLAY", c.wayland);
    env.Set("DISPLAY", c.display);
    env.Set("XDG_CURRENT_DESKTOP", c.desktop);
    FakeTools tools;
    // All three writers are installed in every case, so the explanation follows from the session
    // variables and not from a missing tool.
    for (const char* t : {"wl-copy", "xsel", "qdbus"}) tools.Add(t, "exit 0");
    section s = base::RunSync(checkClipboard(fakeProbes(sway())));
    // The explanation closes the section, and it is information with no verdict on the desktop,
    // hence the info level.
    const finding& last = s.findings.back();
    EXPECT_EQ(last.lvl, level::info);
    for (const std::string& w : c.want) EXPECT_THAT(last.text, HasSubstr(w));
  }
}

// The doctor asks Klipper the way the agent reaches it: on its own session bus connection.
TEST(DoctorClipboard, AsksKlipperOnTheSessionBus) {
  for (const bool klipperUp : {true, false}) {
    SCOPED_TRACE(klipperUp ? "Klipper up" : "Klipper down");
    cleanEnv env;
    testsupport::SessionBus bus;
    // The bus runs in both rounds and only the service comes and goes. With the bus up but no
    // owner of the name, the bus itself answers ServiceUnknown, which is the error expected below.
    std::optional<testsupport::KlipperStandIn> klipper;
    if (klipperUp) klipper.emplace(bus);
    env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    // Forcing the backend makes a silent Klipper a failure, as no other writer is left to fall
    // back on.
    env.Set("FERRYPAD_CLIPBOARD_BACKEND", "kde");
    FakeTools tools;  // no qdbus: it is not needed
    section s = base::RunSync(checkClipboard(fakeProbes(sway())));
    const level want = klipperUp ? level::ok : level::fail;
    const std::string wantText = klipperUp ? "Klipper answers on the session bus"
                                           : "org.kde.klipper does not answer on the session bus: "
                                             "org.freedesktop.DBus.Error.ServiceUnknown";
    bool seen = false;
    // The level and the text have to meet in the same finding. A matching text with another
    // verdict does not count.
    for (const auto& f : s.findings) seen = seen || (f.lvl == want && f.text.find(wantText) != std::string::npos);
    EXPECT_TRUE(seen) << joined(s);
    EXPECT_THAT(joined(s), Not(HasSubstr("qdbus"))) << "nothing about qdbus while the bus answers";
  }
}

TEST(DoctorClipboard, ReportsMissingToolsAndAStoppedKlipper) {
  struct Case {
    std::string name;
    std::optional<std::string> backend, wayland, display;
    std::vector<std::string> tools;
    std::optional<std::set<std::string>> globals;
    level want;
    std::string wantText, wantFix;
  };
  // Covers three kinds of trouble: a tool that is not installed, a tool that is there but lacks
  // what it needs from the desktop, and a forced backend that does not suit the session. In the
  // last case wl-copy is installed and still fails, because only DISPLAY is set, so the fix is to
  // drop the setting and not to install anything.
  std::vector<Case> cases = {
      {"x11 without xsel and xclip", std::nullopt, std::nullopt, ":0", {}, sway(), level::fail,
       "neither xsel nor xclip", "apt install xsel"},
      {"wayland without wl-copy", std::nullopt, "wayland-9", std::nullopt, {}, sway(), level::fail,
       "wl-copy is not installed", "wl-clipboard"},
      {"gnome without data control", std::nullopt, "wayland-9", std::nullopt, {"wl-copy"}, gnome(), level::warn,
       "no data-control protocol", "FERRYPAD_CLIPBOARD_BACKEND=x11"},
      {"sway with data control", std::nullopt, "wayland-9", std::nullopt, {"wl-copy"}, sway(), level::ok,
       "offers data control", ""},
      {"forced klipper, service down", "kde", "wayland-9", std::nullopt, {"qdbus"}, sway(), level::fail,
       "org.kde.klipper does not answer", "start Klipper"},
      {"forced klipper, no qdbus", "kde", "wayland-9", std::nullopt, {}, sway(), level::fail,
       "no qdbus tool on PATH", "qdbus-qt5"},
      {"forced wl-copy on x11", "wl-copy", std::nullopt, ":0", {"wl-copy"}, sway(), level::fail,
       "needs a Wayland session", "unset FERRYPAD_CLIPBOARD_BACKEND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    TempDir runtime;
    fakeCompositorSocket compositor(runtime);
    env.Set("XDG_RUNTIME_DIR", runtime.path());
    env.Set("FERRYPAD_CLIPBOARD_BACKEND", c.backend);
    env.Set("WAYLAND_DISPLAY", c.wayland);
    env.Set("DISPLAY", c.display);
    FakeTools tools;
    // No session bus address is set here, so Klipper is asked through qdbus. The script fails as
    // the tool would with the service down, while the case without the script gets the finding
    // about the missing tool.
    for (const auto& t : c.tools) tools.Add(t, t == "qdbus" ? "echo 'Service org.kde.klipper not found' >&2; exit 2" : "exit 0");
    section s = base::RunSync(checkClipboard(fakeProbes(c.globals)));
    bool seen = false;
    for (const auto& f : s.findings) {
      // The section may hold other findings, so the expected one is searched for by level and
      // text, and its fix is checked where it is found.
      if (f.lvl == c.want && f.text.find(c.wantText) != std::string::npos) {
        seen = true;
        EXPECT_THAT(f.fix, HasSubstr(c.wantFix));
      }
    }
    EXPECT_TRUE(seen) << joined(s);
  }
}

TEST(DoctorKeys, PrintsTheAgentsOrderAndTheToolThatWorks) {
  // The order the agent would try and the tool that can work are expected apart, since the first
  // tool in the order may be missing or useless on this desktop.
  struct Case {
    std::string name;
    std::optional<std::string> wayland, display, desktop, forced;
    std::vector<std::string> tools;
    std::optional<std::set<std::string>> globals;
    std::string wantOrder;
    std::string wantEffective;  // "" when no tool can work
    std::string wantWarning;    // a WARN finding that must be there, "" for none required
  };
  // On GNOME with Xwayland the order is wtype, xdotool, ydotool. wtype is installed, but the
  // compositor has no virtual keyboard, so it gets a warning and xdotool is named as the one that
  // will press the keys. A forced tool moves to the front and the others stay behind it as
  // fallbacks. The value "xdo" names no tool, so the order stays that of plain X11 and a warning
  // says so.
  std::vector<Case> cases = {
      {"x11", std::nullopt, ":0", std::nullopt, std::nullopt, {"xdotool"}, std::nullopt,
       "xdotool → ydotool → wtype", "xdotool", ""},
      {"sway", "wayland-9", std::nullopt, "sway", std::nullopt, {"wtype"}, sway(), "wtype → ydotool", "wtype", ""},
      {"gnome wayland with xwayland", "wayland-9", ":0", "GNOME", std::nullopt, {"wtype", "xdotool"}, gnome(),
       "wtype → xdotool → ydotool", "xdotool", "virtual-keyboard"},
      {"wtype missing ahead of xdotool", "wayland-9", ":0", std::nullopt, std::nullopt, {"xdotool"}, sway(),
       "wtype → xdotool → ydotool", "xdotool", "not installed"},
      {"wayland, nothing installed", "wayland-9", std::nullopt, std::nullopt, std::nullopt, {}, sway(),
       "wtype → ydotool", "", ""},
      {"forced xdotool", "wayland-9", ":0", std::nullopt, "XDOTOOL", {"xdotool", "wtype"}, sway(),
       "xdotool → ydotool → wtype", "xdotool", ""},
      {"forced ydotool not installed", "wayland-9", ":0", "GNOME", "ydotool", {"xdotool"}, gnome(),
       "ydotool → xdotool → wtype", "xdotool", "FERRYPAD_FORCE_SYNTHETIC=ydotool, but ydotool is not installed"},
      {"invalid forced value", std::nullopt, ":0", std::nullopt, "xdo", {"xdotool"}, std::nullopt,
       "xdotool → ydotool → wtype", "xdotool", "not xdotool, wtype, ydotool or portal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    env.Set("WAYLAND_DISPLAY", c.wayland);
    env.Set("DISPLAY", c.display);
    env.Set("XDG_CURRENT_DESKTOP", c.desktop);
    env.Set("FERRYPAD_FORCE_SYNTHETIC", c.forced);
    // Points at a path that does not exist, so a ydotoold running on the test machine cannot make
    // ydotool usable here.
    env.Set("FERRYPAD_YDOTOOL_SOCKET", "/nonexistent/ydotool.sock");
    FakeTools tools;
    // xdotool answers with a version line; the others need only exit with success.
    for (const auto& t : c.tools) tools.Add(t, t == "xdotool" ? "echo 'xdotool version 3.20160805.1'" : "exit 0");
    section s = base::RunSync(checkKeys(fakeProbes(c.globals)));
    std::string all = joined(s);
    EXPECT_THAT(s.findings.front().text, HasSubstr("would try " + c.wantOrder + ", because")) << all;
    if (c.wantEffective.empty()) {
      EXPECT_THAT(all, HasSubstr("FAIL no key tool in the order can work here"));
    } else {
      EXPECT_THAT(all, HasSubstr("ok keys will be pressed with " + c.wantEffective)) << all;
    }
    if (!c.wantWarning.empty()) {
      // The class [^\n] keeps the match inside one line, so the text must belong to a finding that
      // is itself a warning.
      EXPECT_THAT(all, testing::ContainsRegex("WARN [^\n]*" + c.wantWarning)) << all;
    }
  }
}

TEST(DoctorKeys, ReportsThePortalAndRecommendsItWhereNothingElseWorks) {
  // The values are, in order: whether the portal was found, its version, whether it offers a
  // keyboard, and the bus error.
  const desktop::PortalProbe none{false, 0, false, "org.freedesktop.DBus.Error.ServiceUnknown"};
  const desktop::PortalProbe v1{true, 1, true, ""};
  const desktop::PortalProbe v2{true, 2, true, ""};
  const desktop::PortalProbe noKeyboard{true, 2, false, ""};
  struct Case {
    std::string name;
    std::optional<std::string> desktop, forced;
    desktop::PortalProbe portal;
    bool tokenStored;
    std::vector<std::string> want;  // regular expressions, each must match one line
  };
  // Version 1 keeps no permission between starts, so the desktop asks each time; with version 2
  // the report depends on whether a restore token is stored. A forced portal goes ahead of the
  // usual wtype → ydotool order. If it is missing, the portal line is a warning, and the failure
  // comes from the closing verdict that no tool in the order can work.
  const std::vector<Case> cases = {
      {"gnome, nothing works, portal there", "GNOME", std::nullopt, v1, false,
       {"ok RemoteDesktop portal on the session bus \\(version 1, keyboard\\)", "asks once at every start",
        "FAIL no key tool in the order can work here.*fix: set FERRYPAD_FORCE_SYNTHETIC=portal"}},
      {"kde, nothing works, no portal", "KDE", std::nullopt, none, false,
       {"no RemoteDesktop portal on the session bus \\(org.freedesktop.DBus.Error.ServiceUnknown\\)",
        "FAIL no key tool.*fix: KDE on Wayland has no virtual keyboard for wtype: install xdg-desktop-portal"}},
      {"portal chosen, version 2, token kept", "GNOME", "portal", v2, true,
       {"would try portal → wtype → ydotool, because FERRYPAD_FORCE_SYNTHETIC=portal",
        "a restore token is stored at .*portal-restore-token", "ok keys will be pressed with portal"}},
      {"portal chosen, version 2, no token yet", "GNOME", "portal", v2, false,
       {"no restore token stored yet: the desktop asks once", "ok keys will be pressed with portal"}},
      {"portal chosen but missing", "GNOME", "Portal", none, false,
       {"WARN no RemoteDesktop portal.*fix: install xdg-desktop-portal", "FAIL no key tool"}},
      {"portal without keyboard", "KDE", "portal", noKeyboard, false, {"WARN the RemoteDesktop portal \\(version 2\\) offers no keyboard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    TempDir state;
    env.Set("WAYLAND_DISPLAY", "wayland-9");
    env.Set("XDG_CURRENT_DESKTOP", c.desktop);
    env.Set("FERRYPAD_FORCE_SYNTHETIC", c.forced);
    env.Set("FERRYPAD_YDOTOOL_SOCKET", "/nonexistent/ydotool.sock");
    // The restore token is looked up below this directory, so each case starts without one and a
    // real token of the user running the tests is not seen.
    env.Set("XDG_STATE_HOME", state.path());
    if (c.tokenStored) {
      std::filesystem::create_directories(state.Join("ferrypad"));
      testsupport::WriteFile(state.Join("ferrypad/portal-restore-token"), "token\n", 0600);
    }
    FakeTools tools;
    // With these globals, no scripts on PATH and no ydotoold socket, the portal is the one way
    // left to press keys, so the verdict turns on it alone.
    probes p = fakeProbes(gnome());
    p.portal = [&] { return c.portal; };
    section s = base::RunSync(checkKeys(p));
    const std::string all = joined(s);
    for (const std::string& want : c.want) EXPECT_THAT(all, testing::ContainsRegex(want)) << all;
  }
}

// With nothing forced, the doctor reports the key path the agent's start would choose: the
// portal put first where it is the only way, or the usual order and why.
TEST(DoctorKeys, ReportsTheKeyPathTheAgentsStartChooses) {
  const desktop::PortalProbe v1{true, 1, true, ""};
  // The flag says whether the portal goes first. The reason is quoted in the key path line, so it
  // is part of what the cases expect.
  const desktop::KeyPathChoice portalFirst{
      true, "no virtual keyboard in the compositor (wtype cannot work), and the desktop's RemoteDesktop portal offers one"};
  const desktop::KeyPathChoice ydotoolKept{
      false, "no virtual keyboard in the compositor; ydotoold's socket /run/y.sock is usable"};
  struct Case {
    std::string name;
    std::optional<std::string> forced;
    desktop::KeyPathChoice choice;
    std::vector<std::string> want;     // regular expressions, each must match one line
    std::vector<std::string> absent;   // substrings no line may hold
    std::string session;               // what the session section says of GNOME
  };
  // The first two cases differ only in the choice the start makes: the portal goes first and the
  // keys work, or the usual order stays and the doctor advises forcing the portal. A forced tool
  // leaves the choice unused, so no key path line appears although the probe would have offered
  // one. " Xdo " is not a tool's name even after trimming and lowering, so the result is that of
  // the first case plus a warning.
  const std::vector<Case> cases = {
      {"portal first", std::nullopt, portalFirst,
       {"- the agent would try portal → wtype → ydotool, because the desktop's portal goes first \\(key path below\\), "
        "then Wayland without DISPLAY",
        "- key path: the desktop's RemoteDesktop portal, chosen at the agent's start because no virtual keyboard in the "
        "compositor \\(wtype cannot work\\)",
        "ok keys will be pressed with portal"},
       {"FERRYPAD_FORCE_SYNTHETIC=portal", "FAIL"},
       "ok GNOME on Wayland: wtype cannot work there, so the agent presses the keys through the desktop's "
       "RemoteDesktop portal"},
      {"ydotoold kept the usual order", std::nullopt, ydotoolKept,
       {"- the agent would try wtype → ydotool, because Wayland without DISPLAY",
        "- key path: the usual order, because no virtual keyboard in the compositor; ydotoold's socket /run/y.sock "
        "is usable",
        "FAIL no key tool in the order can work here.*fix: set FERRYPAD_FORCE_SYNTHETIC=portal"},
       {"chosen at the agent's start"},
       "WARN GNOME on Wayland: wtype cannot work there"},
      {"a forced tool asks nothing", "ydotool", portalFirst,
       {"- the agent would try ydotool → xdotool → wtype, because FERRYPAD_FORCE_SYNTHETIC=ydotool"},
       {"key path:"},
       "ok GNOME on Wayland with FERRYPAD_FORCE_SYNTHETIC=ydotool"},
      // The agent ignores the value as if unset: its start still puts the portal first.
      {"an ignored value leaves the choice to the start", " Xdo ", portalFirst,
       {"- the agent would try portal → wtype → ydotool, because the desktop's portal goes first \\(key path below\\), "
        "then Wayland without DISPLAY",
        "- key path: the desktop's RemoteDesktop portal, chosen at the agent's start because no virtual keyboard in the "
        "compositor \\(wtype cannot work\\)",
        "WARN FERRYPAD_FORCE_SYNTHETIC=\" Xdo \" is not xdotool, wtype, ydotool or portal"},
       {"FAIL"},
       "ok GNOME on Wayland: wtype cannot work there, so the agent presses the keys through the desktop's "
       "RemoteDesktop portal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    TempDir runtime;
    fakeCompositorSocket compositor(runtime);
    env.Set("XDG_RUNTIME_DIR", runtime.path());
    env.Set("XDG_STATE_HOME", runtime.path());
    env.Set("WAYLAND_DISPLAY", "wayland-9");
    env.Set("XDG_CURRENT_DESKTOP", "GNOME");
    env.Set("FERRYPAD_FORCE_SYNTHETIC", c.forced);
    env.Set("FERRYPAD_YDOTOOL_SOCKET", "/nonexistent/ydotool.sock");
    FakeTools tools;
    // Installed on purpose: wtype then fails for lack of the virtual keyboard, the reason the
    // cases are about, and not because it is missing.
    tools.Add("wtype", "exit 0");
    probes p = fakeProbes(gnome());
    p.portal = [&] { return v1; };
    // Counts the calls, since asking the compositor, the socket and the portal takes time and must
    // not happen when the setting has already decided.
    int asked = 0;
    p.keyPath = [&] {
      ++asked;
      return c.choice;
    };
    const std::string keys = joined(base::RunSync(checkKeys(p)));
    for (const std::string& want : c.want) EXPECT_THAT(keys, testing::ContainsRegex(want)) << keys;
    for (const std::string& absent : c.absent) EXPECT_THAT(keys, Not(HasSubstr(absent))) << keys;
    // The portal's own line once: in the order, or beside it, never both.
    const std::string portalLine = "RemoteDesktop portal on the session bus (version 1, keyboard)";
    const std::size_t first = keys.find(portalLine);
    EXPECT_NE(first, std::string::npos) << keys;
    // A second search from just behind the first hit finds a repeated line.
    EXPECT_EQ(keys.find(portalLine, first + 1), std::string::npos) << keys;
    // Asked unless the setting names a tool (a value the agent ignores counts as unset).
    const std::string word = c.forced ? base::ToLower(base::TrimSpace(*c.forced)) : "";
    const bool namesATool = word == "xdotool" || word == "wtype" || word == "ydotool" || word == "portal";
    // Compared before the session check below, whose text depends on the same choice and which may
    // ask for it again.
    EXPECT_EQ(asked, namesATool ? 0 : 1);
    EXPECT_THAT(joined(base::RunSync(checkSession(p))), HasSubstr(c.session));
  }
}

TEST(YdotoolFamily, TellsTheSyntaxFromUsageAndPackage) {
  // The two listings differ in the commands they name: recorder is in the 0.x list, debug in the
  // newer one. The commands found in both tell nothing.
  const std::string old = "Usage: ydotool <cmd> <args>\nAvailable commands:\n  type\n  recorder\n  mousemove\n  key\n  click\n";
  const std::string current = "Usage: ydotool <cmd> <args>\nAvailable commands:\n  click\n  mousemove\n  type\n  key\n  debug\n";
  struct Case {
    std::string usage, package, want;
  };
  // The package version outweighs the usage text: newer usage with package 0.1.8-3 gives "0". In
  // "1:1.0.4-1" the leading "1:" is the Debian epoch and the version proper is 1.0.4, so the
  // family is "1". The complaint about --version counts as 0.x, and with neither source the answer
  // stays empty.
  for (const Case& c : std::vector<Case>{
           {old, "", "0"},
           {current, "", "1"},
           {"", "0.1.8-3+b2", "0"},
           {"", "1:1.0.4-1", "1"},
           {current, "0.1.8-3", "0"},  // the package manager knows best
           {"ydotool: Unknown tool: --version", "", "0"},
           {"", "", ""},
       }) {
    EXPECT_EQ(ydotoolFamily(c.usage, c.package), c.want) << c.usage << " / " << c.package;
  }
}

// Forces ydotool on a GNOME Wayland session without DISPLAY, where wtype lacks its protocol and
// xdotool has no display. Whether keys can be pressed then depends on ydotool and its socket
// alone. A test adds the script, makes the socket or leaves it out, and calls Check last.
class DoctorYdotoolSocket : public testing::Test {
 protected:
  // A socket at path (the agent's socket_ when empty).
  void MakeSocket(mode_t mode, std::string path = {}) {
    if (path.empty()) path = socket_;
    // A datagram socket that nobody reads from. Its type, owner and mode in the file system are
    // what these tests are about.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Set after bind because the mode of a new socket file is narrowed by the umask: under 022, a
    // wish for 0666 would come out as 0644 or less.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  ~DoctorYdotoolSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sets the variables anew on each call, so it can be repeated within one test after the socket
  // has changed.
  section Check() {
    env_.Set("DISPLAY", std::nullopt);
    env_.Set("WAYLAND_DISPLAY", "wayland-9");
    env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
    env_.Set("FERRYPAD_FORCE_SYNTHETIC", "ydotool");
    env_.Set("FERRYPAD_YDOTOOL_SOCKET", socket_);
    return base::RunSync(checkKeys(fakeProbes(gnome())));
  }

  cleanEnv env_;
  TempDir dir_;
  // Built from dir_, which therefore has to be declared above it: members are initialised in the
  // order of their declaration.
  std::string socket_ = dir_.Join("ydotool.sock");
  FakeTools tools_;
  int fd_ = -1;
};

TEST_F(DoctorYdotoolSocket, OwnerOnlySocketOfYdotool1Works) {
  // A usage text without the recorder command is taken for the 1.x family, the one that works
  // through the socket.
  tools_.Add("ydotool", "echo 'Usage: ydotool <cmd> <args>'; echo 'Available commands:'; echo '  key'");
  MakeSocket(0600);
  section s = Check();
  EXPECT_THAT(joined(s), HasSubstr("ok keys will be pressed with ydotool"));
  EXPECT_FALSE(anyFail(s)) << joined(s);
}

TEST_F(DoctorYdotoolSocket, SocketOpenToOthersIsAWarning) {
  tools_.Add("ydotool", "echo 'Available commands:'");
  MakeSocket(0666);
  section s = Check();
  // The warning must name the mode and offer 0600 in the same line. The daemon would take input
  // from anyone who can write to its socket.
  EXPECT_THAT(joined(s), testing::ContainsRegex("WARN [^\n]*mode 0666: other users[^\n]*fix: [^\n]*0600"));
}

TEST_F(DoctorYdotoolSocket, Ydotool0xCannotWork) {
  tools_.Add("ydotool", "echo 'Usage: ydotool <cmd> <args>'; echo 'Available commands:'; echo '  recorder'");
  // The socket is in good order, so the failure expected below can only come from the tool's
  // version.
  MakeSocket(0600);
  section s = Check();
  std::string all = joined(s);
  EXPECT_THAT(all, testing::ContainsRegex("FAIL [^\n]*is 0.x[^\n]*fix: install ydotool 1.x"));
  EXPECT_THAT(all, HasSubstr("FAIL no key tool in the order can work here"));
  EXPECT_THAT(all, HasSubstr("FERRYPAD_FORCE_SYNTHETIC=ydotool"));
}

TEST_F(DoctorYdotoolSocket, MissingDaemonSaysHowToStartIt) {
  tools_.Add("ydotool", "echo 'Available commands:'");
  // MakeSocket is not called, so the path in FERRYPAD_YDOTOOL_SOCKET does not exist.
  section s = Check();
  const std::string all = joined(s);
  // The user unit of the user at the seat first; the seat-wide unit only without logind.
  EXPECT_THAT(all, testing::ContainsRegex("WARN [^\n]*no ydotoold socket at [^\n]*fix: run ydotoold for your user at the "
                                          "seat: systemctl --user enable --now ferrypad-ydotoold.service and "
                                          "FERRYPAD_YDOTOOL_SOCKET=\\$XDG_RUNTIME_DIR/ferrypad-ydotoold/ydotool.sock"));
  EXPECT_THAT(all, testing::ContainsRegex("fix: [^\n]*the seat-wide system unit \\(sudo systemctl enable --now "
                                          "ferrypad-ydotoold@\\$USER[^\n]*is for desktops without logind only"));
}

// What the agent would not trust, the doctor calls unusable, with the agent's reason.
TEST_F(DoctorYdotoolSocket, ASocketTheAgentDoesNotTrustIsUnusable) {
  tools_.Add("ydotool", "echo 'Available commands:'");
  // Lies in the same directory as the expected path and gets a sound socket with mode 0600, so the
  // link case fails for being a link and for nothing else.
  const std::string elsewhere = dir_.Join("real.sock");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another user's socket",
       [&] {
         MakeSocket(0600);
         // Changes the owner of the socket file itself. The expected text says "this user (uid 0)"
         // because the case runs as root only.
         ASSERT_EQ(::lchown(socket_.c_str(), 12345, 12345), 0);
       },
       " belongs to uid 12345, neither to this user (uid 0) nor to root"},
      {"a link to a socket",
       [&] {
         MakeSocket(0600, elsewhere);
         ASSERT_EQ(::symlink(elsewhere.c_str(), socket_.c_str()), 0);
       },
       " is not a socket but a symbolic link"},
      {"a regular file", [&] { testsupport::WriteFile(socket_, "", 0600); }, " is not a socket but a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's socket" && ::getuid() != 0) continue;  // only root can give a file away
    ::unlink(socket_.c_str());
    ::unlink(elsewhere.c_str());
    // MakeSocket overwrites fd_, so the socket of the case before is closed first. The old files
    // are removed as well, because bind fails on a path that already exists.
    if (fd_ >= 0) ::close(fd_);
    // The regular-file case opens no socket. Left at the old number, fd_ would be closed a second
    // time in the next round or in the destructor.
    fd_ = -1;
    c.make();
    const std::string all = joined(Check());
    // The reason follows the socket's path directly, so the finding has to name the configured
    // path and not the target of the link.
    EXPECT_THAT(all, HasSubstr("unusable, " + socket_ + c.reason + ": the agent skips ydotool")) << all;
    EXPECT_THAT(all, Not(HasSubstr("ok keys will be pressed with ydotool"))) << all;
  }
}

TEST(DoctorSession, NamesMissingDisplaysAndGnome) {
  struct Case {
    std::string name;
    std::optional<std::string> wayland, display, desktop, forced;
    bool socket;
    std::string want;
  };
  // XDG_CURRENT_DESKTOP may be a list with colons, and "ubuntu:GNOME" has to count as GNOME.
  // Forcing ydotool turns the GNOME warning into ok, since wtype is no longer relied on. The stale
  // display case has the variable but no socket, as after a compositor has ended.
  for (const Case& c : std::vector<Case>{
           {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
            "FAIL neither DISPLAY nor WAYLAND_DISPLAY is set"},
           {"stale wayland display", "wayland-9", std::nullopt, std::nullopt, std::nullopt, false,
            "FAIL WAYLAND_DISPLAY=wayland-9: no compositor socket"},
           {"gnome wayland", "wayland-9", std::nullopt, "ubuntu:GNOME", std::nullopt, true,
            "WARN GNOME on Wayland: wtype cannot work"},
           {"gnome wayland with ydotool", "wayland-9", std::nullopt, "GNOME", "ydotool", true,
            "ok GNOME on Wayland with FERRYPAD_FORCE_SYNTHETIC=ydotool"},
           {"x11 display that cannot be opened", std::nullopt, ":42", std::nullopt, std::nullopt, true,
            "FAIL DISPLAY=:42: cannot open the X display: Can't open display"},
       }) {
    SCOPED_TRACE(c.name);
    cleanEnv env;
    TempDir runtime;
    // Optional, so that the case of a stale WAYLAND_DISPLAY can leave the runtime directory
    // without a socket.
    std::optional<fakeCompositorSocket> compositor;
    if (c.socket) compositor.emplace(runtime);
    env.Set("XDG_RUNTIME_DIR", runtime.path());
    env.Set("WAYLAND_DISPLAY", c.wayland);
    env.Set("DISPLAY", c.display);
    env.Set("XDG_CURRENT_DESKTOP", c.desktop);
    env.Set("FERRYPAD_FORCE_SYNTHETIC", c.forced);
    FakeTools tools;
    // The shell fills in DISPLAY when the script runs, so the complaint names the display of the
    // case, as the real tool's does.
    tools.Add("xdotool", "echo \"Can't open display: $DISPLAY\" >&2; exit 1");
    section s = base::RunSync(checkSession(fakeProbes(sway())));
    EXPECT_THAT(joined(s), HasSubstr(c.want)) << joined(s);
  }
}

class DoctorIdentity : public testing::Test {
 protected:
  // The identity file is looked up under HOME, so moving HOME keeps the tests away from the real
  // identity of the user who runs them.
  DoctorIdentity() {
    env_.Set("HOME", home_.path());
    std::filesystem::create_directories(home_.Join(".config/ferrypad"));
  }
  // The mode is set once more after writing, so it is exact whatever the umask. Under 077 a file
  // created with 0644 would end up as 0600, and the case of a file others can read would test
  // nothing.
  void Write(const config::agentConfig& cfg, int mode) {
    testsupport::WriteFile(path_, config::EncodeConfig(cfg), mode);
    ::chmod(path_.c_str(), mode);
  }
  cleanEnv env_;
  TempDir home_;
  std::string path_ = home_.Join(".config/ferrypad/agent.json");
};

TEST_F(DoctorIdentity, FindingsPerFileStateAndNeverTheSecret) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // raw file content; nullopt: no file
    bool registered;
    int mode;
    std::string want;
  };
  // A missing file and an identity not yet registered are warnings, as the agent can still start
  // and enrol. A malformed file is a failure, because the agent refuses to start with it.
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, false, 0600, "WARN no identity yet"},
           {"enrolled", "", true, 0600, "ok registered: true"},
           {"not enrolled", "", false, 0600, "WARN registered: false"},
           {"readable by others", "", true, 0644, "has mode 0644: other users can read"},
           {"malformed", "{\"server_url\":", false, 0600, "FAIL the agent refuses to start: "},
       }) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, so that "no file" holds whatever the order of the
    // cases.
    std::filesystem::remove(path_);
    if (c.content) {
      // Empty content asks for a well-formed identity with the case's registered flag; other
      // content is written as it stands.
      if (c.content->empty()) {
        Write({"http://127.0.0.1:1", kTerminal, kSecret, c.registered}, c.mode);
      } else {
        testsupport::WriteFile(path_, *c.content, c.mode);
      }
    }
    identity id;
    section s = checkIdentity(id);
    std::string all = joined(s);
    EXPECT_THAT(all, HasSubstr(c.want)) << all;
    // Looks at the whole printed report, title and verdict line included, and not just at the
    // findings.
    EXPECT_THAT(render({s}), Not(HasSubstr(kSecret)));
  }
}

// The server check against the dev server, through the agent's own dialer.
class DoctorServer : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    devserver::options opts;
    // Port 0 lets the system pick a free port, so tests can run side by side; BaseURL then tells
    // the real address.
    opts.listen = "127.0.0.1:0";
    // The enrolment code the server accepts. The test that enrols has to send the same one.
    opts.code = "DOCTOR";
    auto [s, err] = devserver::pasteServer::Listen(opts);
    ASSERT_FALSE(err) << err.Text();
    server_ = s;
    ctx_ = base::Context::Background().WithCancel();
    // Started here, but it shares this thread's loop, so the server makes progress while a later
    // RunSync turns that loop.
    serving_ = base::Spawn(server_->Serve(ctx_));
  }
  void TearDown() override {
    // Cancel first, then wait: Serve ends because its context is cancelled, and waiting makes sure
    // that it has ended before the server and the context are destroyed.
    ctx_.Cancel();
    // The task is passed as a parameter, because a coroutine keeps its parameters in its own
    // frame, which is not so for a lambda's captures.
    base::RunSync([](base::Task t) -> asio::awaitable<void> { co_await t.Wait(); }(serving_));
  }
  // Built in memory; no file is written at the path. The registered flag is what the terminal
  // believes, and the server may hold another view.
  identity Identity(bool registered) {
    identity id;
    id.present = id.loaded = true;
    id.path = home_.Join(".config/ferrypad/agent.json");
    id.cfg = {server_->BaseURL(), kTerminal, kSecret, registered};
    return id;
  }
  std::string Check(const identity& id) {
    probes p = fakeProbes(sway());
    // The agent's own dialer, so a refusal or acceptance is the one the agent would get from this
    // server.
    p.dial = defaultDial();
    section s = base::RunSync(checkServer(p, id));
    std::string out = render({s});
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
    return joined(s);
  }

  cleanEnv env_;
  TempDir home_;
  std::shared_ptr<devserver::pasteServer> server_;
  base::Context ctx_ = base::Context::Background();
  base::Task serving_;
};

// The two sides disagree: the identity says registered, but this server has never enrolled the
// terminal. The finding has to name both and point to enrolling again.
TEST_F(DoctorServer, NotEnrolledIsRefusedWith401) {
  std::string all = Check(Identity(true));
  EXPECT_THAT(all, HasSubstr("ok reachable: 127.0.0.1:"));
  EXPECT_THAT(all, testing::ContainsRegex("FAIL the server refuses the agent channel with 401 Unauthorized: this "
                                          "terminal is not enrolled[^\n]*registered: true[^\n]*fix: [^\n]*FERRYPAD_ENROLL"));
}

TEST_F(DoctorServer, EnrolledTerminalIsAccepted) {
  // The enrolment runs this thread's loop until it has its answer; the server answers on it.
  net::TLSContext tls;
  // Enrols with the same terminal id and secret that Identity returns, so the check afterwards is
  // accepted.
  base::Error err = config::registerTerminal(server_->BaseURL(), "DOCTOR", kTerminal, kSecret, tls);
  ASSERT_FALSE(err) << err.Text();
  std::string all = Check(Identity(true));
  EXPECT_THAT(all, HasSubstr("ok the server accepts this terminal"));
  EXPECT_THAT(all, HasSubstr("- plain http to this machine"));
}

TEST_F(DoctorServer, AddressProblems) {
  struct Case {
    std::string name;
    std::optional<std::string> server;
    std::string want;
  };
  // FERRYPAD_SERVER takes precedence over the address in the identity, which here is the live dev
  // server. Port 1 on loopback refuses at once, so no case waits for the time limit. The scheme is
  // rejected while the address is being built, before anything is dialled.
  for (const Case& c : std::vector<Case>{
           {"nothing listens", "http://127.0.0.1:1", "FAIL cannot reach the server: dial tcp 127.0.0.1:1: connect: connection refused"},
           {"not http", "ftp://127.0.0.1:21", "FAIL the agent would log \"ws url: unsupported scheme \"ftp\"\""},
           {"another server than enrolled", "http://127.0.0.1:1/", "WARN FERRYPAD_SERVER names another server"},
       }) {
    SCOPED_TRACE(c.name);
    env_.Set("FERRYPAD_SERVER", c.server);
    EXPECT_THAT(Check(Identity(true)), HasSubstr(c.want));
  }
}

TEST(DoctorServerTLS, UntrustedCertificateIsATLSFinding) {
  cleanEnv env;
  TempDir dir;
  testsupport::TestCA ca = testsupport::MakeTestCA(dir.path());
  testsupport::FakePasteServer::Options opts;
  opts.tls = &ca;
  testsupport::FakePasteServer server(opts);
  identity id;
  id.present = id.loaded = true;
  // The server is named as localhost because the name in the address has to agree with the
  // certificate. The finding about trust then concerns the issuer alone.
  id.cfg = {server.BaseURL("localhost"), kTerminal, kSecret, true};
  probes p = fakeProbes(sway());
  p.dial = defaultDial();

  std::string untrusted = joined(base::RunSync(checkServer(p, id)));
  EXPECT_THAT(untrusted, testing::ContainsRegex("FAIL TLS: [^\n]*fix: the server's certificate is not trusted"));

  // Between the two checks only the trusted issuers change, so the different verdict comes from
  // the CA file.
  env.Set("SSL_CERT_FILE", ca.caFile);
  std::string trusted = joined(base::RunSync(checkServer(p, id)));
  EXPECT_THAT(trusted, HasSubstr("ok TLS: the certificate of localhost is trusted here"));
  EXPECT_THAT(trusted, HasSubstr("ok the server accepts this terminal"));
}

}  // namespace
}  // namespace doctor

namespace doctor {
namespace {

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket
// never listened or connected, so once it is closed the port can be bound again at once by the
// agent.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // In and out: the size of the buffer on entry, the size of the address on return.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The agent logs its listening line before it listens: wait until the port takes a connection.
bool waitUntilListening(int port, std::chrono::seconds limit) {
  // The steady clock does not jump when the system time is set, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A new socket for each try, since the state of a socket after a failed connect is not defined
    // by POSIX.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // One accepted connection is proof enough. It has been closed by now without sending a
    // request.
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The address is split by the agent's own rules: one it cannot listen on is named as such.
TEST(DoctorRunningAgent, AnAddressTheAgentCannotListenOnIsNamed) {
  struct Case {
    std::string addr, want;
  };
  // Each address breaks the host:port form in another way: no port at all, an IPv6 address without
  // brackets, where the colons cannot be told from the one before the port, and brackets with no
  // colon behind them.
  for (const Case& c : {Case{"localhost", "(address localhost: missing port in address)"},
                        Case{"::1:8785", "(address ::1:8785: too many colons in address)"},
                        Case{"[::1]8785", "(address [::1]8785: missing port in address)"}}) {
    cleanEnv env;
    env.Set("FERRYPAD_AGENT_ADDR", c.addr);
    const std::string got = joined(base::RunSync(checkRunningAgent(fakeProbes(sway()), identity{})));
    EXPECT_THAT(got, HasSubstr("WARN the agent cannot listen on FERRYPAD_AGENT_ADDR=" + c.addr + " " + c.want)) << got;
  }
}

TEST(DoctorRunningAgent, FindsTheAgentAndItsIdentity) {
  cleanEnv env;
  TempDir home;
  const int port = freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  env.Set("FERRYPAD_AGENT_ADDR", addr);

  // Asked before the agent is started, while nothing listens on the port: the finding must say so
  // and how to start it.
  std::string nobody = joined(base::RunSync(checkRunningAgent(fakeProbes(sway()), identity{})));
  EXPECT_THAT(nobody, testing::ContainsRegex("WARN no agent answers on " + addr + "[^\n]*fix: start it"));

  auto agentEnv = testsupport::CurrentEnvironment();
  // An empty home directory of its own: the agent has to create its identity there, and the test
  // reads that file later.
  agentEnv["HOME"] = home.path();
  // Nothing is expected to listen on port 1, so the agent runs without a server. The address still
  // appears in the finding, which shows that it comes from the running agent.
  agentEnv["FERRYPAD_SERVER"] = "http://127.0.0.1:1";
  agentEnv["FERRYPAD_AGENT_ADDR"] = addr;
  testsupport::ChildProcess agentProcess(FERRYPAD_AGENT_BINARY, agentEnv);
  ASSERT_TRUE(agentProcess.WaitFor("agent local http listening on")) << agentProcess.Output();
  // Both waits are needed: the log line shows that the agent got that far, the connection that its
  // port is open.
  ASSERT_TRUE(waitUntilListening(port, std::chrono::seconds(20))) << agentProcess.Output();

  // Moves this process to the agent's home as well, so checkIdentity reads the very file the agent
  // wrote.
  env.Set("HOME", home.path());
  identity same;
  checkIdentity(same);
  // Without a loaded identity, the comparison below would have nothing to compare the agent's
  // terminal id with.
  ASSERT_TRUE(same.loaded);
  std::string found = joined(base::RunSync(checkRunningAgent(fakeProbes(sway()), same)));
  EXPECT_THAT(found, HasSubstr("ok an agent runs: terminal_id " + same.cfg.TerminalID + ", server http://127.0.0.1:1"))
      << agentProcess.Output();
  EXPECT_THAT(found, Not(HasSubstr("WARN")));

  // Only the terminal id differs, so the warning shows that the id is compared even when the
  // server is the same.
  identity other = same;
  other.cfg.TerminalID = kTerminal;
  EXPECT_THAT(joined(base::RunSync(checkRunningAgent(fakeProbes(sway()), other))),
              HasSubstr("WARN the running agent uses another identity"));
  // The agent must take SIGTERM as a request to end and exit with 0. A death by the signal would
  // not pass as a clean exit.
  agentProcess.Signal(SIGTERM);
  EXPECT_EQ(agentProcess.Wait(), 0);
}

// Where the class can be read, the doctor names it and the chord; a lock source and a
// notification service that answer are ok.
TEST(DoctorTarget, NamesTheWindowTheChordTheLockAndTheNotifications) {
  cleanEnv env;
  testsupport::X11Desktop x11;
  TempDir dir;
  // A small Tk window that takes the focus, takes it again after 200 ms, and then creates the file
  // named by its argument. The file tells the test that the window is up and has asked for the
  // focus.
  testsupport::WriteFile(dir.Join("w.tcl"), "entry .e\npack .e\nupdate\nfocus -force .e\n"
                                              "after 200 {focus -force .e; close [open [lindex $argv 0] w]}\n");
  // Tk derives the class from the name by raising the first letter, so "gedit" shows as
  // gedit/Gedit, the pair expected below.
  x11.StartClient({"wish", dir.Join("w.tcl"), "-name", "gedit", "--", dir.Join("ready")});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(dir.Join("ready")); }, 10s));
  // Two separate buses: logind is looked for on the system bus and notifications on the session
  // bus, so a check that asked the wrong one would find nothing.
  testsupport::SessionBus system, session;
  testsupport::DesktopStandIn logind(system.Address(), "logind", {"unlocked"});
  testsupport::DesktopStandIn notifications(session.Address(), "notifications");
  env.Set("DISPLAY", x11.Display());
  // cleanEnv does not clear this variable, and a value from the machine running the tests would
  // point to a real sway.
  env.Set("SWAYSOCK", std::nullopt);
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
  env.Set("DBUS_SESSION_BUS_ADDRESS", session.Address());
  // One good entry and one broken one: "oops" gets a warning of its own. The good one is for kate,
  // so gedit's ctrl+v comes from its not being a terminal and not from this list.
  env.Set("FERRYPAD_PASTE_CHORDS", "kate=ctrl+v,oops");
  env.Set("FERRYPAD_NOTIFY", std::nullopt);
  const section s = base::RunSync(checkTarget(fakeProbes(std::nullopt)));
  const std::string all = joined(s);
  EXPECT_THAT(all, HasSubstr("WARN FERRYPAD_PASTE_CHORDS entry \"oops\" is not CLASS=CHORD"));
  EXPECT_THAT(all, HasSubstr("- the focused window is gedit/Gedit (x11): the agent would press ctrl+v (not a terminal)"));
  EXPECT_THAT(all, HasSubstr("ok a locked screen is detected here through logind's LockedHint (now: not locked)"));
  EXPECT_THAT(all, HasSubstr("ok notifications reach standin 1.0"));
}

// Nothing to read, nothing to ask: each said plainly, with what follows.
TEST(DoctorTarget, SaysWhatCannotBeKnownHere) {
  cleanEnv env;
  TempDir dir;
  env.Set("WAYLAND_DISPLAY", "wayland-0");
  env.Set("SWAYSOCK", std::nullopt);
  // Addresses of sockets that do not exist make the connection fail at once. Leaving the system
  // bus unset would not do, as D-Bus then tries its default address.
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Join("none1"));
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("none2"));
  env.Set("FERRYPAD_PASTE_CHORDS", std::nullopt);
  env.Set("FERRYPAD_NOTIFY", std::nullopt);
  const std::string all = joined(base::RunSync(checkTarget(fakeProbes(std::nullopt))));
  EXPECT_THAT(all, HasSubstr("- this desktop tells no program which window has the focus"));
  EXPECT_THAT(all, HasSubstr("WARN no locked screen can be detected here"));
  EXPECT_THAT(all, HasSubstr("WARN no notification service answers on the session bus"));
  // The session bus is still out of reach, yet the finding is now plain information: switched off
  // by choice is not a fault to warn about.
  env.Set("FERRYPAD_NOTIFY", "off");
  EXPECT_THAT(joined(base::RunSync(checkTarget(fakeProbes(std::nullopt)))),
              HasSubstr("- notifications are switched off by FERRYPAD_NOTIFY"));
}

}  // namespace
}  // namespace doctor
