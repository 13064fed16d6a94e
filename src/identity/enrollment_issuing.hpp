#pragma once
// Issuing an enrollment: the realm's two key pairs, and the enrollment of one
// device (its device and routing credentials, the signed document, the
// envelope sealed to the device). Issuing is a pure computation; nothing is
// stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::identity {

// Sets every byte of `data` to zero in place (the size stays). For buffers
// that held key material or an enrollment document.
void wipeData(std::span<std::uint8_t> data) noexcept;
void wipeData(std::string& data) noexcept;

namespace VelthorIdentity {

// A P-256 key pair as texts: base58 of the 33-byte compressed public point and
// of the 32-byte raw private scalar. The private text is wiped with the value.
struct RealmKeyPair {
    std::string publicKey;
    std::string privateKey;

    RealmKeyPair(std::string publicKey, std::string privateKey);
    RealmKeyPair(const RealmKeyPair&) = delete;
    RealmKeyPair& operator=(const RealmKeyPair&) = delete;
    RealmKeyPair(RealmKeyPair&&) noexcept = default;
    RealmKeyPair& operator=(RealmKeyPair&&) noexcept;
    ~RealmKeyPair();
};

// A fresh random key pair: a realm's root key pair or its request key pair.
RealmKeyPair generateRealmKeyPair();

// Checks the inputs, mints the device's two credentials (same realm, device
// key, roles and issue time; rights only on the device credential), fills,
// signs and seals the enrollment document to the device, and returns the
// envelope JSON.
//
// Failures: invalidToken for the origin ("https", host, optional port only),
// now outside 0 ..< 2^53, 1 to 3 distinct roles, 1 to 32 valid rights, the
// approver role without a request private key (or one without the role), a
// request key equal to the root key, a request key pair that does not match,
// a fact written twice, an envelope over 32768 bytes; invalidApproverPrivateKey
// for a private key text, invalidRootPublicKey for a public key text (root,
// device and request alike), invalidRootPrivateKey when the root private key
// does not belong to the root public key; errors of the crypto, token and JSON
// layers pass unchanged. The document and signed document texts are wiped on
// every path.
std::string issueRealmEnrollment(std::string_view devicePublicKey, const std::vector<RealmRole>& roles,
                                 const std::vector<RealmRight>& rights, const VelthorRootPublicKey& rootPublicKey,
                                 std::string_view rootPrivateKeyBase58, std::string_view requestPublicKeyBase58,
                                 std::optional<std::string_view> requestPrivateKeyBase58, std::string_view origin,
                                 Seconds now, std::optional<std::string_view> serviceAccountToken);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
