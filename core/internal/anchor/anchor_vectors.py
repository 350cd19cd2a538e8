#!/usr/bin/env python3
"""Prints the known answers pasted into anchor_test.cpp.

Hashes come from hashlib; the Ed25519 key and signatures from the openssl command line, so the
answers do not depend on the code under test. Run: python3 anchor_vectors.py
"""
import base64
import hashlib
import subprocess
import tempfile


def h(*parts):
    return hashlib.sha256(b"\x1f".join(p.encode() for p in parts)).hexdigest()


def parent(l, r):
    return h("node", l, r)


def level_up(level):
    return [parent(level[i], level[i + 1] if i + 1 < len(level) else level[i]) for i in range(0, len(level), 2)]


def root(leaves):
    if not leaves:
        return "0" * 64
    level = list(leaves)
    while len(level) > 1:
        level = level_up(level)
    return level[0]


def ed25519(seed, message):
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    with tempfile.NamedTemporaryFile(suffix=".der") as key, tempfile.NamedTemporaryFile() as msg:
        key.write(der)
        key.flush()
        msg.write(message.encode())
        msg.flush()
        pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", key.name, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout[-32:]
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key.name,
                              "-in", msg.name], check=True, capture_output=True).stdout
    return base64.b64encode(pub).decode(), base64.b64encode(sig).decode()


print("empty      ", h())
print("a          ", h("a"))
print("a,b        ", h("a", "b"))
print("ab         ", h("ab"))
print("a,''       ", h("a", ""))
leaves = [h("leaf", str(i)) for i in range(5)]
for i, l in enumerate(leaves):
    print("L%d         " % i, l)
print("root2      ", root(leaves[:2]))
print("root3      ", root(leaves[:3]))
print("root5      ", root(leaves))
print("P(L0,L1)   ", parent(leaves[0], leaves[1]))
p44 = parent(leaves[4], leaves[4])
print("P(P44,P44) ", parent(p44, p44))
seed = hashlib.sha256(b"anchor test key").digest()
pub, sig = ed25519(seed, root(leaves))
print("pub        ", pub)
print("sig(root5) ", sig)
