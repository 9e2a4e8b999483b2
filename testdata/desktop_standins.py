# Stand-ins for the desktop services the agent asks before and after the keys, each on the bus
# given by the usual variables (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS):
#
#   desktop_standins.py RECORD logind locked|unlocked|inactive [DELAY_MS]  (system bus)
#   desktop_standins.py RECORD screensaver locked|unlocked [DELAY_MS]  (session bus)
#   desktop_standins.py RECORD notifications                           (session bus)
#
# logind serves LockedHint and Active of /org/freedesktop/login1/session/auto (an inactive
# session is unlocked and not active); the screen saver answers
# GetActive; either answers DELAY_MS late when given. The notification service records every
# Notify as "notify APP<TAB>SUMMARY<TAB>BODY" and answers GetServerInformation. Every call
# is appended to RECORD as one line; RECORD.ready appears once the name is owned.
import sys

from gi.repository import Gio, GLib

record_path, kind = sys.argv[1], sys.argv[2]
state = sys.argv[3] if len(sys.argv) > 3 else ""
delay_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 0
locked = state == "locked"

XML = {
    "logind": """<node><interface name="org.freedesktop.login1.Session">
      <property name="LockedHint" type="b" access="read"/>
      <property name="Active" type="b" access="read"/></interface></node>""",
    "screensaver": """<node><interface name="org.freedesktop.ScreenSaver">
      <method name="GetActive"><arg type="b" direction="out"/></method></interface></node>""",
    "notifications": """<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method></interface></node>""",
}[kind]
NAMES = {
    "logind": ("org.freedesktop.login1", "/org/freedesktop/login1/session/auto", Gio.BusType.SYSTEM),
    "screensaver": ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", Gio.BusType.SESSION),
    "notifications": ("org.freedesktop.Notifications", "/org/freedesktop/Notifications", Gio.BusType.SESSION),
}
name, path, bus_type = NAMES[kind]
iface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
counter = [0]


def record(line):
    with open(record_path, "a") as f:
        f.write(line + "\n")


def later(fn):
    if delay_ms > 0:
        GLib.timeout_add(delay_ms, lambda: (fn(), False)[1])
    else:
        fn()


def call(conn, sender, obj, interface, method, params, invocation):
    if method == "GetActive":
        record("GetActive")
        later(lambda: invocation.return_value(GLib.Variant("(b)", (locked,))))
    elif method == "Notify":
        app, _, _, summary, body = params.unpack()[:5]
        counter[0] += 1
        record("notify %s\t%s\t%s" % (app, summary, body.replace("\n", "\\n")))
        invocation.return_value(GLib.Variant("(u)", (counter[0],)))
    elif method == "GetServerInformation":
        record("GetServerInformation")
        invocation.return_value(GLib.Variant("(ssss)", ("standin", "ferrypad", "1.0", "1.2")))


def get_property(conn, sender, obj, interface, prop):
    record("Get " + prop)
    if delay_ms > 0:
        # A property getter cannot answer later: block as a hung service would.
        GLib.usleep(delay_ms * 1000)
    return GLib.Variant("b", state != "inactive" if prop == "Active" else locked)


def acquired(conn, _):
    conn.register_object(path, iface, call, get_property if kind == "logind" else None, None)


def owned(conn, _):
    open(record_path + ".ready", "w").close()


Gio.bus_own_name(bus_type, name, Gio.BusNameOwnerFlags.NONE, acquired, owned, lambda conn, _: sys.exit(1))
GLib.MainLoop().run()
