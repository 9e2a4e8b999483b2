#include "shared/testsupport/klipper_standin.h"

#include <glob.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {

using namespace std::chrono_literals;

KlipperStandIn::KlipperStandIn(const SessionBus& bus, const Options& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(FERRYPAD_SOURCE_DIR) + "/shared/testsupport/klipper_standin.py",
                                   dir_.path()};
  if (options.hold) argv.push_back("--hold");
  if (!options.error.empty()) argv.insert(argv.end(), {"--error", options.error});
  process_ = Process::Start(argv, bus.Env(), dir_.Join("standin.log"));
  if (!WaitUntil([&] { return std::filesystem::exists(dir_.Join("ready")); }, 10s)) {
    throw std::runtime_error("the Klipper stand-in did not come up: " + Log());
  }
}

int KlipperStandIn::Calls() const {
  const std::string calls = std::filesystem::exists(dir_.Join("calls")) ? ReadFile(dir_.Join("calls")) : "";
  int n = 0;
  for (char c : calls) n += c == '\n' ? 1 : 0;
  return n;
}

std::string KlipperStandIn::Text(int n) const { return ReadFile(dir_.Join("text." + std::to_string(n))); }

bool KlipperStandIn::WaitForCalls(int n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Calls() >= n; }, timeout);
}

void KlipperStandIn::Release() { WriteFile(dir_.Join("release"), ""); }

std::string KlipperStandIn::Log() const { return ReadFile(dir_.Join("standin.log")); }

namespace {

constexpr const char* kKwin = "/usr/bin/kwin_wayland";
constexpr const char* kKlipper = "/usr/bin/klipper";
constexpr const char* kWlPaste = "/usr/bin/wl-paste";

bool anyFile(const char* pattern) {
  glob_t found{};
  const bool any = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return any;
}

}  // namespace

std::string KdeDesktop::Missing() {
  std::string missing;
  auto need = [&](bool present, const std::string& what) {
    if (!present) missing += (missing.empty() ? "" : ", ") + what;
  };
  need(::access(kKwin, X_OK) == 0, std::string(kKwin) + " (Debian: kwin-wayland)");
  need(::access(kKlipper, X_OK) == 0, std::string(kKlipper) + " (Debian: plasma-workspace)");
  need(anyFile("/usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so"), "Qt 5's Wayland platform (Debian: qtwayland5)");
  need(::access(kWlPaste, X_OK) == 0, std::string(kWlPaste) + " (Debian: wl-clipboard)");
  need(::access("/usr/bin/dbus-send", X_OK) == 0, "/usr/bin/dbus-send (Debian: dbus-bin)");
  return missing;
}

KdeDesktop::KdeDesktop() : bus_(std::make_unique<SessionBus>()) {
  runtimeDir_ = dir_.Join("runtime");
  std::filesystem::create_directory(runtimeDir_);
  std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
  const std::string home = dir_.Join("home");
  std::filesystem::create_directory(home);
  waylandDisplay_ = "kde-test";
  // Plasma's programs keep their settings and Klipper its history under these: nothing of
  // ours lands in the real home.
  const std::vector<std::string> session = {"XDG_RUNTIME_DIR=" + runtimeDir_, "HOME=" + home,
                                            "XDG_CONFIG_HOME=" + home + "/.config",
                                            "XDG_DATA_HOME=" + home + "/.local/share",
                                            "XDG_CACHE_HOME=" + home + "/.cache"};

  // The installed kwin_wayland carries a file capability (cap_sys_resource); where the
  // bounding set lacks it (containers) its exec fails with EPERM. A copy carries none, and
  // kwin only uses it to raise a limit.
  const std::string kwin = dir_.Join("kwin_wayland");
  std::filesystem::copy_file(kKwin, kwin);
  std::vector<std::string> kwinEnv = session;
  kwinEnv.push_back("QT_QPA_PLATFORM=offscreen");
  kwin_ = Process::Start({kwin, "--virtual", "--socket", waylandDisplay_, "--width", "1024", "--height", "768"},
                         bus_->Env(kwinEnv), dir_.Join("kwin.log"));
  if (!WaitUntil([&] { return std::filesystem::exists(runtimeDir_ + "/" + waylandDisplay_); }, 30s)) {
    throw std::runtime_error("kwin_wayland did not come up: " + Log());
  }

  std::vector<std::string> klipperEnv = session;
  klipperEnv.insert(klipperEnv.end(), {"WAYLAND_DISPLAY=" + waylandDisplay_, "QT_QPA_PLATFORM=wayland"});
  klipper_ = Process::Start({kKlipper}, bus_->Env(klipperEnv), dir_.Join("klipper.log"));
  const std::vector<std::string> hasOwner = {"/usr/bin/dbus-send", "--session", "--print-reply",
                                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.NameHasOwner", "string:org.kde.klipper"};
  const bool up = WaitUntil(
      [&] {
        return klipper_.Running() && RunCapture(hasOwner, bus_->Env()).find("boolean true") != std::string::npos;
      },
      30s);
  if (!up) throw std::runtime_error("Klipper did not take org.kde.klipper: " + Log());
}

KdeDesktop::~KdeDesktop() {
  klipper_.Stop();
  kwin_.Stop();
}

std::vector<std::string> KdeDesktop::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), "XDG_RUNTIME_DIR=" + runtimeDir_,
                                  "WAYLAND_DISPLAY=" + waylandDisplay_};
  set.insert(set.end(), extra.begin(), extra.end());
  return EnvironmentWith(set, {"DISPLAY"});
}

std::string KdeDesktop::Paste() const { return RunCapture({kWlPaste, "-n"}, Env(), nullptr, 20s); }

std::string KdeDesktop::Log() const {
  auto read = [&](const char* name) {
    const std::string path = dir_.Join(name);
    return std::filesystem::exists(path) ? ReadFile(path) : std::string();
  };
  return "--- kwin_wayland:\n" + read("kwin.log") + "--- klipper:\n" + read("klipper.log");
}

}  // namespace testsupport
