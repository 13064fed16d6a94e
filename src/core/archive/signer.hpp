#pragma once
// An owned signer: a parsed private key that makes SSH signatures and can wipe
// its key material. Owned by one caller at a time (the registry, under its
// lock, or one request).

#include <string_view>

#include "core/archive/private_key.hpp"
#include "sshagent/wire/signature_check.hpp"

namespace velthor::core::archive::ssh {

class OwnedSigner {
public:
    explicit OwnedSigner(ParsedPrivateKey parsed) noexcept
        : private_(std::move(parsed.key)), publicKey_(std::move(parsed.publicKey)) {}
    ~OwnedSigner() { Destroy(); }
    OwnedSigner(const OwnedSigner&) = delete;
    OwnedSigner& operator=(const OwnedSigner&) = delete;

    const PublicKey& publicKey() const noexcept { return publicKey_; }

    // The raw signature bytes of the payload under `algorithm`: "rsa-sha2-256"
    // or "rsa-sha2-512" (RSASSA-PKCS1-v1_5, RFC 8332) for an RSA key,
    // "ssh-ed25519" for an Ed25519 key. Any other pairing, or a destroyed
    // signer, fails with keyAccessFailed.
    Bytes SignWithAlgorithm(ByteView payload, std::string_view algorithm) const;

    // Releases the key; OpenSSL overwrites the private exponent, primes and CRT
    // values of an RSA key, and the private bytes of Ed25519 and EC keys, as it
    // frees them. The signer cannot sign any more.
    void Destroy() noexcept { private_.reset(); }
    bool destroyed() const noexcept { return private_ == nullptr; }

private:
    base::EvpPkeyPtr private_;
    PublicKey publicKey_;
};

}  // namespace velthor::core::archive::ssh
