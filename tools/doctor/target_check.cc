// The doctor's view of where a text goes: the focused window's class and the chord the agent
// would press there, whether a locked screen can be detected on this desktop, and whether a
// notification would reach anyone when a text stays on the clipboard.
#include "shared/base/env.h"
#include "shared/base/format.h"
#include "shared/dbus/bus.h"
#include "shared/desktop/focused_window.h"
#include "shared/desktop/notification.h"
#include "shared/desktop/paste_chord.h"
#include "shared/desktop/screen_lock.h"
#include "tools/doctor/doctor.h"

namespace doctor {

// Three independent parts, and none returns early: a focused window that cannot be read does not
// hide the lock or notification findings. The worst result here is a warning, never a failure, as
// each case still leaves the agent something it can do. p is held by reference across the
// co_awaits and must outlive them.
asio::awaitable<section> checkTarget(const probes& p) {
  section s{"Focused window, lock and notifications", {}};

  // Looping over a data member of the returned object keeps that temporary alive for the whole
  // loop. Going through an accessor that returns a reference would not, before C++23. Each bad
  // entry gets its own warning.
  for (const std::string& entry : desktop::PasteChordsFromEnv().invalid) {
    s.findings.push_back(warn(base::Sprintf("FERRYPAD_PASTE_CHORDS entry %q is not CLASS=CHORD: the agent ignores it", entry),
                              "write CLASS=ctrl+shift+v, CLASS=ctrl+v or CLASS=shift+insert, entries separated by "
                              "commas; CLASS is the window's WM_CLASS or app id, or * for every window"));
  }
  // Asked for separately because an empty target has two meanings: with an empty source there is
  // nothing to ask on this desktop, with a named one the question was put but brought no class.
  const std::string source = desktop::FocusedWindowSource();
  const std::optional<desktop::WindowChord> target = co_await desktop::ChordForFocusedWindow(base::Context::Background(), p.toolLimit);
  if (target) {
    s.findings.push_back(info(base::Sprintf("the focused window is %s (%s): the agent would press %s (%s)%s",
                                            target->window.Shown(), target->window.source,
                                            desktop::ChordName(target->choice.chord), target->choice.reason,
                                            target->choice.writePrimary ? ", with the text on PRIMARY too" : "")));
  } else if (source.empty()) {
    s.findings.push_back(info("this desktop tells no program which window has the focus (GNOME on Wayland, or no "
                              "display): the agent presses ctrl+shift+v, which terminals take; in other windows "
                              "press ctrl+v yourself if nothing appears"));
  } else {
    // Any source other than "sway" and "kwin" is described as the X server, so a further source in
    // FocusedWindowSource needs its own branch here.
    s.findings.push_back(info(base::Sprintf("the focused window's class could not be read through %s (no window has "
                                            "the focus, or it has no class): the agent would press ctrl+shift+v",
                                            source == "sway"   ? "sway's IPC socket"
                                            : source == "kwin" ? "KWin's scripting on the session bus"
                                                               : "the X server")));
  }

  dbus::Connections buses;
  const desktop::LockAnswer lock = co_await desktop::QuerySessionLocked(base::Context::Background(), buses, p.toolLimit);
  // What counts is whether anyone answers, not what the answer is: an unlocked screen is still an
  // ok finding, and lock.locked only fills in the "now" part. One of the two services is enough.
  if (lock.logindAnswered || lock.screensaverAnswered) {
    std::string from;
    if (lock.logindAnswered) from = "logind's LockedHint";
    // With both answering, the text reads "logind's LockedHint and the screen saver"; with only
    // the second, from is still empty and the " and " is left out.
    if (lock.screensaverAnswered) from += std::string(from.empty() ? "" : " and ") + "the screen saver";
    s.findings.push_back(ok(base::Sprintf("a locked screen is detected here through %s (now: %s): no keys are sent "
                                          "while it is locked",
                                          from, lock.locked ? "locked" : "not locked")));
  } else {
    // Reached only when neither service answered, so both error texts are quoted to show why each
    // one failed.
    s.findings.push_back(warn("no locked screen can be detected here: neither logind (" + lock.logindErr +
                                  ") nor a screen saver service (" + lock.screensaverErr +
                                  ") answers, so the agent would press the paste keys and Enter into a lock screen "
                                  "(swaylock and similar tell neither)",
                              "do not send texts while the screen is locked, or use a lock screen that sets logind's "
                              "LockedHint (loginctl lock-session, GNOME, KDE)"));
  }

  // Switched off by a setting, so this is information rather than a warning, and the session bus
  // is not probed at all.
  if (!desktop::NotificationsEnabled()) {
    s.findings.push_back(info("notifications are switched off by FERRYPAD_NOTIFY: a text that is not pasted stays on the "
                              "clipboard without a word"));
  } else {
    // A plain call, not a co_await: the coroutine does not suspend here, so other work on the same
    // thread waits until the probe returns. toolLimit is passed to bound that wait.
    const desktop::NotifyProbe n = desktop::ProbeNotificationService(p.toolLimit);
    if (n.reachable) {
      s.findings.push_back(ok("notifications reach " + n.server +
                              ": a text that is not pasted (locked screen, nothing took it, no key tool) is announced"));
    } else {
      s.findings.push_back(warn("no notification service answers on the session bus (" + n.err +
                                    "): a text that is not pasted stays on the clipboard without a word",
                                "start the desktop's notification daemon (mako, dunst, the desktop's own), or set "
                                "FERRYPAD_NOTIFY=off to silence this"));
    }
  }
  co_return s;
}

}  // namespace doctor
