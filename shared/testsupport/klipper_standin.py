# A stand-in for KDE's clipboard service on the session bus of DBUS_SESSION_BUS_ADDRESS: it
# owns org.kde.klipper and serves setClipboardContents(s) on /klipper. Every text it is given
# is kept byte for byte in DIR/text.N (N = 1, 2, ... in the order of the calls), then "N" is
# appended to DIR/calls; DIR/ready appears once it owns the name.
#
#   klipper_standin.py DIR [--hold] [--error NAME]
#     --hold        answer a call only once DIR/release exists (the caller stays waiting)
#     --error NAME  answer every call with the D-Bus error NAME (after keeping the text)
import argparse
import os

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.klipper.klipper">
  <method name="setClipboardContents"><arg type="s" direction="in"/></method>
  <method name="getClipboardContents"><arg type="s" direction="out"/></method>
</interface></node>"""

parser = argparse.ArgumentParser()
parser.add_argument("dir")
parser.add_argument("--hold", action="store_true")
parser.add_argument("--error", default="")
args = parser.parse_args()
iface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
state = {"calls": 0, "last": ""}


def path(name):
    return os.path.join(args.dir, name)


def answer(invocation):
    if args.error:
        invocation.return_dbus_error(args.error, "the stand-in was told to fail")
    else:
        invocation.return_value(None)


def answer_when_released(invocation):
    if not os.path.exists(path("release")):
        return True  # look again at the next tick
    answer(invocation)
    return False


def call(conn, sender, object_path, interface, method, params, invocation):
    if method == "getClipboardContents":
        invocation.return_value(GLib.Variant("(s)", (state["last"],)))
        return
    text = params.unpack()[0]
    state["calls"] += 1
    state["last"] = text
    n = state["calls"]
    # The text first, then its number: a reader that sees N in calls finds text.N complete.
    with open(path("text.%d" % n), "wb") as f:
        f.write(text.encode("utf-8"))
    with open(path("calls"), "a") as f:
        f.write("%d\n" % n)
    if args.hold:
        GLib.timeout_add(10, answer_when_released, invocation)
    else:
        answer(invocation)


def acquired(conn, name):
    conn.register_object("/klipper", iface, call, None, None)


def owned(conn, name):
    open(path("ready"), "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.klipper", Gio.BusNameOwnerFlags.NONE,
                 acquired, owned, lambda conn, name: os._exit(1))
GLib.MainLoop().run()
