/*
 * Asks the core over a given transport to sync the vaults or to report their state, and words
 * failures for the user. Both live endpoints are closures over one coroutine, ask, which encodes
 * the operation, awaits the transport and decodes the reply into the type the endpoint promises.
 * Failures take two paths: a sync that ran and failed is a value that userMessage words, while a
 * thrown error goes to vaultSyncErrorMessage.
 */
#include "app/clients/realm_vault_sync_client.hpp"

#include "protocol/realm_request.hpp"
#include "platform/async/continuation.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::clients {

namespace {

using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;

// `operation` and `timeout` are held by the coroutine itself, but `perform` stays a reference into
// the endpoint's closure, so the client has to outlive the awaitable it returned.
template <class Reply>
boost::asio::awaitable<Reply> ask(const CorePerform& perform, protocol::MacRealmRequest::Operation operation,
                                  std::chrono::seconds timeout) {
    Bytes request = protocol::MacRealmRequest(std::move(operation)).encoded();
    Bytes reply = co_await perform(std::move(request), timeout, protocol::MacCoreClientRole::ui);
    // Checked before decoding, so a cancelled caller sees the cancellation even when the reply
    // would not decode.
    co_await platform::async::throwIfCancelled();
    co_return schema::decodeJsonData<Reply>(reply);
}

}  // namespace

RealmVaultSyncClient RealmVaultSyncClient::live(CorePerform perform) {
    RealmVaultSyncClient client;
    client.sync = [perform]() {
        return ask<schema::VaultSyncResult>(perform, protocol::realm_operation::SyncVaults{}, syncTimeout);
    };
    client.snapshot = [perform]() {
        return ask<schema::VaultSyncSnapshot>(perform, protocol::realm_operation::VaultSyncSnapshot{}, snapshotTimeout);
    };
    return client;
}

RealmVaultSyncClient RealmVaultSyncClient::liveValue() { return live(liveCorePerform()); }

RealmVaultSyncClient RealmVaultSyncClient::testValue() {
    RealmVaultSyncClient client;
    client.sync = []() -> boost::asio::awaitable<schema::VaultSyncResult> {
        co_return schema::VaultSyncResult::failed(schema::VaultSyncFailure::other);
    };
    client.snapshot = []() -> boost::asio::awaitable<schema::VaultSyncSnapshot> {
        // With no co_ keyword in its body this lambda is an ordinary function: the error is thrown
        // by the call itself, before there is an awaitable to wait for.
        protocol::throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    };
    return client;
}

std::string_view userMessage(schema::VaultSyncFailure failure) noexcept {
    using schema::VaultSyncFailure;
    // There is no default case, so a compiler can warn about an enumerator left out; `other`
    // leaves the switch for the general text at the end.
    switch (failure) {
    case VaultSyncFailure::missingToken:
        return "Add a 1Password service account token to sync vaults.";
    case VaultSyncFailure::invalidToken:
        return "The saved token isn\u2019t a supported 1Password service account token. Replace it and try again.";
    case VaultSyncFailure::tokenStorageUnavailable:
        return "Velthor couldn\u2019t read the service account token from its secret store.";
    case VaultSyncFailure::authenticationRejected:
        return "1Password rejected the service account session. Check that the token is active and has vault "
               "access.";
    case VaultSyncFailure::networkUnavailable:
        return "Velthor couldn\u2019t reach 1Password. Check your connection and try again.";
    case VaultSyncFailure::incompatibleData:
        return "Vault sync couldn\u2019t verify the vault data. Any items already synced remain available.";
    case VaultSyncFailure::accessUnavailable:
        return "Velthor couldn\u2019t unlock the vault data or the local vault copy.";
    case VaultSyncFailure::setupUnavailable:
        return "Velthor couldn\u2019t open this device\u2019s realm enrollment.";
    case VaultSyncFailure::replicaUnavailable:
        return "Velthor couldn\u2019t open or read its local vault copy.";
    case VaultSyncFailure::interrupted:
        return "Vault sync was interrupted. Try again.";
    case VaultSyncFailure::other:
        break;
    }
    return "Vault sync couldn\u2019t complete. Try again.";
}

std::string_view vaultSyncErrorMessage(const std::exception& error) noexcept {
    // The pointer form of the cast yields null for other exception types, where a reference cast
    // would throw inside a noexcept function. A decoding error, for example, ends at the last
    // return.
    const auto* failure = dynamic_cast<const MacCoreIPCError*>(&error);
    if (failure != nullptr && failure->code() == MacCoreIPCErrorCode::deadline) {
        return "Vault sync did not respond in time. Try again.";
    }
    return "Velthor\u2019s background service couldn\u2019t reply. Quit and reopen Velthor, then try again.";
}

}  // namespace velthor::app::clients
