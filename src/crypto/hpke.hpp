#pragma once
// HPKE (RFC 9180), base mode, suite DHKEM(P-256, HKDF-SHA256) / HKDF-SHA256 /
// AES-256-GCM (kem 0x0010, kdf 0x0001, aead 0x0002), single-shot.

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"

namespace velthor::crypto::hpke {

inline constexpr std::size_t kEncapsulatedKeySize = 65;  // X9.63 ephemeral public key

struct Sealed {
    Bytes encapsulatedKey;  // enc, 65 bytes
    Bytes ciphertext;       // ciphertext || tag
};

Sealed seal(const P256PublicKey& recipient, ByteView info, ByteView aad, ByteView plaintext);
// Fails with CryptoError(authenticationFailed) when the ciphertext does not open,
// invalidKey when enc is not a valid point.
SecretBytes open(const P256PrivateKey& recipient, ByteView encapsulatedKey, ByteView info, ByteView aad,
                 ByteView ciphertext);

namespace testing {
// Known-answer tests only: seal with a fixed ephemeral key.
Sealed sealWithEphemeral(const P256PublicKey& recipient, const P256PrivateKey& ephemeral, ByteView info,
                         ByteView aad, ByteView plaintext);

// Known-answer tests only: the values of the base-mode key schedule.
struct KeySchedule {
    Bytes encapsulatedKey;  // enc
    SecretBytes sharedSecret;
    SecretBytes key;
    Bytes baseNonce;
    SecretBytes exporterSecret;
};
// Encap with the given ephemeral key, then KeySchedule.
KeySchedule senderKeySchedule(const P256PublicKey& recipient, const P256PrivateKey& ephemeral, ByteView info);
// Decap, then KeySchedule; fails as open does for a bad enc.
KeySchedule recipientKeySchedule(const P256PrivateKey& recipient, ByteView encapsulatedKey, ByteView info);
// DeriveKeyPair of DHKEM(P-256, HKDF-SHA256).
P256PrivateKey deriveKeyPair(ByteView ikm);
}  // namespace testing

}  // namespace velthor::crypto::hpke
