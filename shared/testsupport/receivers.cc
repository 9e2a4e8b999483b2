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
                    line += buf[:-keep]
                    buf = buf[-keep:]
                break
            line += buf[:i]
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
