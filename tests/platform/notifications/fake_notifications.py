#!/usr/bin/python3
"""A stand-in notification service on the given bus: each Notify call is appended to the record
file as one line "app|summary|body|timeout|key,label,...", and "ready" is written once the name is
owned. With a third argument "click", a notification with buttons is answered with a click on its
first button a moment later (ActionInvoked), then closed (NotificationClosed), as a person would."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, record = sys.argv[1], sys.argv[2]
click = len(sys.argv) > 3 and sys.argv[3] == "click"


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
        note("%s|%s|%s|%d|%s" % (app, summary, body, timeout, ",".join(actions)))
        if click and actions:
            GLib.timeout_add(200, self.answer, self.next_id, str(actions[0]))
        return self.next_id

    def answer(self, number, key):
        self.ActionInvoked(dbus.UInt32(number), key)
        self.NotificationClosed(dbus.UInt32(number), dbus.UInt32(2))
        return False

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, number, key):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, number, reason):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
service = Notifications(bus)
note("ready")
GLib.MainLoop().run()
