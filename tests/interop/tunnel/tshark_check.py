#!/usr/bin/env python3
"""Reads a handshake and transport data of ours with tshark's WireGuard
dissector, given the initiator's keys as a keylog: the dissector must find
each handshake message's receiver by its MAC1, decrypt the initiator's static
key and the response, and decrypt the inner IPv6 packets; an initiation with
one MAC1 bit changed must name no receiver.

Usage: tshark_check.py <path of tunnel_tool>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

tshark = shutil.which("tshark")
if tshark is None:
    print("tshark is not installed (scripts/setup installs it)")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

with tempfile.TemporaryDirectory() as scratch:
    capture = os.path.join(scratch, "tunnel.pcap")
    keylog = os.path.join(scratch, "keylog")
    info = json.loads(subprocess.run([sys.argv[1], "pcap", capture, keylog], check=True,
                                     capture_output=True).stdout)
    fields = ["frame.number", "wg.type", "wg.receiver_pubkey", "wg.static", "wg.handshake_ok",
              "wg.keepalive", "wg.counter", "ipv6.src", "ipv6.dst", "udp.payload"]
    command = [tshark, "-r", capture, "-o", "wg.keylog_file:" + keylog, "-o", "wg.dissect_packet:TRUE",
               "-d", "udp.port==51820,wg", "-T", "fields", "-E", "separator=|", "-E", "occurrence=l"]
    for field in fields:
        command += ["-e", field]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
rows = [dict(zip(fields, line.split("|"))) for line in out.splitlines()]
assert len(rows) == 7, out

initiation, response, keepalive = rows[0], rows[1], rows[2]
assert initiation["wg.type"] == "1", initiation
assert initiation["wg.receiver_pubkey"] == info["responderPublic"], "MAC1 of the initiation"
assert initiation["wg.static"] == info["initiatorPublic"], "decrypted static key"
assert response["wg.type"] == "2", response
assert response["wg.receiver_pubkey"] == info["initiatorPublic"], "MAC1 of the response"
assert response["wg.handshake_ok"] == "1", "the dissector completed the handshake"
assert keepalive["wg.type"] == "4" and keepalive["wg.keepalive"] != "", keepalive
for row, inner in zip(rows[3:6], info["inner"]):
    assert row["wg.type"] == "4", row
    assert row["ipv6.src"] == "fd7a:115c:a1e0::1" and row["ipv6.dst"] == "fd7a:115c:a1e0::2", row
    assert row["udp.payload"] != "" and inner.endswith(row["udp.payload"]), (row, inner)
tampered = rows[6]
assert tampered["wg.type"] == "1" and tampered["wg.receiver_pubkey"] == "", tampered
print("tshark: MAC1 valid on both handshake messages, handshake and 3 inner packets decrypted")
