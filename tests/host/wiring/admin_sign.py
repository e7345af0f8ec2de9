#!/usr/bin/env python3
# The administrator's side of an SSH invite, written from the protocol's description alone
# (python3-cryptography): with an Ed25519 seed, "public SEEDHEX" prints the public key and
# "sign SEEDHEX PAYLOADFILE" prints the signature over the 34-byte context (the label, given in
# QM_ADMIN_CONTEXT by the test, and one zero byte) followed by the payload, both in standard Base64.
import base64, os, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

CONTEXT = os.environ["QM_ADMIN_CONTEXT"].encode() + b"\x00"
assert len(CONTEXT) == 34

key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
if sys.argv[1] == "public":
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(base64.b64encode(raw).decode())
else:
    payload = open(sys.argv[3], "rb").read()
    print(base64.b64encode(key.sign(CONTEXT + payload)).decode())
