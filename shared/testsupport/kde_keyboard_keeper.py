# Presses a harmless key on a headless KWin (--virtual) through a RemoteDesktop session of its
# own, so that a test can see when a new window has the keyboard focus: the window logs the
# key, and no text is sent before that. F12: no receiver acts on it. The session is opened
# through the real portal (keyboard only) before any other caller's and kept until the keeper
# is stopped: KDE's backend presses keys through KWin's fake-input protocol, and its device
# then serves as the seat's keyboard. A virtual KWin has no input device of its own, and an
# earlier set-up saw the portal's keys reach no window there.
#
#   kde_keyboard_keeper.py DIR
#
# Writes DIR/ready once the portal granted the session, and DIR/failed with the reason when it
# did not, or when the portal closes it later (then it exits 1). While the file DIR/press
# exists it presses and releases F12 every 300 ms, and appends a line to DIR/pressed for each.
import os
import sys

from gi.repository import Gio, GLib

DIR = sys.argv[1]
PORTAL, PATH = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
KEYBOARD = 1
F12 = 88  # evdev KEY_F12

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sender = bus.get_unique_name()[1:].replace(".", "_")
loop = GLib.MainLoop()
counter = [0]


def write(name, text=""):
    with open(os.path.join(DIR, name + ".part"), "w") as f:
        f.write(text)
    os.rename(os.path.join(DIR, name + ".part"), os.path.join(DIR, name))


def fail(why):
    write("failed", why + "\n")
    print("kde_keyboard_keeper: " + why, file=sys.stderr, flush=True)
    sys.exit(1)


def request(method, args, options):
    """Calls a portal method that answers with a Response signal; returns its results."""
    counter[0] += 1
    token = "keeper%d" % counter[0]
    options["handle_token"] = GLib.Variant("s", token)
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    answer = []

    def on_response(conn, sender_name, obj, iface, signal, params):
        answer.append(params.unpack())
        loop.quit()

    sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None,
                               Gio.DBusSignalFlags.NONE, on_response)
    variant = GLib.Variant("(" + "".join(a[0] for a in args) + "a{sv})",
                           tuple(a[1] for a in args) + (options,))
    try:
        bus.call_sync(PORTAL, PATH, REMOTE, method, variant, None, Gio.DBusCallFlags.NONE, 30000, None)
    except GLib.Error as e:
        fail("%s: %s" % (method, e.message))
    # The portal asks nobody for a caller without an application id; 60 s covers a loaded machine.
    timeout = GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    if answer:
        GLib.source_remove(timeout)
    bus.signal_unsubscribe(sub)
    if not answer:
        fail("%s: no answer within 60 s" % method)
    code, results = answer[0]
    if code != 0:
        fail("%s: answered %d" % (method, code))
    return results


session = request("CreateSession", [], {"session_handle_token": GLib.Variant("s", "keeper")})["session_handle"]
request("SelectDevices", [("o", session)], {"types": GLib.Variant("u", KEYBOARD)})
request("Start", [("o", session), ("s", "")], {})
write("ready")


def on_closed(*unused):
    fail("the portal closed the session")


bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Session", "Closed", session, None, Gio.DBusSignalFlags.NONE,
                     on_closed)


def key(state):
    bus.call_sync(PORTAL, PATH, REMOTE, "NotifyKeyboardKeycode",
                  GLib.Variant("(oa{sv}iu)", (session, {}, F12, state)), None, Gio.DBusCallFlags.NONE, 10000, None)


def press():
    if os.path.exists(os.path.join(DIR, "press")):
        key(1)
        key(0)
        with open(os.path.join(DIR, "pressed"), "a") as f:
            f.write("F12\n")
    return True


GLib.timeout_add(300, press)
loop.run()
