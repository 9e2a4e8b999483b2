// Receivers for texts delivered into a real focused window: each records every submission
// (everything pasted since the last Enter) as its own file sub-NNNN in an output directory,
// byte for byte, and creates the file "ready" once it has the focus.
// - kTkReceiver (wish script; argument: the output directory): reads the CLIPBOARD with
//   `xclip -o` in binary on Ctrl+Shift+V (Tk 8.6 holds no characters beyond U+FFFF and splits
//   UTF-8 across INCR chunks, so its own widget text and `selection get` are not faithful).
// - kFootPrompt (python3 script run inside foot; argument: the output directory): switches on
//   bracketed paste so that a pasted text arrives as one piece with its line breaks, and a
//   bare CR outside the paste (Enter) ends the submission. A shell's line editor would cut
//   the text at its line breaks.
// - kGtkReceiver (python3-gi; arguments: "vte" or "textview", the output directory, and for
//   "vte" the prompt script): a VTE terminal running kFootPrompt, or a GTK 3 text view.
// - kQtReceiver (python3-pyqt5; argument: the output directory): a Qt 5 plain text field.
// The terminals run the same prompt as foot; xterm, the text view and the Qt field get
// Ctrl+Shift+V bound to paste the CLIPBOARD, which they ignore out of the box.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

extern const char* const kTkReceiver;
extern const char* const kFootPrompt;
extern const char* const kGtkReceiver;
extern const char* const kQtReceiver;

enum class X11Receiver { tk, xterm, vte, gtkTextView, qt };
inline constexpr X11Receiver kAllX11Receivers[] = {X11Receiver::tk, X11Receiver::xterm, X11Receiver::vte,
                                                   X11Receiver::gtkTextView, X11Receiver::qt};
const char* X11ReceiverName(X11Receiver r);

class X11Desktop;
class WaylandDesktop;

// Starts the Tk receiver on x11 writing into outDir and waits until it has the focus; throws
// std::runtime_error when it does not come up.
void StartTkReceiver(X11Desktop& x11, const std::string& outDir);
// Starts receiver r on x11 writing into outDir, gives it the focus and waits until it is
// ready; throws std::runtime_error when it does not come up.
void StartX11Receiver(X11Desktop& x11, X11Receiver r, const std::string& outDir);
// Holds a keyboard in the seat, starts the foot prompt in sway's session and waits until it
// has the focus; returns its output directory (writable by the session's user). Throws
// std::runtime_error when it does not come up.
std::string StartFootReceiver(WaylandDesktop& sway);

std::string SubmissionPath(const std::string& dir, int n);
// Waits for submission n (1-based); nullopt when it does not come in time.
std::optional<std::string> WaitForSubmission(const std::string& dir, int n,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
