#!/usr/bin/env python3
# A phone's view of the shared note board folder, written apart from the C++ code.
#   check <folder> <secret hex> <presence kind> <knock kind> <prefix>
#       finds the presence note by its keyed name, opens it, prints its JSON, and checks the
#       file length and that the knock kind does not open it.
#   knock <folder> <secret hex> <knock kind> <prefix> <nonce> <sent>
#       writes a knock note sealed under the secret (temporary file, then rename).
# Exits 3 when python3-cryptography is missing.
import hashlib
import hmac
import json
import os
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.exceptions import InvalidTag
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(3)


def name(secret, prefix, kind):
    return hmac.new(secret, prefix + kind, hashlib.sha256).hexdigest()[:40]


mode, folder, secret = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
if mode == "check":
    presence_kind, knock_kind, prefix = (a.encode() for a in sys.argv[4:7])
    path = os.path.join(folder, name(secret, prefix, presence_kind))
    b = open(path, "rb").read()
    text = AESGCM(secret).decrypt(b[:12], b[12:], presence_kind)
    note = json.loads(text)
    for key in ("endpoints", "meshCandidates", "asleep", "updated"):
        assert key in note, key
    assert len(b) == len(text) + 28, (len(b), len(text))
    assert (os.stat(path).st_mode & 0o777) == 0o600
    try:
        AESGCM(secret).decrypt(b[:12], b[12:], knock_kind)
        print("opened with the knock kind")
        sys.exit(1)
    except InvalidTag:
        pass
    print(text.decode())
elif mode == "knock":
    knock_kind, prefix = (a.encode() for a in sys.argv[4:6])
    knock = {"candidates": ["192.168.50.7:47021"], "nonce": sys.argv[6], "sent": float(sys.argv[7]),
             "vpnCandidates": ["10.77.0.9:47200"]}
    text = json.dumps(knock, separators=(",", ":")).encode()
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(secret).encrypt(nonce, text, knock_kind)
    target = os.path.join(folder, name(secret, prefix, knock_kind))
    temp = os.path.join(folder, ".phone-" + os.urandom(4).hex())
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, sealed)
    os.close(fd)
    os.rename(temp, target)
else:
    sys.exit(2)
