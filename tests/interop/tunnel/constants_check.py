#!/usr/bin/env python3
"""Checks WireGuard's initial chaining key and hash and TAI64N labels against
hashlib.blake2s and exact arithmetic.

Usage: constants_check.py <path of tunnel_tool>
"""

import hashlib
import json
import math
import subprocess
import sys

ours = json.loads(subprocess.run([sys.argv[1], "constants"], check=True, capture_output=True).stdout)

c0 = hashlib.blake2s(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s").digest()
h0 = hashlib.blake2s(c0 + b"WireGuard v1 zx2c4 Jason@zx2c4.com").digest()
assert ours["C0"] == c0.hex(), ("C0", ours["C0"], c0.hex())
assert ours["H0"] == h0.hex(), ("H0", ours["H0"], h0.hex())

# 1970-01-01 00:00:00.5 UTC, written out by hand.
assert ours["tai64n"][0] == [0.5, "400000000000000a1dcd6500"], ours["tai64n"][0]
for t, label in ours["tai64n"]:
    whole = math.floor(t)
    expected = (whole + 2 ** 62 + 10).to_bytes(8, "big") + int((t - whole) * 1e9).to_bytes(4, "big")
    assert label == expected.hex(), (t, label, expected.hex())
print("constants: C0, H0 and %d TAI64N labels agree" % len(ours["tai64n"]))
