/*
 * Presses the paste chord or Enter by running xdotool, wtype or ydotool as child processes. Both
 * emit functions take an order of tools from syntheticKeyBackends and try them in turn until one
 * reports success. Each try function builds its tool's arguments, hands them to runKeyTool and
 * reduces the result to true or false. No state is kept between calls, so a paste and an Enter
 * each read the environment anew and may end up using different tools. When every tool fails, the
 * emit functions only log it, as they return nothing to the caller.
 */
#include "clients/receiver-cli/keys.h"

#include <utility>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"

namespace agent {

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
  // Trimmed because the callers put this text at the end of a one-line log message, where the
  // tool's trailing newline would break the line.
  run.output = std::string(base::TrimSpace(result.output));
  co_return run;
}

std::vector<std::string> ydotoolEnv(const std::string& socket) { return {"YDOTOOL_SOCKET=" + socket}; }

}  // namespace

// The first matching rule decides: a forced tool, then KDE, then the display variables. Forcing
// only moves a tool to the front; the other two stay behind it as fallbacks, and the display
// variables are not consulted. For example, forcing wtype gives wtype, xdotool, ydotool even when
// DISPLAY is empty.
std::vector<std::string> syntheticKeyBackends() {
  const std::string forced = base::SettingWord("FERRYPAD_FORCE_SYNTHETIC");
  if (forced == "xdotool") return {"xdotool", "ydotool", "wtype"};
  if (forced == "wtype") return {"wtype", "xdotool", "ydotool"};
  if (forced == "ydotool") return {"ydotool", "xdotool", "wtype"};
  // An unknown word is logged as it stands in the environment and then ignored, so detection
  // continues below as if nothing had been forced.
  if (!forced.empty()) {
    base::Logf("[agent] 忽略无效的 FERRYPAD_FORCE_SYNTHETIC=%q", base::Getenv("FERRYPAD_FORCE_SYNTHETIC"));
  }
  const bool wayland = !base::Setting("WAYLAND_DISPLAY").empty();
  const bool x11 = !base::Setting("DISPLAY").empty();
  // This test must precede the display checks: a KDE session with both display variables set would
  // otherwise match the next rule and try wtype first instead of ydotool. Without DISPLAY, xdotool
  // is left out because it needs an X server.
  if (kdeLikelyForSynthetic()) {
    if (x11) return {"ydotool", "xdotool", "wtype"};
    return {"ydotool", "wtype"};
  }
  if (wayland && x11) return {"wtype", "xdotool", "ydotool"};
  if (x11) return {"xdotool", "ydotool", "wtype"};
  // Reached with Wayland alone, and also when neither display variable is set, so the list is
  // never empty.
  return {"wtype", "ydotool"};
}

bool kdeLikelyForSynthetic() {
  // XDG_CURRENT_DESKTOP can hold a colon-separated list, hence the lower-cased substring test:
  // "ubuntu:KDE" matches. The fallback variable below must equal "true" exactly.
  if (base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "kde")) return true;
  return base::Getenv("KDE_FULL_SESSION") == "true";
}

std::string ydotoolSocketPath() {
  std::string path = base::Setting("FERRYPAD_YDOTOOL_SOCKET");
  if (path.empty()) return std::string(kDefaultYdotoolSocket);
  return path;
}

// A missing xdotool returns false without a log line, and the caller moves on to the next tool.
// The limit applies to each chord, so with a runLimit of 2 seconds three failing chords can take
// about 6 seconds.
asio::awaitable<bool> tryXdotoolPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  const std::string path = base::LookPath("xdotool");
  if (path.empty()) co_return false;
  // Ctrl+Shift+V for terminals first, then the two chords most other windows paste on.
  const std::vector<std::vector<std::string>> chords = {
      {"key", "--clearmodifiers", "ctrl+shift+v"},
      {"key", "--clearmodifiers", "shift+Insert"},
      {"key", "--clearmodifiers", "ctrl+v"},
  };
  // A later chord is sent only when the run before it failed. Exit status 0 ends the loop even if
  // the window ignored the chord, because xdotool cannot tell whether anything was pasted; going
  // on after a success could paste the text twice.
  for (const std::vector<std::string>& argv : chords) {
    std::string program = path;
    // Copied, not moved from the table, because the log lines below still print argv after the
    // run.
    std::vector<std::string> args = argv;
    std::vector<std::string> env;
    keyRun run = co_await runKeyTool(ctx, std::move(program), std::move(args), std::move(env), runLimit);
    if (!run.err) {
      base::Logf("[agent] paste: xdotool paste ok delivery_id=%d argv=%v", deliveryID, argv);
      co_return true;
    }
    base::Logf("[agent] paste: xdotool paste try failed delivery_id=%d argv=%v err=%v %s", deliveryID, argv, run.err,
               run.output);
  }
  co_return false;
}

asio::awaitable<bool> tryXdotoolEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  const std::string path = base::LookPath("xdotool");
  if (path.empty()) co_return false;
  std::vector<std::string> argv = {"key", "--clearmodifiers", "Return"};
  std::vector<std::string> env;
  std::string program = path;
  keyRun run = co_await runKeyTool(ctx, std::move(program), std::move(argv), std::move(env), runLimit);
  if (run.err) {
    base::Logf("[agent] paste: xdotool enter failed delivery_id=%d err=%v %s", deliveryID, run.err, run.output);
    co_return false;
  }
  base::Logf("[agent] paste: xdotool enter ok delivery_id=%d", deliveryID);
  co_return true;
}

// There is no lookup of wtype beforehand, so a missing program shows up as a failed run with a log
// line, unlike the silent skip for xdotool and ydotool. Each -M holds a modifier down before -k
// types the key.
asio::awaitable<bool> tryWtypePaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  std::vector<std::string> argv = {"-M", "shift", "-M", "ctrl", "-k", "v"};
  std::vector<std::string> env;
  std::string program = "wtype";
  keyRun run = co_await runKeyTool(ctx, std::move(program), std::move(argv), std::move(env), runLimit);
  if (run.err) {
    base::Logf("[agent] paste: wtype ctrl+shift+v failed delivery_id=%d err=%v %s", deliveryID, run.err, run.output);
    co_return false;
  }
  base::Logf("[agent] paste: wtype ctrl+shift+v ok delivery_id=%d", deliveryID);
  co_return true;
}

asio::awaitable<bool> tryWtypeEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  std::vector<std::string> argv = {"-k", "Return"};
  std::vector<std::string> env;
  std::string program = "wtype";
  keyRun run = co_await runKeyTool(ctx, std::move(program), std::move(argv), std::move(env), runLimit);
  if (run.err) {
    base::Logf("[agent] paste: wtype enter failed delivery_id=%d err=%v %s", deliveryID, run.err, run.output);
    co_return false;
  }
  base::Logf("[agent] paste: wtype enter ok delivery_id=%d", deliveryID);
  co_return true;
}

// ydotool 1.x takes Linux input event codes, ":1" press and ":0" release: 42 left Shift,
// 29 left Ctrl, 47 V. The socket variable comes last so that it overrides an inherited one.
asio::awaitable<bool> tryYdotoolPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  const std::string path = base::LookPath("ydotool");
  if (path.empty()) co_return false;
  const std::string socket = ydotoolSocketPath();
  // Modifiers go down before V and come up after it, in reverse order. Each press needs its
  // matching release, or the virtual keyboard would leave that key held for later input.
  std::vector<std::string> argv = {"key", "42:1", "29:1", "47:1", "47:0", "29:0", "42:0"};
  std::vector<std::string> env = ydotoolEnv(socket);
  std::string program = path;
  keyRun run = co_await runKeyTool(ctx, std::move(program), std::move(argv), std::move(env), runLimit);
  if (run.err) {
    base::Logf("[agent] paste: ydotool ctrl+shift+v failed delivery_id=%d socket=%s err=%v %s", deliveryID, socket,
               run.err, run.output);
    co_return false;
  }
  base::Logf("[agent] paste: ydotool ctrl+shift+v ok delivery_id=%d socket=%s", deliveryID, socket);
  co_return true;
}

// 28 is Enter.
asio::awaitable<bool> tryYdotoolEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  const std::string path = base::LookPath("ydotool");
  if (path.empty()) co_return false;
  const std::string socket = ydotoolSocketPath();
  std::vector<std::string> argv = {"key", "28:1", "28:0"};
  std::vector<std::string> env = ydotoolEnv(socket);
  std::string program = path;
  keyRun run = co_await runKeyTool(ctx, std::move(program), std::move(argv), std::move(env), runLimit);
  if (run.err) {
    base::Logf("[agent] paste: ydotool enter failed delivery_id=%d socket=%s err=%v %s", deliveryID, socket, run.err,
               run.output);
    co_return false;
  }
  base::Logf("[agent] paste: ydotool enter ok delivery_id=%d socket=%s", deliveryID, socket);
  co_return true;
}

// Tools run strictly one after another, each awaited before the next starts, so two of them never
// press keys at the same time.
asio::awaitable<void> emitSyntheticPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  const std::vector<std::string> order = syntheticKeyBackends();
  for (const std::string& tool : order) {
    bool sent = false;
    if (tool == "xdotool") {
      sent = co_await tryXdotoolPaste(ctx, deliveryID, runLimit);
    } else if (tool == "wtype") {
      sent = co_await tryWtypePaste(ctx, deliveryID, runLimit);
    } else if (tool == "ydotool") {
      sent = co_await tryYdotoolPaste(ctx, deliveryID, runLimit);
    }
    // Stopping at the first success keeps a second tool from pasting the same text again.
    if (sent) co_return;
  }
  base::Logf(
      "[agent] paste: 全部粘贴快捷键模拟均失败 delivery_id=%d（需 xdotool/wtype/ydotool 之一成功；X11 请 apt/dnf install "
      "xdotool，并保证目标窗口有键盘焦点）",
      deliveryID);
}

// Works like emitSyntheticPaste, and the early return matters just as much here: another Enter
// could submit twice.
asio::awaitable<void> emitSyntheticEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  const std::vector<std::string> order = syntheticKeyBackends();
  for (const std::string& tool : order) {
    bool sent = false;
    if (tool == "xdotool") {
      sent = co_await tryXdotoolEnter(ctx, deliveryID, runLimit);
    } else if (tool == "wtype") {
      sent = co_await tryWtypeEnter(ctx, deliveryID, runLimit);
    } else if (tool == "ydotool") {
      sent = co_await tryYdotoolEnter(ctx, deliveryID, runLimit);
    }
    if (sent) co_return;
  }
  base::Logf("[agent] paste: 全部回车模拟均失败 delivery_id=%d", deliveryID);
}

}  // namespace agent
