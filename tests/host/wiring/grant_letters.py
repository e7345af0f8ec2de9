#!/usr/bin/env python3
"""Reads grant letters off the wire for the grants end-to-end test.

  grant_letters.py check PCAP KEYS LOW HIGH
      PCAP: a capture of TCP port 47111 on a tunnel interface (raw IP).
      KEYS: a JSON file {"overlay address": {"network": hex, "device": hex}} of both computers.
      LOW, HIGH: the bounds "sent" must lie in (seconds since 2001-01-01).
      Prints one JSON object: the frames found, those that verified, the networks the letters
      named, the requests each way and every problem. The latest request each way is written to
      PCAP.<from>-<to>.frame.
  grant_letters.py count PCAP FROM TO
      The number of connections FROM opened to TO's port 47111 (SYNs in the capture).
  grant_letters.py texts PCAP FROM TO
      The texts the letters FROM sent to TO carried, in order, each once (a JSON list).
  grant_letters.py replay FRAME FROM TO KEYS
      Sends the frame in the file FRAME from address FROM to TO:47111, reads to the close and
      checks what came back as `check` does: {"frames", "verified", "problems"}.
  grant_letters.py cap FROM TO N
      Holds N silent connections from FROM to TO:47111, then opens one more: prints whether the
      extra one was closed at once with nothing read and whether the first is still open.
"""
import base64
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 47111
CONTEXT = b"quillmere grant letter v1\x00"
ED25519_SPKI = bytes.fromhex("302a300506032b6570032100")


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        at += 16
        raw = data[at:at + caplen]
        at += caplen
        if linktype == 113:  # Linux cooked capture
            raw = raw[16:]
        elif linktype == 1:  # Ethernet
            raw = raw[14:]
        yield sec + frac / 1e6, raw


def segments(path):
    for when, ip in packets(path):
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        tcp = ip[ihl:total]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        flags = tcp[13]
        yield when, (src, sport, dst, dport), seq, flags, tcp[offset:]


def streams(path):
    """Each direction of each connection: its bytes in order."""
    isn, chunks = {}, {}
    for _, key, seq, flags, payload in segments(path):
        if flags & 0x02:
            isn[key] = seq
            chunks.setdefault(key, {})
        if payload and key in isn:
            chunks.setdefault(key, {})[(seq - isn[key] - 1) & 0xFFFFFFFF] = payload
    out = {}
    for key, parts in chunks.items():
        buf = bytearray()
        for start in sorted(parts):
            piece = parts[start]
            if start > len(buf):
                break  # a hole: what follows was not captured
            buf[start:start + len(piece)] = piece
        out[key] = bytes(buf)
    return out


def frames(stream):
    found, at = [], 0
    while at + 4 <= len(stream):
        length = struct.unpack(">I", stream[at:at + 4])[0]
        if at + 4 + length > len(stream):
            break
        found.append(stream[at + 4:at + 4 + length])
        at += 4 + length
    return found, at == len(stream)


def key_bytes(text):
    try:
        return bytes.fromhex(text)
    except ValueError:
        return base64.b64decode(text)


def openssl_verifies(public_key, message, signature):
    with tempfile.TemporaryDirectory() as folder:
        pem = os.path.join(folder, "key.pem")
        with open(pem, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(ED25519_SPKI + public_key).decode() +
                    "\n-----END PUBLIC KEY-----\n")
        for name, data in (("message", message), ("signature", signature)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pem,
                                 "-in", os.path.join(folder, "message"), "-sigfile", os.path.join(folder, "signature")],
                                capture_output=True, text=True)
        return result.returncode == 0 and "Signature Verified Successfully" in result.stdout


def check_frame(frame, sender, recipient, keys, low, high, report):
    """One frame from `sender` to `recipient` (overlay addresses)."""
    problems = report["problems"]
    try:
        sealed = json.loads(frame)
    except ValueError:
        problems.append("not JSON: %r" % frame[:80])
        return
    if not isinstance(sealed, dict) or sorted(sealed) != ["body", "signature"]:
        problems.append("keys %r" % (sorted(sealed) if isinstance(sealed, dict) else sealed))
        return
    body, signature = base64.b64decode(sealed["body"]), base64.b64decode(sealed["signature"])
    letter = json.loads(body)
    signer = key_bytes(keys[sender]["device"])
    if base64.b64decode(letter.get("deviceKey", "")) != signer:
        problems.append("a letter from %s names another device key" % sender)
    message = CONTEXT + key_bytes(keys[recipient]["network"]) + body
    if openssl_verifies(signer, message, signature):
        report["verified"] += 1
    else:
        problems.append("signature from %s to %s does not verify" % (sender, recipient))
    if letter.get("v") != 1:
        problems.append("v %r" % letter.get("v"))
    sent = letter.get("sent")
    if not isinstance(sent, (int, float)) or not low <= sent <= high:
        problems.append("sent %r outside %r..%r" % (sent, low, high))
    if letter.get("network"):
        network = base64.b64decode(letter["network"]).hex()
        if network not in report["networks"]:
            report["networks"].append(network)


def check(path, keys_path, low, high):
    keys = json.load(open(keys_path))
    report = {"frames": 0, "verified": 0, "networks": [], "requests": {}, "problems": []}
    for (src, sport, dst, dport), stream in streams(path).items():
        if src not in keys or dst not in keys:
            continue
        found, whole = frames(stream)
        if not whole:
            report["problems"].append("%s:%d -> %s:%d ends inside a frame" % (src, sport, dst, dport))
        if dport == PORT:
            name = src + ">" + dst
            report["requests"][name] = report["requests"].get(name, 0) + len(found)
            if len(found) != 1:
                report["problems"].append("%d frames on one request stream" % len(found))
            for frame in found:  # the latest letter each way, for a replay
                with open("%s.%s-%s.frame" % (path, src, dst), "wb") as f:
                    f.write(frame)
        elif len(found) > 1:
            report["problems"].append("%d frames on one answer stream" % len(found))
        for frame in found:
            report["frames"] += 1
            check_frame(frame, src, dst, keys, low, high, report)
    print(json.dumps(report))


def count(path, source, destination):
    print(sum(1 for _, (src, _, dst, dport), _, flags, _ in segments(path)
              if src == source and dst == destination and dport == PORT and flags & 0x12 == 0x02))


def texts(path, source, destination):
    seen = []
    for (src, _, dst, dport), stream in streams(path).items():
        if src != source or dst != destination or dport != PORT:
            continue
        for frame in frames(stream)[0]:
            letter = json.loads(base64.b64decode(json.loads(frame)["body"]))
            for text in letter.get("texts", []):
                if text not in seen:
                    seen.append(text)
    print(json.dumps(seen))


def connect(source, destination):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(5)
    s.connect((destination, PORT))
    return s


def read_to_close(s, limit):
    data, until = b"", time.monotonic() + limit
    s.settimeout(0.2)
    while time.monotonic() < until:
        try:
            piece = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data, True
        if not piece:
            return data, True
        data += piece
    return data, False


def replay(frame_path, source, destination, keys_path):
    keys = json.load(open(keys_path))
    frame = open(frame_path, "rb").read()
    s = connect(source, destination)
    s.sendall(struct.pack(">I", len(frame)) + frame)
    answer, closed = read_to_close(s, 12)
    report = {"frames": 0, "verified": 0, "networks": [], "closed": closed, "problems": []}
    found, whole = frames(answer)
    if not whole:
        report["problems"].append("the answer ends inside a frame")
    for reply in found:
        report["frames"] += 1
        check_frame(reply, destination, source, keys, 0, float("inf"), report)
    print(json.dumps(report))


def cap(source, destination, held):
    silent = [connect(source, destination) for _ in range(held)]
    time.sleep(0.5)
    extra = connect(source, destination)
    started = time.monotonic()
    data, closed = read_to_close(extra, 3)
    took = time.monotonic() - started
    readable, _, _ = select.select([silent[0]], [], [], 0)
    first_open = not readable
    print(json.dumps({"extraClosed": closed and not data, "seconds": round(took, 2), "firstOpen": first_open}))
    for s in silent + [extra]:
        s.close()


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "check":
        check(args[0], args[1], float(args[2]), float(args[3]))
    elif command == "count":
        count(*args)
    elif command == "texts":
        texts(*args)
    elif command == "replay":
        replay(*args)
    elif command == "cap":
        cap(args[0], args[1], int(args[2]))
