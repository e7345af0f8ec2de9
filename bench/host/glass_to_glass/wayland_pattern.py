#!/usr/bin/python3
"""A full-screen Wayland window (GTK 4) for the glass-to-glass benchmark: the still background read
from BACKGROUND (raw B8G8R8A8, WIDTH x HEIGHT) and, at X,Y, a frame number as BITS blocks of BLOCK
pixels with their inverse below, a new number on every tick of the window's frame clock. Once a
number has been painted and handed to the compositor, "NUMBER NANOSECONDS" (CLOCK_MONOTONIC) is
written to STAMPS, one line each. Prints MAPPED once the window shows. With EVERY above 1 (a
screen EVERY times 60 Hz), 60 numbers a second by the frame clock's time: the first tick at or
after each 60th of a second brings a new one (headless mutter's clock at 120 Hz ticked some 160 to
190 times a second, so every second tick made 80 to 95 numbers a second).
usage: wayland_pattern.py BACKGROUND WIDTH HEIGHT X Y BLOCK BITS STAMPS [EVERY]"""
import sys
import time
import gi
gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk

background, width, height, left, top, block, bits, stamps_path = sys.argv[1:9]
width, height, left, top, block, bits = map(int, (width, height, left, top, block, bits))
every = int(sys.argv[9]) if len(sys.argv) > 9 else 1
period = 1_000_000 / 60  # microseconds between new numbers with EVERY above 1
stamps = open(stamps_path, "w", buffering=1)
white, black = b"\xff\xff\xff\xff" * block, b"\x00\x00\x00\xff" * block


def texture(data, w, h):
    return Gdk.MemoryTexture.new(w, h, Gdk.MemoryFormat.B8G8R8A8, GLib.Bytes.new(data), w * 4)


def pattern(number):
    row = b"".join(white if (number >> i) & 1 else black for i in range(bits))
    inverse = b"".join(black if (number >> i) & 1 else white for i in range(bits))
    return texture(row * block + inverse * block, block * bits, 2 * block)


def picture(paintable):
    p = Gtk.Picture.new_for_paintable(paintable)
    p.set_can_shrink(False)
    p.set_halign(Gtk.Align.START)
    p.set_valign(Gtk.Align.START)
    return p


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title="glass to glass")
    overlay = Gtk.Overlay()
    with open(background, "rb") as f:
        overlay.set_child(picture(texture(f.read(), width, height)))
    number = picture(pattern(0))
    number.set_margin_start(left)
    number.set_margin_top(top)
    overlay.add_overlay(number)
    window.set_child(overlay)
    state = {"next": 1, "shown": 0, "due": None}

    def tick(widget, clock):
        if every > 1:
            now = clock.get_frame_time()  # microseconds
            if state["due"] is None or now - state["due"] > period:
                state["due"] = now  # the first tick, or after a stall
            if now < state["due"]:
                return True
            state["due"] += period
        n = state["next"] % (1 << bits)
        state["next"] += 1
        widget.set_paintable(pattern(n))
        state["shown"] = n
        return True

    def painted(clock):
        if state["shown"]:
            stamps.write("%d %d\n" % (state["shown"], time.monotonic_ns()))
            state["shown"] = 0

    def mapped(widget):
        widget.get_frame_clock().connect("after-paint", painted)
        widget.add_tick_callback(tick)
        GLib.timeout_add(500, lambda: (print("MAPPED", flush=True), False)[1])

    number.connect("map", mapped)
    window.fullscreen()
    window.present()


app = Gtk.Application(application_id="test.quillmere.glasstoglass")
app.connect("activate", activate)
app.run([])
