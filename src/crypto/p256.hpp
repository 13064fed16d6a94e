#pragma once
// P-256 (secp256r1) keys in their three forms, ECDSA over SHA-256 and ECDH.
//   raw private scalar: 32 bytes big-endian, 1 <= d < n
//   compressed public point: 33 bytes, prefix 02/03
//   X9.63 public point: 65 bytes, prefix 04
// Every public key is checked to lie on the curve when it is read.

#include <array>
#include <memory>

#include "crypto/bytes.hpp"

namespace velthor::crypto {

using EcdsaRawSignature = std::array<std::uint8_t, 64>;  // r || s

class P256PublicKey {
public:
    static P256PublicKey fromCompressed(ByteView bytes);  // 33 bytes
    static P256PublicKey fromX963(ByteView bytes);        // 65 bytes
    // Accepts either form by length.
    static P256PublicKey fromBytes(ByteView bytes);

    std::array<std::uint8_t, 33> compressed() const;
    std::array<std::uint8_t, 65> x963() const;

    // ECDSA/SHA-256 over message. Malformed signatures verify as false.
    bool verify(ByteView message, const EcdsaRawSignature& signature) const;
    bool verify(ByteView message, ByteView rawSignature64) const;
    bool verifyDer(ByteView message, ByteView derSignature) const;

    bool operator==(const P256PublicKey& other) const;

    struct Impl;
    explicit P256PublicKey(std::shared_ptr<const Impl> impl);
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // Checks 1 <= d < n; fails with invalidKey otherwise.
    static P256PrivateKey fromRaw(ByteView scalar32);

    SecretBytes raw() const;  // 32 bytes
    const P256PublicKey& publicKey() const { return public_; }

    EcdsaRawSignature sign(ByteView message) const;
    Bytes signDer(ByteView message) const;

    // ECDH: the 32-byte x coordinate of d * peer.
    SecretBytes sharedSecret(const P256PublicKey& peer) const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    // Only the factories pair a key with its public half: signing records
    // its signatures as verified under `pub`, so the two must belong together.
    P256PrivateKey(std::shared_ptr<const Impl> impl, P256PublicKey pub);

    std::shared_ptr<const Impl> impl_;
    P256PublicKey public_;
};

// Signature encodings. Fail with invalidSignature on malformed input.
Bytes ecdsaRawToDer(ByteView raw64);
EcdsaRawSignature ecdsaDerToRaw(ByteView der);

}  // namespace velthor::crypto
