#pragma once
// Signature payloads and signature checks of the token chain. Internal to the
// token layer (and its tests).
//
// Payload v1 (SignedBlock.version 1):
//   "\0BLOCK\0" "\0VERSION\0" u32le(1) "\0PAYLOAD\0" block
//   "\0ALGORITHM\0" i32le(alg(next)) "\0NEXTKEY\0" next
//   ["\0PREVSIG\0" previous signature] ["\0EXTERNALSIG\0" external signature]
// External signature v1:
//   "\0EXTERNAL\0" "\0VERSION\0" u32le(1) "\0PAYLOAD\0" block "\0PREVSIG\0" previous signature
// Payload v0 (first-party blocks without a version): block [external signature] i32le(alg) next
// Seal: block i32le(alg(next)) next signature, of the last block.

#include <optional>

#include "biscuit/keys.hpp"
#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"

namespace velthor::biscuit::detail {

using proto::ByteView;

Bytes blockPayloadV1(ByteView block, const proto::PublicKey& nextKey, std::optional<ByteView> previousSignature,
                     std::optional<ByteView> externalSignature);
Bytes blockPayloadV0(ByteView block, const proto::PublicKey& nextKey, std::optional<ByteView> externalSignature);
Bytes externalPayloadV1(ByteView block, ByteView previousSignature);
Bytes sealPayload(ByteView block, const proto::PublicKey& nextKey, ByteView signature);

// A key that signatures are checked with: P-256 (DER signatures) or Ed25519
// (64-byte signatures).
class VerifyingKey {
public:
    // Fails with invalidKey unless the key has its algorithm's length and form
    // and (secp256r1) lies on the curve.
    static VerifyingKey fromWire(const proto::PublicKey& key);
    static VerifyingKey fromRoot(const RootPublicKey& key);

    bool verify(ByteView message, ByteView signature) const;

private:
    explicit VerifyingKey(RootPublicKey key) : key_(std::move(key)) {}
    RootPublicKey key_;
};

// Checks the form of a wire key without decoding the point: 32 bytes for
// Ed25519, 33 bytes with prefix 02 or 03 for secp256r1. Fails with invalidKey.
void checkKeyForm(const proto::PublicKey& key);

// Whether `secret` is the private half of `key`: a 32-byte big-endian scalar
// for secp256r1, a 32-byte seed for Ed25519.
bool secretMatchesKey(ByteView secret, const proto::PublicKey& key);
// The same test for a secp256r1 key, answering with the private key that
// `secret` makes when it matches, so that a signer need not make it again.
std::optional<crypto::P256PrivateKey> p256SecretForKey(ByteView secret, const proto::PublicKey& key);

}  // namespace velthor::biscuit::detail
