#!/usr/bin/env python3
"""Checks 1,000 packets built by the stack's builders with scapy (Debian's
python3-scapy): scapy's own checksums, lengths and header fields must agree.

Usage: scapy_checksums.py <path of tunnel_tool>
"""

import subprocess
import sys

from scapy.layers.inet import TCP, UDP
from scapy.layers.inet6 import IPv6

COUNT = 1000
lines = subprocess.run([sys.argv[1], "packets", str(COUNT)], check=True, capture_output=True,
                       text=True).stdout.split()
assert len(lines) == COUNT, len(lines)
seen = {"TCP": 0, "UDP": 0, "SYN": 0}
for index, line in enumerate(lines):
    raw = bytes.fromhex(line)
    packet = IPv6(raw)
    assert packet.version == 6 and packet.hlim == 64 and packet.tc == 0 and packet.fl == 0, index
    assert packet.plen == len(raw) - 40, index
    assert len(raw) <= 1280, index
    layer = packet[TCP] if TCP in packet else packet[UDP]
    name = "TCP" if TCP in packet else "UDP"
    seen[name] += 1
    stored = layer.chksum
    del layer.chksum
    recomputed = IPv6(bytes(packet))[name == "TCP" and TCP or UDP].chksum
    assert stored == recomputed, (index, name, hex(stored), hex(recomputed))
    if name == "UDP":
        assert layer.len == len(raw) - 40, index
        assert stored != 0, index
    else:
        syn = bool(layer.flags & 0x02)
        seen["SYN"] += syn
        assert layer.dataofs == (6 if syn else 5), index
        assert (layer.options == [("MSS", 1220)]) == syn, (index, layer.options)
        assert layer.urgptr == 0 and layer.reserved == 0, index
assert min(seen.values()) > 50, seen
print("scapy: %d packets (%d TCP, %d with SYN, %d UDP), checksums agree"
      % (COUNT, seen["TCP"], seen["SYN"], seen["UDP"]))
