#include "identity/enrollment_issuing.hpp"

#include <algorithm>
#include <array>

#include "biscuit/token.hpp"
#include "crypto/p256.hpp"
#include "identity/approval_request.hpp"
#include "identity/base58.hpp"
#include "identity/credentials.hpp"
#include "identity/enrollment.hpp"
#include "identity/frame.hpp"
#include "base/secret_bytes.hpp"
#include "base/base64.hpp"

namespace velthor::identity {
namespace {

bool hasDistinctRoles(const std::vector<RealmRole>& roles) {
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (std::find(roles.begin() + static_cast<std::ptrdiff_t>(i) + 1, roles.end(), roles[i]) != roles.end()) {
            return false;
        }
    }
    return true;
}

bool isValidRight(const RealmRight& right) {
    return std::find(realmRightOperations.begin(), realmRightOperations.end(), right.operation) != realmRightOperations.end() &&
           isRealmFactText(right.scope.vault) && isRealmFactText(right.scope.item) &&
           isRealmFactText(right.scope.field);
}

// Mints one credential token with the root key and reads it back as the
// device will; returns its base64url text.
std::string mintCredential(const RealmCredential& credential, RealmCredentialKind kind,
                           const crypto::P256PrivateKey& rootPrivateKey) {
    const std::vector<biscuit::Fact> facts = realmCredentialFacts(credential, kind);
    // No fact twice (two equal rights would make two equal facts).
    requireRealmFactSet(facts, facts);
    const Bytes token = biscuit::serialize(biscuit::build(facts, rootPrivateKey));
    (void)readRealmCredential(token, credential.realm, credential.realm, credential.issuedAt,
                              RealmTokenShape::credential, kind);
    return base::encodeBase64URL(token);
}

}  // namespace

void wipeData(std::span<std::uint8_t> data) noexcept { base::secureWipe(data.data(), data.size()); }

void wipeData(std::string& data) noexcept {
    // Zero the whole capacity (earlier, longer contents may sit past the size)
    // and keep the size, as zero bytes.
    const std::size_t size = data.size();
    data.resize(data.capacity());
    base::secureWipe(data.data(), data.size());
    data.resize(size);
}

namespace VelthorIdentity {

RealmKeyPair::RealmKeyPair(std::string publicKey, std::string privateKey)
    : publicKey(std::move(publicKey)), privateKey(std::move(privateKey)) {}

RealmKeyPair& RealmKeyPair::operator=(RealmKeyPair&& other) noexcept {
    if (this != &other) {
        base::secureWipe(privateKey);
        publicKey = std::move(other.publicKey);
        privateKey = std::move(other.privateKey);
    }
    return *this;
}

RealmKeyPair::~RealmKeyPair() { base::secureWipe(privateKey); }

RealmKeyPair generateRealmKeyPair() {
    const crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
    const base::SecretBytes scalar = key.raw();
    return RealmKeyPair(base58Encode(key.publicKey().compressed()), base58Encode(scalar.span()));
}

std::string issueRealmEnrollment(std::string_view devicePublicKey, const std::vector<RealmRole>& roles,
                                 const std::vector<RealmRight>& rights, const VelthorRootPublicKey& rootPublicKey,
                                 std::string_view rootPrivateKeyBase58, std::string_view requestPublicKeyBase58,
                                 std::optional<std::string_view> requestPrivateKeyBase58, std::string_view origin,
                                 Seconds now, std::optional<std::string_view> serviceAccountToken) {
    // 1-5. The plain inputs.
    if (!isRealmOrigin(origin)) throwInvalidToken();
    if (!isRealmInteger(now)) throwInvalidToken();
    if (roles.empty() || roles.size() > maximumRealmRoles || !hasDistinctRoles(roles)) throwInvalidToken();
    if (rights.empty() || rights.size() > maximumRealmRights) throwInvalidToken();
    if (!std::all_of(rights.begin(), rights.end(), isValidRight)) throwInvalidToken();
    const bool approver = std::find(roles.begin(), roles.end(), RealmRole::approver) != roles.end();
    if (approver != requestPrivateKeyBase58.has_value()) throwInvalidToken();

    // 6. The root key pair belongs together.
    const crypto::P256PrivateKey rootPrivateKey = signingPrivateKeyFromBase58(rootPrivateKeyBase58);
    const std::string& realm = rootPublicKey.base58();
    const crypto::P256PublicKey root = signingPublicKeyFromBase58(realm);
    if (rootPrivateKey.publicKey().compressed() != root.compressed()) {
        throwIdentityError(VelthorIdentityErrorCode::invalidRootPrivateKey);
    }
    // 7. The device key and the request key, which is no root key.
    const crypto::P256PublicKey device = signingPublicKeyFromBase58(devicePublicKey);
    const crypto::P256PublicKey requestKey = signingPublicKeyFromBase58(requestPublicKeyBase58);
    if (requestKey.compressed() == root.compressed()) throwInvalidToken();

    RealmEnrollmentDocument document;
    // 8. The request private key, for an approver.
    if (requestPrivateKeyBase58) {
        const crypto::P256PrivateKey requestPrivateKey = signingPrivateKeyFromBase58(*requestPrivateKeyBase58);
        if (requestPrivateKey.publicKey().compressed() != requestKey.compressed()) throwInvalidToken();
        const base::SecretBytes scalar = requestPrivateKey.raw();
        document.requestPrivateKey = base::encodeBase64URL(scalar.span());
    }

    // 9-11. The two credentials and the request public key's text.
    const auto deviceKey = device.compressed();
    RealmCredential credential{realm, Bytes(deviceKey.begin(), deviceKey.end()), roles, now, rights};
    document.credential = mintCredential(credential, RealmCredentialKind::device, rootPrivateKey);
    document.requestPublicKey = base::encodeBase64URL(requestKey.x963());
    credential.scopes.clear();
    document.routingCredential = mintCredential(credential, RealmCredentialKind::routing, rootPrivateKey);

    // 12. The rest of the document.
    document.realm = realm;
    document.origin = std::string(origin);
    document.rootPublicKey = realm;
    if (serviceAccountToken) document.serviceAccountToken = std::string(*serviceAccountToken);

    // 13-16. Signed and sealed to the device; the document and signed-document
    // texts live in wiping buffers that are zeroed when sealing returns or fails.
    std::string envelope = sealRealmEnrollment(document, rootPrivateKey, device);
    if (envelope.size() > maximumRealmEnrollmentEnvelopeBytes) throwInvalidToken();
    return envelope;
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
