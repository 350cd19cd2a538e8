#!/usr/bin/env python3
"""Prints the known answers pasted into mock_test.cpp, computed without the code under test:
hashes with hashlib, Ed25519 keys and signatures with the openssl command line.

The simulation's fixed seeds and labels are repeated here on purpose. Run: python3 mock_vectors.py
"""
import base64
import calendar
import hashlib
import subprocess
import tempfile

GATEWAY_SEED = "tormel-mock-gateway"
DEMAND_SEED_PREFIX = "tormel-mock-demand-"
REGISTRY_SEED = "tormel-mock-registry"
PREVIOUS_LABEL = "previous-head"
FILLER_LABEL = "mock-leaf"


def sha_hex(*parts):
    return hashlib.sha256(b"\x1f".join(p.encode() for p in parts)).hexdigest()


def b64(b):
    return base64.b64encode(b).decode()


def ed25519(seed, message):
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    with tempfile.NamedTemporaryFile() as key, tempfile.NamedTemporaryFile() as msg:
        key.write(der)
        key.flush()
        msg.write(message.encode())
        msg.flush()
        pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", key.name, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout[-32:]
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key.name,
                              "-in", msg.name], check=True, capture_output=True).stdout
    return b64(pub), b64(sig)


def exit_ip(code):
    h = hashlib.sha256(code.encode()).digest()
    return "%d.%d.%d.%d" % (h[0] % 200 + 20, h[1], h[2], h[3] % 250 + 1)


def parent(l, r):
    return sha_hex("node", l, r)


def root(leaves):
    level = list(leaves)
    while len(level) > 1:
        level = [parent(level[i], level[i + 1] if i + 1 < len(level) else level[i]) for i in range(0, len(level), 2)]
    return level[0]


for code in ["FR", "DE", "GB", "US", "IN", "KR"]:
    print("exit ip %s        %s" % (code, exit_ip(code)))
print("gateway key       ", b64(hashlib.sha256(GATEWAY_SEED.encode()).digest()))
print("dem-kr key        ", b64(hashlib.sha256((DEMAND_SEED_PREFIX + "KR").encode()).digest()))

# A session opened at 2026-12-15T08:30:00.123456789Z by dev-1 (registered with the device test key).
canonical = "tormel-receipt-v1|session=s-2|device=dev-1|gateway=fra-07|exit=server-4182|open=2026-12-15T08:30:00Z"
device_seed = hashlib.sha256(b"device test key").digest()
device_pub, device_sig = ed25519(device_seed, canonical)
registry_seed = hashlib.sha256(REGISTRY_SEED.encode()).digest()
registry_pub, exit_sig = ed25519(registry_seed, canonical)
receipt_hash = hashlib.sha256(canonical.encode()).hexdigest()
at_micros = calendar.timegm((2026, 12, 15, 8, 30, 20, 0, 0, 0)) * 10**6 + 123456
previous = sha_hex(PREVIOUS_LABEL, "s-2")
leaf = sha_hex(previous, "session", receipt_hash, str(at_micros))
fillers = [sha_hex(FILLER_LABEL, n) for n in "1245"]
leaves = [fillers[0], fillers[1], leaf, fillers[2], fillers[3]]
r = root(leaves)
_, root_sig = ed25519(registry_seed, r)
print("device seed hex   ", device_seed.hex())
print("device public     ", device_pub)
print("device signature  ", device_sig)
print("receipt hash      ", receipt_hash)
print("registry key      ", registry_pub)
print("exit signature    ", exit_sig)
print("at micros         ", at_micros)
print("leaf              ", leaf)
print("root              ", r)
print("root signature    ", root_sig)
print("proof             ", [(leaves[3], False), (parent(leaves[0], leaves[1]), True),
                             (parent(parent(leaves[4], leaves[4]), parent(leaves[4], leaves[4])), False)])
