#pragma once
// The SSH side of the archive: the one-shot "sign", "check_key" and "verify"
// requests, catalog public keys, and the signer registry behind the handles.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/archive/signer.hpp"

namespace velthor::core::archive::cryptobridge {

inline constexpr std::size_t sshRequestLimit = 2097152;
inline constexpr std::size_t privateKeyLimit = 1048576;
inline constexpr std::size_t publicKeyLimit = 16384;
inline constexpr std::size_t payloadLimit = 262144;
inline constexpr std::size_t signatureLimit = 16384;

// The SSH signature blob of the payload: flags 2 "rsa-sha2-256" and 4
// "rsa-sha2-512" for an RSA key, 0 "ssh-ed25519" for an Ed25519 key; anything
// else fails with signingUnavailable (SHA-1 "ssh-rsa" is never made).
Bytes signWithFlags(const ssh::OwnedSigner& signer, ByteView payload, std::uint32_t flags);

Bytes SignPrivate(ByteView privateKey, ByteView publicKey, ByteView payload, std::uint32_t flags);
void ValidatePrivate(ByteView privateKey, ByteView publicKey);
void VerifySignature(ByteView publicKey, ByteView payload, ByteView signature, std::uint32_t flags);

// One SSH request document to its response: a signature blob or the byte 0x01.
SecretBytes handleSSHRequest(std::string_view request);

// The SSH wire encoding of a valid catalog entry's public key.
Bytes PublicKey(std::string_view entry);

class Registry {
public:
    // `next` is the last handle given out; the process's registry starts at 0.
    explicit Registry(std::uint64_t next = 0) noexcept : next_(next) {}

    // The process's one registry; it lives as long as the process.
    static Registry& shared();

    // A new handle for the item's signer (from 1 upwards, never reused). Fails
    // on any refusal or when the handle space is used up.
    std::uint64_t Parse(std::string_view item, std::string_view vaultID, std::string_view entry);
    // Signs under the lock; an unknown handle fails.
    Bytes Sign(std::uint64_t handle, ByteView data, std::uint32_t flags);
    // Wipes and forgets the handle's key; an unknown handle is ignored.
    void Destroy(std::uint64_t handle);

private:
    std::mutex lock_;
    std::uint64_t next_;
    std::map<std::uint64_t, std::unique_ptr<ssh::OwnedSigner>> signers_;
};

}  // namespace velthor::core::archive::cryptobridge
