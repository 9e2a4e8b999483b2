/*
 * Brings up a headless GNOME session for tests: mutter, then the GNOME portal backend, then the
 * portal itself. The constructor starts each as a child process, waits up to 20 s for its bus name
 * before starting the next, and throws with the collected logs if it does not appear. Env gives
 * these processes, the clients and the consent script the same display, bus and runtime directory.
 */
#include "shared/testsupport/gnome_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace testsupport {

using namespace std::chrono_literals;

namespace {

constexpr const char* kMutter = "/usr/bin/mutter";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPortalGnome = "/usr/libexec/xdg-desktop-portal-gnome";
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

bool GnomeDesktop::Available(std::string* why) {
  // What the desktop, the consent answer and the test's terminal and clipboard need, with the
  // Debian package of each.
  const std::pair<const char*, const char*> needed[] = {
      {kMutter, "mutter"},
      {kPortal, "xdg-desktop-portal"},
      {kPortalGnome, "xdg-desktop-portal-gnome"},
      {"/usr/bin/dbus-daemon", "dbus-daemon"},
      {"/usr/bin/dbus-send", "dbus-bin"},
      {kPython, "python3"},
      {"/usr/lib/python3/dist-packages/gi/__init__.py", "python3-gi"},
      {"/usr/bin/foot", "foot"},
      {"/usr/bin/wl-copy", "wl-clipboard"},
  };
  // Stops at the first file that is not readable; why is written only then.
  for (const auto& [path, package] : needed) {
    if (::access(path, R_OK) != 0) {
      *why = std::string(path) + " is missing (Debian package " + package +
             "): scripts/install-deps.sh runtime test installs it";
      return false;
    }
  }
  return true;
}

GnomeDesktop::GnomeDesktop() : runtimeDir_(dir_.Join("run")) {
  std::filesystem::create_directories(runtimeDir_);
  ::chmod(runtimeDir_.c_str(), 0700);
  // The extra variables apply to the three desktop processes only; clients get the plain Env().
  const std::vector<std::string> env = Env({"GDK_BACKEND=wayland", "GTK_A11Y=none", "NO_AT_BRIDGE=1"});
  mutter_ = Process::Start({kMutter, "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1024x768",
                            "--wayland-display", waylandDisplay_},
                           env, dir_.Join("mutter.log"), dir_.path());
  // Both conditions are needed: the socket lets Wayland clients connect, and the bus name shows
  // that remote desktop support is up.
  if (!WaitUntil([&] { return std::filesystem::exists(runtimeDir_ + "/" + waylandDisplay_) &&
                              BusNameOwned(env, "org.gnome.Mutter.RemoteDesktop"); },
                 20s)) {
    throw std::runtime_error("mutter did not come up: " + Log());
  }
  backend_ = Process::Start({kPortalGnome}, env, dir_.Join("portal-gnome.log"), dir_.path());
  if (!WaitUntil([&] { return BusNameOwned(env, "org.freedesktop.impl.portal.desktop.gnome"); }, 20s)) {
    throw std::runtime_error("xdg-desktop-portal-gnome did not come up: " + Log());
  }
  portal_ = Process::Start({kPortal}, env, dir_.Join("portal.log"), dir_.path());
  // Starting last means that the GNOME backend already owns its name when the portal looks for it.
  if (!WaitUntil([&] { return BusNameOwned(env, "org.freedesktop.portal.Desktop"); }, 20s)) {
    throw std::runtime_error("xdg-desktop-portal did not come up: " + Log());
  }
}

std::vector<std::string> GnomeDesktop::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = {"WAYLAND_DISPLAY=" + waylandDisplay_, "XDG_RUNTIME_DIR=" + runtimeDir_,
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), "XDG_CURRENT_DESKTOP=GNOME"};
  set.insert(set.end(), extra.begin(), extra.end());
  return EnvironmentWith(set, {"DISPLAY"});
}

Process& GnomeDesktop::StartClient(const std::vector<std::string>& argv) {
  // Each Process is held by unique_ptr so that the returned reference stays valid when clients_
  // grows. All clients share one log file.
  clients_.push_back(std::make_unique<Process>(Process::Start(argv, Env(), dir_.Join("clients.log"), dir_.path())));
  return *clients_.back();
}

void GnomeDesktop::AnswerConsent() {
  // Starts as a failure, so only a reported exit status of 0 counts as success.
  int status = -1;
  const std::string out =
      RunCapture({kPython, std::string(FERRYPAD_SOURCE_DIR) + "/shared/testsupport/gnome_consent.py"}, Env(), &status, 20s);
  if (status != 0) throw std::runtime_error("answering the consent dialog failed: " + out);
}

std::string GnomeDesktop::Log() const {
  std::string all;
  // Lists the logs in start order, so the earliest failure tends to come first.
  for (const char* name : {"mutter.log", "portal-gnome.log", "portal.log", "clients.log"}) {
    all += std::string("--- ") + name + "\n" + ReadFile(dir_.Join(name));
  }
  return all;
}

}  // namespace testsupport
