/*
 * Verifies SSH signatures by turning the key and the signature into the forms OpenSSL expects. The
 * algorithm name is first matched to the key type, which yields the digest; then the key is built,
 * an ECDSA signature is re-encoded as DER, an RSA one is left-padded, and an Ed25519 one is used
 * as it is. A wrong pairing or a malformed signature gives false, whereas a key that OpenSSL
 * cannot build is an error with signingUnavailable. No state is kept between calls.
 */
#include "sshagent/wire/signature_check.hpp"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>

#include <algorithm>
#include <memory>

#include "sshagent/wire/key_params.hpp"

namespace velthor::sshagent::wire {
namespace {
// OpenSSL is handed a non-null pointer even for an empty payload.
const unsigned char* dataOf(ByteView bytes) noexcept {
    // Static, so that the address stays valid after the return; with a length of 0 the byte is not
    // read.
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
    // readMpint drops surplus leading zeros, so reading alone would accept several spellings of
    // one number. The string 00 00 00 02 00 05 reads as 5 but is written back as 00 00 00 01 05,
    // and the difference refuses it.
    if (!std::ranges::equal(canonical.bytes(), blob)) return std::nullopt;
    base::BignumPtr rNumber(BN_bin2bn(dataOf(r), static_cast<int>(r.size()), nullptr));
    base::BignumPtr sNumber(BN_bin2bn(dataOf(s), static_cast<int>(s.size()), nullptr));
    const EcdsaSigPtr signature(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over both numbers only on success. On failure the smart pointers still
    // own and free them; after success they must let go, or the numbers would be freed twice.
    if (!rNumber || !sNumber || !signature || ECDSA_SIG_set0(signature.get(), rNumber.get(), sNumber.get()) != 1) {
        return std::nullopt;
    }
    (void)rNumber.release();  // owned by the signature now
    (void)sNumber.release();
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which must go back through
    // OPENSSL_free. It is wrapped before the length check so that every return frees it.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    const auto release = [](unsigned char* bytes) { OPENSSL_free(bytes); };
    const std::unique_ptr<unsigned char, decltype(release)> owned(der, release);
    if (length <= 0) return std::nullopt;
    return Bytes(owned.get(), owned.get() + length);
}

}  // namespace

std::optional<AlgorithmDigest> algorithmFor(KeyType type, std::string_view algorithm) noexcept {
    if (type == KeyType::rsa && algorithm == "rsa-sha2-256") return AlgorithmDigest{"SHA256"};
    if (type == KeyType::rsa && algorithm == "rsa-sha2-512") return AlgorithmDigest{"SHA512"};
    // A null digest is a valid result, since Ed25519 takes the message without a separate hash; it
    // is not the same as nullopt, which refuses the pairing.
    if (type == KeyType::ed25519 && algorithm == "ssh-ed25519") return AlgorithmDigest{nullptr};
    // The name must be that of the key's own curve, so a P-256 key with "ecdsa-sha2-nistp384" is
    // refused. After isEcdsa, the default case can only be P-521.
    if (isEcdsa(type) && algorithm == keyTypeName(type)) {
        switch (type) {
            case KeyType::ecdsaP256: return AlgorithmDigest{"SHA256"};
            case KeyType::ecdsaP384: return AlgorithmDigest{"SHA384"};
            default: return AlgorithmDigest{"SHA512"};
        }
    }
    return std::nullopt;
}

base::EvpPkeyPtr makeVerificationKey(const PublicKey& publicKey) {
    constexpr auto failure = crypto::CoreCryptoErrorCode::signingUnavailable;
    if (publicKey.type == KeyType::ed25519) {
        base::EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.point.data(),
                                                  publicKey.point.size()));
        crypto::ossl::require(key != nullptr, failure);
        return key;
    }
    // Params reports its failures as keyAccessFailed; the catch below replaces that so that
    // callers see signingUnavailable for each key type.
    try {
        Params params;
        if (isEcdsa(publicKey.type)) {
            params.text(OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(curveNid(publicKey.type)));
            params.octets(OSSL_PKEY_PARAM_PUB_KEY, publicKey.point);
            return params.build("EC", EVP_PKEY_PUBLIC_KEY);
        }
        crypto::ossl::require(publicKey.type == KeyType::rsa, failure);
        // The temporary BIGNUM is gone at the end of the statement; number() has copied its bytes
        // into a buffer of its own by then.
        params.number(OSSL_PKEY_PARAM_RSA_N, crypto::ossl::fromBytes(publicKey.modulus, failure).get());
        params.number(OSSL_PKEY_PARAM_RSA_E, crypto::ossl::fromBytes(publicKey.exponent, failure).get());
        return params.build("RSA", EVP_PKEY_PUBLIC_KEY);
    } catch (const crypto::CoreCryptoError&) {
        fail(failure);
    }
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
        // For a 2048-bit key `size` is 256: a 255-byte signature gets one zero byte in front, and
        // one of 257 bytes is refused. That refusal also keeps the subtraction below from
        // wrapping.
        const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        if (padded.size() > size) return false;
        padded.insert(padded.begin(), size - padded.size(), 0);
    }
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit_ex(context.get(), nullptr, digest->digest, nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    // Compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative value for
    // other errors.
    return EVP_DigestVerify(context.get(), dataOf(padded), padded.size(), dataOf(payload), payload.size()) == 1;
}

}  // namespace velthor::sshagent::wire
