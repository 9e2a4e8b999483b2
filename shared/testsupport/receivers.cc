/*
 * Runs real windows of several toolkits as paste targets and reads back what they took in. The C++
 * side holds the receivers' scripts as string constants, writes the needed ones to disk, launches
 * a client on the given test desktop and polls for the file "ready". Depending on the desktop, it
 * then also settles or checks the keyboard focus. After that the two sides share nothing but the
 * output directory: the window adds files to it, and WaitForSubmission() and ReadEvents() read
 * them. No state is kept here between calls, so a "ready" or sub-NNNN left by an earlier run would
 * be taken for the new one's.
 */
#include "shared/testsupport/receivers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/gnome_desktop.h"
#include "shared/testsupport/kde_desktop.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

// Arguments: output directory, binding. Pasted bytes collect in the variable pending and never
// enter the widget, so a submission holds pastes only, not typed text. The break in the paste
// bindings keeps Tk's own Text class binding from pasting a second time. A submission is written
// as sub-NNNN.part and then renamed, so a reader that polls for the final name never finds half a
// file; the other receivers do the same. "ready" is made last, after the window is visible and has
// forced the focus to itself.
const char* const kTkReceiver = R"tcl(
set outDir [lindex $argv 0]
set binding [lindex $argv 1]
set pending ""
set count 0
set events [open [file join $outDir events] a]
fconfigure $events -buffering line
text .t -width 80 -height 20
pack .t
proc pasteClipboard {} {
  global pending events
  set f [open "|xclip -o -selection clipboard" r]
  fconfigure $f -translation binary
  set data [read $f]
  close $f
  append pending $data
  puts $events "insert [string length $data] bytes"
}
proc submit {} {
  global pending count outDir events
  incr count
  set name [file join $outDir [format "sub-%04d" $count]]
  set f [open $name.part w]
  fconfigure $f -translation binary
  puts -nonewline $f $pending
  close $f
  file rename $name.part $name
  puts $events "submit [string length $pending] bytes"
  set pending ""
}
# Tk's own paste keys (Ctrl+V, Shift+Insert), read faithfully.
bind .t <<Paste>> {pasteClipboard; break}
if {$binding eq "stock"} {
  bind .t <Control-Shift-Key-V> {puts $events "key Control-Shift-V"}
} else {
  bind .t <Control-Shift-Key-V> {pasteClipboard; break}
}
bind .t <Return> {submit; break}
wm title . receiver-tk
tkwait visibility .t
focus -force .t
update
close [open [file join $outDir ready] w]
)tcl";

// Arguments: output directory, optionally --cr-is-lf. Inside a paste everything up to the end
// marker is text; outside, bytes are taken one at a time and a CR submits the line. Either marker
// may be split across reads. In a paste the last 5 bytes (one less than the marker) are held back:
// of "abc" plus the marker's first 4 bytes, 7 in all, 2 go to the line and 5 wait. Outside, a lone
// ESC waits for the next byte, as it may begin a start marker. Control bytes are logged and also
// kept in the line. "ready" comes after raw mode and bracketed paste are set.
const char* const kFootPrompt = R"py(
import os, sys, tty
out_dir = sys.argv[1]
cr_is_lf = "--cr-is-lf" in sys.argv[2:]  # the terminal turns pasted line breaks into CR
tty.setraw(0)
os.write(1, b"\x1b[?2004h> ")  # bracketed paste on
START, END = b"\x1b[200~", b"\x1b[201~"
buf, line, in_paste, count, pasted = b"", b"", False, 0, 0
raw = open(os.path.join(out_dir, "raw"), "ab", buffering=0)  # everything the terminal sent, for failures
events = os.open(os.path.join(out_dir, "events"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
def event(text):
    os.write(events, text.encode() + b"\n")
open(os.path.join(out_dir, "ready"), "wb").close()
while True:
    data = os.read(0, 65536)
    if not data:
        break
    raw.write(data)
    buf += data
    while buf:
        if in_paste:
            i = buf.find(END)
            if i < 0:
                keep = len(END) - 1  # the end marker may be split across reads
                if len(buf) > keep:
                    line += buf[:-keep].replace(b"\r", b"\n") if cr_is_lf else buf[:-keep]
                    pasted += len(buf) - keep
                    buf = buf[-keep:]
                break
            line += buf[:i].replace(b"\r", b"\n") if cr_is_lf else buf[:i]
            pasted += i
            buf = buf[i + len(END):]
            in_paste = False
            event("insert %d bytes" % pasted)
        elif buf.startswith(START):
            buf = buf[len(START):]
            in_paste, pasted = True, 0
        elif START.startswith(buf):
            break  # wait for the rest of a start marker
        else:
            c, buf = buf[:1], buf[1:]
            if c == b"\r":
                count += 1
                name = os.path.join(out_dir, "sub-%04d" % count)
                with open(name + ".part", "wb") as f:
                    f.write(line)
                os.rename(name + ".part", name)
                event("submit %d bytes" % len(line))
                line = b""
                os.write(1, b"\r\n> ")
            else:
                if c[0] < 0x20 or c[0] == 0x7f:
                    event("key 0x%02x" % c[0])
                line += c
)py";

// A GTK 3 window (python3-gi) holding either a VTE terminal that runs the prompt above, or a
// text view. The text view submits its whole text on Enter. With the binding "ctrl-shift-v"
// Ctrl+Shift+V pastes in both (a stock text view ignores it); with "stock" only the VTE
// terminal gets it, as GNOME Terminal binds it. GTK fetches the selection asynchronously.
// Arguments: kind (vte, textview), output directory, binding, the prompt script (vte).
const char* const kGtkReceiver = R"py(
import os, sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib
kind, out_dir, binding = sys.argv[1], sys.argv[2], sys.argv[3]
if kind == "vte":
    GLib.set_prgname("org.gnome.Terminal")  # the app_id on Wayland
    Gdk.set_program_class("Gnome-terminal")
else:
    GLib.set_prgname("receiver-" + kind)
    Gdk.set_program_class("Receiver-" + kind)
events = os.open(os.path.join(out_dir, "events"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
def event(text):
    os.write(events, text.encode() + b"\n")
win = Gtk.Window(title="receiver-" + kind)
if kind == "vte":
    win.set_wmclass("gnome-terminal", "Gnome-terminal")
win.set_default_size(800, 400)
ctrl_shift = Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK
def is_paste(ev):
    return (ev.state & ctrl_shift) == ctrl_shift and Gdk.keyval_to_lower(ev.keyval) == Gdk.KEY_v
if kind == "vte":
    gi.require_version("Vte", "2.91")
    from gi.repository import Vte
    widget = Vte.Terminal()
    widget.spawn_sync(Vte.PtyFlags.DEFAULT, None, ["/usr/bin/python3", sys.argv[4], out_dir, "--cr-is-lf"],
                      None, GLib.SpawnFlags.DEFAULT, None, None)
    def on_key(w, ev):
        if is_paste(ev):
            w.paste_clipboard()
            return True
        return False
    widget.connect("key-press-event", on_key)
else:
    widget = Gtk.TextView()
    count = [0]
    def on_insert(buf, where, text, length):
        event("insert %d bytes" % len(text.encode("utf-8")))
    widget.get_buffer().connect("insert-text", on_insert)
    def on_key(w, ev):
        if binding != "stock" and is_paste(ev):
            w.emit("paste-clipboard")
            return True
        if ev.keyval in (Gdk.KEY_Return, Gdk.KEY_KP_Enter):
            buf = w.get_buffer()
            text = buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True).encode("utf-8")
            count[0] += 1
            name = os.path.join(out_dir, "sub-%04d" % count[0])
            with open(name + ".part", "wb") as f:
                f.write(text)
            os.rename(name + ".part", name)
            event("submit %d bytes" % len(text))
            buf.set_text("")
            return True
        is_modifier = Gdk.KEY_Shift_L <= ev.keyval <= Gdk.KEY_Hyper_R
        if not is_modifier and (ev.state & Gdk.ModifierType.CONTROL_MASK or Gdk.keyval_to_unicode(ev.keyval) == 0):
            event("key " + (Gtk.accelerator_name(ev.keyval, ev.state) or str(ev.keyval)))
        return False
    widget.connect("key-press-event", on_key)
win.add(widget)
win.connect("destroy", Gtk.main_quit)
win.show_all()
widget.grab_focus()
if kind != "vte":
    open(os.path.join(out_dir, "ready"), "wb").close()
Gtk.main()
)py";

// A Qt 5 plain text field (python3-pyqt5) that submits its whole text on Enter. With the
// binding "ctrl-shift-v" it also pastes on Ctrl+Shift+V (which stock Qt ignores).
// Arguments: output directory, binding.
const char* const kQtReceiver = R"py(
import os, sys
from PyQt5 import QtCore, QtGui, QtWidgets
out_dir, binding = sys.argv[1], sys.argv[2]
app = QtWidgets.QApplication(["receiver-qt"])
app.setApplicationName("receiver-qt")
app.setDesktopFileName("receiver-qt")
events = os.open(os.path.join(out_dir, "events"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
def event(text):
    os.write(events, text.encode() + b"\n")
class Field(QtWidgets.QPlainTextEdit):
    count = 0
    def insertFromMimeData(self, source):
        # The size from the field itself: source.text() would fetch the selection once more,
        # which a stock field does not do.
        before = len(self.toPlainText().encode("utf-8"))
        super().insertFromMimeData(source)
        event("insert %d bytes" % (len(self.toPlainText().encode("utf-8")) - before))
    def keyPressEvent(self, ev):
        mods = ev.modifiers() & (QtCore.Qt.ControlModifier | QtCore.Qt.ShiftModifier)
        if (binding != "stock" and ev.key() == QtCore.Qt.Key_V and
                mods == (QtCore.Qt.ControlModifier | QtCore.Qt.ShiftModifier)):
            self.paste()
            return
        if ev.key() in (QtCore.Qt.Key_Return, QtCore.Qt.Key_Enter):
            text = self.toPlainText().encode("utf-8")
            Field.count += 1
            name = os.path.join(out_dir, "sub-%04d" % Field.count)
            with open(name + ".part", "wb") as f:
                f.write(text)
            os.rename(name + ".part", name)
            event("submit %d bytes" % len(text))
            self.setPlainText("")
            return
        modifier_keys = (QtCore.Qt.Key_Control, QtCore.Qt.Key_Shift, QtCore.Qt.Key_Alt, QtCore.Qt.Key_Meta)
        if ev.key() not in modifier_keys and (mods & QtCore.Qt.ControlModifier or not ev.text()):
            event("key " + QtGui.QKeySequence(int(ev.modifiers()) | ev.key()).toString())
        super().keyPressEvent(ev)
w = Field()
w.setWindowTitle("receiver-qt")
w.resize(800, 400)
w.show()
w.activateWindow()
w.setFocus()
def ready():
    open(os.path.join(out_dir, "ready"), "wb").close()
QtCore.QTimer.singleShot(0, ready)
sys.exit(app.exec_())
)py";

// The browser receiver's other half: serves one page with a textarea on 127.0.0.1 (a free
// port, written to the file "port") and writes what the page reports into the output
// directory. The page sends its reports one after another, in the order they happened.
// Arguments: output directory.
const char* const kBrowserRecorder = R"py(
import http.server, os, sys
out_dir = sys.argv[1]
PAGE = b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>receiver-chromium</title></head>
<body><textarea id="t" rows="20" cols="80" autofocus></textarea><script>
const t = document.getElementById("t");
let queue = Promise.resolve();
function report(path, body) {
  queue = queue.then(() => fetch(path, {method: "POST", body: body})).catch(() => {});
}
const bytes = (s) => new TextEncoder().encode(s).length;
t.addEventListener("input", (e) => {
  if (e.inputType === "insertFromPaste") report("/event", "insert " + bytes(t.value) + " bytes");
});
t.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey) {
    e.preventDefault();
    report("/submit", t.value);
    t.value = "";
  } else if (!["Control", "Shift", "Alt", "Meta"].includes(e.key) && (e.ctrlKey || e.key.length > 1)) {
    report("/event", "key " + (e.ctrlKey ? "ctrl+" : "") + (e.shiftKey ? "shift+" : "") + e.key);
  }
});
window.addEventListener("load", () => { t.focus(); report("/ready", ""); });
</script></body></html>"""
count = 0
events = os.open(os.path.join(out_dir, "events"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)
    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/submit":
            count += 1
            name = os.path.join(out_dir, "sub-%04d" % count)
            with open(name + ".part", "wb") as f:
                f.write(body)
            os.rename(name + ".part", name)
            os.write(events, b"submit %d bytes\n" % len(body))
        elif self.path == "/event":
            os.write(events, body + b"\n")
        elif self.path == "/ready":
            open(os.path.join(out_dir, "ready"), "wb").close()
        self.send_response(204)
        self.end_headers()
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(out_dir, "port.part"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(out_dir, "port.part"), os.path.join(out_dir, "port"))
server.serve_forever()
)py";

namespace {

// The scripts compare this word with "stock" and treat anything else as the bound case, so "stock"
// must be spelled the same here and in them. The GTK script's terminal branch does not look at it
// and pastes on Ctrl+Shift+V either way.
const char* bindingArg(PasteBinding b) { return b == PasteBinding::stock ? "stock" : "ctrl-shift-v"; }

// Gives the window named title the keyboard focus (there is no window manager) and puts the
// pointer on it, so that a focus following the pointer agrees.
void focusX11Window(X11Desktop& x11, const std::string& title) {
  // Filled by the polling lambda and used after it, so it must outlive the wait.
  std::string id;
  const bool found = WaitUntil(
      [&] {
        // xdotool takes the name as a regular expression; the anchors keep a longer title that
        // merely contains this one from matching.
        id = RunCapture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, x11.Env());
        // The search prints one window id per line and the first is taken: "123\n456\n" gives
        // "123". With no newline, find() returns npos and the whole output is kept, so empty
        // output stays empty and the polling goes on.
        id = id.substr(0, id.find('\n'));
        return !id.empty();
      },
      std::chrono::seconds(20));
  if (!found) throw std::runtime_error("no window " + title + " on " + x11.Display());
  RunCapture({"xdotool", "mousemove", "--window", id, "100", "100"}, x11.Env());
  // With --sync xdotool returns only after the focus has moved, so keys sent by the caller
  // afterwards do not go to the window focused before.
  RunCapture({"xdotool", "windowfocus", "--sync", id}, x11.Env());
}

// Polls for the marker file that each receiver creates in its output directory. A marker that is
// already there ends the wait at once, so the directory must not hold one from an earlier start.
// Returns false when the limit passes; the callers turn that into an exception that names the
// receiver.
bool waitReady(const std::string& outDir, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return std::filesystem::exists(outDir + "/ready"); }, limit);
}

// The browser receiver: the recorder first (its port), then chromium on its page.
void startChromium(X11Desktop& x11, const std::string& outDir) {
  WriteFile(outDir + "/recorder.py", kBrowserRecorder);
  x11.StartClient({"/usr/bin/python3", outDir + "/recorder.py", outDir});
  // The recorder writes port.part and renames it, so once "port" exists it holds the whole number.
  // The socket is bound and listening by then, and a connection made before serve_forever() runs
  // just waits in the backlog.
  if (!WaitUntil([&] { return std::filesystem::exists(outDir + "/port"); }, std::chrono::seconds(20))) {
    throw std::runtime_error("the browser receiver's recorder did not come up");
  }
  const std::string url = "http://127.0.0.1:" + ReadFile(outDir + "/port") + "/";
  // A profile inside the output directory keeps this run apart from any other chromium, which
  // could otherwise open the page in its own process. The proxy is switched off so that requests
  // to the loopback recorder go direct, and the basic password store avoids asking a desktop
  // keyring.
  std::vector<std::string> argv = {"chromium",
                                   "--app=" + url,
                                   "--user-data-dir=" + outDir + "/profile",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-proxy-server",
                                   "--password-store=basic",
                                   "--window-position=0,0",
                                   "--window-size=800,400"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
  x11.StartClient(argv, {"HOME=" + outDir});
}

}  // namespace

// The name goes into error messages and, behind "receiver-", into the window title that
// StartX11Receiver() searches for. For vte, qt and chromium it therefore has to agree with the
// title set in the script or page.
const char* X11ReceiverName(X11Receiver r) {
  switch (r) {
    case X11Receiver::tk: return "tk";
    case X11Receiver::xterm: return "xterm";
    case X11Receiver::vte: return "vte";
    case X11Receiver::gtkTextView: return "gtk-textview";
    case X11Receiver::qt: return "qt";
    case X11Receiver::chromium: return "chromium";
  }
  // Reached only with a value that is none of the enumerators. Leaving out a default label lets
  // the compiler warn when a new enumerator has no name.
  return "?";
}

// Besides error messages, the name forms the output directory in StartWaylandReceiver():
// gtkTextView writes to "out-gtk-textview".
const char* WaylandReceiverName(WaylandReceiver r) {
  switch (r) {
    case WaylandReceiver::foot: return "foot";
    case WaylandReceiver::vte: return "vte";
    case WaylandReceiver::gtkTextView: return "gtk-textview";
    case WaylandReceiver::qt: return "qt";
  }
  return "?";
}

// Writes the script for r, starts its client, waits for "ready" and then moves the X11 focus to
// the window by its title. Tk returns early because its script takes the focus itself. Chromium is
// started without the binding, as its own keys already cover both cases.
void StartX11Receiver(X11Desktop& x11, X11Receiver r, const std::string& outDir, PasteBinding binding) {
  if (r == X11Receiver::tk) {
    StartTkReceiver(x11, outDir, binding);
    return;
  }
  // Written for each kind that gets here, though only xterm and vte pass it on: those two run it
  // as the program inside the terminal.
  const std::string prompt = outDir + "/prompt.py";
  WriteFile(prompt, kFootPrompt);
  std::string title = std::string("receiver-") + X11ReceiverName(r);
  switch (r) {
    case X11Receiver::xterm: {
      // The title given with -T is the one focusX11Window() looks for; the prompt sets none of its
      // own.
      std::vector<std::string> argv = {"xterm", "-u8", "-T", title};
      if (binding == PasteBinding::ctrlShiftV) {
        // #override adds this one key to xterm's translations and leaves the default ones in
        // place, so Shift+Insert still works as before.
        argv.insert(argv.end(),
                    {"-xrm", "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)"});
      }
      // -e has to be the last option, since xterm takes everything after it as the command to run.
      // --cr-is-lf makes the prompt turn the CRs of a paste back into the LFs that the pasted text
      // had.
      argv.insert(argv.end(), {"-e", "/usr/bin/python3", prompt, outDir, "--cr-is-lf"});
      x11.StartClient(argv, {"LC_ALL=C.UTF-8"});
      break;
    }
    case X11Receiver::vte:
      WriteFile(outDir + "/gtk.py", kGtkReceiver);
      // The script takes its arguments by position: kind, output directory, binding, and for vte
      // the prompt as the fourth. The prompt inside the terminal, not the GTK script, creates
      // "ready".
      x11.StartClient({"/usr/bin/python3", outDir + "/gtk.py", "vte", outDir, bindingArg(binding), prompt},
                      {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11"});
      break;
    case X11Receiver::gtkTextView:
      WriteFile(outDir + "/gtk.py", kGtkReceiver);
      // The script builds its title from the kind argument "textview", while X11ReceiverName()
      // gives "gtk-textview"; without this line the window search would run into its timeout.
      title = "receiver-textview";
      x11.StartClient({"/usr/bin/python3", outDir + "/gtk.py", "textview", outDir, bindingArg(binding)},
                      {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11"});
      break;
    case X11Receiver::qt:
      WriteFile(outDir + "/qt.py", kQtReceiver);
      x11.StartClient({"/usr/bin/python3", outDir + "/qt.py", outDir, bindingArg(binding)}, {"QT_QPA_PLATFORM=xcb"});
      break;
    case X11Receiver::chromium:
      startChromium(x11, outDir);
      break;
    // Handled by the early return above; the label keeps the switch complete over the enumerators.
    case X11Receiver::tk:
      break;
  }
  // Chromium's "ready" takes the longest way: the browser has to start, load the page and post
  // /ready to the recorder, which then creates the file.
  const auto limit = r == X11Receiver::chromium ? std::chrono::seconds(60) : std::chrono::seconds(30);
  if (!waitReady(outDir, limit)) {
    throw std::runtime_error(std::string("the ") + X11ReceiverName(r) + " receiver did not come up");
  }
  // "ready" does not prove that the window is on screen. In the vte case the prompt is spawned
  // before the window is shown, so the search in focusX11Window() does its own waiting for a
  // visible window.
  focusX11Window(x11, title);
}

// Does not call focusX11Window(): the script creates "ready" only after its window is visible and
// it has run focus -force, so the file stands for the focus too.
void StartTkReceiver(X11Desktop& x11, const std::string& outDir, PasteBinding binding) {
  const std::string script = outDir + "/receiver.tcl";
  WriteFile(script, kTkReceiver);
  x11.StartClient({"wish", script, outDir, bindingArg(binding)});
  if (!waitReady(outDir, std::chrono::seconds(10))) throw std::runtime_error("the Tk receiver did not come up");
}

// Prepares a directory and scripts in the session's home, makes sure there is a keyboard, starts
// the client and waits for both "ready" and the focus. The app_id chosen in each case is how the
// focused window is recognised, so it must equal what the client announces.
std::string StartWaylandReceiver(WaylandDesktop& sway, WaylandReceiver r, PasteBinding binding) {
  const std::string home = sway.SessionDir();
  const std::string outDir = home + "/out-" + WaylandReceiverName(r);
  // The mode of a new directory is cut down by the umask, so it is set again afterwards; the
  // receiver runs as the session's user and has to create its files in here.
  std::filesystem::create_directories(outDir);
  ::chmod(outDir.c_str(), 0777);
  const std::string prompt = home + "/prompt.py";
  WriteFile(prompt, kFootPrompt);
  // The quoted word is searched for in sway's JSON list of inputs, so a keyboard is added only
  // when none is listed and a second receiver on the same desktop does not add another. A Wayland
  // seat without a keyboard has no keyboard focus to give to a window.
  if (sway.Swaymsg({"-t", "get_inputs"}).find("\"keyboard\"") == std::string::npos) sway.HoldKeyboard();
  std::string appId;
  const std::vector<std::string> gtkEnv = {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
  switch (r) {
    case WaylandReceiver::foot:
      appId = "foot";
      // Started without --cr-is-lf, so the prompt stores the pasted bytes just as foot sends them.
      // The binding is not passed on, since foot binds Ctrl+Shift+V itself.
      sway.StartClient({"foot", "/usr/bin/python3", prompt, outDir});
      break;
    case WaylandReceiver::vte:
      // Must match the program name that the GTK script sets for its vte kind, which GTK announces
      // as the app_id.
      appId = "org.gnome.Terminal";
      WriteFile(home + "/gtk.py", kGtkReceiver);
      sway.StartClient({"/usr/bin/python3", home + "/gtk.py", "vte", outDir, bindingArg(binding), prompt}, gtkEnv);
      break;
    case WaylandReceiver::gtkTextView:
      appId = "receiver-textview";
      WriteFile(home + "/gtk.py", kGtkReceiver);
      sway.StartClient({"/usr/bin/python3", home + "/gtk.py", "textview", outDir, bindingArg(binding)}, gtkEnv);
      break;
    case WaylandReceiver::qt:
      appId = "receiver-qt";
      WriteFile(home + "/qt.py", kQtReceiver);
      sway.StartClient({"/usr/bin/python3", home + "/qt.py", outDir, bindingArg(binding)},
                       {"QT_QPA_PLATFORM=wayland", "XDG_SESSION_TYPE=wayland"});
      break;
  }
  // Both conditions are needed: the prompt in a terminal can create "ready" before its window is
  // mapped or focused. They run one after the other with a limit each, so a failing start can take
  // up to 60 seconds.
  if (!waitReady(outDir, std::chrono::seconds(30)) || !sway.WaitForFocusedWindow(appId, std::chrono::seconds(30))) {
    throw std::runtime_error(std::string("the ") + WaylandReceiverName(r) + " receiver did not come up: " + sway.Log());
  }
  return outDir;
}

std::string StartFootReceiver(WaylandDesktop& sway) { return StartWaylandReceiver(sway, WaylandReceiver::foot); }

// Launches the GTK script with the binding fixed to "ctrl-shift-v" and waits for "ready" only; it
// does not check the focus itself.
void StartGnomeGtkReceiver(GnomeDesktop& gnome, const std::string& kind, const std::string& outDir) {
  WriteFile(outDir + "/prompt.py", kFootPrompt);
  WriteFile(outDir + "/gtk.py", kGtkReceiver);
  // The client's environment is set by running it through env, so the variables are part of the
  // command line and have to stand before the interpreter.
  std::vector<std::string> argv = {"env", "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_A11Y=none",
                                   "/usr/bin/python3", outDir + "/gtk.py", kind, outDir, "ctrl-shift-v"};
  // The script reads the prompt's path as its fourth argument, and only for the vte kind, so it
  // must be appended after the binding.
  if (kind == "vte") argv.push_back(outDir + "/prompt.py");
  gnome.StartClient(argv);
  if (!waitReady(outDir, std::chrono::seconds(30))) {
    throw std::runtime_error("the GTK " + kind + " receiver did not come up on GNOME: " + gnome.Log());
  }
}

// Here "ready" only shows that the script runs; the focus is proved by a key that makes the round
// trip from the desktop's keyboard to the receiver's event log. F12 suits this because it inserts
// no text into either field and so leaves the submissions alone.
void StartKdeReceiver(KdeDesktop& kde, WaylandReceiver r, const std::string& outDir, PasteBinding binding) {
  switch (r) {
    case WaylandReceiver::qt:
      WriteFile(outDir + "/qt.py", kQtReceiver);
      kde.StartClient({"/usr/bin/python3", outDir + "/qt.py", outDir, bindingArg(binding)}, {"QT_QPA_PLATFORM=wayland"});
      break;
    case WaylandReceiver::gtkTextView:
      WriteFile(outDir + "/gtk.py", kGtkReceiver);
      kde.StartClient({"/usr/bin/python3", outDir + "/gtk.py", "textview", outDir, bindingArg(binding)},
                      {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_A11Y=none"});
      break;
    case WaylandReceiver::foot:
    case WaylandReceiver::vte:
      // Thrown before anything is started. In a terminal F12 arrives as an escape sequence: the
      // prompt would log "key 0x1b", never "key F12", and would put the bytes into its next
      // submission.
      throw std::invalid_argument(std::string("no ") + WaylandReceiverName(r) + " receiver on KDE");
  }
  const std::string name = WaylandReceiverName(r);
  if (!waitReady(outDir, std::chrono::seconds(30))) {
    throw std::runtime_error("the " + name + " receiver did not come up on KDE: " + kde.Log());
  }
  // Rereads the whole log on each call and wants an exact line, so F12 together with a modifier,
  // logged under a longer name, does not count.
  const auto gotF12 = [&] {
    const std::vector<std::string> events = ReadEvents(outDir);
    return std::find(events.begin(), events.end(), "key F12") != events.end();
  };
  // The presses that arrived stay in the log, so a test that reads the events later finds one or
  // more "key F12" lines ahead of its own.
  if (!kde.PressF12Until(gotF12)) {
    const std::string events = std::filesystem::exists(outDir + "/events") ? ReadFile(outDir + "/events") : "";
    throw std::runtime_error("the " + name + " receiver on KDE never got the keeper's F12: " + kde.Log() +
                             "--- its events:\n" + events);
  }
}

// The format must stay the same as in the scripts, whose counters start at 1: n = 7 gives
// "sub-0007". Four digits are a minimum, so 12345 gives "sub-12345". The longest int takes 11
// characters, 16 with the prefix and the terminating zero, which fits the buffer.
std::string SubmissionPath(const std::string& dir, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "sub-%04d", n);
  return dir + "/" + name;
}

std::optional<std::string> WaitForSubmission(const std::string& dir, int n, std::chrono::milliseconds limit) {
  const std::string path = SubmissionPath(dir, n);
  // Only the final name is polled. It appears by a rename once the content is written, so the read
  // below gets the complete submission. An Enter without text gives an empty string, which is not
  // the same as nullopt.
  if (!WaitUntil([&] { return std::filesystem::exists(path); }, limit)) return std::nullopt;
  return ReadFile(path);
}

// Splits the log at line feeds and can be called while the receiver is still writing. Before the
// file exists the result is an empty list.
std::vector<std::string> ReadEvents(const std::string& dir) {
  std::vector<std::string> lines;
  const std::string text = std::filesystem::exists(dir + "/events") ? ReadFile(dir + "/events") : std::string();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Text after the last line feed still counts as a line. A log that ends in a line feed adds no
    // empty one: for "submit 0 bytes\ninsert 5 bytes\n" start goes 0, 15, 30, and 30 is the size,
    // so the loop ends with two lines.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport
