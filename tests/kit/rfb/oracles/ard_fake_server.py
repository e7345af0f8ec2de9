#!/usr/bin/env python3
# A remote-screen server on loopback that offers only the Diffie-Hellman login (type 30), to one
# client after another. Arguments: the file to write its port to, the folder to write what it
# learned to (one file per client, named by its number from 0), and one mode per client: "ok" (a
# sound 1024-bit group), or a bad key: "ys0", "ysp", "evenp", "g1". In "ok" mode it decrypts the
# client's answer and writes the user name (bytes 0-63), the password (64-127) and the answer's
# length, one per line, then accepts the login and sends a 64x48 screen. Exits with 3 when the
# cryptography package is missing.
import hashlib
import os
import socket
import struct
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(3)

PRIME = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3", 16)

port_file, result_dir = sys.argv[1:3]


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def field(block):
    return block.split(b"\0", 1)[0].hex() or "-"


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
def serve(conn, mode, result_file):

    conn.sendall(b"RFB 003.008\n")
    read_exactly(conn, 12)
    conn.sendall(bytes([1, 30]))
    chosen = read_exactly(conn, 1)[0]

    private = int.from_bytes(os.urandom(32), "big")
    p, g = PRIME, 2
    ys = pow(g, private, p)
    if mode == "ys0":
        ys = 0
    elif mode == "ysp":
        ys = p
    elif mode == "evenp":
        p = PRIME - 1
    elif mode == "g1":
        g = 1
    conn.sendall(struct.pack(">HH", g, 128) + p.to_bytes(128, "big") + ys.to_bytes(128, "big"))
    if mode != "ok":
        # A client that refuses the key sends nothing more.
        try:
            extra = conn.recv(1)
        except ConnectionResetError:
            extra = b""
        with open(result_file + ".tmp", "w") as f:
            f.write("chosen %d sent-after-key %d\n" % (chosen, len(extra)))
        os.rename(result_file + ".tmp", result_file)
        return

    answer = read_exactly(conn, 256)
    client_public = int.from_bytes(answer[128:], "big")
    shared = pow(client_public, private, p).to_bytes(128, "big")
    key = hashlib.md5(shared).digest()
    decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    block = decryptor.update(answer[:128]) + decryptor.finalize()
    with open(result_file + ".tmp", "w") as f:
        f.write("%s\n%s\n%d\n" % (field(block[:64]), field(block[64:]), len(answer)))
    os.rename(result_file + ".tmp", result_file)

    conn.sendall(struct.pack(">I", 0))
    read_exactly(conn, 1)  # ClientInit
    pixel_format = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
    name = b"ard test"
    conn.sendall(struct.pack(">HH", 64, 48) + pixel_format + struct.pack(">I", len(name)) + name)
    try:
        while conn.recv(4096):
            pass
    except ConnectionResetError:
        pass


for number, mode in enumerate(sys.argv[3:]):
    conn, _ = listener.accept()
    with conn:
        try:
            serve(conn, mode, os.path.join(result_dir, str(number)))
        except (EOFError, ConnectionResetError, BrokenPipeError):
            pass
