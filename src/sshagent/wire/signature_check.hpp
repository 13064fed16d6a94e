#pragma once
// The checks of SSH signatures that the SSH agent and the core's key archive
// make the same way: the digest of a signature algorithm for a key type, and
// the verification of a signature by a public key.

#include <optional>
#include <string_view>

#include "base/openssl_handles.hpp"
#include "crypto/core_crypto_encoding.hpp"
#include "sshagent/wire/ssh_wire.hpp"

namespace velthor::sshagent::wire {

// The digest of an SSH signature algorithm for a key type: "rsa-sha2-256"
// SHA-256 and "rsa-sha2-512" SHA-512 (RSA), "ssh-ed25519" none (Ed25519),
// "ecdsa-sha2-nistp256" SHA-256, "ecdsa-sha2-nistp384" SHA-384 and
// "ecdsa-sha2-nistp521" SHA-512 (ECDSA on that curve, RFC 5656); nullopt for
// any other pairing.
struct AlgorithmDigest {
    const char* digest;  // null for Ed25519
};
std::optional<AlgorithmDigest> algorithmFor(KeyType type, std::string_view algorithm) noexcept;

// True when `signature` is a valid signature of `payload` by the RSA, Ed25519
// or ECDSA key under `algorithm`. A short RSA signature is left-padded to the
// modulus length before it is checked, as OpenSSH does; an ECDSA signature is
// the blob "mpint r, mpint s" in canonical form, nothing after it.
bool verifyWithAlgorithm(const PublicKey& publicKey, ByteView payload, std::string_view algorithm,
                         ByteView signature);

// An OpenSSL public key for verification (RSA, Ed25519 or ECDSA).
base::EvpPkeyPtr makeVerificationKey(const PublicKey& publicKey);

}  // namespace velthor::sshagent::wire
