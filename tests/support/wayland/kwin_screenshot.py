#!/usr/bin/python3
"""The whole screen of a KWin session as KWin itself draws it (its ScreenShot2 service, which KWin
offers to programs whose desktop entry names it in X-KDE-DBUS-Restricted-Interfaces), written as a
PPM picture. usage: kwin_screenshot.py OUT.ppm"""
import os
import sys

import dbus

bus = dbus.SessionBus()
shots = dbus.Interface(bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"), "org.kde.KWin.ScreenShot2")
reading, writing = os.pipe()
meta = shots.CaptureWorkspace({"include-cursor": False, "native-resolution": True}, dbus.types.UnixFd(writing))
os.close(writing)
data = b""
with os.fdopen(reading, "rb") as pipe:
    while True:
        chunk = pipe.read(1 << 20)
        if not chunk:
            break
        data += chunk
width, height, stride = int(meta["width"]), int(meta["height"]), int(meta["stride"])
if len(data) < stride * height:
    sys.exit("short picture: %d bytes for %dx%d" % (len(data), width, height))
# QImage's 32-bit formats (RGB32, ARGB32 and its premultiplied form) keep B, G, R, A in memory.
rows = []
for y in range(height):
    row = data[y * stride:y * stride + width * 4]
    rgb = bytearray(width * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
    rows.append(bytes(rgb))
with open(sys.argv[1], "wb") as out:
    out.write(b"P6 %d %d 255\n" % (width, height))
    out.write(b"".join(rows))
