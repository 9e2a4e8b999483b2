# A stand-in for the desktop portal's RemoteDesktop interface on a private session bus.
#
#   portal_standin.py RECORD --version N --answer grant|refuse|fail|wait [--no-keyboard]
#                     [--key-fault "CODE STATE fail" | "CODE STATE delay MS"]
#
# Appends one line per event to RECORD: "CreateSession", "SelectDevices types=T
# [persist_mode=P] [restore_token=X]", "Start dialog" or "Start restored", "key CODE STATE",
# "Close", "Closed"; RECORD.sessions gets the path of every session created. A key fault
# applies once, to the first event with that code and state: "fail" answers it with an error
# (and records "key CODE STATE failed"), "delay MS" records it at once and answers MS later,
# as a compositor that is slow to take a key. A version-2 portal hands out a new single-use restore token on every
# granted start that asked to persist; a start that brings back a token it issued and not yet
# used shows no dialog. The answer applies to every start with a dialog. The control object
# /control (interface org.ferrypad.PortalStandIn) takes SetAnswer(s) and CloseSessions(), the
# latter closing every open session as a desktop does when the user stops sharing.
import argparse
import sys

from gi.repository import Gio, GLib

XML = """<node>
<interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}"/></signal>
</interface>
<interface name="org.ferrypad.PortalStandIn">
  <method name="SetAnswer"><arg type="s" direction="in"/></method>
  <method name="CloseSessions"/>
</interface>
</node>"""

parser = argparse.ArgumentParser()
parser.add_argument("record")
parser.add_argument("--version", type=int, default=1)
parser.add_argument("--answer", default="grant")
parser.add_argument("--no-keyboard", action="store_true")
parser.add_argument("--key-fault", default="")
args = parser.parse_args()

node = Gio.DBusNodeInfo.new_for_xml(XML)
remote, session_iface, control = node.interfaces
sessions = {}  # path -> {"sender", "reg", "started", "devices", "persist", "token"}
tokens = set()  # issued and not yet used
counter = [0]
answer = [args.answer]
key_fault = [args.key_fault.split()]  # emptied once used
bus = [None]


def record(line):
    with open(args.record, "a") as f:
        f.write(line + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(conn, sender, request, code, results):
    def emit():
        conn.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                         GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.idle_add(emit)


def close_session(conn, path, notify):
    s = sessions.pop(path, None)
    if s is None:
        return
    conn.unregister_object(s["reg"])
    if notify:
        record("Closed")
        conn.emit_signal(s["sender"], path, "org.freedesktop.portal.Session", "Closed",
                         GLib.Variant("(a{sv})", ({},)))


def session_call(conn, sender, path, interface, method, params, invocation):
    if method == "Close":
        record("Close")
        close_session(conn, path, False)
        invocation.return_value(None)


def remote_call(conn, sender, path, interface, method, params, invocation):
    if interface == "org.ferrypad.PortalStandIn":
        if method == "SetAnswer":
            answer[0] = params.unpack()[0]
        else:
            for p in list(sessions):
                close_session(conn, p, True)
        invocation.return_value(None)
        return
    values = params.unpack()
    options = values[1] if method != "CreateSession" else values[0]
    if method == "Start":
        options = values[2]
    request = "/org/freedesktop/portal/desktop/request/%s/%s" % (
        sender_part(sender), options.get("handle_token", "t"))
    if method == "NotifyKeyboardKeycode":
        s = sessions.get(values[0])
        if s is None or not s["started"]:
            invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "Session is not started")
            return
        fault = key_fault[0]
        if fault and int(fault[0]) == values[2] and int(fault[1]) == values[3]:
            key_fault[0] = []
            if fault[2] == "fail":
                record("key %d %d failed" % (values[2], values[3]))
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "Key refused")
                return
            record("key %d %d" % (values[2], values[3]))
            GLib.timeout_add(int(fault[3]), lambda: invocation.return_value(None) or False)
            return
        record("key %d %d" % (values[2], values[3]))
        invocation.return_value(None)
        return
    if method == "CreateSession":
        record("CreateSession")
        counter[0] += 1
        handle = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender_part(sender), options.get("session_handle_token", "s%d" % counter[0]))
        reg = conn.register_object(handle, session_iface, session_call, None, None)
        sessions[handle] = {"sender": sender, "reg": reg, "started": False}
        with open(args.record + ".sessions", "a") as f:
            f.write(handle + "\n")
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(conn, sender, request, 0, {"session_handle": GLib.Variant("s", handle)})
        return
    s = sessions.get(values[0])
    if s is None:
        invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "Invalid session")
        return
    if method == "SelectDevices":
        line = "SelectDevices types=%d" % options.get("types", 0)
        if "persist_mode" in options:
            line += " persist_mode=%d" % options["persist_mode"]
        if "restore_token" in options:
            line += " restore_token=%s" % options["restore_token"]
        record(line)
        s["persist"] = options.get("persist_mode", 0)
        s["token"] = options.get("restore_token")
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(conn, sender, request, 0, {})
        return
    # Start
    restored = args.version >= 2 and s.get("token") in tokens
    if restored:
        tokens.discard(s["token"])
        record("Start restored")
        code = 0
    else:
        record("Start dialog")
        if answer[0] == "wait":  # the user never answers
            invocation.return_value(GLib.Variant("(o)", (request,)))
            return
        code = {"grant": 0, "refuse": 1}.get(answer[0], 2)
    results = {}
    if code == 0:
        s["started"] = True
        results["devices"] = GLib.Variant("u", 1)
        if args.version >= 2 and s.get("persist"):
            counter[0] += 1
            token = "token-%d" % counter[0]
            tokens.add(token)
            results["restore_token"] = GLib.Variant("s", token)
    invocation.return_value(GLib.Variant("(o)", (request,)))
    respond(conn, sender, request, code, results)


def get_property(conn, sender, path, interface, name):
    if name == "version":
        return GLib.Variant("u", args.version)
    return GLib.Variant("u", 2 if args.no_keyboard else 3)


def acquired(conn, name):
    bus[0] = conn
    conn.register_object("/org/freedesktop/portal/desktop", remote, remote_call, get_property, None)
    conn.register_object("/control", control, remote_call, None, None)


def owned(conn, name):
    open(args.record + ".ready", "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 acquired, owned, lambda conn, name: sys.exit(1))
GLib.MainLoop().run()
