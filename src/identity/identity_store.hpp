#pragma once
// The device's enrollment in the keychain and the identity rebuilt from it.
//
// The store keeps one keychain item: the sealed enrollment envelope exactly as
// it was imported (service "me.qlx.velthor.identity", account
// "_velthor_realm_enrollment_v3_2", at most 32768 bytes). Nothing else is
// stored: every load opens the envelope again with the device key and checks
// it whole. The realm request private key and the service-account token stay
// inside the sealed bytes; an import hands the token to its caller and the
// store never writes it in clear.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "identity/approver_key_storage.hpp"
#include "identity/enrollment.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "base/secret_bytes.hpp"
#include "platform/secret_store.hpp"

namespace velthor::identity {

// The checked identity with which this device takes part in its realm.
// Move-only: it holds the realm's request private key.
struct RealmIdentityMaterial {
    Bytes routingCredential;  // the routing credential token
    Bytes requestPublicKey;   // the realm request public key, 65-byte X9.63 form
    // The realm request private key (32-byte scalar); present exactly when the
    // device credential has the approver role.
    std::optional<base::SecretBytes> requestPrivateKey;
    RealmEnrollmentDocument document;  // as opened, without its service-account token
    ApproverSigningKey signer;         // this device's key
    Bytes credential;                  // the device credential token
    VelthorRootPublicKey root;         // from the document's rootPublicKey

    // Opens a publication's packet with the realm's request private key and
    // checks the request inside against the root key, the document's origin and
    // `now`. invalidToken without opening anything when this device is no
    // approver.
    VerifiedRealmRequest openRequest(ByteView packet, Seconds now) const;
    // The same for a cancellation packet.
    RealmCancellation openCancellation(ByteView packet, Seconds now) const;
};

class RealmIdentityStore : public platform::async::Actor {
public:
    static constexpr std::string_view keychainService = "me.qlx.velthor.identity";
    static constexpr std::string_view enrollmentAccount = "_velthor_realm_enrollment_v3_2";

    // Awaited by importDocument between preparing and storing, with the realm
    // and the service-account token's bytes (none when the enrollment has
    // none). A failure stops the import before anything is stored.
    using BeforeSave =
        std::function<asio::awaitable<void>(const std::string& realm,
                                            const std::optional<base::SecretBytes>& vaultAccess)>;

    // `keychain` holds both items; `wallClock` gives the time at which loaded
    // credentials are read. The device key storage runs as its own actor on
    // `storageExecutor` (the store's executor when none is given).
    RealmIdentityStore(const asio::any_io_executor& executor, platform::SecretStore& keychain,
                       const platform::async::Clock& wallClock,
                       std::optional<asio::any_io_executor> storageExecutor = std::nullopt);
    RealmIdentityStore(const RealmIdentityStore&) = delete;
    RealmIdentityStore& operator=(const RealmIdentityStore&) = delete;

    // True when the enrollment item exists; its content is not looked at.
    asio::awaitable<bool> isEnrolled();

    // The device public key text (base58 of the compressed point); the device
    // key is created and stored on first use.
    asio::awaitable<std::string> publicKey();

    // The identity of the stored enrollment, none when nothing is stored (no
    // device key is read or created then). An enrollment without a device key
    // fails with savedIdentityUnavailable, an invalid device key with
    // invalidApproverPrivateKey, both only when the enrollment did not change
    // while the key was read; a change starts the load over. Errors of opening
    // and checking the enrollment pass on; the item is never removed.
    asio::awaitable<std::optional<RealmIdentityMaterial>> load();

    // Opens and checks an enrollment for this device without storing it. With
    // `requiresApprover`, an enrollment without the request private key is
    // invalidToken.
    asio::awaitable<PreparedRealmEnrollment> prepareImport(Bytes data, bool requiresApprover);

    // Stores a prepared enrollment, replacing any earlier one.
    asio::awaitable<void> commitImport(PreparedRealmEnrollment prepared);

    // Prepares, awaits `beforeSave` when given, then stores. Returns the
    // prepared document (without its service-account token).
    asio::awaitable<RealmEnrollmentDocument> importDocument(Bytes data, bool requiresApprover,
                                                            BeforeSave beforeSave = {});

    // Removes the stored enrollment. The device key stays.
    asio::awaitable<void> clear();

private:
    // The enrollment item. Its calls are synchronous and run on the store's
    // strand; keychain errors pass unchanged.
    class Slot {
    public:
        explicit Slot(platform::SecretStore& keychain) : keychain_(keychain) {}
        std::optional<base::SecretBytes> load() const;
        void save(ByteView envelope) const;
        void clear() const;

    private:
        platform::SecretStore& keychain_;
    };

    asio::awaitable<std::optional<ApproverSigningKey>> existingSigner();
    asio::awaitable<PreparedRealmEnrollment> prepare(Bytes data, bool requiresApprover);
    bool enrollmentUnchanged(std::uint64_t generation, const base::SecretBytes& bytes) const;
    void store(ByteView envelope);

    ApproverKeyStorage storage_;
    Slot slot_;
    const platform::async::Clock& wallClock_;
    std::uint64_t generation_ = 0;
};

}  // namespace velthor::identity
