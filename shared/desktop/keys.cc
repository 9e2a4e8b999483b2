#include "shared/desktop/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/dbus/bus.h"
#include "shared/desktop/portal_keys.h"
#include "shared/desktop/screen_lock.h"
#include "shared/desktop/wayland_globals.h"

namespace desktop {

namespace {

constexpr std::string_view kDefaultYdotoolSocket = "/tmp/ydotool-ferrypad.sock";

struct keyRun {
  base::Error err;     // nil when the tool exited with status 0
  std::string output;  // stdout and stderr together, trimmed
};

// One run of one key tool, bounded by runLimit inside ctx, with an empty stdin.
asio::awaitable<keyRun> runKeyTool(base::Context ctx, std::string program, std::vector<std::string> args,
                                   std::vector<std::string> extraEnv, base::Duration runLimit) {
  base::Context attempt = ctx.WithTimeout(runLimit);
  base::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.extraEnv = std::move(extraEnv);
  base::RunResult result = co_await base::Run(attempt, std::move(cmd));
  attempt.Cancel();  // stops its timer now rather than at the limit
  keyRun run;
  run.err = result.err;
  run.output = std::string(base::TrimSpace(result.output));
  co_return run;
}

std::vector<std::string> ydotoolEnv(const std::string& socket) { return {"YDOTOOL_SOCKET=" + socket}; }

// The order the desktop's variables give when no tool is forced.
std::vector<std::string> automaticKeyOrder() {
  const bool wayland = !base::Setting("WAYLAND_DISPLAY").empty();
  const bool x11 = !base::Setting("DISPLAY").empty();
  if (kdeLikelyForSynthetic()) {
    if (x11) return {"ydotool", "xdotool", "wtype"};
    return {"ydotool", "wtype"};
  }
  if (wayland && x11) return {"wtype", "xdotool", "ydotool"};
  if (x11) return {"xdotool", "ydotool", "wtype"};
  return {"wtype", "ydotool"};
}

}  // namespace

std::vector<std::string> syntheticKeyBackends(bool portalFirst) {
  const std::string forced = base::SettingWord("FERRYPAD_FORCE_SYNTHETIC");
  if (forced == "xdotool") return {"xdotool", "ydotool", "wtype"};
  if (forced == "wtype") return {"wtype", "xdotool", "ydotool"};
  if (forced == "ydotool") return {"ydotool", "xdotool", "wtype"};
  if (forced == "portal") {
    // The desktop's portal first; when it refuses or is missing, what the desktop would use.
    std::vector<std::string> order = automaticKeyOrder();
    order.insert(order.begin(), "portal");
    return order;
  }
  if (!forced.empty()) {
    base::Logf("[agent] 忽略无效的 FERRYPAD_FORCE_SYNTHETIC=%q", base::Getenv("FERRYPAD_FORCE_SYNTHETIC"));
  }
  std::vector<std::string> order = automaticKeyOrder();
  if (portalFirst) order.insert(order.begin(), "portal");
  return order;
}

KeyPathChoice ChooseKeyPath() {
  KeyPathChoice out;
  const std::string forced = base::SettingWord("FERRYPAD_FORCE_SYNTHETIC");
  for (const char* tool : {"xdotool", "wtype", "ydotool", "portal"}) {
    if (forced == tool) return out;  // the user's own choice (an invalid value is ignored)
  }
  if (base::Setting("WAYLAND_DISPLAY").empty()) return out;
  auto [globals, err] = ListWaylandGlobalsWithin(kWaylandGlobalsLimit);
  if (err) {
    out.why = "the compositor's globals could not be read (" + err.Text() + ")";
    return out;
  }
  if (globals.contains(kVirtualKeyboardGlobal)) return out;  // wtype can press the keys
  if (!CheckYdotoolSocket(ydotoolSocketPath())) {
    out.why = "no virtual keyboard in the compositor; ydotoold's socket " + ydotoolSocketPath() + " is usable";
    return out;
  }
  const PortalProbe portal = ProbeRemoteDesktopPortal(
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPortalProbeLimit).count()));
  if (!portal.found || !portal.keyboard) {
    out.why = "no virtual keyboard in the compositor, and no RemoteDesktop portal with a keyboard (" +
              (portal.found ? std::string("it offers no keyboard") : portal.err) + "): no key tool can work here";
    return out;
  }
  out.portalFirst = true;
  out.why = "no virtual keyboard in the compositor (wtype cannot work), and the desktop's RemoteDesktop portal "
            "offers one";
  return out;
}

bool PortalKeysSelected() { return base::SettingWord("FERRYPAD_FORCE_SYNTHETIC") == "portal"; }

bool kdeLikelyForSynthetic() {
  if (base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "kde")) return true;
  return base::Getenv("KDE_FULL_SESSION") == "true";
}

std::string ydotoolSocketPath() {
  std::string path = base::Setting("FERRYPAD_YDOTOOL_SOCKET");
  if (path.empty()) return std::string(kDefaultYdotoolSocket);
  return path;
}

base::Error CheckYdotoolSocket(const std::string& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) {
    return base::Error::Make("no socket at " + socket + ": " + base::OSErrorText(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    const char* kind = S_ISLNK(st.st_mode)   ? "a symbolic link"
                       : S_ISREG(st.st_mode) ? "a regular file"
                       : S_ISDIR(st.st_mode) ? "a directory"
                                             : "another kind of file";
    return base::Error::Make(socket + " is not a socket but " + kind);
  }
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return base::Errorf("%s belongs to uid %d, neither to this user (uid %d) nor to root", socket,
                        static_cast<std::int64_t>(st.st_uid), static_cast<std::int64_t>(::getuid()));
  }
  return {};
}

namespace {

// How one tool presses one step's keys: every run the tool makes and how its lines read.
struct keyCommand {
  std::string_view tool;  // the name in the order
  std::string_view what;  // the lines' "<tool> <what> ok|failed"
  std::string_view failedWord;
  bool lookUpFirst;    // started by the path found, skipped silently when missing
  bool showArgv;       // the run's arguments appear in its lines
  bool ydotoolSocket;  // YDOTOOL_SOCKET set to ydotoolSocketPath(), shown in the lines
  std::vector<std::vector<std::string>> runs;  // tried in order until one succeeds
};

// ydotool 1.x takes Linux input event codes, ":1" press and ":0" release: 42 left Shift,
// 29 left Ctrl, 47 V, 28 Enter. The socket variable comes last so that it overrides an
// inherited one. xdotool tries Ctrl+Shift+V for terminals first, then the two chords most
// other windows paste on.
const keyCommand kXdotoolPaste = {"xdotool", "paste", "try failed", true, true, false,
                                  {{"key", "--clearmodifiers", "ctrl+shift+v"},
                                   {"key", "--clearmodifiers", "shift+Insert"},
                                   {"key", "--clearmodifiers", "ctrl+v"}}};
const keyCommand kXdotoolEnter = {"xdotool", "enter", "failed", true, false, false,
                                  {{"key", "--clearmodifiers", "Return"}}};

// wtype gives its virtual keyboard a keymap of only the keys of the run, in their order, and
// GTK 3 on Wayland never looks at the last key code of a keymap when it matches key bindings
// and accelerators: Ctrl+V arrived in a GTK text view and pasted nothing, and GNOME
// Terminal's Ctrl+Shift+V is an accelerator too. Every run therefore ends with the release of
// a key that was never pressed and that no window acts on, which only puts one more key code
// after the real ones.
const keyCommand kWtypePaste = {"wtype", "ctrl+shift+v", "failed", false, false, false,
                                {{"-M", "shift", "-M", "ctrl", "-k", "v", "-p", "VoidSymbol"}}};
const keyCommand kWtypeEnter = {"wtype", "enter", "failed", false, false, false,
                                {{"-k", "Return", "-p", "VoidSymbol"}}};
const keyCommand kYdotoolPaste = {"ydotool", "ctrl+shift+v", "failed", true, false, true,
                                  {{"key", "42:1", "29:1", "47:1", "47:0", "29:0", "42:0"}}};
const keyCommand kYdotoolEnter = {"ydotool", "enter", "failed", true, false, true, {{"key", "28:1", "28:0"}}};

// The order's names with each tool's command for the paste step and for the Enter step.
struct keyTool {
  const keyCommand* paste;
  const keyCommand* enter;
};
const keyTool kKeyTools[] = {{&kXdotoolPaste, &kXdotoolEnter},
                             {&kWtypePaste, &kWtypeEnter},
                             {&kYdotoolPaste, &kYdotoolEnter}};

// ydotool presses and releases in one run, each event on its own: a run that fails or is
// killed part-way (the run limit) can leave a key down in the seat's input device, and every
// later key would be read with it. The release-only command of a run: "key" and the codes it
// presses, released in reverse order; empty when it presses none.
std::vector<std::string> ydotoolReleaseArgs(const std::vector<std::string>& argv) {
  std::vector<std::string> release;
  for (auto it = argv.rbegin(); it != argv.rend(); ++it) {
    if (it->size() > 2 && it->ends_with(":1")) release.push_back(it->substr(0, it->size() - 2) + ":0");
  }
  if (!release.empty()) release.insert(release.begin(), "key");
  return release;
}

// After a failed ydotool run: the release-only run, best effort, within kKeyReleaseBudget of
// its own (the caller's budget may be what ended the run). Only a run that started (it exited
// or was killed) can have pressed anything.
asio::awaitable<void> releaseYdotoolKeys(const std::string& program, const std::vector<std::string>& argv,
                                         const keyRun& failed, const std::vector<std::string>& env,
                                         std::int64_t deliveryID, const std::string& detail) {
  if (!base::Is(failed.err, base::Kind::exited) && !base::Is(failed.err, base::Kind::killed)) co_return;
  std::vector<std::string> args = ydotoolReleaseArgs(argv);
  if (args.empty()) co_return;
  const std::string shown = base::Sprintf("%v", args);
  std::string runProgram = program;
  std::vector<std::string> runEnv = env;
  keyRun run = co_await runKeyTool(base::Context::Background(), std::move(runProgram), std::move(args),
                                   std::move(runEnv), kKeyReleaseBudget);
  if (!run.err) {
    base::Logf("[agent] paste: ydotool release ok delivery_id=%d%s args=%s", deliveryID, detail, shown);
    co_return;
  }
  base::Logf("[agent] paste: ydotool release failed delivery_id=%d%s args=%s err=%v %s", deliveryID, detail, shown,
             run.err, run.output);
}

// One tool's attempt at one step; logs every run.
// buses: the run's connections; nullptr opens connections for this attempt alone.
// mayHaveReached (when given) is set when a run was killed at its limit: it may have pressed
// its keys all the same, so neither a further run of the tool (xdotool's other chords) nor
// another tool may press them again.
asio::awaitable<bool> tryKeyCommand(base::Context ctx, const keyCommand& command, std::int64_t deliveryID,
                                    base::Duration runLimit, dbus::Connections* buses = nullptr,
                                    bool* mayHaveReached = nullptr) {
  std::string program(command.tool);
  if (command.lookUpFirst) {
    program = base::LookPath(program);
    if (program.empty()) co_return false;
  }
  std::string socket;
  std::vector<std::string> env;
  if (command.ydotoolSocket) {
    socket = ydotoolSocketPath();
    env = ydotoolEnv(socket);
    if (base::Error err = CheckYdotoolSocket(socket)) {
      base::Logf("[agent] paste: ydotool %s skipped delivery_id=%d socket=%s err=%v", command.what, deliveryID, socket,
                 err);
      co_return false;
    }
    // ydotool's keys go to the seat, not to this session: after a switch to another user (or
    // the greeter) they would type there. A daemon started while this user was at the seat
    // keeps its device open after the switch, so the session itself is asked.
    dbus::Connections own;
    const std::optional<bool> active = co_await QuerySessionActive(ctx, buses != nullptr ? *buses : own);
    if (active == false) {
      base::Logf("[agent] paste: ydotool %s skipped delivery_id=%d socket=%s err=%s", command.what, deliveryID, socket,
                 "this login session is not the active one of its seat; its keys would reach whoever is there");
      co_return false;
    }
  }
  for (const std::vector<std::string>& argv : command.runs) {
    // What follows delivery_id in both lines.
    std::string detail;
    if (command.showArgv) detail += base::Sprintf(" argv=%v", argv);
    if (command.ydotoolSocket) detail += base::Sprintf(" socket=%s", socket);
    std::string runProgram = program;
    std::vector<std::string> args = argv;
    std::vector<std::string> runEnv = env;
    keyRun run = co_await runKeyTool(ctx, std::move(runProgram), std::move(args), std::move(runEnv), runLimit);
    if (!run.err) {
      base::Logf("[agent] paste: %s %s ok delivery_id=%d%s", command.tool, command.what, deliveryID, detail);
      co_return true;
    }
    base::Logf("[agent] paste: %s %s %s delivery_id=%d%s err=%v %s", command.tool, command.what, command.failedWord,
               deliveryID, detail, run.err, run.output);
    if (command.ydotoolSocket) co_await releaseYdotoolKeys(program, argv, run, env, deliveryID, detail);
    if (base::Is(run.err, base::Kind::killed)) {
      if (mayHaveReached != nullptr) *mayHaveReached = true;
      break;
    }
  }
  co_return false;
}

// The xdotool key name, wtype arguments and ydotool event codes of a chord.
std::string xdotoolKeys(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV: return "ctrl+shift+v";
    case PasteChord::ctrlV: return "ctrl+v";
    case PasteChord::shiftInsert: return "shift+Insert";
  }
  return "ctrl+shift+v";
}
std::vector<std::string> wtypeArgs(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV: return kWtypePaste.runs.front();
    case PasteChord::ctrlV: return {"-M", "ctrl", "-k", "v", "-p", "VoidSymbol"};
    case PasteChord::shiftInsert: return {"-M", "shift", "-k", "Insert", "-p", "VoidSymbol"};
  }
  return {};
}
// 110 is Insert.
std::vector<std::string> ydotoolArgs(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV: return {"key", "42:1", "29:1", "47:1", "47:0", "29:0", "42:0"};
    case PasteChord::ctrlV: return {"key", "29:1", "47:1", "47:0", "29:0"};
    case PasteChord::shiftInsert: return {"key", "42:1", "110:1", "110:0", "42:0"};
  }
  return {};
}

// A tool's paste command for chord. xdotool keeps the other two chords as fallbacks for a run
// that fails, in their usual order; Ctrl+Shift+V gives the usual commands unchanged.
keyCommand pasteCommandFor(const keyCommand& usual, PasteChord chord) {
  keyCommand out = usual;
  if (usual.tool == "xdotool") {
    out.runs.clear();
    out.runs.push_back({"key", "--clearmodifiers", xdotoolKeys(chord)});
    for (PasteChord other : {PasteChord::ctrlShiftV, PasteChord::shiftInsert, PasteChord::ctrlV}) {
      if (other != chord) out.runs.push_back({"key", "--clearmodifiers", xdotoolKeys(other)});
    }
  } else if (usual.tool == "wtype") {
    out.what = ChordName(chord);
    out.runs = {wtypeArgs(chord)};
  } else if (usual.tool == "ydotool") {
    out.what = ChordName(chord);
    out.runs = {ydotoolArgs(chord)};
  }
  return out;
}

// A press that failed but may have reached the window all the same: one chord (and one Enter)
// per delivery, so no other tool presses this step again.
void logMayHaveReached(bool paste, const std::string& tool, std::int64_t deliveryID, const char* reason) {
  base::Logf("[agent] paste: %s %s may have reached the window, no other tool presses it delivery_id=%d reason=%s",
             tool, paste ? "chord" : "enter", deliveryID, reason);
}

// Tries the tools of the order for one step until one succeeds; the name of the one that did,
// or "" when none did. A tool whose press may have reached the window ends the step as if it
// had succeeded.
asio::awaitable<std::string> emitStep(base::Context ctx, bool paste, std::int64_t deliveryID,
                                      base::Duration runLimit, PortalKeys* portal, dbus::Connections* buses,
                                      PasteChord chord = PasteChord::ctrlShiftV) {
  const std::vector<std::string> order = syntheticKeyBackends(portal != nullptr && portal->First());
  for (const std::string& name : order) {
    if (name == "portal") {
      if (portal == nullptr) continue;
      bool sent = false;
      if (paste) {
        sent = co_await portal->Paste(ctx, deliveryID, chord, runLimit);
      } else {
        sent = co_await portal->Enter(ctx, deliveryID, runLimit);
      }
      if (sent) co_return name;
      if (portal->LastPressMayHaveReached()) {
        logMayHaveReached(paste, name, deliveryID, "a portal call ran out of time or failed after a key was sent");
        co_return name;
      }
      continue;
    }
    for (const keyTool& tool : kKeyTools) {
      if ((paste ? tool.paste : tool.enter)->tool != name) continue;
      const keyCommand command = paste ? pasteCommandFor(*tool.paste, chord) : *tool.enter;
      bool mayHaveReached = false;
      const bool sent = co_await tryKeyCommand(ctx, command, deliveryID, runLimit, buses, &mayHaveReached);
      if (sent) co_return name;
      if (mayHaveReached) {
        logMayHaveReached(paste, name, deliveryID, "its run was killed at its limit");
        co_return name;
      }
    }
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<bool> tryXdotoolPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return tryKeyCommand(std::move(ctx), kXdotoolPaste, deliveryID, runLimit);
}
asio::awaitable<bool> tryXdotoolEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return tryKeyCommand(std::move(ctx), kXdotoolEnter, deliveryID, runLimit);
}
asio::awaitable<bool> tryWtypePaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return tryKeyCommand(std::move(ctx), kWtypePaste, deliveryID, runLimit);
}
asio::awaitable<bool> tryWtypeEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return tryKeyCommand(std::move(ctx), kWtypeEnter, deliveryID, runLimit);
}
asio::awaitable<bool> tryYdotoolPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return tryKeyCommand(std::move(ctx), kYdotoolPaste, deliveryID, runLimit);
}
asio::awaitable<bool> tryYdotoolEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return tryKeyCommand(std::move(ctx), kYdotoolEnter, deliveryID, runLimit);
}

asio::awaitable<std::string> emitSyntheticPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  co_return co_await emitSyntheticPaste(std::move(ctx), deliveryID, PasteChord::ctrlShiftV, nullptr, nullptr,
                                        runLimit);
}

asio::awaitable<std::string> emitSyntheticPaste(base::Context ctx, std::int64_t deliveryID, PasteChord chord,
                                                PortalKeys* portal, dbus::Connections* buses,
                                                base::Duration runLimit) {
  std::string tool = co_await emitStep(std::move(ctx), true, deliveryID, runLimit, portal, buses, chord);
  if (!tool.empty()) co_return tool;
  base::Logf(
      "[agent] paste: 全部粘贴快捷键模拟均失败 delivery_id=%d（需 xdotool/wtype/ydotool 之一成功；X11 请 apt/dnf install "
      "xdotool，并保证目标窗口有键盘焦点）",
      deliveryID);
  co_return tool;
}

asio::awaitable<void> emitSyntheticEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  co_await emitSyntheticEnter(std::move(ctx), deliveryID, nullptr, nullptr, runLimit);
}

asio::awaitable<void> emitSyntheticEnter(base::Context ctx, std::int64_t deliveryID, PortalKeys* portal,
                                         dbus::Connections* buses, base::Duration runLimit) {
  const std::string tool = co_await emitStep(std::move(ctx), false, deliveryID, runLimit, portal, buses);
  if (!tool.empty()) co_return;
  base::Logf("[agent] paste: 全部回车模拟均失败 delivery_id=%d", deliveryID);
}

}  // namespace desktop
