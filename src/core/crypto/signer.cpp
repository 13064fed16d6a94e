/*
 * Makes and checks SSH signatures with OpenSSL's EVP calls. Both directions ask algorithmFor which
 * digest belongs to a key type and algorithm name, so they accept the same pairs, except that
 * signing refuses ECDSA keys. Signing reports its failures as keyAccessFailed, while verification
 * returns false for an unknown pair or a malformed signature. Before OpenSSL checks a signature,
 * ECDSA blobs are turned into DER and RSA ones are padded to the key's size.
 */
#include "core/crypto/signer.hpp"

#include <openssl/ecdsa.h>

#include <algorithm>
#include <memory>

namespace velthor::keyporter::corecrypto::ssh {
namespace {
// OpenSSL is handed a non-null pointer even for an empty payload.
const unsigned char* dataOf(ByteView bytes) noexcept {
    // Static, so the pointer outlives the call; callers pass it with a size of 0, so the byte
    // itself is not read.
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

using EcdsaSigPtr = base::OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;

// The DER form OpenSSL verifies of an SSH ECDSA signature blob (RFC 5656
// section 3.1.2: mpint r, mpint s). Only the canonical blob passes: both
// mpints minimal and non-negative, nothing after s.
std::optional<Bytes> ecdsaDerSignature(ByteView blob) {
    WireReader reader(blob);
    ByteView r;
    ByteView s;
    if (!reader.readMpint(r) || !reader.readMpint(s) || !reader.empty()) return std::nullopt;
    WireWriter canonical;
    canonical.mpint(r);
    canonical.mpint(s);
    if (!std::ranges::equal(canonical.bytes(), blob)) return std::nullopt;
    base::BignumPtr rNumber(BN_bin2bn(dataOf(r), static_cast<int>(r.size()), nullptr));
    base::BignumPtr sNumber(BN_bin2bn(dataOf(s), static_cast<int>(s.size()), nullptr));
    const EcdsaSigPtr signature(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Until then the two smart
    // pointers still free them on an early return; afterwards they must let go, or each number
    // would be freed twice.
    if (!rNumber || !sNumber || !signature || ECDSA_SIG_set0(signature.get(), rNumber.get(), sNumber.get()) != 1) {
        return std::nullopt;
    }
    (void)rNumber.release();  // owned by the signature now
    (void)sNumber.release();
    // With a null pointer here, i2d_ECDSA_SIG allocates the buffer itself, and that buffer has to
    // go back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    const auto release = [](unsigned char* bytes) { OPENSSL_free(bytes); };
    const std::unique_ptr<unsigned char, decltype(release)> owned(der, release);
    if (length <= 0) return std::nullopt;
    return Bytes(owned.get(), owned.get() + length);
}

}  // namespace

// An empty optional means the pair is refused, as for an RSA key with "ssh-rsa". A null digest
// inside a present result is different: Ed25519 is accepted and hashes internally, so OpenSSL must
// be given no digest name.
std::optional<AlgorithmDigest> algorithmFor(KeyType type, std::string_view algorithm) noexcept {
    if (type == KeyType::rsa && algorithm == "rsa-sha2-256") return AlgorithmDigest{"SHA256"};
    if (type == KeyType::rsa && algorithm == "rsa-sha2-512") return AlgorithmDigest{"SHA512"};
    if (type == KeyType::ed25519 && algorithm == "ssh-ed25519") return AlgorithmDigest{nullptr};
    if (isEcdsa(type) && algorithm == keyTypeName(type)) {
        switch (type) {
            case KeyType::ecdsaP256: return AlgorithmDigest{"SHA256"};
            case KeyType::ecdsaP384: return AlgorithmDigest{"SHA384"};
            default: return AlgorithmDigest{"SHA512"};
        }
    }
    return std::nullopt;
}

Bytes OwnedSigner::SignWithAlgorithm(ByteView payload, std::string_view algorithm) const {
    constexpr auto failure = CoreCryptoErrorCode::keyAccessFailed;
    const auto digest = algorithmFor(publicKey_.type, algorithm);
    // Signatures are made with RSA and Ed25519 keys only.
    ossl::require(private_ != nullptr && digest.has_value() && !isEcdsa(publicKey_.type), failure);
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    ossl::require(context != nullptr, failure);
    ossl::require(EVP_DigestSignInit_ex(context.get(), nullptr, digest->digest, nullptr, nullptr, private_.get(),
                                        nullptr) == 1,
                  failure);
    std::size_t length = 0;
    // The first call has no output buffer and only reports the largest size needed. The second
    // writes the signature and sets length to the bytes used, hence the resize.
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
    if (isEcdsa(publicKey.type)) {
        auto der = ecdsaDerSignature(signature);
        if (!der) return false;
        padded = std::move(*der);
    }
    if (publicKey.type == KeyType::rsa) {
        // OpenSSL wants an RSA signature exactly as long as the modulus, but a signer may have
        // dropped leading zeros. With a 2048-bit key, 255 bytes gain one zero in front to make
        // 256. The length test comes first because the unsigned subtraction would wrap for a
        // longer signature.
        const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        if (padded.size() > size) return false;
        padded.insert(padded.begin(), size - padded.size(), 0);
    }
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit_ex(context.get(), nullptr, digest->digest, nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    // A mismatch gives 0 and other errors may give a negative value, so only 1 counts as verified.
    return EVP_DigestVerify(context.get(), dataOf(padded), padded.size(), dataOf(payload), payload.size()) == 1;
}

}  // namespace velthor::keyporter::corecrypto::ssh
