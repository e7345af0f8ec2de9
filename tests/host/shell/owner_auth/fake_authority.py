#!/usr/bin/env python3
# A stand-in for the system's polkit authority on the test's own bus. Answers every
# CheckAuthorization with ANSWER ("yes" or "no") and appends the action id and the message to LOG.
# Usage: fake_authority.py ANSWER LOG; prints "ready" once it owns its name.
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

answer, log = sys.argv[1], sys.argv[2]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(__import__("os").environ["DBUS_SYSTEM_BUS_ADDRESS"])

class Authority(dbus.service.Object):
    @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})sa{ss}us",
                         out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action, details, flags, cancellation):
        with open(log, "a") as f:
            f.write("%s %s %s %d %s\n" % (subject[0], action, details.get("polkit.message", ""), flags,
                                          "pid" in subject[1]))
        return (answer == "yes", False, {})

name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
Authority(bus, "/org/freedesktop/PolicyKit1/Authority")
print("ready", flush=True)
GLib.MainLoop().run()
