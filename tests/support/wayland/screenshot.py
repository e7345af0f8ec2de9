#!/usr/bin/python3
"""The whole primary monitor of a headless mutter as a PNG, through mutter's own screen cast (no
consent asked) and GStreamer's PipeWire source. The cast says it records (GNOME Shell then shows
its red recording dot, not the screen-sharing indicator that other programs' casts show), so a
picture of the top bar tells whether someone else shares the screen. usage: screenshot.py OUT.png"""
import subprocess, sys, dbus, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
loop = GLib.MainLoop()
GLib.timeout_add_seconds(20, loop.quit)
SC = "org.gnome.Mutter.ScreenCast"
session = dbus.Interface(bus.get_object(SC, dbus.Interface(bus.get_object(SC, "/org/gnome/Mutter/ScreenCast"), SC)
                                        .CreateSession({})), SC + ".Session")
stream = dbus.Interface(bus.get_object(SC, session.RecordMonitor("", {"cursor-mode": dbus.UInt32(1), "is-recording": True})), SC + ".Stream")
status = [1]


def added(node):
    shot = subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % int(node), "num-buffers=1", "!",
                           "videoconvert", "!", "pngenc", "!", "filesink", "location=" + sys.argv[1]],
                          capture_output=True, text=True, timeout=15)
    status[0] = shot.returncode
    session.Stop()
    loop.quit()


stream.connect_to_signal("PipeWireStreamAdded", added)
session.Start()
loop.run()
sys.exit(status[0])
