#!/usr/bin/python3
"""A stand-in notification service on the given bus: each Notify call is appended to the record
file as one line "app|summary|body|timeout", and "ready" is written once the name is owned."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, record = sys.argv[1], sys.argv[2]


def note(line):
    with open(record, "a", encoding="utf-8") as out:
        out.write(line + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        note("%s|%s|%s|%d" % (app, summary, body, timeout))
        return self.next_id


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
service = Notifications(bus)
note("ready")
GLib.MainLoop().run()
