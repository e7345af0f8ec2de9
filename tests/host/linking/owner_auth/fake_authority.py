#!/usr/bin/env python3
# A stand-in for the system's polkit authority on the test's own bus. Answers every
# CheckAuthorization with ANSWER ("yes" or "no") and appends the action id and the message to LOG.
# With "--prompt SECONDS" it acts as an authority whose agent asks for a password: a password
# dialog of its own ("Authenticate", zenity on $DISPLAY) comes up, the answer follows SECONDS after
# the dialog is on the screen (xdotool sees it; a loaded machine may take seconds to show it) while
# it is still open, and the dialog goes 5 seconds after the answer.
# Usage: fake_authority.py ANSWER LOG [--prompt SECONDS]; prints "ready" once it owns its name.
import subprocess
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

answer, log = sys.argv[1], sys.argv[2]
prompt_seconds = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--prompt" else None
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(__import__("os").environ["DBUS_SYSTEM_BUS_ADDRESS"])


def close(window):
    window.terminate()
    window.wait()
    return False


class Authority(dbus.service.Object):
    @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})sa{ss}us",
                         out_signature="(bba{ss})", async_callbacks=("reply", "error"))
    def CheckAuthorization(self, subject, action, details, flags, cancellation, reply, error):
        with open(log, "a") as f:
            f.write("%s %s %s %d %s\n" % (subject[0], action, details.get("polkit.message", ""), flags,
                                          "pid" in subject[1]))
        result = (answer == "yes", False, {})
        if prompt_seconds is None:
            reply(result)
            return
        window = subprocess.Popen(["zenity", "--password", "--title=Authenticate"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

        def answered():
            reply(result)
            GLib.timeout_add(5000, close, window)
            return False

        def shown():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Authenticate$"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if found.returncode != 0:
                return True  # looked at again
            GLib.timeout_add(int(prompt_seconds * 1000), answered)
            return False

        GLib.timeout_add(100, shown)

name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
Authority(bus, "/org/freedesktop/PolicyKit1/Authority")
print("ready", flush=True)
GLib.MainLoop().run()
