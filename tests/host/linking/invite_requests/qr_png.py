#!/usr/bin/env python3
# Draws a text QR code (block characters, light modules as blocks) as a grey-scale image, eight
# pixels a module, for zbarimg. Usage: qr_png.py TEXTFILE OUT.pgm
import sys
rows = []
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    upper, lower = [], []
    for ch in line:
        upper.append(255 if ch in "\u2588\u2580" else 0)
        lower.append(255 if ch in "\u2588\u2584" else 0)
    rows += [upper, lower]
scale = 8
width = max(len(r) for r in rows) * scale
with open(sys.argv[2], "wb") as out:
    out.write(b"P5 %d %d 255\n" % (width, len(rows) * scale))
    for r in rows:
        line = bytes(v for v in r for _ in range(scale)).ljust(width, b"\xff")
        out.write(line * scale)
