#!/usr/bin/env python3
# A stand-in for logind on a bus the test started: Manager.Inhibit records its arguments and
# hands out one end of a pipe; the record notes when the caller closed it. Test.Sleep makes it
# send PrepareForSleep, Test.Shutdown PrepareForShutdown.
# argv: the bus address, the record file.
import os
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, record = sys.argv[1], sys.argv[2]


def note(line):
    with open(record, "a") as f:
        f.write(line + "\n")


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        note(f"Inhibit {what}|{who}|{why}|{mode}")
        r, w = os.pipe()
        handed = dbus.types.UnixFd(w)  # a duplicate goes to the caller
        os.close(w)

        def watch():
            os.read(r, 1)  # returns at end of file: every copy of the write end is closed
            note("closed")

        threading.Thread(target=watch, daemon=True).start()
        return handed

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForShutdown(self, start):
        pass

    # For the test: makes logind announce a power-off, restart or logout (true) or its cancel.
    @dbus.service.method("org.freedesktop.login1.Test", in_signature="b", out_signature="")
    def Shutdown(self, start):
        note(f"PrepareForShutdown {bool(start)}")
        self.PrepareForShutdown(start)

    # For the test: makes logind announce sleep (true) or wake (false).
    @dbus.service.method("org.freedesktop.login1.Test", in_signature="b", out_signature="")
    def Sleep(self, start):
        note(f"PrepareForSleep {bool(start)}")
        self.PrepareForSleep(start)


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
note("ready")
GLib.MainLoop().run()
