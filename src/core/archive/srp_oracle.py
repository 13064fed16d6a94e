#!/usr/bin/env python3
"""Independent model of the sign-in's SRP-6a client values (standard library only).

Reads SRP request documents, one JSON object per line, on standard input and
writes one line per request: the compact JSON response, or "error" when the
request is refused. The group prime is derived here from its defining formula
(RFC 3526: 2^4096 - 2^4032 - 1 + 2^64 * (floor(2^3966 * pi) + 240904)), with pi
computed by Machin's formula, so it does not share the archive's constant.
With the argument "prime" it prints the prime as lower-case hex instead.
"""

import base64
import hashlib
import json
import re
import sys


def pi_times_power_of_two(bits):
    """floor(pi * 2^bits), from pi = 16 atan(1/5) - 4 atan(1/239)."""
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inverse(x):
        total = term = one // x
        square = x * x
        n = 1
        sign = -1
        while term:
            term //= square
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total

    return (16 * arctan_inverse(5) - 4 * arctan_inverse(239)) >> guard


N = 2**4096 - 2**4032 - 1 + 2**64 * (pi_times_power_of_two(3966) + 240904)
G = 5
N_LENGTH = 512


class Refused(Exception):
    pass


def require(condition):
    if not condition:
        raise Refused()


def H(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def minimal_bytes(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def padded(value):
    return value.to_bytes(N_LENGTH, "big")


def srp_integer(text, maximum):
    require(isinstance(text, str) and 1 <= len(text) <= maximum)
    require(re.fullmatch(r"[0-9a-f]+", text) is not None)
    value = int(text, 16)
    require(value > 0)
    return value


def srp_secret(secret):
    require(len(secret) == 32)
    value = int.from_bytes(secret, "big")
    require(value > 0)
    return value


def power(base, exponent):
    require(0 <= exponent and exponent.bit_length() <= 512)
    return pow(base % N, exponent, N)


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode_bytes(request, name):
    text = request.get(name)
    if text is None:
        return b""
    require(isinstance(text, str) and len(text) % 4 == 0)
    return base64.b64decode(text, validate=True)


def answer(request):
    op = request.get("op")
    secret = decode_bytes(request, "secretA")
    if op == "public":
        return {"sharedA": format(power(G, srp_secret(secret)), "x")}
    require(op == "proof")
    a = srp_secret(secret)
    A = srp_integer(request.get("sharedA", ""), 1024)
    B = srp_integer(request.get("sharedB", ""), 1024)
    x = srp_integer(request.get("srpX", ""), 64)
    require(B % N > 1)
    salt = decode_bytes(request, "salt")
    require(1 <= len(salt) <= 64)
    identity = request.get("identity", "")
    require(isinstance(identity, str) and re.fullmatch(r"[A-Za-z0-9_-]{43}", identity) is not None)
    require(power(G, a) == A)
    k = int.from_bytes(H(minimal_bytes(N), padded(G)), "big")
    u = int.from_bytes(H(padded(A), padded(B)), "big")
    require(u != 0)
    v = power(G, x)
    S = power((B - k * v) % N, a + u * x)
    K = H(format(S, "x").encode())
    hn = H(minimal_bytes(N))
    hg = H(bytes([G]))
    hng = bytes(p ^ q for p, q in zip(hn, hg))
    M1 = H(hng, H(identity.encode()), salt, minimal_bytes(A), minimal_bytes(B), K)
    M2 = H(minimal_bytes(A), M1, K)
    return {
        "key": base64.b64encode(K).decode(),
        "clientHash": base64url(M1),
        "serverHash": base64url(M2),
    }


def main():
    if sys.argv[1:] == ["prime"]:
        print(format(N, "x"))
        return
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            response = json.dumps(answer(json.loads(line)), separators=(",", ":"))
        except (Refused, ValueError):
            response = "error"
        print(response, flush=True)


if __name__ == "__main__":
    main()
