/*
 * Turns a sealed enrollment envelope into a checked realm identity and keeps that envelope in the
 * secret store. Import and load share one path: the envelope is opened with the device key, the
 * service-account token is dropped, and makeRealmIdentityMaterial checks what remains. An import
 * then writes the original bytes, so a later load repeats the checks against the clock of its own
 * moment. A load suspends while the device key is read; generation_ and a comparison of the bytes
 * tell it whether the stored item changed in between.
 */
#include "identity/identity_store.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "identity/approval_request.hpp"
#include "identity/frame.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"

namespace velthor::identity {
namespace {

bool holdsRole(const RealmCredential& credential, RealmRole role) {
    return std::find(credential.roles.begin(), credential.roles.end(), role) != credential.roles.end();
}

// Makes role lists comparable whatever their order or repeats: {approver, requester} and
// {requester, approver} give equal sets.
std::set<RealmRole> roleSet(const RealmCredential& credential) {
    return std::set<RealmRole>(credential.roles.begin(), credential.roles.end());
}

crypto::P256PublicKey documentRootKey(const RealmEnrollmentDocument& document) {
    try {
        return signingPublicKeyFromBase58(document.rootPublicKey);
    } catch (const VelthorIdentityError&) {
        // Both kinds of failure, in the text and in the key itself, become one code, so the caller
        // sees a bad root key and not how it was bad.
        throwIdentityError(VelthorIdentityErrorCode::invalidRootPublicKey);
    } catch (const crypto::CryptoError&) {
        throwIdentityError(VelthorIdentityErrorCode::invalidRootPublicKey);
    }
}

// The checks of an opened enrollment, in their order (the order decides which
// error a bad document gets).
RealmIdentityMaterial makeRealmIdentityMaterial(RealmEnrollmentDocument document, ApproverSigningKey signer,
                                                const platform::async::Clock& wallClock) {
    // 1. The root key.
    const crypto::P256PublicKey root = documentRootKey(document);
    // 2. The device credential: canonical base64url of at most 16384 bytes.
    Bytes credential = VelthorIdentity::realmPushToken(document.credential);
    // 3-4. The realm is the root key's text; the origin a bare https origin.
    if (document.realm != document.rootPublicKey) throwInvalidToken();
    if (!isRealmOrigin(document.origin)) throwInvalidToken();
    // 5-6. The device credential, read now.
    const RealmCredential device =
        readRealmCredential(credential, document.rootPublicKey, document.realm, wallClock.nowSeconds(),
                            RealmTokenShape::credential, RealmCredentialKind::device)
            .credential;
    // 7. The request public key.
    const crypto::P256PublicKey requestKey = crypto::P256PublicKey::fromX963(decodeBase64URL(document.requestPublicKey));
    // 8. It is no root key, and the credential names this device.
    if (requestKey.compressed() == root.compressed()) throwInvalidToken();
    requireRealmSigner(signer, device);
    // 9. The request private key goes with the approver role, and matches.
    std::optional<base::SecretBytes> requestPrivateKey;
    // Role and key must agree in both directions. After this block the presence of
    // requestPrivateKey can stand for the approver role, which prepare(), openRequest() and
    // openCancellation() rely on.
    if (holdsRole(device, RealmRole::approver)) {
        if (!document.requestPrivateKey) throwInvalidToken();
        base::SecretBytes scalar = decodeSecretBase64URL(*document.requestPrivateKey);
        // The public half is computed from the scalar and compared with the document's key. Bytes
        // that are no valid scalar fail earlier, inside fromRaw, with a crypto error instead of
        // invalidToken.
        if (crypto::P256PrivateKey::fromRaw(scalar).publicKey().x963() != requestKey.x963()) throwInvalidToken();
        requestPrivateKey = std::move(scalar);
    } else if (document.requestPrivateKey) {
        throwInvalidToken();
    }
    // 10. The routing credential, read now (no canonical-form check or limit
    //     on its text, unlike the device credential's).
    Bytes routingCredential = decodeBase64URL(document.routingCredential);
    const RealmCredential routing =
        readRealmCredential(routingCredential, document.rootPublicKey, document.realm, wallClock.nowSeconds(),
                            RealmTokenShape::credential, RealmCredentialKind::routing)
            .credential;
    // 11. The same device and the same roles.
    if (routing.devicePublicKey != device.devicePublicKey || roleSet(routing) != roleSet(device)) {
        throwInvalidToken();
    }
    // 12.
    const auto requestX963 = requestKey.x963();
    // Built before the return because the braces are evaluated left to right: `document` has been
    // moved from by the time the last field is set.
    VelthorRootPublicKey rootPublicKey(document.rootPublicKey);
    return RealmIdentityMaterial{std::move(routingCredential),
                                 Bytes(requestX963.begin(), requestX963.end()),
                                 std::move(requestPrivateKey),
                                 std::move(document),
                                 std::move(signer),
                                 std::move(credential),
                                 std::move(rootPublicKey)};
}

}  // namespace

// ---- RealmIdentityMaterial ----

VerifiedRealmRequest RealmIdentityMaterial::openRequest(ByteView packet, Seconds now) const {
    // The key is dereferenced below, and a requester-only identity has none.
    if (!requestPrivateKey) throwInvalidToken();
    return VelthorIdentity::openRealmPublication(packet, *requestPrivateKey, root, document.origin, now);
}

RealmCancellation RealmIdentityMaterial::openCancellation(ByteView packet, Seconds now) const {
    if (!requestPrivateKey) throwInvalidToken();
    return VelthorIdentity::openRealmCancellation(packet, *requestPrivateKey, root, document.origin, now);
}

// ---- Slot ----

std::optional<base::SecretBytes> RealmIdentityStore::Slot::load() const {
    return keychain_.read(keychainService, enrollmentAccount);
}

void RealmIdentityStore::Slot::save(ByteView envelope) const {
    keychain_.write(keychainService, enrollmentAccount, envelope);
}

// What remove() returns is discarded, so only an exception can reach the caller of clear().
void RealmIdentityStore::Slot::clear() const { (void)keychain_.remove(keychainService, enrollmentAccount); }

// ---- RealmIdentityStore ----

RealmIdentityStore::RealmIdentityStore(const asio::any_io_executor& executor, platform::SecretStore& keychain,
                                       const platform::async::Clock& wallClock,
                                       std::optional<asio::any_io_executor> storageExecutor)
    : Actor(executor),
      storage_(storageExecutor.value_or(executor), keychain, std::string(keychainService)),
      slot_(keychain),
      wallClock_(wallClock) {}

asio::awaitable<bool> RealmIdentityStore::isEnrolled() {
    return isolated([this] { return slot_.load().has_value(); });
}

asio::awaitable<std::string> RealmIdentityStore::publicKey() {
    return onActor([this]() -> asio::awaitable<std::string> {
        const ApproverSigningKey key = co_await storage_.signingKey();
        co_return key.identity().publicKeyBase58();
    });
}

// Looks the key up without making one, unlike the signingKey() used for imports. A newly made key
// could not open an envelope sealed for the lost one, so a load has to report the loss.
asio::awaitable<std::optional<ApproverSigningKey>> RealmIdentityStore::existingSigner() {
    return storage_.existingSigningKey();
}

// The generation catches each store and clear made through this object, even one that wrote the
// same bytes again. The byte comparison also catches a change of the item made some other way; an
// item that is gone counts as changed.
bool RealmIdentityStore::enrollmentUnchanged(std::uint64_t generation, const base::SecretBytes& bytes) const {
    if (generation != generation_) return false;
    const auto current = slot_.load();
    return current && *current == bytes;
}

asio::awaitable<std::optional<RealmIdentityMaterial>> RealmIdentityStore::load() {
    return onActor([this]() -> asio::awaitable<std::optional<RealmIdentityMaterial>> {
        // Each pass starts from a fresh generation and fresh bytes. If an import raises the
        // generation from 1 to 2 during the key read, the first pass is thrown away and the second
        // works on the new envelope.
        for (;;) {
            const std::uint64_t generation = generation_;
            const std::optional<base::SecretBytes> bytes = slot_.load();
            if (!bytes) co_return std::nullopt;
            // The key read suspends: imports and clears may run meanwhile, so
            // what was read above is compared again before it is used.
            std::optional<ApproverSigningKey> signer;
            // Kept here instead of thrown at once, because a missing or invalid key only matters
            // if the enrollment it belongs to is still stored.
            std::exception_ptr keyFailure;
            try {
                signer = co_await existingSigner();
                if (!signer) {
                    keyFailure = std::make_exception_ptr(
                        ApproverIdentityClientError(ApproverIdentityClientErrorCode::savedIdentityUnavailable));
                }
            } catch (const ApproverIdentityClientError& error) {
                // Other errors leave the load immediately, without asking whether the enrollment
                // changed.
                if (error.code() != ApproverIdentityClientErrorCode::savedIdentityUnavailable) throw;
                keyFailure = std::current_exception();
            } catch (const VelthorIdentityError& error) {
                if (error.code() != VelthorIdentityErrorCode::invalidApproverPrivateKey) throw;
                keyFailure = std::current_exception();
            }
            // Has to come before the rethrow, or a load could report a key failure for an
            // enrollment that was cleared meanwhile. Nothing below suspends, so the bytes compared
            // here are still the stored ones when they are opened.
            if (!enrollmentUnchanged(generation, *bytes)) continue;
            if (keyFailure) std::rethrow_exception(keyFailure);
            RealmEnrollmentDocument document = openRealmEnrollmentEnvelope(*bytes, *signer);
            document.dropServiceAccountToken();
            co_return makeRealmIdentityMaterial(std::move(document), std::move(*signer), wallClock_);
        }
    });
}

asio::awaitable<PreparedRealmEnrollment> RealmIdentityStore::prepare(Bytes data, bool requiresApprover) {
    const ApproverSigningKey signer = co_await storage_.signingKey();
    RealmEnrollmentDocument document = openRealmEnrollmentEnvelope(data, signer);
    std::optional<base::SecretBytes> vaultAccess;
    // The token must be taken out before the next line drops it from the document.
    if (document.serviceAccountToken) vaultAccess.emplace(std::string_view(*document.serviceAccountToken));
    document.dropServiceAccountToken();
    (void)makeRealmIdentityMaterial(document, signer, wallClock_);
    // The material check has just refused a key without the approver role and the reverse, so
    // testing for the key tests the role.
    if (requiresApprover && !document.requestPrivateKey) throwInvalidToken();
    // `data` goes on unchanged as the envelope to store, with the token still sealed inside it.
    co_return PreparedRealmEnrollment{std::move(document), std::move(vaultAccess), std::move(data)};
}

asio::awaitable<PreparedRealmEnrollment> RealmIdentityStore::prepareImport(Bytes data, bool requiresApprover) {
    return onActor([this, data = std::move(data), requiresApprover]() mutable {
        return prepare(std::move(data), requiresApprover);
    });
}

void RealmIdentityStore::store(ByteView envelope) {
    // Raised before the write, so a load waiting for its key starts over even if save() throws.
    ++generation_;
    slot_.save(envelope);
}

asio::awaitable<void> RealmIdentityStore::commitImport(PreparedRealmEnrollment prepared) {
    // Writes without checking again; time may have passed since prepare(), and the next load
    // judges the credentials by its own clock.
    return isolated([this, prepared = std::move(prepared)] { store(prepared.envelope); });
}

asio::awaitable<RealmEnrollmentDocument> RealmIdentityStore::importDocument(Bytes data, bool requiresApprover,
                                                                            BeforeSave beforeSave) {
    return onActor([this, data = std::move(data), requiresApprover,
                    beforeSave = std::move(beforeSave)]() mutable -> asio::awaitable<RealmEnrollmentDocument> {
        PreparedRealmEnrollment prepared = co_await prepare(std::move(data), requiresApprover);
        // Other calls of the store can run during this wait, and whatever they stored is replaced
        // below. An exception here leaves generation_ as it was, so a waiting load is not
        // disturbed by the failed import.
        if (beforeSave) co_await beforeSave(prepared.document.realm, prepared.vaultAccess);
        store(prepared.envelope);
        co_return std::move(prepared.document);
    });
}

asio::awaitable<void> RealmIdentityStore::clear() {
    return isolated([this] {
        // Counts as a change even when nothing was stored. A load waiting for its key then starts
        // over, finds no item and returns none.
        ++generation_;
        slot_.clear();
    });
}

}  // namespace velthor::identity
