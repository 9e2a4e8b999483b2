// ferrypad-doctor's checks: what the agent would do on this desktop right now (clipboard
// backend, key path and key-tool order, through the agent's own choice functions), whether
// each tool it would run can work here, the display and session variables, the identity file,
// and the server. Every finding has a verdict and, unless it is fine, a concrete fix.
//
// The checks run on the event loop (tools through base::Run, each with a short limit) and
// read the environment at the moment they run. They never print or return the terminal's
// secret and never change the identity file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/config/config.h"
#include "shared/desktop/keys.h"
#include "shared/desktop/portal_keys.h"

namespace doctor {

enum class level { ok, info, warn, fail };

struct finding {
  level lvl = level::ok;
  std::string text;
  std::string fix;  // empty for ok and info
};

inline finding ok(std::string text) { return {level::ok, std::move(text), {}}; }
inline finding info(std::string text) { return {level::info, std::move(text), {}}; }
inline finding warn(std::string text, std::string fix) { return {level::warn, std::move(text), std::move(fix)}; }
inline finding fail(std::string text, std::string fix) { return {level::fail, std::move(text), std::move(fix)}; }

struct section {
  std::string title;
  std::vector<finding> findings;
};

// The outcome of opening the agent channel as the agent does.
struct channelProbe {
  bool accepted = false;
  int refusedCode = 0;       // HTTP status of a refused upgrade, 0 otherwise
  std::string refusedStatus;  // "401 Unauthorized"
  base::Error err;            // network or TLS failure (no HTTP answer)
};

struct probes {
  // Interface names the Wayland compositor announces (desktop::ListWaylandGlobals by default).
  std::function<base::Result<std::set<std::string>>()> waylandGlobals;
  // Opens the agent channel at wsURL with the secret as the agent does, and closes it at
  // once (the agent's own dialer by default).
  std::function<asio::awaitable<channelProbe>(std::string wsURL, std::string secret, base::Duration limit)> dial;
  // Asks the session bus for the desktop's RemoteDesktop portal (ProbeRemoteDesktopPortal by
  // default); unset: reported as not checked.
  std::function<desktop::PortalProbe()> portal;
  // The key path the agent's start chooses when FERRYPAD_FORCE_SYNTHETIC names none
  // (desktop::ChooseKeyPath by default: the compositor's globals, ydotoold's socket, the
  // portal, each bounded); unset: not asked, the desktop's own order is reported. runAll asks
  // it once for all sections.
  std::function<desktop::KeyPathChoice()> keyPath;
  base::Duration toolLimit = std::chrono::seconds(5);     // one run of a desktop tool
  base::Duration serverLimit = std::chrono::seconds(15);  // connect, TLS and upgrade together
  bool checkServer = true;
};
probes defaultProbes();
// The agent's own dialer, as probes::dial, with a TLS context of its own for all its dials
// (net::TLSContext: the trust store is read at the first wss dial).
std::function<asio::awaitable<channelProbe>(std::string wsURL, std::string secret, base::Duration limit)> defaultDial();

// What the identity file says, for the server check; never holds the secret's text in a
// finding.
struct identity {
  bool present = false;
  bool loaded = false;
  config::agentConfig cfg;
  std::string path;
};

asio::awaitable<section> checkSession(const probes& p);
asio::awaitable<section> checkClipboard(const probes& p);
asio::awaitable<section> checkKeys(const probes& p);
// The focused window's class and the chord it would get, whether a locked screen can be
// detected here, whether notifications reach a service (target_check.cc).
asio::awaitable<section> checkTarget(const probes& p);
section checkIdentity(identity& out);
asio::awaitable<section> checkServer(const probes& p, const identity& id);
// Asks the local status endpoint (FERRYPAD_AGENT_ADDR) whether an agent runs, and with which
// identity.
asio::awaitable<section> checkRunningAgent(const probes& p, const identity& id);
asio::awaitable<std::vector<section>> runAll(const probes& p);

// The report as printed, sections in order, then the verdict line.
std::string render(const std::vector<section>& sections);
// 0 when nothing failed, 1 otherwise.
int exitStatus(const std::vector<section>& sections);

// ydotool's major version family from its own output and its Debian package version:
// "0" (the 0.x syntax with key names), "1" (key codes and YDOTOOL_SOCKET), or "" when unknown.
std::string ydotoolFamily(const std::string& usageOutput, const std::string& packageVersion);

}  // namespace doctor
