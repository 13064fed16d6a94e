#include "crypto/hpke.hpp"

#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "crypto/hash.hpp"

namespace velthor::crypto::hpke {

namespace {

// RFC 9180 identifiers: DHKEM(P-256, HKDF-SHA256) = 0x0010, HKDF-SHA256 =
// 0x0001, AES-256-GCM = 0x0002.
constexpr std::uint8_t kKemSuiteId[] = {'K', 'E', 'M', 0x00, 0x10};
constexpr std::uint8_t kHpkeSuiteId[] = {'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x02};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;
constexpr std::size_t kHashSize = 32;   // Nh, Nsecret
constexpr std::size_t kHpkeKeySize = 32;    // Nk
constexpr std::size_t kNonceSize = 12;  // Nn
constexpr std::size_t kScalarSize = 32;

ByteView text(std::string_view value) {
    return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

SecretBytes labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
    SecretBytes labeledIkm;
    labeledIkm.append(text(kVersionLabel));
    labeledIkm.append(suiteId);
    labeledIkm.append(text(label));
    labeledIkm.append(ikm);
    return hkdfExtract(salt, labeledIkm);
}

SecretBytes labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
    Bytes labeledInfo{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    for (ByteView part : {text(kVersionLabel), suiteId, text(label), info}) {
        labeledInfo.insert(labeledInfo.end(), part.begin(), part.end());
    }
    return hkdfExpand(prk, labeledInfo, length);
}

SecretBytes extractAndExpand(ByteView dh, ByteView kemContext) {
    const SecretBytes eaePrk = labeledExtract(kKemSuiteId, {}, "eae_prk", dh);
    return labeledExpand(kKemSuiteId, eaePrk, "shared_secret", kemContext, kHashSize);
}

Bytes kemContext(ByteView enc, const P256PublicKey& recipient) {
    const auto recipientBytes = recipient.x963();
    Bytes context(enc.begin(), enc.end());
    context.insert(context.end(), recipientBytes.begin(), recipientBytes.end());
    return context;
}

struct Encapsulation {
    SecretBytes sharedSecret;
    Bytes enc;
};

Encapsulation encap(const P256PublicKey& recipient, const P256PrivateKey& ephemeral) {
    const auto ephemeralPublic = ephemeral.publicKey().x963();
    Encapsulation out{{}, Bytes(ephemeralPublic.begin(), ephemeralPublic.end())};
    const SecretBytes dh = ephemeral.sharedSecret(recipient);
    out.sharedSecret = extractAndExpand(dh, kemContext(out.enc, recipient));
    return out;
}

SecretBytes decap(ByteView enc, const P256PrivateKey& recipient) {
    // fromX963 refuses anything but a 65-byte uncompressed point on the curve.
    const P256PublicKey ephemeral = P256PublicKey::fromX963(enc);
    const SecretBytes dh = recipient.sharedSecret(ephemeral);
    return extractAndExpand(dh, kemContext(enc, recipient.publicKey()));
}

struct Context {
    SecretBytes key;
    Bytes baseNonce;
    SecretBytes exporterSecret;  // only when asked for
};

Context keySchedule(ByteView sharedSecret, ByteView info, bool withExporter) {
    const SecretBytes pskIdHash = labeledExtract(kHpkeSuiteId, {}, "psk_id_hash", {});
    const SecretBytes infoHash = labeledExtract(kHpkeSuiteId, {}, "info_hash", info);
    Bytes context{kModeBase};
    context.insert(context.end(), pskIdHash.begin(), pskIdHash.end());
    context.insert(context.end(), infoHash.begin(), infoHash.end());
    // Base mode: the psk is empty.
    const SecretBytes secret = labeledExtract(kHpkeSuiteId, sharedSecret, "secret", {});

    Context out;
    out.key = labeledExpand(kHpkeSuiteId, secret, "key", context, kHpkeKeySize);
    const SecretBytes nonce = labeledExpand(kHpkeSuiteId, secret, "base_nonce", context, kNonceSize);
    out.baseNonce.assign(nonce.begin(), nonce.end());
    if (withExporter) out.exporterSecret = labeledExpand(kHpkeSuiteId, secret, "exp", context, kHashSize);
    return out;
}

}  // namespace

Sealed seal(const P256PublicKey& recipient, ByteView info, ByteView aad, ByteView plaintext) {
    return testing::sealWithEphemeral(recipient, P256PrivateKey::generate(), info, aad, plaintext);
}

SecretBytes open(const P256PrivateKey& recipient, ByteView encapsulatedKey, ByteView info, ByteView aad,
                 ByteView ciphertext) {
    const SecretBytes sharedSecret = decap(encapsulatedKey, recipient);
    const Context context = keySchedule(sharedSecret, info, false);
    // Single-shot: sequence number 0, so the nonce is the base nonce itself.
    return aes256GcmOpen(context.key, context.baseNonce, ciphertext, aad);
}

namespace testing {

Sealed sealWithEphemeral(const P256PublicKey& recipient, const P256PrivateKey& ephemeral, ByteView info,
                         ByteView aad, ByteView plaintext) {
    Encapsulation encapsulation = encap(recipient, ephemeral);
    const Context context = keySchedule(encapsulation.sharedSecret, info, false);
    return Sealed{std::move(encapsulation.enc), aes256GcmSeal(context.key, context.baseNonce, plaintext, aad)};
}

KeySchedule senderKeySchedule(const P256PublicKey& recipient, const P256PrivateKey& ephemeral, ByteView info) {
    Encapsulation encapsulation = encap(recipient, ephemeral);
    Context context = keySchedule(encapsulation.sharedSecret, info, true);
    return KeySchedule{std::move(encapsulation.enc), std::move(encapsulation.sharedSecret), std::move(context.key),
                       std::move(context.baseNonce), std::move(context.exporterSecret)};
}

KeySchedule recipientKeySchedule(const P256PrivateKey& recipient, ByteView encapsulatedKey, ByteView info) {
    SecretBytes sharedSecret = decap(encapsulatedKey, recipient);
    Context context = keySchedule(sharedSecret, info, true);
    return KeySchedule{Bytes(encapsulatedKey.begin(), encapsulatedKey.end()), std::move(sharedSecret),
                       std::move(context.key), std::move(context.baseNonce), std::move(context.exporterSecret)};
}

P256PrivateKey deriveKeyPair(ByteView ikm) {
    const SecretBytes dkpPrk = labeledExtract(kKemSuiteId, {}, "dkp_prk", ikm);
    for (unsigned counter = 0; counter <= 255; ++counter) {
        const std::uint8_t counterByte[1] = {static_cast<std::uint8_t>(counter)};
        // The P-256 bitmask is 0xff: the candidate is used whole.
        const SecretBytes candidate = labeledExpand(kKemSuiteId, dkpPrk, "candidate", counterByte, kScalarSize);
        try {
            return P256PrivateKey::fromRaw(candidate);
        } catch (const CryptoError& error) {
            if (error.code() != CryptoErrorCode::invalidKey) throw;
        }
    }
    throw CryptoError(CryptoErrorCode::invalidKey, "DeriveKeyPair found no valid scalar");
}

}  // namespace testing

}  // namespace velthor::crypto::hpke
