#!/usr/bin/python3
"""A Wayland window (GTK 4) that fills the screen and logs what it receives, one line each:
MAPPED, MOTION x y, CLICK button=N x y, SCROLL dx dy, ENTRY 'text'. Its left half is LEFT, its right half
RIGHT (CSS colours); SIGUSR1 swaps the halves' colours. usage: event_log.py [LEFT [RIGHT]]"""
import signal
import sys
import gi
gi.require_version("Gtk", "4.0")
from gi.repository import Gtk, GLib

left = sys.argv[1] if len(sys.argv) > 1 else "#2050c0"
right = sys.argv[2] if len(sys.argv) > 2 else left


def log(*words):
    print(*words, flush=True)


def activate(app):
    # A still screen stays still: no blinking caret.
    Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
    window = Gtk.ApplicationWindow(application=app, title="event log")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    label = Gtk.Label(label="EVENT LOG")
    label.set_vexpand(True)
    box.append(label)
    entry = Gtk.Entry()
    box.append(entry)
    window.set_child(box)
    css = Gtk.CssProvider()
    halves = [left, right]

    def paint():
        css.load_from_data(("window { background: linear-gradient(90deg, %s 50%%, %s 50%%); } "
                            "label { color: yellow; font-size: 32px; }" % tuple(halves)).encode())

    def swap():
        halves.reverse()
        paint()
        return True

    paint()
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, swap)
    Gtk.StyleContext.add_provider_for_display(window.get_display(), css, 800)
    motion = Gtk.EventControllerMotion()
    motion.connect("motion", lambda c, x, y: log("MOTION %.0f %.0f" % (x, y)))
    window.add_controller(motion)
    click = Gtk.GestureClick()
    click.set_button(0)
    click.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
    click.connect("pressed", lambda g, n, x, y: log("CLICK button=%d %.0f %.0f" % (g.get_current_button(), x, y)))
    window.add_controller(click)
    scroll = Gtk.EventControllerScroll.new(Gtk.EventControllerScrollFlags.BOTH_AXES)
    scroll.connect("scroll", lambda c, dx, dy: (log("SCROLL %.0f %.0f" % (dx, dy)), True)[1])
    window.add_controller(scroll)
    entry.connect("changed", lambda e: log("ENTRY %r" % e.get_text()))
    window.fullscreen()
    # MAPPED once the window's first picture was handed to the compositor (under load that may be
    # long after it was presented), and a moment more for it to reach the screen.
    painting = []

    def painted(clock):
        clock.disconnect(painting.pop())
        GLib.timeout_add(500, lambda: (log("MAPPED"), False)[1])

    def mapped(w):
        painting.append(w.get_frame_clock().connect("after-paint", painted))
        w.queue_draw()

    window.connect("map", mapped)
    window.present()
    entry.grab_focus()


app = Gtk.Application(application_id="test.quillmere.eventlog")
app.connect("activate", activate)
app.run([])
