#include "clients/receiver-cli/startup.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clients/receiver-cli/connection_loop.h"
#include "clients/receiver-cli/status_server.h"
#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/config/config.h"
#include "shared/config/enroll.h"
#include "shared/defaults/defaults.h"
#include "shared/desktop/keys.h"
#include "shared/desktop/notification.h"
#include "shared/desktop/paste_chord.h"
#include "shared/desktop/portal_keys.h"
#include "shared/net/tls_context.h"

namespace agent {
namespace {

constexpr std::string_view kDefaultLocalAddr = "127.0.0.1:8785";
// What the banner shows for the enrolment code: the code is a credential.
constexpr std::string_view kEnrollMask = "******";

// The settings the banner lists when they hold something, in this order.
constexpr std::string_view kBannerSettings[] = {
    "FERRYPAD_SERVER",           "FERRYPAD_ENROLL",           "FERRYPAD_AGENT_ADDR",
    "FERRYPAD_CLIPBOARD_BACKEND", "FERRYPAD_CLIPBOARD_TIMEOUT_MS", "FERRYPAD_YDOTOOL_SOCKET",
    "FERRYPAD_SYNTHETIC_DELAY_MS", "FERRYPAD_FORCE_SYNTHETIC",  "FERRYPAD_X11_PRIMARY",
    "FERRYPAD_X11_CLIP_TIMEOUT_MS", "FERRYPAD_X11_CLIP_FIRST",  "FERRYPAD_PASTE_CHORDS",
    "FERRYPAD_NOTIFY",
};

// FERRYPAD_SERVER trimmed and without trailing '/', when it is set to something non-blank.
std::optional<std::string> serverOverride() {
  const std::string v = base::Setting("FERRYPAD_SERVER");
  if (v.empty()) return std::nullopt;
  return std::string(base::TrimRightChar(v, '/'));
}

std::string joinArrow(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += " \u2192 ";
    out += names[i];
  }
  return out;
}

const char* foundText(bool found) { return found ? "已安装" : "未找到"; }

// The server link, every tool run (three pipes and a pidfd) and the status endpoint's
// connections all take descriptors, and the soft limit is often far below the hard one.
// The event loop uses epoll, so descriptors above 1024 are no problem.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Ends ctx on the first SIGINT or SIGTERM and absorbs later ones until released.
class signalCapture {
 public:
  explicit signalCapture(base::Context ctx) : signals_(base::Io(), SIGINT, SIGTERM) { Arm(std::move(ctx)); }
  ~signalCapture() { Release(); }
  void Release() {
    boost::system::error_code ec;
    signals_.cancel(ec);
    signals_.clear(ec);
  }

 private:
  void Arm(base::Context ctx) {
    signals_.async_wait([this, ctx](const boost::system::error_code& ec, int) {
      if (ec) return;
      ctx.Cancel();
      Arm(ctx);
    });
  }
  asio::signal_set signals_;
};

}  // namespace

void printStartupDiagnostics(const std::string& version, const std::string& configPath,
                             const std::string& startupServerURL, const desktop::KeyPathChoice& keyPath) {
  base::Logf("=== ferrypad-agent（Velunde · 命令行接收端）===");
  base::Logf("版本: %s", version);
  base::Logf("服务端地址: %s", startupServerURL);
  base::Logf("配置文件: %s", configPath);
  for (std::string_view name : kBannerSettings) {
    const std::string value = base::Setting(name);
    if (value.empty()) continue;
    base::Logf("环境变量 %s=%s", name, name == "FERRYPAD_ENROLL" ? std::string(kEnrollMask) : value);
  }
  const std::string display = base::Setting("DISPLAY");
  if (!display.empty()) {
    base::Logf("图形会话 DISPLAY=%s", display);
  } else {
    base::Logf("图形会话 DISPLAY=(未设置)，xdotool 不可用，自动粘贴大概率无效");
  }
  const std::string wayland = base::Setting("WAYLAND_DISPLAY");
  if (!wayland.empty()) base::Logf("WAYLAND_DISPLAY=%s", wayland);
  base::Logf("模拟按键将按顺序尝试: %s", joinArrow(desktop::syntheticKeyBackends(keyPath.portalFirst)));
  if (keyPath.portalFirst) {
    base::Logf("按键路径: 桌面的 RemoteDesktop 门户 (%s); GNOME asks at start whether to allow remote control "
               "(once per start, unless its portal keeps the consent), KDE shows a notification; "
               "FERRYPAD_FORCE_SYNTHETIC chooses another tool",
               keyPath.why);
  } else if (!keyPath.why.empty()) {
    base::Logf("按键路径: %s", keyPath.why);
  }
  base::Logf("按键工具检测: xdotool=%s, wtype=%s, ydotool=%s", foundText(!base::LookPath("xdotool").empty()),
             foundText(!base::LookPath("wtype").empty()), foundText(!base::LookPath("ydotool").empty()));
  if (!display.empty() && base::LookPath("xdotool").empty() && !base::LookPath("ydotool").empty()) {
    base::Logf(
        "提示：未检测到 xdotool，将用 ydotool 发键；若仍无效请确认 ydotool 服务已启用（如 sudo systemctl enable "
        "--now ydotool.service）");
  }
}

int runAgent() {
  raiseOpenFileLimit();
  const std::string productionURL = defaults::ProductionServerURL();
  const std::string startupServerURL = serverOverride().value_or(productionURL);
  const std::string enrollCode = base::Setting("FERRYPAD_ENROLL");
  const std::string path = config::ConfigPath();

  // Read once: with nothing set, whether the desktop's portal is the only key path here.
  const desktop::KeyPathChoice keyPath = desktop::ChooseKeyPath();
  printStartupDiagnostics(defaults::Version(), path, startupServerURL, keyPath);
  // Settings read at every delivery that would otherwise be wrong in silence.
  desktop::WarnInvalidPasteChords();
  desktop::WarnInvalidNotifySetting();

  auto [cfg, err] = config::loadOrInitConfig(path, startupServerURL);
  if (err) {
    base::LogMessage(err.Text());
    return 1;
  }

  if (config::migrateLegacyServerURL(cfg)) {
    if (base::Error saveErr = config::saveConfig(path, cfg)) {
      base::LogMessage(saveErr.Text());
      return 1;
    }
    base::Logln("已将旧版默认本机地址迁移为生产地址", cfg.ServerURL);
  }

  base::Logf("当前生效服务端地址: %s", cfg.ServerURL);

  if (std::optional<std::string> override = serverOverride(); override && *override != cfg.ServerURL) {
    const std::string old = cfg.ServerURL;
    cfg.ServerURL = *override;
    if (config::serverHostChanged(old, cfg.ServerURL)) {
      cfg.Registered = false;
      base::Logf("已切换服务端地址，需用新站点网页上的注册码完成登记（见下方 FERRYPAD_ENROLL 说明）");
    }
    if (base::Error saveErr = config::saveConfig(path, cfg)) {
      base::LogMessage(saveErr.Text());
      return 1;
    }
    base::Logln("server_url 已按 FERRYPAD_SERVER 更新为", cfg.ServerURL);
  }

  // Every dial of this run (the enrolment, the agent channel) takes its TLS settings from
  // here; the trust store is read at the first wss or https dial and kept.
  net::TLSContext tls;
  if (!enrollCode.empty()) {
    if (std::optional<std::string> fatal = config::EnrollStep(cfg, path, enrollCode, tls)) {
      base::LogMessage(*fatal);
      return 1;
    }
  }
  // The enrolment code is a credential and has been used: no tool started from here on
  // inherits it.
  ::unsetenv("FERRYPAD_ENROLL");

  const base::Context shutdown = base::Context::Background().WithCancel();
  signalCapture signals(shutdown);

  std::string localAddr = base::Setting("FERRYPAD_AGENT_ADDR");
  if (localAddr.empty()) localAddr = kDefaultLocalAddr;
  if (localAddr != "-") runAgentLocalHTTP(shutdown, localAddr, cfg);
  // The run's one portal session: every session's worker presses through it, so the desktop
  // asks for consent once per run. The dialog comes now, not in the middle of the first
  // delivery.
  const std::shared_ptr<desktop::PortalKeys> portal = desktop::PortalKeys::Make();
  if (keyPath.portalFirst) portal->PutFirst();
  if (desktop::PortalKeysSelected() || keyPath.portalFirst) portal->Start(shutdown);

  base::RunSync(connectLoop(shutdown, cfg, tls, portal));
  signals.Release();
  return 0;
}

}  // namespace agent
