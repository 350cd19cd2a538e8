#!/usr/bin/env python3
"""Prints the known answers pasted into receipt_test.cpp, made with the openssl command line.

Run: python3 receipt_vectors.py
"""
import base64
import hashlib
import subprocess
import tempfile

SEED = hashlib.sha256(b"receipt test key").digest()
CANONICAL = "tormel-receipt-v1|session=s-2|device=dev-1|gateway=fra-07|exit=server-4182|open=2026-12-15T08:30:00Z"

der = bytes.fromhex("302e020100300506032b657004220420") + SEED
with tempfile.NamedTemporaryFile() as key, tempfile.NamedTemporaryFile() as msg:
    key.write(der)
    key.flush()
    msg.write(CANONICAL.encode())
    msg.flush()
    pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", key.name, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout[-32:]
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key.name,
                          "-in", msg.name], check=True, capture_output=True).stdout
print("seed hex ", SEED.hex())
print("pub hex  ", pub.hex())
print("sig b64  ", base64.b64encode(sig).decode())
