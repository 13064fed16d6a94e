/*
 * Builds the byte strings that token signatures cover, and turns wire keys and secrets into keys
 * that can check or make those signatures. Signing and verifying both take their payloads from
 * here, so changing a label, a field order or a width makes signatures on existing tokens fail. A
 * wire key goes through checkKeyForm and then fromWire, which yields a VerifyingKey whose verify
 * picks the algorithm by the stored key type. The proof of an unsealed token is tested by deriving
 * the public key from the secret and comparing it with the wire key.
 */
#include "biscuit/signature.hpp"


#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "biscuit/error.hpp"
#include "crypto/curve25519.hpp"
#include "crypto/error.hpp"

namespace velthor::biscuit::detail {

namespace {

// Appends raw bytes; the buffers are reserved to their final size first.
void appendRaw(Bytes& out, const void* data, std::size_t size) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (size == 0) return;
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}

void append(Bytes& out, std::string_view label) { appendRaw(out, label.data(), label.size()); }

void append(Bytes& out, ByteView data) { appendRaw(out, data.data(), data.size()); }

void appendLe32(Bytes& out, std::uint32_t value) {
    // Shifts fix the byte order whatever the host's is: 1 becomes 01 00 00 00.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    appendRaw(out, le, sizeof le);
}

void appendAlgorithm(Bytes& out, Algorithm algorithm) {
    appendLe32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(algorithm)));
}

using namespace std::string_view_literals;

constexpr std::uint32_t kPayloadVersion = 1;

}  // namespace

Bytes blockPayloadV1(ByteView block, const proto::PublicKey& nextKey, std::optional<ByteView> previousSignature,
                     std::optional<ByteView> externalSignature) {
    Bytes out;
    // 64 covers the 53 fixed bytes (labels 16 + 9 + 11 + 9, two 4-byte integers); 9 and 13 are the
    // lengths of the optional labels.
    out.reserve(64 + block.size() + nextKey.key.size() + (previousSignature ? previousSignature->size() + 9 : 0) +
                (externalSignature ? externalSignature->size() + 13 : 0));
    // The sv suffix keeps the literal's full length of 16. Converted from a plain char pointer,
    // the view would end at the leading NUL and the label would be empty.
    append(out, "\0BLOCK\0\0VERSION\0"sv);
    appendLe32(out, kPayloadVersion);
    append(out, "\0PAYLOAD\0"sv);
    append(out, block);
    append(out, "\0ALGORITHM\0"sv);
    appendAlgorithm(out, nextKey.algorithm);
    append(out, "\0NEXTKEY\0"sv);
    append(out, nextKey.key);
    // An absent signature leaves out its label too, so the payload of an authority block ends with
    // the next key. A present but empty view would still write the label.
    if (previousSignature) {
        append(out, "\0PREVSIG\0"sv);
        append(out, *previousSignature);
    }
    if (externalSignature) {
        append(out, "\0EXTERNALSIG\0"sv);
        append(out, *externalSignature);
    }
    return out;
}

Bytes blockPayloadV0(ByteView block, const proto::PublicKey& nextKey, std::optional<ByteView> externalSignature) {
    Bytes out;
    out.reserve(block.size() + 4 + nextKey.key.size() + (externalSignature ? externalSignature->size() : 0));
    append(out, block);
    // In v0 the external signature comes before the algorithm, not at the end as in v1, and no
    // labels mark the fields.
    if (externalSignature) append(out, *externalSignature);
    appendAlgorithm(out, nextKey.algorithm);
    append(out, nextKey.key);
    return out;
}

Bytes externalPayloadV1(ByteView block, ByteView previousSignature) {
    Bytes out;
    out.reserve(48 + block.size() + previousSignature.size());
    append(out, "\0EXTERNAL\0\0VERSION\0"sv);
    appendLe32(out, kPayloadVersion);
    append(out, "\0PAYLOAD\0"sv);
    append(out, block);
    append(out, "\0PREVSIG\0"sv);
    append(out, previousSignature);
    return out;
}

// Starts with the same bytes as blockPayloadV0 without an external signature, then adds the
// block's own signature, which ties the seal to it.
Bytes sealPayload(ByteView block, const proto::PublicKey& nextKey, ByteView signature) {
    Bytes out;
    out.reserve(block.size() + 4 + nextKey.key.size() + signature.size());
    append(out, block);
    appendAlgorithm(out, nextKey.algorithm);
    append(out, nextKey.key);
    append(out, signature);
    return out;
}

void checkKeyForm(const proto::PublicKey& key) {
    // Anything other than ed25519 is held to the secp256r1 form. The size is tested before the
    // prefix, so an empty key is never indexed.
    const bool ok = key.algorithm == Algorithm::ed25519
                        ? key.key.size() == 32
                        : key.key.size() == 33 && (key.key[0] == 0x02 || key.key[0] == 0x03);
    if (!ok) throw BiscuitError(BiscuitErrorCode::invalidKey);
}

VerifyingKey VerifyingKey::fromWire(const proto::PublicKey& key) {
    checkKeyForm(key);
    if (key.algorithm == Algorithm::ed25519) {
        Ed25519PublicKey ed;
        // The form check above guarantees 32 bytes here; the copy itself has no bound.
        std::copy(key.key.begin(), key.key.end(), ed.key.begin());
        return VerifyingKey(RootPublicKey(ed));
    }
    // A well-formed prefix and length can still encode no curve point; that failure is turned into
    // the token layer's own error type.
    try {
        return VerifyingKey(RootPublicKey(crypto::P256PublicKey::fromCompressed(key.key)));
    } catch (const crypto::CryptoError&) {
        throw BiscuitError(BiscuitErrorCode::invalidKey);
    }
}

VerifyingKey VerifyingKey::fromRoot(const RootPublicKey& key) { return VerifyingKey(key); }

bool VerifyingKey::verify(ByteView message, ByteView signature) const {
    if (const auto* p256 = std::get_if<crypto::P256PublicKey>(&key_)) return p256->verifyDer(message, signature);
    const auto& ed = std::get<Ed25519PublicKey>(key_);
    // The length test comes first, so a signature of another size is a plain false and never
    // reaches the Ed25519 routine.
    return signature.size() == 64 && crypto::ed25519Verify(ed.key, message, signature);
}

bool secretMatchesKey(ByteView secret, const proto::PublicKey& key) {
    if (secret.size() != 32) return false;
    if (key.algorithm == Algorithm::ed25519) {
        const auto derived = crypto::ed25519PublicKey(secret);
        return key.key.size() == derived.size() && std::equal(derived.begin(), derived.end(), key.key.begin());
    }
    return p256SecretForKey(secret, key).has_value();
}

std::optional<crypto::P256PrivateKey> p256SecretForKey(ByteView secret, const proto::PublicKey& key) {
    if (secret.size() != 32 || key.algorithm != Algorithm::secp256r1) return std::nullopt;
    try {
        crypto::P256PrivateKey made = crypto::P256PrivateKey::fromRaw(secret);
        const auto derived = made.publicKey().compressed();
        // Sizes are compared first because std::equal reads as many key bytes as the derived key
        // has.
        if (key.key.size() != derived.size() || !std::equal(derived.begin(), derived.end(), key.key.begin())) {
            return std::nullopt;
        }
        return made;
    } catch (const crypto::CryptoError&) {
        // A secret that makes no valid scalar counts as a mismatch, so callers handle one outcome
        // instead of an exception.
        return std::nullopt;
    }
}

}  // namespace velthor::biscuit::detail
