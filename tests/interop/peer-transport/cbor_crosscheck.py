#!/usr/bin/env python3
"""Checks the Fernhop address text against cbor2, an independent CBOR codec.

Usage: cbor_crosscheck.py <path of fernhop_address_tool>

Part one writes addresses with our code and decodes them with cbor2: the
map's keys, order and values must follow the address rules, and cbor2 must
re-encode the decoded value to the very same bytes (definite lengths, shortest
arguments). Part two writes address texts with cbor2 (extra and mistyped keys,
region and node fields the writer never produces) and checks what our parser
reads from them; part three feeds it CBOR outside the accepted subset.

Exits 77 (skipped) when cbor2 cannot be imported, 1 under CI=true.
"""

import base64
import json
import os
import random
import subprocess
import sys

try:
    import cbor2
except ImportError:
    # Debian's python3-cbor2 belongs to the system interpreter; a python3 found
    # first on PATH (a virtual environment, pyenv) may not see it.
    system_python = "/usr/bin/python3"
    if (os.environ.get("FERNHOP_CROSSCHECK_REEXEC") != "1" and os.path.exists(system_python)
            and os.path.realpath(sys.executable) != os.path.realpath(system_python)):
        os.environ["FERNHOP_CROSSCHECK_REEXEC"] = "1"
        os.execv(system_python, [system_python] + sys.argv)
    if os.environ.get("CI") == "true":
        print("FAILED: cbor2 (python3-cbor2) is not available and CI=true")
        sys.exit(1)
    print("cbor2 is not available: skipped")
    sys.exit(77)


class Tool:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("tool ended early")
        answer = json.loads(line)
        if "toolError" in answer:
            raise RuntimeError("tool error: " + answer["toolError"])
        return answer

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=60)


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def text_of(value):
    return "fh" + b64url(cbor2.dumps(value))


def raw_text(data):
    return "fh" + b64url(data)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL %s %s" % (name, detail))


# ---- random addresses in the tool's JSON form ----

def random_node(rng, region_id):
    def text_or_empty(candidates):
        return rng.choice([""] + candidates)
    return {
        "Name": text_or_empty(["relay-a", "n\u00e9", "\u6c34"]),
        "RegionID": region_id,
        "HostName": text_or_empty(["derp.example.net", "relay-%d.example.org" % rng.randrange(100)]),
        "CertName": text_or_empty(["cert.example.net"]),
        "IPv4": text_or_empty(["192.0.2.1", "none"]),
        "IPv6": text_or_empty(["2001:db8::1", "none"]),
        "STUNPort": rng.choice([0, 3478, -1, 65535, 2**40]),
        "DERPPort": rng.choice([0, 443, 8443, -7]),
        "InsecureForTests": rng.random() < 0.3,
        "STUNOnly": rng.random() < 0.25,
    }


def random_address(rng):
    def key_or_none(zero_allowed=True):
        choice = rng.random()
        if choice < 0.3:
            return None
        if zero_allowed and choice < 0.4:
            return "00" * 32
        return bytes(rng.randrange(256) for _ in range(32)).hex()
    regions = []
    for index in range(rng.choice([0, 0, 1, 2, 5])):
        region_id = rng.choice([1, 7, 900, -3])
        regions.append({
            "RegionID": region_id,
            "RegionCode": rng.choice(["", "fra"]),
            "RegionName": rng.choice(["", "Frankfurt"]),
            "Nodes": [random_node(rng, region_id) for _ in range(rng.choice([0, 1, 3]))],
        })
    return {
        "p": bytes(rng.randrange(256) for _ in range(32)).hex(),
        "k": key_or_none(),
        "q": key_or_none(),
        "i": rng.choice([0, 0, -1, 1, 24, 2**40, -2**63, 2**63 - 1]),
        "regions": regions,
    }


def expected_map(address):
    """The CBOR map that the writer must produce, as an ordered dict."""
    out = {"p": bytes.fromhex(address["p"])}
    for key in ("k", "q"):
        value = address[key]
        if value is not None and any(bytes.fromhex(value)):
            out[key] = bytes.fromhex(value)
    if address["regions"]:
        regions = []
        for region in address["regions"]:
            nodes = []
            for node in region["Nodes"]:
                if node["STUNOnly"]:
                    continue
                entry = {}
                if node["HostName"]:
                    entry["h"] = node["HostName"]
                elif node["Name"]:
                    entry["n"] = node["Name"]
                for key, field in (("t", "CertName"), ("4", "IPv4"), ("6", "IPv6")):
                    if node[field]:
                        entry[key] = node[field]
                for key, field in (("s", "STUNPort"), ("d", "DERPPort")):
                    if node[field] != 0:
                        entry[key] = node[field]
                if node["InsecureForTests"]:
                    entry["x"] = True
                nodes.append(entry)
            regions.append({"N": nodes} if nodes else {})
        out["r"] = regions
    if address["i"] != 0:
        out["i"] = address["i"]
    return out


def ordered(value):
    """Dicts as lists of pairs, so that comparisons see the key order."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def check_writer(tool, checks, rng):
    for n in range(150):
        address = random_address(rng)
        text = tool.call({"op": "write", "address": address})["text"]
        name = "write#%d" % n
        checks.check(name + " prefix", text.startswith("fh") and "=" not in text, text[:8])
        body = unb64url(text[2:])
        decoded = cbor2.loads(body)
        checks.check(name + " map", ordered(decoded) == ordered(expected_map(address)),
                     "%r != %r" % (decoded, expected_map(address)))
        checks.check(name + " canonical", cbor2.dumps(decoded) == body, body.hex())
        # The text reads back: keys and region ID kept, regions renumbered.
        parsed = tool.call({"op": "parse", "text": text})
        checks.check(name + " parses", "address" in parsed, str(parsed))
        if "address" in parsed:
            back = parsed["address"]
            kept = (back["p"] == address["p"] and back["i"] == address["i"]
                    and [r["RegionID"] for r in back["regions"]] == list(range(1, len(address["regions"]) + 1)))
            checks.check(name + " round trip", kept, str(back))

    # The minimal address: 37 CBOR bytes, 52 characters.
    minimal = {"p": "ab" * 32, "k": None, "q": None, "i": 0, "regions": []}
    text = tool.call({"op": "write", "address": minimal})["text"]
    checks.check("write minimal", len(text) == 52 and unb64url(text[2:]) == bytes.fromhex("a161705820") + b"\xab" * 32,
                 text)


# ---- texts written by cbor2, read by our parser ----

P = bytes(range(1, 33))


def expect_address(tool, checks, name, value, expected):
    answer = tool.call({"op": "parse", "text": text_of(value)})
    got = answer.get("address")
    checks.check(name, got == expected, "got %r" % answer)


def expect_error(tool, checks, name, text, case, message=""):
    answer = tool.call({"op": "parse", "text": text})
    checks.check(name, answer.get("error") == case and answer.get("message") == message, "got %r" % answer)


def node_json(name="", region_id=0, host="", cert="", ipv4="", ipv6="", stun=0, derp=0, insecure=False):
    return {"Name": name, "RegionID": region_id, "HostName": host, "CertName": cert, "IPv4": ipv4, "IPv6": ipv6,
            "STUNPort": stun, "DERPPort": derp, "InsecureForTests": insecure, "STUNOnly": False}


def check_parser(tool, checks):
    base = {"p": P.hex(), "k": None, "q": None, "i": 0, "regions": []}
    expect_address(tool, checks, "parse minimal", {"p": P}, base)
    expect_address(tool, checks, "parse keys", {"q": b"\x05" * 32, "p": P, "k": b"\x00" * 32, "zz": [1, "x", None]},
                   dict(base, k="00" * 32, q="05" * 32))
    expect_address(tool, checks, "parse region id", {"p": P, "i": -2**63}, dict(base, i=-2**63))
    expect_address(tool, checks, "parse region fields",
                   {"p": P, "i": 3, "r": [
                       {"i": 12, "c": "ams", "m": "Amsterdam", "N": [
                           {"h": "h1", "n": "n1", "i": 5, "t": "c1", "4": "192.0.2.9", "6": "::1", "s": -1,
                            "d": 443, "x": True, "unknown": None},
                           {"n": "n2", "i": 0, "x": False}]},
                       {"i": 0, "c": 7, "m": b"name"},
                       {"N": []},
                       {"i": -4}]},
                   dict(base, i=3, regions=[
                       {"RegionID": 12, "RegionCode": "ams", "RegionName": "Amsterdam", "Nodes": [
                           node_json("n1", 5, "h1", "c1", "192.0.2.9", "::1", -1, 443, True),
                           node_json("n2", 12)]},
                       {"RegionID": 2, "RegionCode": "2", "RegionName": "", "Nodes": []},
                       {"RegionID": 3, "RegionCode": "3", "RegionName": "", "Nodes": []},
                       {"RegionID": -4, "RegionCode": "-4", "RegionName": "", "Nodes": []}]))
    expect_address(tool, checks, "parse mistyped node fields",
                   {"p": P, "r": [{"N": [{"h": 1, "n": b"x", "t": None, "4": True, "6": [], "s": "1", "d": False,
                                           "x": 1, "i": "5"}]}]},
                   dict(base, regions=[{"RegionID": 1, "RegionCode": "1", "RegionName": "",
                                        "Nodes": [node_json(region_id=1)]}]))

    expect_error(tool, checks, "refuse empty body", "fh", "invalidAddress", "truncated or nested CBOR")
    expect_error(tool, checks, "refuse array", text_of([P]), "invalidAddress", "missing node public key")
    expect_error(tool, checks, "refuse p text", text_of({"p": "x"}), "invalidAddress", "missing node public key")
    expect_error(tool, checks, "refuse p 31", text_of({"p": P[:31]}), "invalidKey")
    expect_error(tool, checks, "refuse k 16", text_of({"p": P, "k": P[:16]}), "invalidKey")
    expect_error(tool, checks, "refuse q int", text_of({"p": P, "q": 1}), "invalidKey")
    expect_error(tool, checks, "refuse i text", text_of({"p": P, "i": "1"}), "invalidAddress", "invalid region ID")
    expect_error(tool, checks, "refuse r map", text_of({"p": P, "r": {}}), "invalidAddress", "invalid regions")
    expect_error(tool, checks, "refuse region null", text_of({"p": P, "r": [None]}), "invalidAddress",
                 "null or invalid region")
    expect_error(tool, checks, "refuse N text", text_of({"p": P, "r": [{"N": "x"}]}), "invalidAddress",
                 "invalid nodes")
    expect_error(tool, checks, "refuse node 5", text_of({"p": P, "r": [{"N": [5]}]}), "invalidAddress",
                 "null or invalid node")


def nested_arrays(depth):
    """Arrays inside each other whose innermost (empty) one sits at depth
    `depth` when the outermost is the value of a top-level map key."""
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def check_outside_subset(tool, checks):
    cases = [
        ("float value", cbor2.dumps({"p": P, "i": 1.0}), "unsupported CBOR value"),
        ("half float", bytes.fromhex("f90000"), "unsupported CBOR value"),
        ("undefined", cbor2.dumps(cbor2.undefined), "unsupported CBOR value"),
        ("simple value", cbor2.dumps(cbor2.CBORSimpleValue(16)), "unsupported CBOR value"),
        ("tag", cbor2.dumps(cbor2.CBORTag(24, {"p": P})), "unsupported CBOR type"),
        ("bignum", cbor2.dumps({"p": P, "i": 2**64}), "unsupported CBOR type"),
        ("integer overflow", cbor2.dumps({"p": P, "i": 2**63}), "integer overflow"),
        ("negative overflow", cbor2.dumps({"p": P, "i": -2**63 - 1}), "integer overflow"),
        ("integer key", cbor2.dumps({1: P}), "invalid or duplicate map key"),
        ("duplicate key", bytes.fromhex("a2") + cbor2.dumps("p")[0:2] + cbor2.dumps(P) + cbor2.dumps("p")[0:2]
         + cbor2.dumps(P), "invalid or duplicate map key"),
        ("indefinite map", bytes.fromhex("bf6170") + cbor2.dumps(P) + b"\xff", "indefinite CBOR is unsupported"),
        ("trailing data", cbor2.dumps({"p": P}) + b"\x00", "trailing CBOR data"),
        ("bad UTF-8 key", bytes.fromhex("a162c328") + cbor2.dumps(P), "invalid UTF-8"),
        ("deep nesting", cbor2.dumps({"p": P, "z": nested_arrays(25)}), "truncated or nested CBOR"),
    ]
    for name, data, message in cases:
        expect_error(tool, checks, "refuse " + name, raw_text(data), "invalidAddress", message)
    # An item at depth 24 (the top map is depth 0) is still accepted.
    ok = tool.call({"op": "parse", "text": text_of({"p": P, "z": nested_arrays(24)})})
    checks.check("accept nesting 24", "address" in ok, str(ok))


def main():
    if len(sys.argv) != 2:
        print("usage: cbor_crosscheck.py <fernhop_address_tool>")
        return 2
    tool = Tool(sys.argv[1])
    checks = Checks()
    try:
        check_writer(tool, checks, random.Random(20240611))
        check_parser(tool, checks)
        check_outside_subset(tool, checks)
    finally:
        status = tool.close()
    checks.check("tool exit status", status == 0, str(status))
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
