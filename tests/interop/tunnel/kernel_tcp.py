#!/usr/bin/env python3
"""Our user-space TCP against the kernel's: kernel_tcp_tool runs in a new
user and network namespace (`unshare -Urn`, no other privilege needed),
bridges a TUN device to an IPStack and moves 2 MiB each way between the
stack and socat. The bytes must arrive with equal SHA-256 in both directions,
and tshark, validating TCP checksums, must find every segment of the bridge's
capture good.

Usage: kernel_tcp.py <path of kernel_tcp_tool>
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

in_ci = os.environ.get("CI") == "true"


def cannot(reason):
    print("kernel TCP check not run: " + reason)
    sys.exit(1 if in_ci else 77)


for program in ("unshare", "socat", "tshark", "ip"):
    if shutil.which(program) is None:
        cannot(program + " is not installed (scripts/setup installs it)")
probe = subprocess.run(["unshare", "-Urn", "true"], capture_output=True, text=True)
if probe.returncode != 0:
    cannot("user and network namespaces are not available here: " + probe.stderr.strip())

with tempfile.TemporaryDirectory() as scratch:
    to_stack = os.urandom(2 * 1024 * 1024)
    with open(os.path.join(scratch, "to-stack"), "wb") as f:
        f.write(to_stack)
    run = subprocess.run(["unshare", "-Urn", sys.argv[1], scratch], capture_output=True, text=True, timeout=280)
    if run.returncode == 77:
        cannot(run.stderr.strip())
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        sys.exit(1)
    report = json.loads(run.stdout)
    with open(os.path.join(scratch, "from-stack"), "rb") as f:
        from_stack = f.read()
    assert report["sentBytes"] == 2 * 1024 * 1024, report
    assert len(from_stack) == report["sentBytes"], (len(from_stack), report)
    assert hashlib.sha256(from_stack).hexdigest() == report["sentSha256"], "stack to kernel: bytes differ"
    assert report["receivedBytes"] == len(to_stack), report
    assert hashlib.sha256(to_stack).hexdigest() == report["receivedSha256"], "kernel to stack: bytes differ"

    out = subprocess.run(["tshark", "-r", os.path.join(scratch, "bridge.pcap"), "-o", "tcp.check_checksum:TRUE",
                          "-Y", "tcp", "-T", "fields", "-e", "ipv6.src", "-e", "tcp.checksum.status",
                          "-e", "tcp.len"], check=True, capture_output=True, text=True).stdout
rows = [line.split("\t") for line in out.splitlines() if line]
ours = [r for r in rows if r[0] == "fd7a:115c:a1e0::2"]
kernels = [r for r in rows if r[0] == "fd7a:115c:a1e0::1"]
bad = [r for r in rows if r[1] != "1"]
assert not bad, "segments with a bad checksum: %r" % bad[:5]
assert sum(int(r[2]) for r in ours) >= 2 * 1024 * 1024, "the stack's payload in the capture"
assert sum(int(r[2]) for r in kernels) >= 2 * 1024 * 1024, "the kernel's payload in the capture"
print("kernel TCP: 2 MiB each way with equal SHA-256; %d segments (%d ours, %d the kernel's), every checksum good"
      % (len(rows), len(ours), len(kernels)))
