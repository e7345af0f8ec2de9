#!/usr/bin/env python3
"""A remote-screen server on loopback that logs in one client without security and then
misbehaves as the mode says. Prints its port on the first line of output."""
import socket
import struct
import sys
import time
import zlib

mode = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()


def exact(n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            sys.exit(0)
        data += piece
    return data


def server_init(width, height, name):
    return struct.pack(">HH", width, height) + bytes(16) + struct.pack(">I", len(name)) + name


def rect(x, y, w, h, encoding):
    return struct.pack(">HHHHi", x, y, w, h, encoding)


conn.sendall(b"RFB 003.008\n")
exact(12)
conn.sendall(b"\x01\x01")
exact(1)
conn.sendall(struct.pack(">I", 0))
exact(1)
if mode == "screen-size":
    conn.sendall(server_init(8192, 4097, b"big"))
elif mode == "long-name":
    conn.sendall(server_init(64, 48, b"n" * 4097))
else:
    conn.sendall(server_init(64, 48, b"bad"))
    update = b"\x00\x00\x00\x01"
    if mode == "off-screen":
        conn.sendall(update + rect(60, 0, 5, 1, 0) + bytes(20))
    elif mode == "desktop-size":
        conn.sendall(update + rect(0, 0, 8193, 100, -223))
    elif mode == "zrle-bomb":
        body = zlib.compress(bytes(1000000))
        conn.sendall(update + rect(0, 0, 1, 1, 16) + struct.pack(">I", len(body)) + body)
# Wait for the client to hang up.
conn.settimeout(10)
try:
    while conn.recv(65536):
        pass
except OSError:
    pass
