#!/usr/bin/env python3
"""An independent WireGuard (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) written
from the WireGuard paper with Debian's python3-cryptography (X25519,
ChaCha20-Poly1305) and hashlib.blake2s, completing handshakes with ours over
loopback UDP in both roles.

Usage: noise_oracle.py <path of tunnel_tool>

1. Ours initiates: the oracle checks MAC1 and the zero MAC2, opens the static
   key and a timestamp within a minute of now, answers, and then checks the
   confirming keepalive (counter 0) and one data message (counter 1) whose
   inner packet it reads; it answers with a padded inner packet that ours must
   return cut to its stated length.
2. The oracle initiates: ours answers (MAC1 checked with the oracle's key),
   the oracle's first data message confirms the session and ours answers it.
"""

import hashlib
import hmac
import os
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"


def HASH(data):
    return hashlib.blake2s(data).digest()


def MAC(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, t = [], b""
    for i in range(1, n + 1):
        t = HMAC(t0, t + bytes([i]))
        out.append(t)
    return out


def public_of(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def new_private():
    return X25519PrivateKey.generate().private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())


def DH(private, public):
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(public))


def AEAD(key, counter, plaintext, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plaintext, aad)


def OPEN(key, counter, ciphertext, aad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), ciphertext, aad)


def initial():
    c = HASH(CONSTRUCTION)
    return c, HASH(c + IDENTIFIER)


def tai64n(t):
    return struct.pack(">QI", int(t) + 2 ** 62 + 10, int((t % 1) * 1e9))


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def check_macs(message, receiver_public):
    mac1_key = HASH(LABEL_MAC1 + receiver_public)
    check(MAC(mac1_key, message[:-32]) == message[-32:-16], "MAC1 of our message")
    check(message[-16:] == b"\0" * 16, "MAC2 is zero without a cookie")


def with_macs(body, receiver_public):
    mac1 = MAC(HASH(LABEL_MAC1 + receiver_public), body)
    return body + mac1 + b"\0" * 16


class Session:
    def __init__(self, send_key, receive_key, remote_index):
        self.send_key, self.receive_key, self.remote_index = send_key, receive_key, remote_index
        self.counter = 0

    def seal(self, payload):
        padded = payload + b"\0" * (-len(payload) % 16)
        message = struct.pack("<IIQ", 4, self.remote_index, self.counter) + AEAD(self.send_key, self.counter, padded, b"")
        self.counter += 1
        return message

    def open(self, message, local_index, expected_counter):
        kind, receiver, counter = struct.unpack("<IIQ", message[:16])
        check(kind == 4 and receiver == local_index, "transport header")
        check(counter == expected_counter, "counter %d, expected %d" % (counter, expected_counter))
        return OPEN(self.receive_key, counter, message[16:], b"")


def ipv6_packet(payload):
    source = bytes.fromhex("fd7a115ca1e0000000000000000000aa")
    destination = bytes.fromhex("fd7a115ca1e0000000000000000000bb")
    udp = struct.pack(">HHHH", 5000, 6000, 8 + len(payload), 0xFFFF) + payload
    return bytes([0x60, 0, 0, 0]) + struct.pack(">HBB", len(udp), 17, 64) + source + destination + udp


def inner_payload(packet):
    check(packet[0] >> 4 == 6, "inner IPv6 packet")
    length = 40 + struct.unpack(">H", packet[4:6])[0]
    return packet[:length]


def oracle_responds(tool, static_private, our_private, psk):
    static_public, our_public = public_of(static_private), public_of(our_private)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    server.settimeout(10)
    child = subprocess.Popen([tool, "initiate", our_private.hex(), static_public.hex(), psk.hex(),
                              str(server.getsockname()[1])], stdout=subprocess.PIPE)
    try:
        message, peer = server.recvfrom(2048)
        check(len(message) == 148 and message[:4] == b"\1\0\0\0", "initiation shape")
        check_macs(message, static_public)
        sender = struct.unpack("<I", message[4:8])[0]
        ephemeral = message[8:40]
        c, h = initial()
        h = HASH(h + static_public)
        c = KDF(1, c, ephemeral)[0]
        h = HASH(h + ephemeral)
        c, k = KDF(2, c, DH(static_private, ephemeral))
        peer_static = OPEN(k, 0, message[40:88], h)
        check(peer_static == our_public, "static key of the initiator")
        h = HASH(h + message[40:88])
        c, k = KDF(2, c, DH(static_private, peer_static))
        stamp = OPEN(k, 0, message[88:116], h)
        h = HASH(h + message[88:116])
        check(abs(struct.unpack(">Q", stamp[:8])[0] - (2 ** 62 + 10) - time.time()) < 60, "timestamp is now")

        responder_ephemeral = new_private()
        responder_public = public_of(responder_ephemeral)
        c = KDF(1, c, responder_public)[0]
        h = HASH(h + responder_public)
        c = KDF(1, c, DH(responder_ephemeral, ephemeral))[0]
        c = KDF(1, c, DH(responder_ephemeral, our_public))[0]
        c, tau, k = KDF(3, c, psk)
        h = HASH(h + tau)
        empty = AEAD(k, 0, b"", h)
        local_index = 0x5eed1234
        body = struct.pack("<III", 2, local_index, sender) + responder_public + empty
        server.sendto(with_macs(body, our_public), peer)
        t1, t2 = KDF(2, c, b"")
        session = Session(t2, t1, sender)

        keepalive, _ = server.recvfrom(2048)
        check(len(keepalive) == 32 and session.open(keepalive, local_index, 0) == b"", "keepalive")
        data, _ = server.recvfrom(2048)
        inner = inner_payload(session.open(data, local_index, 1))
        check(inner.endswith(b"from the initiator under test"), "inner packet of ours")

        reply = ipv6_packet(b"from the oracle responder")
        server.sendto(session.seal(reply), peer)
        out, _ = child.communicate(timeout=20)
        check(child.returncode == 0, "tool exit %d" % child.returncode)
        check(out.decode().strip() == reply.hex(), "ours returned the oracle's packet cut to its length")
    finally:
        if child.poll() is None:
            child.kill()
        server.close()


def oracle_initiates(tool, static_private, our_private, psk):
    static_public, our_public = public_of(static_private), public_of(our_private)
    child = subprocess.Popen([tool, "respond", our_private.hex(), static_public.hex(), psk.hex()],
                             stdout=subprocess.PIPE)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.bind(("127.0.0.1", 0))
    client.settimeout(10)
    try:
        port = int(child.stdout.readline())
        ephemeral_private = new_private()
        ephemeral = public_of(ephemeral_private)
        c, h = initial()
        h = HASH(h + our_public)
        c = KDF(1, c, ephemeral)[0]
        h = HASH(h + ephemeral)
        c, k = KDF(2, c, DH(ephemeral_private, our_public))
        encrypted_static = AEAD(k, 0, static_public, h)
        h = HASH(h + encrypted_static)
        c, k = KDF(2, c, DH(static_private, our_public))
        encrypted_stamp = AEAD(k, 0, tai64n(time.time()), h)
        h = HASH(h + encrypted_stamp)
        local_index = 0x0badcafe
        body = struct.pack("<II", 1, local_index) + ephemeral + encrypted_static + encrypted_stamp
        client.sendto(with_macs(body, our_public), ("127.0.0.1", port))

        response, peer = client.recvfrom(2048)
        check(len(response) == 92 and response[:4] == b"\2\0\0\0", "response shape")
        check_macs(response, static_public)
        sender, receiver = struct.unpack("<II", response[4:12])
        check(receiver == local_index, "response names our index")
        responder_public = response[12:44]
        c = KDF(1, c, responder_public)[0]
        h = HASH(h + responder_public)
        c = KDF(1, c, DH(ephemeral_private, responder_public))[0]
        c = KDF(1, c, DH(static_private, responder_public))[0]
        c, tau, k = KDF(3, c, psk)
        h = HASH(h + tau)
        check(OPEN(k, 0, response[44:60], h) == b"", "empty payload of the response")
        t1, t2 = KDF(2, c, b"")
        session = Session(t1, t2, sender)

        first = ipv6_packet(b"from the oracle initiator")
        client.sendto(session.seal(first), peer)
        check(child.stdout.readline().decode().strip() == first.hex(), "ours read the oracle's first packet")
        reply, _ = client.recvfrom(2048)
        inner = inner_payload(session.open(reply, local_index, 0))
        check(inner.endswith(b"from the responder under test"), "inner packet of ours")
        child.wait(timeout=20)
        check(child.returncode == 0, "tool exit %d" % child.returncode)
    finally:
        if child.poll() is None:
            child.kill()
        client.close()


def main():
    tool = sys.argv[1]
    for round_number in range(3):
        keys = [os.urandom(32) for _ in range(3)]
        oracle_responds(tool, *keys)
        keys = [os.urandom(32) for _ in range(3)]
        oracle_initiates(tool, *keys)
    print("noise oracle: 6 handshakes in both roles, transport both ways: passed")


if __name__ == "__main__":
    main()
