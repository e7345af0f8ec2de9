#!/usr/bin/python3
# A stand-in for systemd's manager on a bus of the test's own: the unit's state and whether polkit
# refuses are read from a JSON file the test writes; every call is written down in order.
import json
import os
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

STATE, CALLS = sys.argv[1], sys.argv[2]
IFACE = "org.freedesktop.systemd1.Manager"


def state():
    with open(STATE) as f:
        return json.load(f)


def save(value):
    with open(STATE + ".new", "w") as f:
        json.dump(value, f)
    os.rename(STATE + ".new", STATE)


def note(line):
    with open(CALLS, "a") as f:
        f.write(line + "\n")


def refuse_if_denied():
    if state().get("deny"):
        raise dbus.exceptions.DBusException("Interactive authentication required.",
                                            name="org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")


def missing(name):
    return dbus.exceptions.DBusException("No such file or directory: " + name,
                                         name="org.freedesktop.DBus.Error.FileNotFound")


class Manager(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="s", out_signature="s")
    def GetUnitFileState(self, name):
        note("GetUnitFileState " + name)
        unit = state()["unit"]
        if unit == "missing":
            raise missing(name)
        return unit

    @dbus.service.method(IFACE, in_signature="asbb", out_signature="ba(sss)")
    def EnableUnitFiles(self, files, runtime, force):
        note("EnableUnitFiles %s %s %s" % (",".join(files), bool(runtime), bool(force)))
        refuse_if_denied()
        value = state()
        if value["unit"] == "missing":
            raise missing(files[0])
        value["unit"] = "enabled"
        save(value)
        return True, [("symlink", "/etc/systemd/system/multi-user.target.wants/" + files[0],
                       "/usr/local/lib/systemd/system/" + files[0])]

    @dbus.service.method(IFACE, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, files, runtime):
        note("DisableUnitFiles %s %s" % (",".join(files), bool(runtime)))
        refuse_if_denied()
        value = state()
        if value["unit"] != "missing":
            value["unit"] = "disabled"
            save(value)
        return []

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Reload(self):
        note("Reload")
        refuse_if_denied()

    @dbus.service.method(IFACE, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        note("StartUnit %s %s" % (name, mode))
        refuse_if_denied()
        return "/org/freedesktop/systemd1/job/1"

    @dbus.service.method(IFACE, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        note("StopUnit %s %s" % (name, mode))
        refuse_if_denied()
        return "/org/freedesktop/systemd1/job/2"


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
name = dbus.service.BusName("org.freedesktop.systemd1", bus)
Manager(bus, "/org/freedesktop/systemd1")
note("ready")
GLib.MainLoop().run()
