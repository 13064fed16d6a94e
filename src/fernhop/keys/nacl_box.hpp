#pragma once
// NaCl crypto_box (X25519, HSalsa20, XSalsa20, Poly1305) as the transport
// uses it for disco messages and the relay handshake. A box is the 16-byte tag
// followed by the ciphertext; the nonce travels beside it in the caller's own
// format. seal and open derive the shared key on every call; a caller that
// exchanges many boxes with one peer derives it once (sharedKey) and seals and
// opens with it.

#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

struct NaClBox {
    NaClBox() = delete;

    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 24;
    static constexpr std::size_t tagSize = 16;

    // Checks, in order: the public key, then the private key, is 32 bytes
    // (TransportError invalidKey); the X25519 shared secret is not all zero
    // (FernhopCrypto::Error invalidKey); the nonce is 24 bytes (TransportError
    // invalidNonce).
    static Bytes seal(ByteView message, ByteView nonce, ByteView publicKey, ByteView privateKey);
    // A box shorter than 16 bytes fails with TransportError authenticationFailed
    // before anything else; then the checks of seal; a tag that does not verify
    // fails with TransportError authenticationFailed.
    static Bytes open(ByteView box, ByteView nonce, ByteView publicKey, ByteView privateKey);
    // The shared key (crypto_box_beforenm) of the peer's public key and the own
    // private key, with the key checks of seal in their order.
    static base::SecretBytes sharedKey(ByteView publicKey, ByteView privateKey);
    // seal and open with a shared key made by sharedKey: the same boxes as
    // seal and open by the two keys. A shared key that is not 32 bytes fails
    // with TransportError invalidKey, then the nonce as in seal; open checks
    // the box's length first.
    static Bytes sealWithKey(ByteView message, ByteView nonce, const base::SecretBytes& sharedKey);
    static Bytes openWithKey(ByteView box, ByteView nonce, const base::SecretBytes& sharedKey);
    // TransportError invalidKey when the private key is not 32 bytes.
    static Bytes publicKey(ByteView privateKey);
    // count bytes from the system's secure generator (nonces, ping payloads).
    static Bytes randomBytes(std::size_t count);
};

}  // namespace velthor::fernhop
