# Answers the GNOME portal's "Share" dialog on a headless mutter the way a user at the
# keyboard would: through mutter's own remote-desktop service, Enter, then Alt+S ("Share").
# mutter drops the first key of a new remote-desktop session: a Shift goes first.
# Runs once and exits; the caller repeats it until the dialog is gone.
import sys
import time

from gi.repository import Gio, GLib

SHIFT, ENTER, ALT, S = 0xFFE1, 0xFF0D, 0xFFE9, 0x0073

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, sig=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, method, args, sig,
                         Gio.DBusCallFlags.NONE, 5000, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
               None, GLib.VariantType("(o)")).unpack()[0]
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
call(session, SESSION, "Start")


def key(sym, pressed):
    call(session, SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (sym, pressed)))
    time.sleep(0.05)


key(SHIFT, True)
key(SHIFT, False)
time.sleep(0.3)
key(ENTER, True)
key(ENTER, False)
time.sleep(0.3)
key(ALT, True)
key(S, True)
key(S, False)
key(ALT, False)
time.sleep(0.3)
call(session, SESSION, "Stop")
sys.exit(0)
