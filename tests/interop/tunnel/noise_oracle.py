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
3. Both again with the responder under load (the paper's cookie mechanism):
   - the oracle under load answers our initiation with a cookie reply of its
     own making (cookie = MAC(secret, source address), XChaCha20-Poly1305
     with the key HASH("cookie--" || its static key) and our MAC1 as
     associated data); ours must send the same initiation again, body and
     MAC1 unchanged, with MAC2 = MAC(cookie, message up to MAC2);
   - ours under load answers the oracle's initiation with a cookie reply that
     the oracle opens (its receiver index, key and associated data checked);
     a MAC2 made with a wrong cookie gets a cookie reply again, with the same
     cookie, and the initiation with the right MAC2 is answered.
XChaCha20-Poly1305 is HChaCha20, written here from the XChaCha draft and
checked against its vectors, in front of python3-cryptography's
ChaCha20-Poly1305.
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
LABEL_COOKIE = b"cookie--"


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


def hchacha20(key, nonce):
    """HChaCha20 (draft-irtf-cfrg-xchacha, 2.2): the ChaCha20 block function's
    20 rounds over key and 16-byte nonce, without the final addition; words
    0-3 and 12-15 of the state."""
    mask = 0xFFFFFFFF

    def rotate(value, count):
        return ((value << count) & mask) | (value >> (32 - count))

    def quarter(state, a, b, c, d):
        state[a] = (state[a] + state[b]) & mask
        state[d] = rotate(state[d] ^ state[a], 16)
        state[c] = (state[c] + state[d]) & mask
        state[b] = rotate(state[b] ^ state[c], 12)
        state[a] = (state[a] + state[b]) & mask
        state[d] = rotate(state[d] ^ state[a], 8)
        state[c] = (state[c] + state[d]) & mask
        state[b] = rotate(state[b] ^ state[c], 7)

    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce))
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            quarter(state, a, b, c, d)
    return struct.pack("<8I", *(state[0:4] + state[12:16]))


def XSEAL(key, nonce, plaintext, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])).encrypt(b"\0" * 4 + nonce[16:], plaintext, aad)


def XOPEN(key, nonce, ciphertext, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])).decrypt(b"\0" * 4 + nonce[16:], ciphertext, aad)


def check_xchacha_vectors():
    """draft-irtf-cfrg-xchacha: the HChaCha20 vector of 2.2.1 and the AEAD
    vector of A.3.1."""
    subkey = hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927"))
    check(subkey.hex() == "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc", "HChaCha20 vector")
    key = bytes(range(0x80, 0xA0))
    nonce = bytes(range(0x40, 0x58))
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    text = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
            b"sunscreen would be it.")
    sealed = XSEAL(key, nonce, text, aad)
    check(sealed.hex() == "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa644"
                          "0bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e"
                          "3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
                          "c0875924c1c7987947deafd8780acf49", "XChaCha20-Poly1305 vector")
    check(XOPEN(key, nonce, sealed, aad) == text, "XChaCha20-Poly1305 vector opens")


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


def with_mac2(message, cookie):
    return message[:-16] + MAC(cookie, message[:-16])


def cookie_reply(message, sender, responder_public, source):
    """The cookie reply of a responder under load to a handshake message from
    source (IPv4 address and port), with a cookie secret of its own."""
    cookie = MAC(os.urandom(32), source)
    nonce = os.urandom(24)
    sealed = XSEAL(HASH(LABEL_COOKIE + responder_public), nonce, cookie, message[-32:-16])
    return struct.pack("<II", 3, sender) + nonce + sealed, cookie


def open_cookie_reply(reply, message, responder_public):
    """The cookie in a cookie reply that answers our message."""
    check(len(reply) == 64 and reply[:4] == b"\3\0\0\0", "cookie reply shape")
    check(reply[4:8] == message[4:8], "the cookie reply names our sender index")
    cookie = XOPEN(HASH(LABEL_COOKIE + responder_public), reply[8:32], reply[32:64], message[-32:-16])
    check(len(cookie) == 16, "a 16-byte cookie")
    return cookie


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


def oracle_responds(tool, static_private, our_private, psk, under_load=False):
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
        if under_load:
            source = socket.inet_aton(peer[0]) + struct.pack(">H", peer[1])
            reply, cookie = cookie_reply(message, sender, static_public, source)
            server.sendto(reply, peer)
            again, peer = server.recvfrom(2048)
            check(again[:-16] == message[:-16], "the same initiation again, body and MAC1")
            check(again[-16:] == MAC(cookie, again[:-16]), "MAC2 made with the oracle's cookie")
            message = again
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


def oracle_initiates(tool, static_private, our_private, psk, under_load=False):
    static_public, our_public = public_of(static_private), public_of(our_private)
    child = subprocess.Popen([tool, "respond", our_private.hex(), static_public.hex(), psk.hex()] +
                             (["load"] if under_load else []), stdout=subprocess.PIPE)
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
        initiation = with_macs(body, our_public)
        if under_load:
            client.sendto(initiation, ("127.0.0.1", port))
            reply, _ = client.recvfrom(2048)
            cookie = open_cookie_reply(reply, initiation, our_public)
            wrong = bytes([cookie[0] ^ 1]) + cookie[1:]
            client.sendto(with_mac2(initiation, wrong), ("127.0.0.1", port))
            reply, _ = client.recvfrom(2048)
            check(open_cookie_reply(reply, initiation, our_public) == cookie,
                  "a wrong MAC2 gets the same cookie again, not a response")
            initiation = with_mac2(initiation, cookie)
        client.sendto(initiation, ("127.0.0.1", port))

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
    check_xchacha_vectors()
    for round_number in range(3):
        under_load = round_number == 2
        keys = [os.urandom(32) for _ in range(3)]
        oracle_responds(tool, *keys, under_load=under_load)
        keys = [os.urandom(32) for _ in range(3)]
        oracle_initiates(tool, *keys, under_load=under_load)
    print("noise oracle: 6 handshakes in both roles, 2 of them under load with cookie replies both ways, "
          "transport both ways: passed")


if __name__ == "__main__":
    main()
