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


def asked(message):
    """" (interactive)" when the caller lets polkit ask the person."""
    return " (interactive)" if message.get_allow_interactive_authorization() else ""


def refuse_if_denied(message):
    # polkit's answer as systemd passes it on: without leave to ask, that it would have to ask;
    # with it, the person (or no agent) said no.
    if state().get("deny"):
        if message.get_allow_interactive_authorization():
            raise dbus.exceptions.DBusException("Access denied", name="org.freedesktop.DBus.Error.AccessDenied")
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

    @dbus.service.method(IFACE, in_signature="asbb", out_signature="ba(sss)", message_keyword="message")
    def EnableUnitFiles(self, files, runtime, force, message):
        note("EnableUnitFiles %s %s %s%s" % (",".join(files), bool(runtime), bool(force), asked(message)))
        refuse_if_denied(message)
        value = state()
        if value["unit"] == "missing":
            raise missing(files[0])
        value["unit"] = "enabled"
        save(value)
        return True, [("symlink", "/etc/systemd/system/multi-user.target.wants/" + files[0],
                       "/usr/local/lib/systemd/system/" + files[0])]

    @dbus.service.method(IFACE, in_signature="asb", out_signature="a(sss)", message_keyword="message")
    def DisableUnitFiles(self, files, runtime, message):
        note("DisableUnitFiles %s %s%s" % (",".join(files), bool(runtime), asked(message)))
        refuse_if_denied(message)
        value = state()
        if value["unit"] != "missing":
            value["unit"] = "disabled"
            save(value)
        return []

    @dbus.service.method(IFACE, in_signature="", out_signature="", message_keyword="message")
    def Reload(self, message):
        note("Reload" + asked(message))
        refuse_if_denied(message)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="o", message_keyword="message")
    def StartUnit(self, name, mode, message):
        note("StartUnit %s %s%s" % (name, mode, asked(message)))
        refuse_if_denied(message)
        return "/org/freedesktop/systemd1/job/1"

    @dbus.service.method(IFACE, in_signature="ss", out_signature="o", message_keyword="message")
    def StopUnit(self, name, mode, message):
        note("StopUnit %s %s%s" % (name, mode, asked(message)))
        refuse_if_denied(message)
        return "/org/freedesktop/systemd1/job/2"


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
name = dbus.service.BusName("org.freedesktop.systemd1", bus)
Manager(bus, "/org/freedesktop/systemd1")
note("ready")
GLib.MainLoop().run()
