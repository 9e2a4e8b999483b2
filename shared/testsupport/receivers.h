// Receivers for texts delivered into a real focused window. Each records every submission
// (everything pasted since the last Enter) as its own file sub-NNNN in an output directory,
// byte for byte, creates the file "ready" once it is up, and appends what happened, in the
// order the window saw it, to the file "events" (ReadEvents()):
//   "insert N bytes"  a paste arrived in the window (N = its UTF-8 size; for the browser N is
//                     the size of the whole field after the paste)
//   "submit N bytes"  Enter: the submission written as the next sub-NNNN
//   "key NAME"        a key that was neither text nor Enter (a terminal's prompt logs the
//                     control byte it got instead, "key 0x16" for a stray Ctrl+V, say)
// An Enter that came before its text shows as "submit 0 bytes" followed by "insert N bytes",
// and the text then lands in the next submission. The GTK VTE terminal, xterm and foot run
// one prompt (kFootPrompt) that uses bracketed paste, so a pasted text arrives as one piece
// with its line breaks and a bare CR outside the paste ends the submission.
//
// The receivers, and the window class (X11 WM_CLASS) or app_id (sway) each shows:
//   tk            X11     Tk text widget; reads CLIPBOARD with `xclip -o` in binary (Tk 8.6
//                         holds no characters beyond U+FFFF and splits UTF-8 across INCR
//                         chunks, so its own widget text and `selection get` are not faithful).
//                         Class "Wish".
//   xterm         X11     xterm running the prompt. Class "XTerm".
//   vte           both    a GTK 3 VTE terminal running the prompt, with Ctrl+Shift+V bound as
//                         GNOME Terminal binds it: it stands in for GNOME Terminal, and so
//                         shows GNOME Terminal's class "Gnome-terminal" (X11) and app_id
//                         "org.gnome.Terminal" (sway).
//   gtkTextView   both    a GTK 3 text view that submits its whole text on Enter.
//                         Class "Receiver-textview", app_id "receiver-textview".
//   qt            both    a Qt 5 plain text field (python3-pyqt5; qtwayland5 on sway) that
//                         submits its whole text on Enter. Class "receiver-qt", app_id
//                         "receiver-qt".
//   foot          sway    foot running the prompt. app_id "foot".
//   chromium      X11     Debian's chromium as an application window (`--app`, a fresh profile
//                         in the output directory) on a page with one textarea, served with
//                         the recorder from 127.0.0.1: Enter submits the textarea's value
//                         (line breaks are LF, as a textarea keeps them). Class "Chromium".
//                         Chromium pastes on Ctrl+V, Shift+Insert and Ctrl+Shift+V (as plain
//                         text) out of the box; the binding option changes nothing.
// The binding option (PasteBinding):
//   ctrlShiftV  (default) Ctrl+Shift+V pastes the CLIPBOARD in every receiver, beside each
//               one's own paste keys: xterm, the text view, the Qt field and Tk get it bound,
//               which they ignore out of the box.
//   stock       nothing added: the text view, the Qt field and Tk paste the CLIPBOARD on
//               Ctrl+V and Shift+Insert only, xterm pastes PRIMARY on Shift+Insert and types
//               ^V on Ctrl+Shift+V and Ctrl+V. The terminals that bind Ctrl+Shift+V themselves
//               (foot, GNOME Terminal's VTE) keep it. For tests of the agent's chord chosen
//               per window. (Tk's paste keys always read the CLIPBOARD with xclip, as above.)
// Usage:
//   testsupport::X11Desktop x11;  testsupport::TempDir out;
//   StartX11Receiver(x11, X11Receiver::qt, out.path(), PasteBinding::stock);
//   ... deliver ...;  auto got = WaitForSubmission(out.path(), 1);
//   testsupport::WaylandDesktop sway;
//   const std::string dir = StartWaylandReceiver(sway, WaylandReceiver::vte);
// Each Start function returns once the window is up and has the keyboard focus; it throws
// std::runtime_error (with the desktop's log where there is one) when it does not come up.
// The scripts a receiver runs are written into its output directory (sway: the session's
// home), never read from the checkout, so that the bare user of a test desktop can read them.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

extern const char* const kTkReceiver;
extern const char* const kFootPrompt;
extern const char* const kGtkReceiver;
extern const char* const kQtReceiver;
extern const char* const kBrowserRecorder;

enum class PasteBinding { ctrlShiftV, stock };

enum class X11Receiver { tk, xterm, vte, gtkTextView, qt, chromium };
// The receivers of the X11 delivery tests (chromium, which takes its time to start, apart).
inline constexpr X11Receiver kAllX11Receivers[] = {X11Receiver::tk, X11Receiver::xterm, X11Receiver::vte,
                                                   X11Receiver::gtkTextView, X11Receiver::qt};
const char* X11ReceiverName(X11Receiver r);
inline void PrintTo(X11Receiver r, std::ostream* os) { *os << X11ReceiverName(r); }

enum class WaylandReceiver { foot, vte, gtkTextView, qt };
inline constexpr WaylandReceiver kAllWaylandReceivers[] = {WaylandReceiver::foot, WaylandReceiver::vte,
                                                           WaylandReceiver::gtkTextView, WaylandReceiver::qt};
const char* WaylandReceiverName(WaylandReceiver r);
inline void PrintTo(WaylandReceiver r, std::ostream* os) { *os << WaylandReceiverName(r); }

class X11Desktop;
class WaylandDesktop;
class GnomeDesktop;
class KdeDesktop;

// Starts the Tk receiver on x11 writing into outDir and waits until it has the focus.
void StartTkReceiver(X11Desktop& x11, const std::string& outDir, PasteBinding binding = PasteBinding::ctrlShiftV);
// Starts receiver r on x11 writing into outDir, gives it the focus and waits until it is ready.
void StartX11Receiver(X11Desktop& x11, X11Receiver r, const std::string& outDir,
                      PasteBinding binding = PasteBinding::ctrlShiftV);
// Holds a keyboard in the seat (once per desktop), starts receiver r as the session's user and
// waits until it is ready and focused; returns its output directory (in the session's home,
// writable by the session's user; one per receiver kind).
std::string StartWaylandReceiver(WaylandDesktop& sway, WaylandReceiver r,
                                 PasteBinding binding = PasteBinding::ctrlShiftV);
// StartWaylandReceiver(sway, WaylandReceiver::foot).
std::string StartFootReceiver(WaylandDesktop& sway);
// Starts the GTK receiver kind ("vte" or "textview") on the headless GNOME, with the portal
// test's desktop environment, writing into outDir (which the caller made); waits until it
// is ready. mutter focuses a new window.
void StartGnomeGtkReceiver(GnomeDesktop& gnome, const std::string& kind, const std::string& outDir);
// Starts receiver r (qt or gtkTextView: the terminals would take F12 as text) on the headless
// KDE, writing into outDir (which the caller made), with KDE's session variables; waits until
// it is ready, then presses F12 through the desktop's keyboard keeper until the receiver logs
// "key F12": from then on it has the keyboard focus. The desktop needs its portal
// (KdeDesktop::Options::portal).
void StartKdeReceiver(KdeDesktop& kde, WaylandReceiver r, const std::string& outDir,
                      PasteBinding binding = PasteBinding::ctrlShiftV);

std::string SubmissionPath(const std::string& dir, int n);
// Waits for submission n (1-based); nullopt when it does not come in time.
std::optional<std::string> WaitForSubmission(const std::string& dir, int n,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));
// The lines of the receiver's "events" file so far.
std::vector<std::string> ReadEvents(const std::string& dir);

}  // namespace testsupport
