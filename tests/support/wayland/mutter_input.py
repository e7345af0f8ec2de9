#!/usr/bin/python3
"""Clicks, moves or types on a headless mutter through its own input API (no consent asked), as a
person at the screen would. usage: mutter_input.py STEP...
  click:X,Y   move:X,Y   key:KEYSYM (hex)   text:WORD
Coordinates are the primary monitor's; the steps run in order with short pauses."""
import sys, time, dbus, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
loop = GLib.MainLoop()
GLib.timeout_add_seconds(20, loop.quit)
RD, SC = "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"
iface = lambda path, name, service: dbus.Interface(bus.get_object(service, path), name)
session_path = iface("/org/gnome/Mutter/RemoteDesktop", RD, RD).CreateSession()
rd = iface(session_path, RD + ".Session", RD)
session_id = iface(session_path, "org.freedesktop.DBus.Properties", RD).Get(RD + ".Session", "SessionId")
cast = iface(iface("/org/gnome/Mutter/ScreenCast", SC, SC).CreateSession({"remote-desktop-session-id": session_id}),
             SC + ".Session", SC)
# Recording, as far as GNOME Shell's top bar tells: a red dot, not the screen-sharing indicator
# that other programs' sessions show.
stream = cast.RecordMonitor("", {"is-recording": True})
done = [1]


def steps(_node):
    # The session's keyboard appears at its first key, which is lost: a lone Shift first, when
    # there are keys to send (only then: a Shift still being let go would reach other keys).
    if any(step.split(":")[0] in ("key", "text") for step in sys.argv[1:]):
        rd.NotifyKeyboardKeycode(dbus.UInt32(42), True)
        rd.NotifyKeyboardKeycode(dbus.UInt32(42), False)
        time.sleep(0.3)
    for step in sys.argv[1:]:
        kind, _, value = step.partition(":")
        if kind in ("click", "move"):
            x, y = map(float, value.split(","))
            rd.NotifyPointerMotionAbsolute(stream, x, y)
            time.sleep(0.2)
            if kind == "click":
                rd.NotifyPointerButton(272, True)
                time.sleep(0.05)
                rd.NotifyPointerButton(272, False)
                time.sleep(0.4)
        elif kind == "key":
            sym = dbus.UInt32(int(value, 16))
            rd.NotifyKeyboardKeysym(sym, True)
            rd.NotifyKeyboardKeysym(sym, False)
            time.sleep(0.1)
        elif kind == "text":
            for c in value:
                rd.NotifyKeyboardKeysym(dbus.UInt32(ord(c)), True)
                rd.NotifyKeyboardKeysym(dbus.UInt32(ord(c)), False)
                time.sleep(0.05)
        print("done", step, flush=True)
    done[0] = 0
    time.sleep(0.2)  # the last events are handled before the session's devices go
    rd.Stop()
    loop.quit()


iface(stream, SC + ".Stream", SC).connect_to_signal("PipeWireStreamAdded", steps)
rd.Start()
loop.run()
sys.exit(done[0])
