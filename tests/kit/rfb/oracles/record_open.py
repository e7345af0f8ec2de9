#!/usr/bin/env python3
# An independent reader of one direction of encrypted records: AES-128-CBC chained across records
# (python3-cryptography), SHA-1 over the sequence number and the content. Arguments: key and IV in
# hex, and the file holding the stream. Prints one line per record: its ciphertext length and its body in hex ("-"
# for an empty body). Exits with 1 on a bad record and 3 when the package is missing.
import hashlib
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(3)

key, iv = (bytes.fromhex(a) for a in sys.argv[1:3])
with open(sys.argv[3], "rb") as f:
    stream = f.read()
decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
offset, sequence = 0, 0
while offset < len(stream):
    length = int.from_bytes(stream[offset:offset + 2], "big")
    plain = decryptor.update(stream[offset + 2:offset + 2 + length])
    offset += 2 + length
    content, trailer = plain[:-20], plain[-20:]
    if hashlib.sha1(sequence.to_bytes(4, "big") + content).digest() != trailer:
        print("trailer mismatch in record", sequence)
        sys.exit(1)
    body_length = int.from_bytes(content[:2], "big")
    if (2 + body_length + 20) > length or (length - 2 - body_length - 20) > 15:
        print("bad filler in record", sequence)
        sys.exit(1)
    print(length, content[2:2 + body_length].hex() or "-")
    sequence += 1
