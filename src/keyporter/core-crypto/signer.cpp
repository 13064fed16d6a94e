/*
 * Signs and verifies payloads under SSH algorithm names, using OpenSSL's one-shot digest calls.
 * Both directions go through algorithmFor, so they accept the same pairs of key type and name.
 * Signing reports trouble by failing with keyAccessFailed, while verification returns false for a
 * refused pair or signature. Signatures here are the raw bytes, without the algorithm name that an
 * SSH signature blob carries.
 */
#include "keyporter/core-crypto/signer.hpp"

namespace velthor::keyporter::corecrypto::ssh {
namespace {
// OpenSSL is handed a non-null pointer even for an empty payload.
const unsigned char* dataOf(ByteView bytes) noexcept {
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}
}  // namespace

// The key type and the name must both fit; ECDSA keys have no entry and give nullopt. Ed25519
// carries a null digest name because it hashes internally and OpenSSL accepts no separate digest
// for it. That null is a valid result, distinct from nullopt.
std::optional<AlgorithmDigest> algorithmFor(KeyType type, std::string_view algorithm) noexcept {
    if (type == KeyType::rsa && algorithm == "rsa-sha2-256") return AlgorithmDigest{"SHA256"};
    if (type == KeyType::rsa && algorithm == "rsa-sha2-512") return AlgorithmDigest{"SHA512"};
    if (type == KeyType::ed25519 && algorithm == "ssh-ed25519") return AlgorithmDigest{nullptr};
    return std::nullopt;
}

Bytes OwnedSigner::SignWithAlgorithm(ByteView payload, std::string_view algorithm) const {
    constexpr auto failure = CoreCryptoErrorCode::keyAccessFailed;
    const auto digest = algorithmFor(publicKey_.type, algorithm);
    ossl::require(private_ != nullptr && digest.has_value(), failure);
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    ossl::require(context != nullptr, failure);
    ossl::require(EVP_DigestSignInit_ex(context.get(), nullptr, digest->digest, nullptr, nullptr, private_.get(),
                                        nullptr) == 1,
                  failure);
    std::size_t length = 0;
    // With a null output this call only reports the largest size needed. The second call takes
    // that size as the buffer's capacity and replaces it with the length written, hence the
    // resize.
    ossl::require(EVP_DigestSign(context.get(), nullptr, &length, dataOf(payload), payload.size()) == 1, failure);
    Bytes signature(length);
    ossl::require(EVP_DigestSign(context.get(), signature.data(), &length, dataOf(payload), payload.size()) == 1,
                  failure);
    signature.resize(length);
    return signature;
}

bool verifyWithAlgorithm(const PublicKey& publicKey, ByteView payload, std::string_view algorithm,
                         ByteView signature) {
    const auto digest = algorithmFor(publicKey.type, algorithm);
    if (!digest) return false;
    const base::EvpPkeyPtr key = makeVerificationKey(publicKey);
    Bytes padded(signature.begin(), signature.end());
    if (publicKey.type == KeyType::rsa) {
        const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        // OpenSSL requires an RSA signature exactly as long as the modulus, so a 255-byte one for
        // a 256-byte key gets one leading zero. Longer ones must be refused first, or the unsigned
        // subtraction would wrap.
        if (padded.size() > size) return false;
        padded.insert(padded.begin(), size - padded.size(), 0);
    }
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit_ex(context.get(), nullptr, digest->digest, nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    // The comparison with 1 matters: OpenSSL can return a negative value on error, which would
    // convert to true.
    return EVP_DigestVerify(context.get(), dataOf(padded), padded.size(), dataOf(payload), payload.size()) == 1;
}

}  // namespace velthor::keyporter::corecrypto::ssh
