#!/usr/bin/env python3
# A scripted high-performance screen-sharing server on loopback, for one client: the version
# exchange, the security offer, the SRP login (type 36, or type 33 with an RSA key), ServerInit,
# the prelude, the first record key, then encrypted records both ways and a script of actions.
# Written from the protocol's description alone (python3-cryptography, hashlib).
#
# Arguments: the scenario (a JSON file), the file to write the port to, the report to write
# (JSON). The report lists every piece the client wrote before encryption ("plain", hex) and
# every client message after it ("messages", hex, split by message type), plus "error" when the
# client broke off or misbehaved. Exits with 3 when python3-cryptography is missing.
import hashlib
import json
import os
import socket
import struct
import sys
import time

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(3)

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF", 16)
G = 5
NLEN = 512

scenario_path, port_file, report_path = sys.argv[1:4]
with open(scenario_path) as f:
    sc = json.load(f)
report = {"plain": [], "messages": [], "fingerprint": None}


def save():
    with open(report_path + ".tmp", "w") as f:
        json.dump(report, f)
    os.replace(report_path + ".tmp", report_path)


def H(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def pad(n):
    return n.to_bytes(NLEN, "big")


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v)


class Conn:
    def __init__(self, sock):
        self.sock = sock

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("client closed")
            data += chunk
        return data

    def plain(self, n):
        data = self.read(n)
        report["plain"].append(data.hex())
        return data

    def send(self, data):
        self.sock.sendall(data)


class Direction:
    # AES-128-CBC chained across records, SHA-1 over sequence number and content.
    def __init__(self, key, iv):
        self.set(key, iv)
        self.sequence = 0

    def set(self, key, iv):
        self.ecb = Cipher(algorithms.AES(key), modes.ECB())
        self.key, self.chain = key, iv

    def seal(self, body):
        content = u16(len(body)) + body
        content += bytes((-(len(content) + 20)) % 16)
        plain = content + hashlib.sha1(u32(self.sequence) + content).digest()
        self.sequence += 1
        enc = self.ecb.encryptor()
        out = b""
        for i in range(0, len(plain), 16):
            block = bytes(a ^ b for a, b in zip(plain[i:i + 16], self.chain))
            self.chain = enc.update(block)
            out += self.chain
        return u16(len(out)) + out

    def open(self, cipher):
        dec = self.ecb.decryptor()
        chain, plain = self.chain, b""
        for i in range(0, len(cipher), 16):
            block = cipher[i:i + 16]
            plain += bytes(a ^ b for a, b in zip(dec.update(block), chain))
            chain = block
        content, trailer = plain[:-20], plain[-20:]
        if hashlib.sha1(u32(self.sequence) + content).digest() != trailer:
            return None
        self.chain = chain
        self.sequence += 1
        return content[2:2 + int.from_bytes(content[:2], "big")]


def ecb(key, data):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(data)


def refuse(conn, reason):
    conn.send(u32(1) + u32(len(reason)) + reason)


def srp_message(conn):
    length = int.from_bytes(conn.plain(4), "big")
    return conn.plain(length)


def run(conn):
    conn.send(b"RFB 003.889\n")
    conn.plain(12)
    offered = sc.get("security", [36])
    conn.send(bytes([len(offered)]) + bytes(offered))
    if len(offered) == 0:
        return
    choice = conn.plain(1)[0]
    user, password = sc.get("user", "ann").encode(), sc.get("password", "pw").encode()

    if choice == 30:
        ard_login(conn, user, password)
        return after_login(conn, hashlib.md5(ard_secret[0]).digest())
    if choice == 33:
        conn.plain(14)  # key request
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        report["fingerprint"] = hashlib.sha256(der).hexdigest()
        save()
        rest = b"\x00\x01\x00\x00" + u16(len(der)) + der + b"\x00"
        conn.send(u32(len(rest)) + rest)
        packet = srp_message(conn)  # RSA1 envelope: version, magic, authType, aux, ciphertext, zeros
        aux = int.from_bytes(packet[8:10], "big")
        identity = key.decrypt(packet[10:10 + aux], padding.PKCS1v15())
        report["identity"] = identity.hex()
    elif choice == 36:
        identity = srp_message(conn)
        report["identity"] = identity.hex()
    else:
        report["error"] = "choice %d" % choice
        return
    save()

    if sc.get("refuseLogin") is not None:
        conn.send(u32(1))
        if sc.get("refuseLogin"):
            conn.send(u32(len(sc["refuseLogin"])) + sc["refuseLogin"].encode())
        time.sleep(30)  # no more: a client must not wait for the reason for long
        return

    salt = os.urandom(16)
    iterations = sc.get("iterations", 1000)
    inner = H(b":" + hashlib.pbkdf2_hmac("sha512", password, salt, iterations, 128))
    x = int.from_bytes(H(salt, inner), "big")
    v = pow(G, x, N)
    k = int.from_bytes(H(pad(N), pad(G)), "big")
    b = int.from_bytes(os.urandom(64), "big")
    B = (k * v + pow(G, b, N)) % N
    options = sc.get("options", "mda=SHA-512,replay_detection,conf+int=ChaCha20-Poly1305,kdf=SALTED-SHA512-PBKDF2").encode()
    nb = pad(N)
    payload = (bytes([0]) + u16(len(nb)) + nb + u16(1) + bytes([G]) + bytes([len(salt)]) + salt + u16(NLEN) + pad(B)
               + struct.pack(">Q", iterations) + u16(len(options)) + options)
    conn.send(u32(9 + len(payload)) + bytes([0]) + u32(len(payload) + 4) + u32(len(payload)) + payload)

    packet2 = srp_message(conn)
    if packet2[2:6] == b"RSA1":
        report["packet2Header"] = packet2[:10].hex()
        body = packet2[10:]
    else:
        body = packet2
    report["packet2Length"] = len(packet2)
    inner_length = int.from_bytes(body[2:4], "big")
    report["packet2Inner"] = inner_length
    p = body[4:4 + inner_length]
    alen = int.from_bytes(p[:2], "big")
    A = p[2:2 + alen]
    p = p[2 + alen:]
    M1 = p[1:1 + p[0]]
    p = p[1 + p[0]:]
    olen = int.from_bytes(p[:2], "big")
    report["echoedOptions"] = p[2:2 + olen].decode()
    save()
    Ai = int.from_bytes(A, "big")
    u = int.from_bytes(H(pad(Ai), pad(B)), "big")
    S = pow(Ai * pow(v, u, N) % N, b, N)
    K = H(pad(S))
    hn, hg = H(pad(N)), H(bytes([G]))
    expected = H(bytes(a ^ c for a, c in zip(hn, hg)), H(b""), salt, pad(Ai), pad(B), K)
    if expected != M1:
        report["error"] = "client proof mismatch"
        refuse(conn, b"Wrong password")
        return
    M2 = H(pad(Ai), M1, K)
    if sc.get("badProof"):
        M2 = bytes([M2[0] ^ 1]) + M2[1:]
    final = bytes([len(M2)]) + M2 + bytes([16]) + os.urandom(16) + u16(0) + u32(0)
    conn.send(u32(9 + len(final)) + bytes([1]) + u32(len(final) + 4) + u32(len(final)) + final)
    conn.send(u32(0))
    after_login(conn, hashlib.sha256(K).digest()[:16])


ard_secret = [b""]
ARD_PRIME = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3", 16)


def ard_login(conn, user, password):
    # The Diffie-Hellman exchange: the shared secret's MD5 is the AES key of the credentials and the
    # wrap key of the first record key.
    y = int.from_bytes(os.urandom(64), "big")
    conn.send(u16(2) + u16(128) + ARD_PRIME.to_bytes(128, "big") + pow(2, y, ARD_PRIME).to_bytes(128, "big"))
    answer = conn.plain(256)
    shared = pow(int.from_bytes(answer[128:], "big"), y, ARD_PRIME).to_bytes(128, "big")
    ard_secret[0] = shared
    block = Cipher(algorithms.AES(hashlib.md5(shared).digest()), modes.ECB()).decryptor().update(answer[:128])
    report["ardUser"] = block[:64].split(b"\0", 1)[0].decode()
    report["ardPassword"] = block[64:].split(b"\0", 1)[0].decode()
    conn.send(u32(0))


def after_login(conn, wrap):
    conn.plain(1)  # ClientInit
    width, height = sc.get("width", 2560), sc.get("height", 1600)
    name = b"Scripted Mac"
    conn.send(u16(width) + u16(height) + bytes.fromhex("20180001 00FF00FF 00FF1008 00000000") + u32(len(name)) + name)
    header = conn.plain(4)
    conn.plain(int.from_bytes(header[2:4], "big"))  # viewer information
    conn.plain(8)  # encryption set-up, command 1
    nxt = conn.read(1)
    if nxt == b"\x00":
        report["plain"][-1] += (nxt + conn.read(3)).hex()
        nxt = conn.read(1)
    if nxt == b"\x0a":
        report["plain"].append((nxt + conn.read(3)).hex())
        nxt = conn.read(1)
    report["plain"].append((nxt + conn.read(7)).hex())  # encryption set-up, command 2
    save()

    key, iv = os.urandom(16), os.urandom(16)
    if "beforeKey" in sc:
        conn.send(bytes.fromhex(sc["beforeKey"]))
        time.sleep(30)
        return
    conn.send(bytes.fromhex("14 00 0004 0001 000C"))  # a heartbeat before the key is passed over
    conn.send(bytes.fromhex("00 00 0000"))  # so is an empty update
    conn.send(bytes.fromhex("00 00 0001 0000 0000 0000 0000") + struct.pack(">i", 1103) + u32(1) + ecb(wrap, key)
              + ecb(wrap, iv))
    tx, rx = Direction(key, iv), Direction(key, iv)
    pending = []
    buffer = b""

    def send(msg):
        while True:
            piece, msg = msg[:65498], msg[65498:]
            conn.send(tx.seal(piece))
            if not msg:
                break

    def record():
        nonlocal pending
        length = int.from_bytes(conn.read(2), "big")
        cipher = conn.read(length)
        body = rx.open(cipher)
        while body is None and pending:
            nk, niv = pending.pop(0)
            rx.set(nk, niv)
            body = rx.open(cipher)
        if body is None:
            raise ValueError("bad client record")
        return body

    def need(n):
        nonlocal buffer
        while len(buffer) < n:
            buffer += record()
        out, buffer = buffer[:n], buffer[n:]
        return out

    sizes = {3: 10, 4: 8, 5: 6, 9: 16, 8: 10, 0x0B: 4, 0x0D: 8, 0x15: 8, 0x14: 8, 0x22: 4}

    def message():
        t = need(1)
        kind = t[0]
        if kind == 0:
            rest = need(19)
        elif kind == 2:
            head = need(3)
            rest = head + need(4 * int.from_bytes(head[1:3], "big"))
        elif kind in (6,):
            head = need(7)
            rest = head + need(int.from_bytes(head[3:7], "big"))
        elif kind in (0x1D, 0x21, 0x1C, 0x12):
            head = need(3)
            rest = head + need(int.from_bytes(head[1:3], "big"))
        elif kind == 0x1A:
            head = need(2)
            rest = head + need(int.from_bytes(head, "big"))
        elif kind == 0x1F:
            head = need(15)
            rest = head + need(int.from_bytes(head[11:15], "big"))
        elif kind in sizes:
            rest = need(sizes[kind] - 1)
        else:
            raise ValueError("unknown client message %d" % kind)
        report["messages"].append((t + rest).hex())
        save()

    for action in sc.get("actions", []):
        if "expect" in action:
            for _ in range(action["expect"]):
                message()
        elif "send" in action:
            send(bytes.fromhex(action["send"]))
        elif "sendRepeated" in action:  # a header, then `count` copies of a byte
            send(bytes.fromhex(action["sendRepeated"]) + bytes([action.get("byte", 0)]) * action["count"])
        elif "rekey" in action:
            nk, niv = os.urandom(16), os.urandom(16)
            rect = (bytes.fromhex("00 00 0001 0000 0000 0000 0000") + struct.pack(">i", 1103) + u32(action["rekey"])
                    + ecb(tx.key, nk) + ecb(tx.key, niv))
            send(rect)
            tx.set(nk, niv)
            pending.append((nk, niv))
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "close" in action:
            return
    # Keep the connection until the client ends it.
    try:
        while True:
            message()
    except EOFError:
        pass


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    server.settimeout(60)
    sock, _ = server.accept()
    sock.settimeout(60)
    try:
        run(Conn(sock))
    except Exception as e:  # the report says how the client ended
        report["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        report["done"] = True
        save()
        sock.close()


main()
