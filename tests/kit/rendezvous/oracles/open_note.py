#!/usr/bin/env python3
# Independent reading of a sealed note: argv = secret hex, kind, prefix, sealed hex.
# Prints the record name of the kind and the opened JSON text; exits 2 when opening fails.
import hashlib
import hmac
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(3)

secret = bytes.fromhex(sys.argv[1])
kind = sys.argv[2].encode()
prefix = sys.argv[3].encode()
sealed = bytes.fromhex(sys.argv[4])
print(hmac.new(secret, prefix + kind, hashlib.sha256).hexdigest()[:40])
try:
    print(AESGCM(secret).decrypt(sealed[:12], sealed[12:], kind).decode())
except Exception as error:  # the test expects a refusal for the wrong kind
    print("refused", type(error).__name__)
    sys.exit(2)
