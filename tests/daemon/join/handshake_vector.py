#!/usr/bin/env python3
"""One known-answer vector of the pairing handshake, computed with python3-cryptography alone.

Arguments: the transcript prefix, the code label, the client-to-server label, the
server-to-client label and the finish suffix. Prints the transcript hash, the two keys, the
comparison code and the server's finish signature (from a fixed seed) as hex lines."""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

prefix, code_label, c2s_label, s2c_label, suffix = (a.encode() for a in sys.argv[1:6])

raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
client_eph = X25519PrivateKey.from_private_bytes(bytes([0x11] * 32))
server_eph = X25519PrivateKey.from_private_bytes(bytes([0x22] * 32))
client_id = Ed25519PrivateKey.from_private_bytes(bytes([0x33] * 32))
server_id = Ed25519PrivateKey.from_private_bytes(bytes([0x44] * 32))
client_nonce, server_nonce = bytes([0x55] * 32), bytes([0x66] * 16)
client_eph_pub = client_eph.public_key().public_bytes(*raw)
commitment = hashlib.sha256(client_eph_pub + client_nonce).digest()

parts = [client_id.public_key().public_bytes(*raw), commitment, "Box".encode(),
         server_id.public_key().public_bytes(*raw), server_eph.public_key().public_bytes(*raw), server_nonce,
         "Mac “Studio”".encode(), client_eph_pub, client_nonce]
transcript = hashlib.sha256(prefix + b"".join(struct.pack(">I", len(p)) + p for p in parts)).digest()
shared = client_eph.exchange(X25519PublicKey.from_public_bytes(server_eph.public_key().public_bytes(*raw)))


def expand(label, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=transcript, info=label).derive(shared)


code = "%06d" % (struct.unpack(">I", expand(code_label, 4))[0] % 1000000)
print(transcript.hex())
print(expand(c2s_label, 32).hex())
print(expand(s2c_label, 32).hex())
print(code)
print(server_id.sign(transcript + suffix).hex())
