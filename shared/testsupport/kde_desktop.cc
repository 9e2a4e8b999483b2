/*
 * Brings up a headless Plasma session in steps, each waited for before the next: bus, compositor,
 * Klipper and, when asked for, the portal backend, the portal and the keyboard keeper. The
 * processes find each other through the environment that sessionEnv() builds on top of Env(), so
 * the bus address, runtime directory and display name have to be set before the first start.
 * Sockets, logs, settings and the keeper's files lie under one temporary directory. A step that
 * fails throws with the output of Log().
 */
#include "shared/testsupport/kde_desktop.h"

#include <glob.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace testsupport {

using namespace std::chrono_literals;

namespace {

constexpr const char* kKwin = "/usr/bin/kwin_wayland";
constexpr const char* kKlipper = "/usr/bin/klipper";
constexpr const char* kWlPaste = "/usr/bin/wl-paste";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPortalKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kPython = "/usr/bin/python3";

// The zeroed glob_t makes globfree() valid whether or not anything matched. No match is a non-zero
// result of glob(), so it gives false like an error does.
bool anyFile(const char* pattern) {
  glob_t found{};
  const bool any = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return any;
}

}  // namespace

std::string KdeDesktop::Missing() { return Missing(Options{}); }

std::string KdeDesktop::Missing(const Options& options) {
  std::string missing;
  // Joins what is absent with commas, without a leading one. With only KWin and wl-paste absent
  // the result is "/usr/bin/kwin_wayland (Debian: kwin-wayland), /usr/bin/wl-paste (Debian:
  // wl-clipboard)".
  auto need = [&](bool present, const std::string& what) {
    if (!present) missing += (missing.empty() ? "" : ", ") + what;
  };
  auto program = [&](const char* path, const char* package) {
    need(::access(path, X_OK) == 0, std::string(path) + " (Debian: " + package + ")");
  };
  program(kKwin, "kwin-wayland");
  program(kKlipper, "plasma-workspace");
  // A pattern, as the directory between lib and qt5 is named after the machine's architecture.
  need(anyFile("/usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so"),
       "Qt 5's Wayland platform (Debian: qtwayland5)");
  program(kWlPaste, "wl-clipboard");
  program("/usr/bin/dbus-send", "dbus-bin");
  if (options.portal) {
    program(kPortal, "xdg-desktop-portal");
    program(kPortalKde, "xdg-desktop-portal-kde");
    program(kPython, "python3");
    need(::access("/usr/lib/python3/dist-packages/gi/__init__.py", R_OK) == 0,
         "/usr/lib/python3/dist-packages/gi (Debian: python3-gi)");
  }
  return missing;
}

KdeDesktop::KdeDesktop() : KdeDesktop(Options{}) {}

KdeDesktop::KdeDesktop(const Options& options) : bus_(std::make_unique<SessionBus>()) {
  runtimeDir_ = dir_.Join("runtime");
  std::filesystem::create_directory(runtimeDir_);
  // Owner only (0700), as the XDG base directory specification demands of a runtime directory;
  // create_directory() alone would leave the mode to the umask.
  std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
  home_ = dir_.Join("home");
  std::filesystem::create_directory(home_);

  // The installed kwin_wayland carries a file capability (cap_sys_resource); where the
  // bounding set lacks it (containers) its exec fails with EPERM. A copy carries none, and
  // kwin only uses it to raise a limit. The copy keeps the name: kwin reads its settings by it.
  const std::string kwin = dir_.Join("kwin_wayland");
  std::filesystem::copy_file(kKwin, kwin);
  kwin_ = Process::Start({kwin, "--virtual", "--socket", waylandDisplay_, "--width", "1024", "--height", "768",
                          "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
                         sessionEnv({"QT_QPA_PLATFORM=offscreen"}), dir_.Join("kwin.log"), dir_.path());
  // The compositor makes its socket in XDG_RUNTIME_DIR under the name passed with --socket, so the
  // file's appearance is the sign of life. When this or a later step throws, the destructor's body
  // does not run: the members are destroyed in reverse order of declaration, which again takes the
  // compositor after its clients and the bus after both.
  if (!WaitUntil([&] { return std::filesystem::exists(runtimeDir_ + "/" + waylandDisplay_); }, 30s)) {
    throw std::runtime_error("kwin_wayland did not come up: " + Log());
  }

  klipper_ = Process::Start({kKlipper}, sessionEnv({"QT_QPA_PLATFORM=wayland"}), dir_.Join("klipper.log"), dir_.path());
  // Owning the name is what lets callers reach Klipper; a started process alone does not show that
  // yet. If Klipper exits early the condition cannot hold, and the failure is reported once the 30
  // s are over.
  if (!WaitUntil([&] { return klipper_.Running() && BusNameOwned(Env(), "org.kde.klipper"); }, 30s)) {
    throw std::runtime_error("Klipper did not take org.kde.klipper: " + Log());
  }
  if (options.portal) startPortal();
}

// The backend before the portal, which looks for it only when it starts (there is no
// activation on this bus); the keeper last, through the portal as any caller.
void KdeDesktop::startPortal() {
  const std::vector<std::string> env = sessionEnv({"QT_QPA_PLATFORM=wayland"});
  backend_ = Process::Start({kPortalKde}, env, dir_.Join("portal-kde.log"), dir_.path());
  if (!WaitUntil([&] { return BusNameOwned(env, "org.freedesktop.impl.portal.desktop.kde"); }, 30s)) {
    throw std::runtime_error("xdg-desktop-portal-kde did not come up: " + Log());
  }
  portal_ = Process::Start({kPortal}, env, dir_.Join("portal.log"), dir_.path());
  if (!WaitUntil([&] { return BusNameOwned(env, "org.freedesktop.portal.Desktop"); }, 30s)) {
    throw std::runtime_error("xdg-desktop-portal did not come up: " + Log());
  }
  keeperDir_ = dir_.Join("keeper");
  std::filesystem::create_directory(keeperDir_);
  keeper_ = Process::Start(
      {kPython, std::string(FERRYPAD_SOURCE_DIR) + "/shared/testsupport/kde_keyboard_keeper.py", keeperDir_},
      sessionEnv({}), dir_.Join("keeper.log"), dir_.path());
  // The wait also ends on "failed" or when the keeper exits, so a refusal does not cost the full
  // 60 s.
  const bool settled = WaitUntil(
      [&] {
        return std::filesystem::exists(keeperDir_ + "/ready") || std::filesystem::exists(keeperDir_ + "/failed") ||
               !keeper_.Running();
      },
      60s);
  // A settled keeper may have settled badly, so only the "ready" file counts as success.
  if (!settled || !std::filesystem::exists(keeperDir_ + "/ready")) {
    throw std::runtime_error("the portal did not grant the keyboard keeper its session: " + Log());
  }
}

// Clients go while the display they draw on still exists. Without the portal, Stop() is called on
// three processes that were never started. The bus and the directory are members and outlive this
// body; dir_, declared first, goes last, after everything that uses its files.
KdeDesktop::~KdeDesktop() {
  clients_.clear();
  keeper_.Stop();
  portal_.Stop();
  backend_.Stop();
  klipper_.Stop();
  kwin_.Stop();
}

std::vector<std::string> KdeDesktop::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                  "XDG_RUNTIME_DIR=" + runtimeDir_,
                                  "WAYLAND_DISPLAY=" + waylandDisplay_,
                                  "XDG_CURRENT_DESKTOP=KDE",
                                  "KDE_FULL_SESSION=true",
                                  "KDE_SESSION_VERSION=5"};
  set.insert(set.end(), extra.begin(), extra.end());
  // Without DISPLAY a toolkit cannot fall back to an X server of the machine that runs the test.
  return EnvironmentWith(set, {"DISPLAY"});
}

// Plasma's programs keep their settings and Klipper its history under the desktop's home:
// nothing of ours lands in the real one. KWIN_COMPOSE=Q: KWin's software (QPainter) compositing,
// as there is no GPU.
std::vector<std::string> KdeDesktop::sessionEnv(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = {"HOME=" + home_,
                                  "XDG_CONFIG_HOME=" + home_ + "/.config",
                                  "XDG_DATA_HOME=" + home_ + "/.local/share",
                                  "XDG_CACHE_HOME=" + home_ + "/.cache",
                                  "XDG_SESSION_TYPE=wayland",
                                  "KWIN_COMPOSE=Q"};
  set.insert(set.end(), extra.begin(), extra.end());
  // The final list holds Env()'s six entries, then the six above, then extra.
  return Env(set);
}

Process& KdeDesktop::StartClient(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  // Held by pointer so that the returned reference stays valid when the vector grows; it ends with
  // the desktop, whose destructor clears the list. All clients are given the same log path.
  clients_.push_back(
      std::make_unique<Process>(Process::Start(argv, sessionEnv(extraEnv), dir_.Join("clients.log"), dir_.path())));
  return *clients_.back();
}

// The "press" file is the switch: it exists for as long as the keeper is to press. The wait ends
// when seen() holds or the keeper is gone, and the second seen() tells these apart: a keeper that
// died without the key arriving gives false. So seen() runs at least twice on success and must go
// on holding once it has held. An empty keeperDir_ means a desktop started without the portal.
bool KdeDesktop::PressF12Until(const std::function<bool()>& seen, std::chrono::milliseconds timeout) {
  if (keeperDir_.empty()) return false;
  const std::string press = keeperDir_ + "/press";
  WriteFile(press, "");
  const bool ok = WaitUntil([&] { return seen() || !keeper_.Running(); }, timeout) && seen();
  std::filesystem::remove(press);
  return ok;
}

// With -n wl-paste adds no newline of its own, so a test can compare the text exactly.
std::string KdeDesktop::Paste() const { return RunCapture({kWlPaste, "-n"}, Env(), nullptr, 20s); }

std::string KdeDesktop::Log() const {
  std::string all;
  for (const char* name : {"kwin.log", "klipper.log", "portal-kde.log", "portal.log", "keeper.log", "clients.log"}) {
    const std::string path = dir_.Join(name);
    // Log() is also called while the desktop is still starting, when later processes have no log
    // yet; such names are skipped.
    if (std::filesystem::exists(path)) all += std::string("--- ") + name + "\n" + ReadFile(path);
  }
  return all;
}

}  // namespace testsupport
