#!/usr/bin/env python3
# Plays the server's side of the Diffie-Hellman password login with Python's own integers and the
# cryptography package: given the prime, the server's private exponent and the client's answer,
# it derives the shared key, decrypts the credential block and prints the user name, the password
# and the key, each as hex on a line of its own, for each answer given. Exits with 3 when the
# cryptography package is missing.
import hashlib
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(3)

prime_hex, server_private_hex = sys.argv[1:3]
p = int(prime_hex, 16)
key_length = len(prime_hex) // 2
for response_hex in sys.argv[3:]:
    response = bytes.fromhex(response_hex)
    block, client_public = response[:128], int.from_bytes(response[128:], "big")
    shared = pow(client_public, int(server_private_hex, 16), p).to_bytes(key_length, "big")
    key = hashlib.md5(shared).digest()
    decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = decryptor.update(block) + decryptor.finalize()
    user = plain[0:64].split(b"\0", 1)[0]
    password = plain[64:128].split(b"\0", 1)[0]
    print(user.hex() or "-")
    print(password.hex() or "-")
    print(key.hex())
