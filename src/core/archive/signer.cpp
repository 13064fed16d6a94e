/*
 * Signs a payload with the held private key through OpenSSL, after checking key and algorithm, and
 * raises one error code for each failed step, so that a caller gets a whole signature or none.
 */
#include "core/archive/signer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velthor::core::archive::ssh {
namespace {
// OpenSSL is handed a non-null pointer even for an empty payload.
const unsigned char* dataOf(ByteView bytes) noexcept {
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

Bytes OwnedSigner::SignWithAlgorithm(ByteView payload, std::string_view algorithm) const {
    constexpr auto failure = crypto::CoreCryptoErrorCode::keyAccessFailed;
    const auto digest = algorithmFor(publicKey_.type, algorithm);
    // Signatures are made with RSA and Ed25519 keys only.
    crypto::ossl::require(private_ != nullptr && digest.has_value() && !isEcdsa(publicKey_.type), failure);
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    crypto::ossl::require(context != nullptr, failure);
    crypto::ossl::require(EVP_DigestSignInit_ex(context.get(), nullptr, digest->digest, nullptr, nullptr, private_.get(),
                                        nullptr) == 1,
                  failure);
    // With a null buffer the first EVP_DigestSign only reports the largest size needed; the second
    // call signs. The one-shot form is required because Ed25519 cannot sign in streamed pieces.
    std::size_t length = 0;
    crypto::ossl::require(EVP_DigestSign(context.get(), nullptr, &length, dataOf(payload), payload.size()) == 1, failure);
    Bytes signature(length);
    crypto::ossl::require(EVP_DigestSign(context.get(), signature.data(), &length, dataOf(payload), payload.size()) == 1,
                  failure);
    // length now holds the bytes written, which may be fewer than first reported.
    signature.resize(length);
    return signature;
}

}  // namespace velthor::core::archive::ssh
