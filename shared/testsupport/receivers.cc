#include "shared/testsupport/receivers.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <filesystem>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

const char* const kTkReceiver = R"tcl(
set outDir [lindex $argv 0]
set pending ""
set count 0
text .t -width 80 -height 20
pack .t
proc pasteClipboard {} {
  global pending
  set f [open "|xclip -o -selection clipboard" r]
  fconfigure $f -translation binary
  append pending [read $f]
  close $f
}
proc submit {} {
  global pending count outDir
  incr count
  set name [file join $outDir [format "sub-%04d" $count]]
  set f [open $name.part w]
  fconfigure $f -translation binary
  puts -nonewline $f $pending
  close $f
  file rename $name.part $name
  set pending ""
}
bind .t <Control-Shift-Key-V> {pasteClipboard; break}
bind .t <Return> {submit; break}
tkwait visibility .t
focus -force .t
update
close [open [file join $outDir ready] w]
)tcl";

const char* const kFootPrompt = R"py(
import os, sys, tty
out_dir = sys.argv[1]
cr_is_lf = "--cr-is-lf" in sys.argv[2:]  # the terminal turns pasted line breaks into CR
tty.setraw(0)
os.write(1, b"\x1b[?2004h> ")  # bracketed paste on
START, END = b"\x1b[200~", b"\x1b[201~"
buf, line, in_paste, count = b"", b"", False, 0
raw = open(os.path.join(out_dir, "raw"), "ab", buffering=0)  # everything foot sent, for failures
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
                    buf = buf[-keep:]
                break
            line += buf[:i].replace(b"\r", b"\n") if cr_is_lf else buf[:i]
            buf = buf[i + len(END):]
            in_paste = False
        elif buf.startswith(START):
            buf = buf[len(START):]
            in_paste = True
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
                line = b""
                os.write(1, b"\r\n> ")
            else:
                line += c
)py";

// A GTK 3 window (python3-gi) holding either a VTE terminal that runs the prompt above, or a
// text view. The text view submits its whole text on Enter. Ctrl+Shift+V pastes in both (a
// stock text view ignores it). GTK fetches the selection asynchronously.
const char* const kGtkReceiver = R"py(
import os, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
kind, out_dir = sys.argv[1], sys.argv[2]
win = Gtk.Window(title="receiver-" + kind)
win.set_default_size(800, 400)
ctrl_shift = Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK
def is_paste(ev):
    return (ev.state & ctrl_shift) == ctrl_shift and Gdk.keyval_to_lower(ev.keyval) == Gdk.KEY_v
if kind == "vte":
    gi.require_version("Vte", "2.91")
    from gi.repository import Vte
    widget = Vte.Terminal()
    widget.spawn_sync(Vte.PtyFlags.DEFAULT, None, ["/usr/bin/python3", sys.argv[3], out_dir, "--cr-is-lf"],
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
    def on_key(w, ev):
        if is_paste(ev):
            w.emit("paste-clipboard")
            return True
        if ev.keyval in (Gdk.KEY_Return, Gdk.KEY_KP_Enter):
            buf = w.get_buffer()
            text = buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True)
            count[0] += 1
            name = os.path.join(out_dir, "sub-%04d" % count[0])
            with open(name + ".part", "wb") as f:
                f.write(text.encode("utf-8"))
            os.rename(name + ".part", name)
            buf.set_text("")
            return True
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

// A Qt 5 plain text field (python3-pyqt5) that submits its whole text on Enter and pastes on
// Ctrl+Shift+V (which stock Qt ignores).
const char* const kQtReceiver = R"py(
import os, sys
from PyQt5 import QtCore, QtGui, QtWidgets
out_dir = sys.argv[1]
app = QtWidgets.QApplication(sys.argv[:1])
class Field(QtWidgets.QPlainTextEdit):
    count = 0
    def keyPressEvent(self, ev):
        mods = ev.modifiers() & (QtCore.Qt.ControlModifier | QtCore.Qt.ShiftModifier)
        if ev.key() == QtCore.Qt.Key_V and mods == (QtCore.Qt.ControlModifier | QtCore.Qt.ShiftModifier):
            self.paste()
            return
        if ev.key() in (QtCore.Qt.Key_Return, QtCore.Qt.Key_Enter):
            Field.count += 1
            name = os.path.join(out_dir, "sub-%04d" % Field.count)
            with open(name + ".part", "wb") as f:
                f.write(self.toPlainText().encode("utf-8"))
            os.rename(name + ".part", name)
            self.setPlainText("")
            return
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

namespace {

// Gives the window named title the keyboard focus (there is no window manager) and puts the
// pointer on it, so that a focus following the pointer agrees.
void focusX11Window(X11Desktop& x11, const std::string& title) {
  std::string id;
  const bool found = WaitUntil(
      [&] {
        id = RunCapture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, x11.Env());
        id = id.substr(0, id.find('\n'));
        return !id.empty();
      },
      std::chrono::seconds(20));
  if (!found) throw std::runtime_error("no window " + title + " on " + x11.Display());
  RunCapture({"xdotool", "mousemove", "--window", id, "100", "100"}, x11.Env());
  RunCapture({"xdotool", "windowfocus", "--sync", id}, x11.Env());
}

}  // namespace

const char* X11ReceiverName(X11Receiver r) {
  switch (r) {
    case X11Receiver::tk: return "tk";
    case X11Receiver::xterm: return "xterm";
    case X11Receiver::vte: return "vte";
    case X11Receiver::gtkTextView: return "gtk-textview";
    case X11Receiver::qt: return "qt";
  }
  return "?";
}

void StartX11Receiver(X11Desktop& x11, X11Receiver r, const std::string& outDir) {
  if (r == X11Receiver::tk) {
    StartTkReceiver(x11, outDir);
    return;
  }
  const std::string prompt = outDir + "/prompt.py";
  WriteFile(prompt, kFootPrompt);
  std::string title = std::string("receiver-") + X11ReceiverName(r);
  switch (r) {
    case X11Receiver::xterm:
      x11.StartClient({"xterm", "-u8", "-T", title, "-xrm",
                       "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)", "-e",
                       "/usr/bin/python3", prompt, outDir, "--cr-is-lf"},
                      {"LC_ALL=C.UTF-8"});
      break;
    case X11Receiver::vte:
      WriteFile(outDir + "/gtk.py", kGtkReceiver);
      x11.StartClient({"/usr/bin/python3", outDir + "/gtk.py", "vte", outDir, prompt}, {"NO_AT_BRIDGE=1"});
      break;
    case X11Receiver::gtkTextView:
      WriteFile(outDir + "/gtk.py", kGtkReceiver);
      title = "receiver-textview";
      x11.StartClient({"/usr/bin/python3", outDir + "/gtk.py", "textview", outDir}, {"NO_AT_BRIDGE=1"});
      break;
    case X11Receiver::qt:
      WriteFile(outDir + "/qt.py", kQtReceiver);
      x11.StartClient({"/usr/bin/python3", outDir + "/qt.py", outDir}, {"QT_QPA_PLATFORM=xcb"});
      break;
    case X11Receiver::tk:
      break;
  }
  if (!WaitUntil([&] { return std::filesystem::exists(outDir + "/ready"); }, std::chrono::seconds(30))) {
    throw std::runtime_error(std::string("the ") + X11ReceiverName(r) + " receiver did not come up");
  }
  focusX11Window(x11, title);
}

void StartTkReceiver(X11Desktop& x11, const std::string& outDir) {
  const std::string script = outDir + "/receiver.tcl";
  WriteFile(script, kTkReceiver);
  x11.StartClient({"wish", script, outDir});
  if (!WaitUntil([&] { return std::filesystem::exists(outDir + "/ready"); }, std::chrono::seconds(10))) {
    throw std::runtime_error("the Tk receiver did not come up");
  }
}

std::string StartFootReceiver(WaylandDesktop& sway) {
  const std::string outDir = sway.SessionDir() + "/out";
  std::filesystem::create_directories(outDir);
  ::chmod(outDir.c_str(), 0777);
  WriteFile(sway.SessionDir() + "/prompt.py", kFootPrompt);
  sway.HoldKeyboard();
  sway.StartClient({"foot", "/usr/bin/python3", sway.SessionDir() + "/prompt.py", outDir});
  if (!sway.WaitForFocusedWindow("foot", std::chrono::seconds(10)) ||
      !WaitUntil([&] { return std::filesystem::exists(outDir + "/ready"); }, std::chrono::seconds(10))) {
    throw std::runtime_error("the foot receiver did not come up: " + sway.Log());
  }
  return outDir;
}

std::string SubmissionPath(const std::string& dir, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "sub-%04d", n);
  return dir + "/" + name;
}

std::optional<std::string> WaitForSubmission(const std::string& dir, int n, std::chrono::milliseconds limit) {
  const std::string path = SubmissionPath(dir, n);
  if (!WaitUntil([&] { return std::filesystem::exists(path); }, limit)) return std::nullopt;
  return ReadFile(path);
}

}  // namespace testsupport
