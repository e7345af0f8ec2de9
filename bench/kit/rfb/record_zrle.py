#!/usr/bin/env python3
"""Records full-screen ZRLE updates from a remote-screen server without security into a fixture:
for each update, a u16 rectangle count, then per rectangle x, y, width, height (u16 each) and
the compressed bytes behind a u32 length. Usage: record_zrle.py PORT UPDATES OUTPUT"""
import socket
import struct
import sys

port, updates, output = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))


def exact(n):
    data = b""
    while len(data) < n:
        piece = s.recv(n - len(data))
        if not piece:
            raise SystemExit("server closed")
        data += piece
    return data


exact(12)
s.sendall(b"RFB 003.008\n")
types = exact(exact(1)[0])
assert 1 in types, types
s.sendall(b"\x01")
assert struct.unpack(">I", exact(4))[0] == 0
s.sendall(b"\x01")
width, height = struct.unpack(">HH", exact(4))
exact(16)
exact(struct.unpack(">I", exact(4))[0])
pixel_format = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
s.sendall(b"\x00\x00\x00\x00" + pixel_format)
s.sendall(b"\x02\x00\x00\x01" + struct.pack(">i", 16))
out = b""
for _ in range(updates):
    s.sendall(b"\x03\x00" + struct.pack(">HHHH", 0, 0, width, height))
    while True:
        kind = exact(1)[0]
        if kind == 0:
            break
        raise SystemExit("unexpected message %d" % kind)
    exact(1)
    count = struct.unpack(">H", exact(2))[0]
    out += struct.pack(">H", count)
    for _ in range(count):
        x, y, w, h, encoding = struct.unpack(">HHHHi", exact(12))
        assert encoding == 16, encoding
        length = struct.unpack(">I", exact(4))[0]
        out += struct.pack(">HHHHI", x, y, w, h, length) + exact(length)
open(output, "wb").write(out)
print("recorded", len(out), "bytes of", updates, "updates at", width, "x", height)
