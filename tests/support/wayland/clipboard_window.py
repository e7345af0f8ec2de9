#!/usr/bin/python3
"""A Wayland window (GTK 4) as a person uses the clipboard in it, one line each: MAPPED, FOCUSED
(it has the keyboard), COPIED (SIGUSR1: the text of FILE put on the clipboard, as Ctrl+C would),
PASTE 'text' (SIGUSR2: what Ctrl+V would paste, or PASTE none). usage: clipboard_window.py FILE [APP_ID]
(a second start with the same APP_ID opens its window in the first one's process)."""
import signal
import sys
import gi
gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gtk, GLib


def log(*words):
    print(*words, flush=True)


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title="clipboard window")
    window.set_default_size(640, 360)
    window.set_child(Gtk.Label(label="CLIPBOARD"))
    clipboard = window.get_display().get_clipboard()

    def copy():
        with open(sys.argv[1], encoding="utf-8") as f:
            clipboard.set(f.read())
        log("COPIED")
        return True

    def paste():
        def done(source, result):
            try:
                text = source.read_text_finish(result)
                log("PASTE %r" % text if text is not None else "PASTE none")
            except GLib.Error as error:
                log("PASTE none", error.message)
        clipboard.read_text_async(None, done)
        return True

    window.connect("notify::is-active", lambda w, _: w.is_active() and log("FOCUSED"))
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, copy)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR2, paste)
    window.present()
    GLib.timeout_add(300, lambda: (log("MAPPED"), False)[1])


app = Gtk.Application(application_id=sys.argv[2] if len(sys.argv) > 2 else "test.clipboard")
app.connect("activate", activate)
app.run([])
