/*
 * Examines the environment the agent would run in and reports, with suggested fixes, what would
 * keep it from pasting. runAll awaits the checks in a fixed order; each returns a section of
 * findings, and render and exitStatus work from those sections alone. The checks take the agent's
 * own decisions from the clipboard, desktop and config code and add the reasons, so the report
 * follows what the agent would do. Calls to the compositor, the portal and the key path choice go
 * through probes, while environment variables are read directly. checkIdentity fills the identity
 * that checkServer and checkRunningAgent receive, so it must come before them.
 */
#include "tools/doctor/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "shared/base/env.h"
#include "shared/base/format.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"
#include "shared/desktop/keys.h"
#include "shared/desktop/wayland_globals.h"

namespace doctor {
namespace {

// The fix for findings about absent session variables. Where it is joined to a literal it is
// wrapped in std::string first, because two char pointers cannot be added.
constexpr const char* kImportEnvFix =
    "run it inside your graphical session; for the systemd user service hand the session's variables to the "
    "user manager: systemctl --user import-environment DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR "
    "DBUS_SESSION_BUS_ADDRESS XAUTHORITY XDG_CURRENT_DESKTOP";
constexpr const char* kEnrolFix =
    "open the server's web page, generate an enrolment code, and start the agent once with "
    "FERRYPAD_ENROLL=<code> ./run-agent.sh";

// What the line the agent logs after each paste chord will say with this clipboard plan.
std::string explainTakenLine(bool klipperFirst, bool wlCopyLast) {
  // Both branches below use this text, so the meaning of "nothing took the paste" reads the same
  // for wl-copy and for X11.
  constexpr const char* kNotPasted =
      "no text field had the focus, or the window does not paste on the chord the agent chose for it (the line "
      "before names it; a window whose class cannot be read gets Ctrl+Shift+V, which GTK text views and Qt text "
      "fields ignore), and Enter reached the window alone";
  std::string text = "after each paste chord the agent logs whether the focused window took the paste: ";
  // The caller passes whether wl-copy is the last writer of the plan. A plan of Klipper and then
  // wl-copy therefore gets the wl-copy text here and the Klipper remark at the end.
  if (wlCopyLast) {
    text += std::string("with wl-copy it watches the text being fetched, logs \"taken by the focused window\" with the "
                        "milliseconds since the chord and presses Enter at once; \"nothing took the paste\" means ") +
            kNotPasted + "; \"take not observed\" means this wl-copy keeps its text out of sight (Enter then follows " +
            "a fixed 100 ms pause)";
  } else {
    text += std::string("on X11 it records the clipboard owner's answers (the X server's RECORD extension, "
                        "selection answers only), logs \"taken by the focused window\" with the milliseconds since "
                        "the chord and presses Enter at once; \"nothing took the paste\" means ") +
            kNotPasted + "; \"take not observed\" means this X server does not let it record (Enter then follows " +
            "a fixed 100 ms pause)";
  }
  if (klipperFirst) text += "; while Klipper serves the clipboard it logs \"take not observed\" too";
  return text;
}

// The arrow is put before each name but the first: wtype and xdotool give "wtype → xdotool", and
// an empty list gives an empty string.
std::string joinArrow(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " → ") + n;
  return out;
}

// One of the names in kDataControlGlobals is enough; the compositor need not offer them all.
bool hasDataControl(const std::set<std::string>& globals) {
  for (const char* g : desktop::kDataControlGlobals) {
    if (globals.contains(g)) return true;
  }
  return false;
}

// The members read the environment when an object is made, so each check that declares one takes
// its own snapshot. wayland and x11 can both be true, as in a Wayland session with XWayland. gnome
// is a substring test in lower case, so a value such as "ubuntu:GNOME" counts.
struct desktopKind {
  bool wayland = !base::Setting("WAYLAND_DISPLAY").empty();
  bool x11 = !base::Setting("DISPLAY").empty();
  bool gnome = base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "gnome");
};

// One run of a desktop tool with the doctor's limit.
asio::awaitable<base::RunResult> runTool(base::Duration limit, std::string program, std::vector<std::string> args) {
  // The deadline is made anew for each run, so a check that starts three tools can take up to
  // three limits. The program and its arguments are taken by value because the coroutine may still
  // need them after the caller's temporaries are gone.
  base::Context ctx = base::Context::Background().WithTimeout(limit);
  base::Command cmd{std::move(program), std::move(args), {}, {}};
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  co_return r;
}

// Trimming comes first, so output that starts with blank lines still yields its first line with
// text. Without a line break find returns npos and substr keeps the whole text.
std::string firstLine(std::string_view s) {
  s = base::TrimSpace(s);
  return std::string(s.substr(0, s.find('\n')));
}

// The mask drops the file type bits and keeps the permission and special bits: a regular file with
// st_mode 0100600 gives "0600". Four octal digits and the terminator fit in the buffer.
std::string octalMode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// The Wayland compositor's globals, asked once per check.
struct waylandView {
  // While this is false, globals holds no answer, so callers must test asked before they read
  // globals.
  bool asked = false;
  base::Result<std::set<std::string>> globals;
};
waylandView askCompositor(const probes& p, const desktopKind& d) {
  waylandView v;
  // Outside Wayland, or when no probe was given, nothing is asked and the view goes back with
  // asked false.
  if (!d.wayland || !p.waylandGlobals) return v;
  v.asked = true;
  v.globals = p.waylandGlobals();
  return v;
}

}  // namespace

// Returns "0" for ydotool 0.x, "1" for later ones and an empty string when neither source tells.
// The package version is preferred; the usage text decides only when the version is empty or has
// an unexpected form.
std::string ydotoolFamily(const std::string& usageOutput, const std::string& packageVersion) {
  if (!packageVersion.empty()) {
    std::string_view v = packageVersion;
    // The epoch has to go before the digits are compared: "1:0.1.8-3" becomes "0.1.8-3" and gives
    // "0", while with its epoch it would pass for 1.x.
    if (std::size_t colon = v.find(':'); colon != std::string_view::npos) v = v.substr(colon + 1);  // epoch
    if (v.substr(0, 2) == "0.") return "0";
    // Any first digit from 1 to 9 counts as the newer family, so "2.0" gives "1" too.
    if (!v.empty() && v[0] >= '1' && v[0] <= '9') return "1";
  }
  // 0.x lists a "recorder" command and calls unknown commands tools; 1.x has neither.
  if (base::Contains(usageOutput, "recorder") || base::Contains(usageOutput, "Unknown tool")) return "0";
  if (base::Contains(usageOutput, "Available commands")) return "1";
  return "";
}

// Binds the probes to the real desktop. The checks here test waylandGlobals, portal and keyPath
// before they call them, so a caller may leave any of those three empty.
probes defaultProbes() {
  probes p;
  p.waylandGlobals = desktop::ListWaylandGlobals;
  p.dial = defaultDial();
  p.portal = [] { return desktop::ProbeRemoteDesktopPortal(); };
  p.keyPath = desktop::ChooseKeyPath;
  return p;
}

// Looks at Wayland, X11, the session bus and the desktop's name one after the other. A failure in
// one part does not stop the next, so one run can report several causes.
asio::awaitable<section> checkSession(const probes& p) {
  section s{"Display and session", {}};
  desktopKind d;
  const std::string display = base::Setting("DISPLAY");
  const std::string waylandDisplay = base::Setting("WAYLAND_DISPLAY");
  const std::string runtimeDir = base::Getenv("XDG_RUNTIME_DIR");
  const std::string currentDesktop = base::Getenv("XDG_CURRENT_DESKTOP");
  // Getenv's empty text is shown as "(unset)", so a variable set to nothing and one not set look
  // the same in the report.
  s.findings.push_back(info(base::Sprintf(
      "XDG_CURRENT_DESKTOP=%s XDG_SESSION_TYPE=%s KDE_FULL_SESSION=%s", currentDesktop.empty() ? "(unset)" : currentDesktop,
      base::Getenv("XDG_SESSION_TYPE").empty() ? "(unset)" : base::Getenv("XDG_SESSION_TYPE"),
      base::Getenv("KDE_FULL_SESSION").empty() ? "(unset)" : base::Getenv("KDE_FULL_SESSION"))));

  if (!d.wayland && !d.x11) {
    s.findings.push_back(fail("neither DISPLAY nor WAYLAND_DISPLAY is set: no tool can reach a window, so the agent "
                              "can put texts nowhere",
                              kImportEnvFix));
  }

  if (d.wayland) {
    // front() is allowed because d.wayland is true only for a value that is not empty. An absolute
    // path is used as it is; "wayland-0" with XDG_RUNTIME_DIR=/run/user/1000 gives
    // /run/user/1000/wayland-0.
    std::string socket = waylandDisplay.front() == '/' ? waylandDisplay : runtimeDir + "/" + waylandDisplay;
    struct stat st {};
    // Tested before stat: with an empty runtime directory the path would become "/wayland-0", and
    // the report would blame a socket nobody meant instead of the variable.
    if (waylandDisplay.front() != '/' && runtimeDir.empty()) {
      s.findings.push_back(fail("WAYLAND_DISPLAY=" + waylandDisplay +
                                    " but XDG_RUNTIME_DIR is not set: Wayland tools cannot find the compositor",
                                kImportEnvFix));
    } else if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      s.findings.push_back(fail("WAYLAND_DISPLAY=" + waylandDisplay + ": no compositor socket at " + socket,
                                "the session this was started from has ended, or the variables belong to another "
                                "session: " + std::string(kImportEnvFix)));
    } else {
      // A socket file can outlive its compositor, so the compositor itself is asked as well. When
      // no probe was given, the socket's presence alone counts as reachable.
      waylandView v = askCompositor(p, d);
      if (v.asked && v.globals.err) {
        s.findings.push_back(fail("WAYLAND_DISPLAY=" + waylandDisplay + ": " + v.globals.err.Text(),
                                  "check that the compositor runs and that " + socket + " belongs to you"));
      } else {
        s.findings.push_back(ok("WAYLAND_DISPLAY=" + waylandDisplay + ": compositor reachable at " + socket));
      }
    }
  }

  if (d.x11) {
    if (!base::LookPath("xdotool").empty()) {
      // This command has to open the display to answer, so its success shows that both DISPLAY and
      // the access rights work. Its output is the screen size, which the ok line repeats.
      std::vector<std::string> args = {"getdisplaygeometry"};
      base::RunResult r = co_await runTool(p.toolLimit, "xdotool", std::move(args));
      if (r.err) {
        s.findings.push_back(fail("DISPLAY=" + display + ": cannot open the X display: " + firstLine(r.output),
                                  "on X11 the agent also needs XAUTHORITY; " + std::string(kImportEnvFix)));
      } else {
        s.findings.push_back(ok("DISPLAY=" + display + ": X server reachable (screen " + firstLine(r.output) + ")"));
      }
    } else {
      s.findings.push_back(info("DISPLAY=" + display + " (not opened: xdotool is not installed)"));
    }
  }

  if (base::Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) {
    // The same gap weighs differently: on KDE the agent wants Klipper over this bus, so it is a
    // warning there and only a remark elsewhere.
    if (clipboard::kdeLikely()) {
      s.findings.push_back(warn("DBUS_SESSION_BUS_ADDRESS is not set: the agent looks for the session bus (and Klipper on it) only at $XDG_RUNTIME_DIR/bus", kImportEnvFix));
    } else {
      s.findings.push_back(info("DBUS_SESSION_BUS_ADDRESS is not set (only Klipper on KDE needs it)"));
    }
  }

  const std::string kdeFull = base::Getenv("KDE_FULL_SESSION");
  // Only a value that is set and differs from "true" is worth a line, for instance "1" or "True".
  if (!kdeFull.empty() && kdeFull != "true") {
    s.findings.push_back(info(base::Sprintf("KDE_FULL_SESSION=%q does not count as KDE (only exactly \"true\" does)", kdeFull)));
  }

  if (d.gnome && d.wayland) {
    // The setting is judged before the automatic choice. The ok for ydotool or portal says only
    // that the setting suits this desktop; whether the tool works is tested in checkKeys.
    const std::string forced = base::SettingWord("FERRYPAD_FORCE_SYNTHETIC");
    if (forced == "ydotool" || forced == "portal") {
      s.findings.push_back(ok("GNOME on Wayland with FERRYPAD_FORCE_SYNTHETIC=" + forced));
    } else if (forced != "xdotool" && forced != "wtype" && p.keyPath && p.keyPath().portalFirst) {
      // Nothing set, or a value the agent ignores: its start chose the portal.
      s.findings.push_back(ok("GNOME on Wayland: wtype cannot work there, so the agent presses the keys through the "
                              "desktop's RemoteDesktop portal (see Keys)"));
    } else {
      // Reached when xdotool or wtype is forced, when there is no key path probe, or when that
      // probe does not put the portal first.
      s.findings.push_back(warn("GNOME on Wayland: wtype cannot work there (no virtual-keyboard protocol) and "
                                "xdotool reaches only XWayland windows",
                                "with xdg-desktop-portal-gnome the agent presses the keys through the desktop's "
                                "RemoteDesktop portal by itself, unless ydotoold's socket is usable (see Keys); or set "
                                "FERRYPAD_FORCE_SYNTHETIC=ydotool and run ydotoold serving the agent's socket "
                                "(docs/USAGE.md, \"GNOME on Wayland\")"));
    }
  }
  co_return s;
}

// First explains which writers the agent would pick and why, then tests each writer of that plan
// in order. Writers outside the plan are not tested, since the agent would not use them.
asio::awaitable<section> checkClipboard(const probes& p) {
  section s{"Clipboard", {}};
  desktopKind d;
  const std::string raw = base::Getenv("FERRYPAD_CLIPBOARD_BACKEND");
  // Needed only for the case below where the session bus cannot be reached directly.
  const std::string qdbus = clipboard::findQdbus();

  // The agent's own choice; only the reasons are the doctor's.
  using clipboard::Writer;
  const clipboard::WriterPlan chosen = clipboard::writersFromEnv();
  // The calls of front() and back() on this list need at least one writer in it.
  const std::vector<Writer>& plan = chosen.writers;
  std::string why;
  const bool forced = !chosen.automatic;
  if (chosen.automatic) {
    if (plan.front() == Writer::klipper) why = "a KDE desktop: Klipper first, and when it fails ";
    // WAYLAND_DISPLAY is looked at first, so a session with both variables is explained as wl-copy
    // and not as X11.
    if (d.wayland) {
      why += "WAYLAND_DISPLAY is set: wl-copy";
    } else if (!d.x11) {
      why += "neither display variable is set: wl-copy (which cannot work without a compositor)";
    } else {
      why += "DISPLAY is set and WAYLAND_DISPLAY is not: xsel or xclip";
    }
    why = "automatic choice (FERRYPAD_CLIPBOARD_BACKEND unset): " + why;
  } else if (plan.front() == Writer::klipper) {
    why = base::Sprintf("FERRYPAD_CLIPBOARD_BACKEND=%q forces Klipper, without any fallback", raw);
  } else if (plan.front() == Writer::x11) {
    why = base::Sprintf("FERRYPAD_CLIPBOARD_BACKEND=%q forces the X11 writer (xsel or xclip, see below)", raw);
  } else {
    // What is left is wl-copy, either asked for by name or used because the value is not known.
    // Only the second case gets a warning and a fix.
    if (!chosen.unknown) {
      why = base::Sprintf("FERRYPAD_CLIPBOARD_BACKEND=%q forces wl-copy", raw);
    } else {
      why = base::Sprintf("FERRYPAD_CLIPBOARD_BACKEND=%q is not a known value: the agent logs a warning on every "
                          "paste and uses wl-copy", raw);
      s.findings.push_back(warn(base::Sprintf("FERRYPAD_CLIPBOARD_BACKEND=%q is not a known value", raw),
                                "unset it for the automatic choice, or use one of auto, kde, x11, wl-copy"));
    }
  }
  std::vector<std::string> names;
  for (Writer w : plan) names.push_back(w == Writer::klipper ? "Klipper" : w == Writer::x11 ? "X11 (xsel/xclip)" : "wl-copy");
  // Inserted at the front because the warning about an unknown value may already be in the list,
  // and the choice should be read before it.
  s.findings.insert(s.findings.begin(), info("the agent would write with " + joinArrow(names) + ", because " + why));

  // The desktop calls itself KDE, yet kdeLikely says no, so the automatic plan leaves Klipper out.
  // With a forced backend this does not matter and nothing is said.
  if (!forced && !clipboard::kdeLikely() && base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "kde")) {
    std::string fix = "install libsystemd0, or a qdbus tool (Debian 12: apt install qdbus-qt5)";
    // The PATH hint is added only when that file exists and can be executed.
    if (::access("/usr/lib/qt6/bin/qdbus", X_OK) == 0) fix += ", or put /usr/lib/qt6/bin on PATH (qdbus-qt6 installs its qdbus there)";
    s.findings.push_back(warn("a KDE desktop, but libsystemd cannot be loaded and there is no qdbus tool on PATH "
                              "(qdbus-qt6, qdbus6, qdbus): Klipper is not used",
                              fix + "; the other writers work without it"));
  }

  for (Writer w : plan) {
    if (w == Writer::klipper) {
      // One failure with two weights: a forced Klipper has no writer after it, so this is a fail,
      // while in the automatic plan the next writer takes over and a warning is enough.
      auto notAnswering = [&](const std::string& text) {
        if (forced) {
          s.findings.push_back(fail(text, "start Klipper (Plasma's clipboard), or unset FERRYPAD_CLIPBOARD_BACKEND"));
        } else {
          s.findings.push_back(warn(text + "; each paste tries it first and then falls back",
                                    "start Klipper (Plasma's clipboard), or set FERRYPAD_CLIPBOARD_BACKEND=" +
                                        std::string(d.wayland || !d.x11 ? "wl-copy" : "x11") + " to skip it"));
        }
      };
      // The agent's own way first: its own connection to the session bus.
      const clipboard::KlipperPing ping =
          co_await clipboard::pingKlipper(base::Context::Background().WithTimeout(p.toolLimit));
      // busReached tells a silent Klipper from a bus that cannot be reached. Only the second case
      // goes on to qdbus; with the bus there, this result is final for Klipper.
      if (ping.busReached) {
        if (ping.err) {
          notAnswering("KDE's clipboard service org.kde.klipper does not answer on the session bus: " +
                       firstLine(ping.err.Text()));
        } else {
          s.findings.push_back(ok("Klipper answers on the session bus; the agent hands it each text in a D-Bus "
                                  "message, never on a command line"));
        }
        continue;
      }
      if (qdbus.empty()) {
        s.findings.push_back(fail("the session bus cannot be reached from here (" + firstLine(ping.err.Text()) +
                                      ") and there is no qdbus tool on PATH (qdbus-qt6, qdbus6, qdbus): every paste fails",
                                  "start the desktop's session bus (DBUS_SESSION_BUS_ADDRESS), apt install qdbus-qt5, "
                                  "or unset FERRYPAD_CLIPBOARD_BACKEND"));
        continue;
      }
      // Given only a service and a path, qdbus lists what the object offers, so the test leaves
      // the clipboard's content alone.
      std::vector<std::string> args = {"org.kde.klipper", "/klipper"};
      base::RunResult r = co_await runTool(p.toolLimit, qdbus, std::move(args));
      if (r.err) {
        notAnswering("KDE's clipboard service org.kde.klipper does not answer through " + qdbus + ": " +
                     firstLine(r.err.Text() + ": " + r.output));
      } else {
        s.findings.push_back(ok("Klipper answers on D-Bus through " + qdbus));
      }
      // Added whether or not Klipper answered just now, because the exposure comes from handing
      // the text over through qdbus at all.
      s.findings.push_back(warn("the session bus cannot be reached from here (" + firstLine(ping.err.Text()) +
                                    "): the agent runs " + qdbus +
                                    ", which takes the text as one command-line argument: other local users can "
                                    "read it in the process list, and texts of 128 KiB and more fail",
                                "install libsystemd0 and start the agent inside the desktop session"));
    } else if (w == Writer::x11) {
      const bool haveXsel = !base::LookPath("xsel").empty();
      const bool haveXclip = !base::LookPath("xclip").empty();
      // DISPLAY and the installed tools are tested independently, so a missing variable and a
      // missing tool are both reported in one run.
      if (!d.x11) {
        s.findings.push_back(fail("the X11 writer needs DISPLAY, which is not set", kImportEnvFix));
      }
      if (!haveXsel && !haveXclip) {
        s.findings.push_back(fail("neither xsel nor xclip is installed", "apt install xsel"));
      } else {
        // x11ClipTryOrder takes xclip first and xsel second. Both are plain booleans, so swapped
        // arguments would compile and give a wrong order.
        s.findings.push_back(ok(base::Sprintf("X11 writer tools, tried in this order: %v (each with a %v limit)",
                                              clipboard::x11ClipTryOrder(haveXclip, haveXsel),
                                              clipboard::x11ClipboardWriteTimeout())));
        if (clipboard::x11PrimarySelectionWanted()) s.findings.push_back(info("the PRIMARY selection is written too (FERRYPAD_X11_PRIMARY)"));
      }
    } else {
      const std::string path = base::LookPath("wl-copy");
      if (path.empty()) {
        s.findings.push_back(fail("wl-copy is not installed", "apt install wl-clipboard"));
        continue;
      }
      // wl-copy without Wayland but with DISPLAY set comes from the setting, not from the
      // automatic plan, so unsetting it is the fix. Without either variable the session's
      // environment has to be handed over.
      if (!d.wayland) {
        s.findings.push_back(fail("wl-copy needs a Wayland session (WAYLAND_DISPLAY), which is not set",
                                  d.x11 ? "unset FERRYPAD_CLIPBOARD_BACKEND (an X11 session uses xsel or xclip)"
                                        : std::string(kImportEnvFix)));
        continue;
      }
      waylandView v = askCompositor(p, d);
      // Not knowing the protocols proves nothing against wl-copy, so this is a remark and not a
      // warning.
      if (!v.asked || v.globals.err) {
        s.findings.push_back(info("wl-copy at " + path + " (the compositor's protocols could not be listed)"));
      } else if (hasDataControl(v.globals.value)) {
        s.findings.push_back(ok("wl-copy at " + path + "; the compositor offers data control, so wl-copy needs no window"));
      } else {
        s.findings.push_back(warn("wl-copy at " + path + ", but the compositor offers no data-control protocol (GNOME "
                                  "does not): wl-copy then has to map a small window to get the focus, which can "
                                  "fail or move the focus away from the target",
                                  "if pastes arrive empty or stale, set FERRYPAD_CLIPBOARD_BACKEND=x11 (xsel or xclip "
                                  "through XWayland; GNOME shares that clipboard with Wayland windows)"));
      }
    }
  }
  // The last line describes the plan as a whole: its first writer decides on the Klipper remark,
  // its last one on how the paste is observed.
  s.findings.push_back(info(explainTakenLine(plan.front() == Writer::klipper, plan.back() == Writer::wlcopy)));
  co_return s;
}

namespace {

// ydotoold as the package ships it: a user unit of the user at the seat (the udev rule's
// uaccess gives that user /dev/uinput), and a seat-wide system unit only for desktops without
// logind, where nobody gets the device through the rule.
constexpr const char* kYdotooldUserUnitStart = "systemctl --user enable --now ferrypad-ydotoold.service";
// Text for the reader: the variable is printed as written and is not expanded here.
constexpr const char* kYdotooldUserSocket = "$XDG_RUNTIME_DIR/ferrypad-ydotoold/ydotool.sock";
constexpr const char* kYdotooldSeatWide =
    "the seat-wide system unit (sudo systemctl enable --now ferrypad-ydotoold@$USER, socket "
    "/run/ferrypad-ydotoold-$USER/ydotool.sock) is for desktops without logind only";

// An empty path means not installed, while usable means the tool can work in this session now. The
// details are kept here and not added to the section directly, because checkKeys raises some of
// them to warnings depending on the tool's place in the order.
struct toolState {
  std::string name;
  std::string path;
  bool usable = false;
  std::vector<finding> details;
};

asio::awaitable<toolState> assessXdotool(const probes& p, const desktopKind& d) {
  toolState t{"xdotool", base::LookPath("xdotool"), false, {}};
  if (t.path.empty()) co_return t;
  std::vector<std::string> args = {"version"};
  base::RunResult r = co_await runTool(p.toolLimit, t.path, std::move(args));
  // A failed version query costs only the version text; whether xdotool is usable depends on
  // DISPLAY alone.
  std::string version = r.err ? "version unknown" : firstLine(r.output);
  if (!d.x11) {
    t.details.push_back(info("xdotool at " + t.path + " (" + version + "): unusable, DISPLAY is not set"));
    co_return t;
  }
  t.usable = true;
  t.details.push_back(ok("xdotool at " + t.path + " (" + version + ")"));
  if (d.wayland) t.details.push_back(info("xdotool reaches only XWayland windows of this Wayland session"));
  co_return t;
}

toolState assessWtype(const probes& p, const desktopKind& d) {
  toolState t{"wtype", base::LookPath("wtype"), false, {}};
  if (t.path.empty()) return t;
  if (!d.wayland) {
    t.details.push_back(info("wtype at " + t.path + ": unusable, it needs a Wayland session (WAYLAND_DISPLAY)"));
    return t;
  }
  waylandView v = askCompositor(p, d);
  // When the protocols cannot be listed, wtype gets the benefit of the doubt and stays usable, so
  // checkKeys may still name it as the tool for the keys.
  if (!v.asked || v.globals.err) {
    t.usable = true;
    t.details.push_back(info("wtype at " + t.path + " (the compositor's protocols could not be listed)"));
  } else if (v.globals.value.contains(desktop::kVirtualKeyboardGlobal)) {
    t.usable = true;
    t.details.push_back(ok("wtype at " + t.path + "; the compositor offers the virtual-keyboard protocol"));
  } else {
    // Left as a remark without a fix; checkKeys turns it into a warning with a general fix when
    // wtype stands before the first tool that works.
    t.details.push_back(info("wtype at " + t.path + ": unusable, the compositor does not offer the virtual-keyboard "
                             "protocol (GNOME and weston do not); wtype fails with \"Compositor does not support "
                             "the virtual keyboard protocol\""));
  }
  return t;
}

// Tests the version first, then that the socket exists, who owns it and whether it can be written.
// The first obstacle returns with usable false, so each later test may rely on the earlier ones.
asio::awaitable<toolState> assessYdotool(const probes& p) {
  toolState t{"ydotool", base::LookPath("ydotool"), false, {}};
  if (t.path.empty()) co_return t;
  std::string packageVersion;
  if (!base::LookPath("dpkg-query").empty()) {
    std::vector<std::string> ownerArgs = {"-S", t.path};
    base::RunResult owner = co_await runTool(p.toolLimit, "dpkg-query", std::move(ownerArgs));
    // A ydotool that no package owns makes this query fail. packageVersion then stays empty and
    // the usage text has to tell the family.
    if (!owner.err) {
      // The answer has the form "ydotool: /usr/bin/ydotool". Cutting at the first colon leaves the
      // package name, also where an architecture follows it, as in "name:amd64: path".
      std::string package = firstLine(owner.output);
      package = package.substr(0, package.find(':'));
      std::vector<std::string> verArgs = {"-W", "-f=${Version}", package};
      base::RunResult ver = co_await runTool(p.toolLimit, "dpkg-query", std::move(verArgs));
      if (!ver.err) packageVersion = firstLine(ver.output);
    }
  }
  std::vector<std::string> none;
  // Started without arguments for the sake of its usage text. Only the output is read, so a
  // nonzero exit status does no harm here.
  base::RunResult usage = co_await runTool(p.toolLimit, t.path, std::move(none));
  std::string family = ydotoolFamily(usage.output, packageVersion);
  std::string shown = packageVersion.empty() ? "" : " " + packageVersion;
  // Only a version known to be 0.x is turned down; an unknown one goes on to the socket tests and
  // can still be usable.
  if (family == "0") {
    t.details.push_back(fail("ydotool at " + t.path + " is 0.x" + shown + ": it takes key names and ignores YDOTOOL_SOCKET, "
                             "while the agent sends key codes (42:1 29:1 47:1 ...) and its own socket as ydotool 1.x does",
                             "install ydotool 1.x with its ydotoold (Debian 12 ships 0.1.8: build it from source or take a "
                             "newer release's package), or choose another tool with FERRYPAD_FORCE_SYNTHETIC"));
    co_return t;
  }
  std::string versionText = family == "1" ? "1.x" + shown : "version unknown";
  const std::string socket = desktop::ydotoolSocketPath();
  struct stat st {};
  // lstat looks at the path itself and not at what a symbolic link points to. The owner and mode
  // tests at the end use this same st.
  if (::lstat(socket.c_str(), &st) != 0) {
    t.details.push_back(info("ydotool at " + t.path + " (" + versionText + "): unusable, no ydotoold socket at " + socket +
                             " (FERRYPAD_YDOTOOL_SOCKET)"));
    // render prints a fix only beside a warning or a failure, so this text shows up only when
    // checkKeys raises the remark.
    t.details.back().fix = "run ydotoold for your user at the seat: " + std::string(kYdotooldUserUnitStart) +
                           " and FERRYPAD_YDOTOOL_SOCKET=" + kYdotooldUserSocket + " (the agent's user unit sets it); " +
                           kYdotooldSeatWide + " (docs/USAGE.md)";
    co_return t;
  }
  // The agent's own rule: a socket itself, owned by you or root; anything else is skipped.
  if (base::Error err = desktop::CheckYdotoolSocket(socket)) {
    t.details.push_back(info("ydotool at " + t.path + ": unusable, " + err.Text() + ": the agent skips ydotool"));
    t.details.back().fix = "remove " + socket + " and let ydotoold make it as your user (the user unit: " +
                           kYdotooldUserUnitStart + "), or point FERRYPAD_YDOTOOL_SOCKET at the socket your ydotoold "
                           "serves";
    co_return t;
  }
  // Connecting to a Unix socket takes write permission on Linux, so a socket that passed the
  // ownership rule can still be out of reach.
  if (::access(socket.c_str(), W_OK) != 0) {
    t.details.push_back(info("ydotool at " + t.path + ": unusable, the socket " + socket + " is not writable by you (" +
                             base::OSErrorText(errno) + ")"));
    t.details.back().fix = "run ydotoold as your user (the user unit: " + std::string(kYdotooldUserUnitStart) +
                           "), or point FERRYPAD_YDOTOOL_SOCKET at the socket your ydotoold serves";
    co_return t;
  }
  // From here on the tool works; the two tests below add warnings but do not take usable back.
  t.usable = true;
  t.details.push_back(ok("ydotool at " + t.path + " (" + versionText + "), ydotoold socket " + socket));
  if (st.st_uid != ::getuid()) {
    t.details.push_back(warn(base::Sprintf("the socket %s belongs to uid %d, not to you", socket, static_cast<std::int64_t>(st.st_uid)),
                             "run ydotoold as your user, whose socket is yours alone (the user unit: " +
                                 std::string(kYdotooldUserUnitStart) + ")"));
  }
  // Any bit for group or others triggers this: 0660 & 0077 leaves 0060 and warns, while 0600
  // leaves 0.
  if ((st.st_mode & 0077) != 0) {
    t.details.push_back(warn("the socket " + socket + " has mode " + octalMode(st.st_mode & 0777) +
                                 ": other users who can write to it can type into your session",
                             "serve it with --socket-perm=0600 (or chmod 600 " + socket + ")"));
  }
  co_return t;
}

// The desktop's RemoteDesktop portal: found on the session bus, its version, a kept consent.
toolState assessPortal(const probes& p) {
  // The portal has no program file, so the path is just a word. It must not be empty, or checkKeys
  // would report the portal as not installed.
  toolState t{"portal", "portal", false, {}};
  desktop::PortalProbe probe;
  if (p.portal) {
    probe = p.portal();
  } else {
    probe.err = "not checked";
  }
  if (!probe.found) {
    t.details.push_back(info("no RemoteDesktop portal on the session bus (" + probe.err + ")"));
    t.details.back().fix = "install xdg-desktop-portal with the desktop's backend (xdg-desktop-portal-gnome or "
                           "xdg-desktop-portal-kde) and make sure the agent sees the session bus "
                           "(DBUS_SESSION_BUS_ADDRESS)";
    return t;
  }
  const std::string version = base::Sprintf("version %d", static_cast<std::int64_t>(probe.version));
  // A portal can be present and still offer no keyboard, and then it is of no use for pressing
  // keys.
  if (!probe.keyboard) {
    t.details.push_back(info("the RemoteDesktop portal (" + version + ") offers no keyboard"));
    return t;
  }
  t.usable = true;
  t.details.push_back(ok("RemoteDesktop portal on the session bus (" + version + ", keyboard)"));
  const std::string tokenPath = desktop::PortalTokenPath();
  struct stat st {};
  // Restore tokens came with version 2 of this portal interface, so an older one has nothing to
  // store and the token file is not looked for.
  if (probe.version < 2) {
    t.details.push_back(info("this portal version keeps no consent: the desktop asks once at every start of the agent"));
  } else if (!tokenPath.empty() && ::stat(tokenPath.c_str(), &st) == 0) {
    // Only the file's existence is tested; the token is neither read nor tried with the portal.
    t.details.push_back(ok("a restore token is stored at " + tokenPath + ": the agent starts without a dialog"));
    if ((st.st_mode & 0077) != 0) {
      t.details.push_back(warn("the restore token " + tokenPath + " has mode " + octalMode(st.st_mode & 0777),
                               "chmod 600 " + tokenPath));
    }
  } else {
    t.details.push_back(info("no restore token stored yet: the desktop asks once, then the agent keeps the consent in " +
                             (tokenPath.empty() ? std::string("(no state directory: set HOME)") : tokenPath)));
  }
  return t;
}

}  // namespace

// Gets the order of the key tools from the agent's own code, assesses the tools and then walks
// that order to find the first usable one. What the other tools' findings weigh depends on whether
// they stand before or after it.
asio::awaitable<section> checkKeys(const probes& p) {
  section s{"Keys (paste chord and Enter)", {}};
  desktopKind d;
  // The raw value is kept for the warning, which quotes what the user set; the comparisons use the
  // word from SettingWord.
  const std::string forcedRaw = base::Getenv("FERRYPAD_FORCE_SYNTHETIC");
  const std::string forced = base::SettingWord("FERRYPAD_FORCE_SYNTHETIC");
  const bool validForced = forced == "xdotool" || forced == "wtype" || forced == "ydotool" || forced == "portal";
  // The agent's own choice at its start: a tool the setting names leaves the order as it is; a
  // value it ignores does not.
  desktop::KeyPathChoice keyPath;
  const bool keyPathAsked = p.keyPath && !validForced;
  if (keyPathAsked) keyPath = p.keyPath();
  const std::vector<std::string> order = desktop::syntheticKeyBackends(keyPath.portalFirst);
  std::string why;
  if (forced == "portal") {
    why = "FERRYPAD_FORCE_SYNTHETIC=portal: the desktop's portal, then the desktop's own order";
  } else if (validForced) {
    why = "FERRYPAD_FORCE_SYNTHETIC=" + forced;
  } else {
    if (!forced.empty()) {
      s.findings.push_back(warn(base::Sprintf("FERRYPAD_FORCE_SYNTHETIC=%q is not xdotool, wtype, ydotool or portal: the "
                                              "agent ignores it with a warning on every paste",
                                              forcedRaw),
                                "unset it, or set it to xdotool, wtype, ydotool or portal"));
    }
    if (desktop::kdeLikelyForSynthetic()) {
      why = "a KDE desktop: ydotool first";
    } else if (d.wayland && d.x11) {
      why = "Wayland with XWayland: wtype first";
    } else if (d.wayland) {
      why = "Wayland without DISPLAY: wtype first";
    } else if (d.x11) {
      why = "X11: xdotool first";
    } else {
      why = "no display variable set";
    }
    if (!d.x11) why += ", and without DISPLAY xdotool is left out";
    // This has to come after the other reasons are complete, because it puts the portal in front
    // of the whole text: "the desktop's portal goes first (key path below), then Wayland with
    // XWayland: wtype first".
    if (keyPath.portalFirst) why = "the desktop's portal goes first (key path below), then " + why;
  }
  // Placed before a possible warning about an ignored value, so that the section opens with the
  // order in use.
  s.findings.insert(s.findings.begin(), info("the agent would try " + joinArrow(order) + ", because " + why));
  // The banner's "key path" line, as the agent's start would print it here.
  if (keyPath.portalFirst) {
    s.findings.push_back(info("key path: the desktop's RemoteDesktop portal, chosen at the agent's start because " +
                              keyPath.why + "; GNOME asks once per start whether to allow remote control, KDE shows "
                              "a notification; FERRYPAD_FORCE_SYNTHETIC chooses another tool"));
  } else if (keyPathAsked && !keyPath.why.empty()) {
    s.findings.push_back(info("key path: the usual order, because " + keyPath.why));
  } else if (keyPathAsked) {
    s.findings.push_back(info("key path: the usual order, from the desktop's variables alone"));
  }

  // Pointers and a reference into this vector are taken below, so all push_back calls must be done
  // by then: growing the vector would leave them dangling.
  std::vector<toolState> states;
  states.push_back(co_await assessXdotool(p, d));
  states.push_back(assessWtype(p, d));
  states.push_back(co_await assessYdotool(p));
  // Only a Wayland session, or a chosen portal, needs the portal: elsewhere xdotool serves.
  const bool kde = desktop::kdeLikelyForSynthetic();
  const bool portalMatters = d.wayland || forced == "portal";
  if (portalMatters) states.push_back(assessPortal(p));
  // The last state is the portal's only when portalMatters is true; otherwise it is ydotool's. The
  // test in the next line has to keep its order for that reason.
  const toolState& portal = states.back();
  const bool portalUsable = portalMatters && portal.usable;
  const bool portalInOrder = std::find(order.begin(), order.end(), "portal") != order.end();
  // The walk below visits only the tools in the order, so a portal outside it gets its details
  // shown here.
  if (portalMatters && !portalInOrder) {
    for (const finding& f : portal.details) {
      finding copy = f;
      copy.fix.clear();  // the fix comes with the recommendation below, when it is needed
      s.findings.push_back(copy);
    }
  }

  // The first usable tool in the order; null means that none has been found so far, which the walk
  // also uses to tell whether an earlier tool stands in the way.
  const toolState* effective = nullptr;
  for (const std::string& name : order) {
    const toolState* t = nullptr;
    for (const auto& st : states) {
      if (st.name == name) t = &st;
    }
    // A name without a state is passed over, such as the portal when it was not assessed.
    if (t == nullptr) continue;
    if (t->path.empty()) {
      // xdotool and ydotool are looked up first and skipped quietly; wtype is started by name.
      if (name == "wtype" && !effective) {
        s.findings.push_back(warn("wtype comes before the tool that works here but is not installed: every paste and "
                                  "Enter logs a failed wtype attempt first",
                                  d.wayland ? "apt install wtype" : "set FERRYPAD_FORCE_SYNTHETIC to the tool that works"));
      } else if (validForced && name == forced) {
        s.findings.push_back(warn("FERRYPAD_FORCE_SYNTHETIC=" + forced + ", but " + name + " is not installed",
                                  name == "ydotool" ? "install ydotool 1.x and run ydotoold (docs/USAGE.md)"
                                                    : "apt install " + name));
      } else {
        // A tool that is not installed is a plain remark here; "(skipped)" is added only while no
        // working tool has been found.
        s.findings.push_back(info(name + " is not installed" + std::string(effective ? "" : " (skipped)")));
      }
      continue;
    }
    for (const finding& f : t->details) {
      finding copy = f;
      // An unusable tool ahead of the one that works costs a failed attempt (up to 5 s) per key step.
      if (!t->usable && f.lvl == level::info && !effective && !f.fix.empty()) copy.lvl = level::warn;
      // Both tests read f, not copy, so the change made just above cannot trigger this one too. It
      // serves remarks without a fix of their own, such as wtype on a compositor without the
      // virtual keyboard protocol.
      if (!t->usable && f.lvl == level::info && !effective && f.fix.empty()) {
        copy.lvl = level::warn;
        copy.fix = "set FERRYPAD_FORCE_SYNTHETIC to the tool that works here, or make " + name + " work";
      }
      s.findings.push_back(copy);
    }
    // Set after the tool's details are handled, so they are judged by the tools before it. Later
    // usable tools do not replace it.
    if (t->usable && !effective) effective = t;
  }
  if (effective) {
    s.findings.push_back(ok("keys will be pressed with " + effective->name));
  } else {
    std::string fix;
    // The branches go from the most specific case to the most general. This one comes first
    // because the portal already works, and a setting is enough where the next branch asks for an
    // installation.
    if (d.wayland && (d.gnome || kde) && portalUsable && !portalInOrder) {
      // The portal answers now but the start's choice left it out (see the key path line).
      fix = "set FERRYPAD_FORCE_SYNTHETIC=portal: keys through the desktop's RemoteDesktop portal, no root needed; the "
            "desktop asks for consent when the agent starts (docs/USAGE.md)";
    } else if (d.wayland && (d.gnome || kde)) {
      fix = std::string(d.gnome ? "GNOME" : "KDE") +
            " on Wayland has no virtual keyboard for wtype: install xdg-desktop-portal with its desktop backend (the "
            "agent then presses the keys through it from its next start, with nothing set), or set "
            "FERRYPAD_FORCE_SYNTHETIC=ydotool and run ydotoold (docs/USAGE.md)";
    } else if (d.wayland) {
      fix = "apt install wtype (sway and Hyprland offer its protocol; GNOME and KDE do not), or run ydotool 1.x with "
            "ydotoold";
    } else if (d.x11) {
      fix = "apt install xdotool";
    } else {
      fix = kImportEnvFix;
    }
    // A fail and not a warning, so exitStatus gives 1 even when the clipboard part is in order.
    s.findings.push_back(fail("no key tool in the order can work here: texts reach the clipboard but are not pasted",
                              fix));
  }
  co_return s;
}

// Fills out in steps: path at once, present when stat succeeds, and loaded with cfg after parsing.
// An early return leaves loaded as it was, and checkRunningAgent then does not compare identities.
section checkIdentity(identity& out) {
  section s{"Identity file", {}};
  out.path = config::ConfigPath();
  if (base::Getenv("HOME").empty()) {
    s.findings.push_back(warn("HOME is not set: the agent keeps its identity in .config/ferrypad/agent.json below "
                              "its working directory",
                              "set HOME (a systemd user service has it)"));
  }
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) {
    // A file that does not exist is normal before the first start and only warns. Any other error,
    // such as a directory that may not be entered, stops the agent and is a fail.
    if (errno == ENOENT) {
      s.findings.push_back(warn("no identity yet at " + out.path + ": the agent creates one on its first start",
                                "start the agent once, then enrol: " + std::string(kEnrolFix)));
    } else {
      s.findings.push_back(fail(out.path + ": " + base::OSErrorText(errno) + ": the agent refuses to start",
                                "make the file readable by you, or move it away (a new identity must be enrolled again)"));
    }
    // Returning here also means that loadOrInitConfig below is not called for a path where stat
    // found nothing.
    return s;
  }
  out.present = true;
  if (!S_ISREG(st.st_mode)) {
    s.findings.push_back(fail(out.path + " is not a regular file: the agent refuses to start", "move it away"));
    return s;
  }
  if (st.st_uid != ::getuid()) {
    s.findings.push_back(warn(base::Sprintf("%s belongs to uid %d, not to you", out.path, static_cast<std::int64_t>(st.st_uid)),
                              "chown it to yourself; it holds your terminal's secret"));
  }
  // The same bit test as for the socket: 0644 & 0077 leaves 0044 and warns, 0600 leaves 0 and is
  // ok.
  if ((st.st_mode & 0077) != 0) {
    s.findings.push_back(warn(out.path + " has mode " + octalMode(st.st_mode & 0777) +
                                  ": other users can read the terminal's secret",
                              "chmod 600 " + out.path));
  } else {
    s.findings.push_back(ok(out.path + " (mode " + octalMode(st.st_mode & 0777) + ")"));
  }
  // An empty stored address is filled from this default in memory only; nothing is written.
  auto [cfg, err] = config::loadOrInitConfig(out.path, "");
  if (err) {
    s.findings.push_back(fail("the agent refuses to start: " + err.Text(),
                              "repair the JSON, or move the file away (the new identity must be enrolled again)"));
    return s;
  }
  // Set before the fields are judged, so an identity with an empty terminal_id or secret still
  // counts as loaded.
  out.loaded = true;
  out.cfg = cfg;
  if (cfg.TerminalID.empty()) {
    s.findings.push_back(fail("terminal_id is empty: the server cannot tell this terminal apart",
                              "move the file away and start the agent once to get a fresh identity, then enrol it"));
  } else {
    s.findings.push_back(info("terminal_id " + cfg.TerminalID));
  }
  // Only lower case digits count, because that is the form the agent makes. A secret of another
  // form is not an error; it gets a remark below.
  bool hex64 = cfg.Secret.size() == 64 && cfg.Secret.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (cfg.Secret.empty()) {
    s.findings.push_back(fail("the secret is empty: the agent authenticates with nothing",
                              "move the file away and start the agent once to get a fresh identity, then enrol it"));
  } else if (!hex64) {
    // Only the length is reported; the secret itself must not get into a finding, since render
    // prints them all.
    s.findings.push_back(info(base::Sprintf("the secret is present (%d characters, not the 64 hex digits the agent makes)",
                                            cfg.Secret.size())));
  } else {
    s.findings.push_back(ok("the secret is present (64 hex digits; never shown)"));
  }
  if (cfg.Registered) {
    s.findings.push_back(ok("registered: true (enrolled with " + (cfg.ServerURL.empty() ? "(no address)" : cfg.ServerURL) + ")"));
  } else {
    s.findings.push_back(warn("registered: false: this terminal has not been enrolled with its current server", kEnrolFix));
  }
  return s;
}

asio::awaitable<std::vector<section>> runAll(const probes& given) {
  // The key path is asked once: it probes the compositor and the portal, each bounded.
  probes p = given;
  if (p.keyPath) {
    // Asked here and captured by value, so that checkSession and checkKeys see one and the same
    // choice. p is a local copy, and the caller's probes stay as they were.
    const desktop::KeyPathChoice choice = p.keyPath();
    p.keyPath = [choice] { return choice; };
  }
  std::vector<section> all;
  all.push_back(co_await checkSession(p));
  all.push_back(co_await checkClipboard(p));
  all.push_back(co_await checkKeys(p));
  all.push_back(co_await checkTarget(p));
  // Lives in this coroutine's frame, so the references passed to the checks below stay valid while
  // they are awaited.
  identity id;
  all.push_back(checkIdentity(id));
  all.push_back(co_await checkServer(p, id));
  all.push_back(co_await checkRunningAgent(p, id));
  co_return all;
}

// Turns the sections into the report and counts failures and warnings along the way for the
// verdict at the end.
std::string render(const std::vector<section>& sections) {
  std::string out;
  int fails = 0, warns = 0;
  for (const section& s : sections) {
    out += "\n" + s.title + "\n";
    for (const finding& f : s.findings) {
      // All four tags are eight characters wide, so the texts line up, and the fix line below is
      // indented by the same eight.
      const char* tag = f.lvl == level::ok ? "  ok    " : f.lvl == level::info ? "  -     " : f.lvl == level::warn ? "  WARN  " : "  FAIL  ";
      out += tag + f.text + "\n";
      // A fix attached to an ok or info finding is left out, so a check can attach one in advance
      // and let the level decide.
      if (!f.fix.empty() && (f.lvl == level::warn || f.lvl == level::fail)) out += "        fix: " + f.fix + "\n";
      if (f.lvl == level::fail) ++fails;
      if (f.lvl == level::warn) ++warns;
    }
  }
  out += "\n";
  // A single warning is enough to withhold this verdict, although exitStatus still returns 0 then.
  if (fails == 0 && warns == 0) {
    out += "Verdict: all good: the agent should paste here.\n";
  } else {
    // The plural endings follow the counts: one failure and two warnings give "1 problem and 2
    // warnings", and zero takes the plural as well.
    out += base::Sprintf("Verdict: %d problem%s and %d warning%s; see the fixes above.\n", fails,
                         fails == 1 ? "" : "s", warns, warns == 1 ? "" : "s");
  }
  return out;
}

// Returns 1 as soon as a fail is found; warnings do not count, and an empty list gives 0.
int exitStatus(const std::vector<section>& sections) {
  for (const section& s : sections) {
    for (const finding& f : s.findings) {
      if (f.lvl == level::fail) return 1;
    }
  }
  return 0;
}

}  // namespace doctor
