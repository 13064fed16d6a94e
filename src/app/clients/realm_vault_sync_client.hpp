#pragma once
// The client through which the approval feature and the vault settings ask the
// core to sync this device's vault replica (`sync`, operation "syncVaults",
// 905 s) or to report its state (`snapshot`, "vaultSyncSnapshot", 5 s); key
// "realmVaultSync". Also the user texts of sync results.
//
// Each endpoint, in the caller's task:
//  1. encodes the realm request (an encoding error is thrown);
//  2. sends it as role ui with its timeout; the transport's error is thrown
//     unchanged (MacCoreIPCError.deadline when the timeout passes);
//  3. once the reply is there, throws TaskCancelled when the calling task has
//     been cancelled meanwhile (the reply is dropped);
//  4. decodes the reply (a decoding error is thrown).
// A sync that the core reports as failed is a result, not an error.
//
// The test value is inert: `sync` answers failed(other), `snapshot` throws
// MacCoreIPCError(unavailable). The preview value is the live value.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include "app/clients/core_request.hpp"
#include "app/store/dependencies.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::app::clients {

struct RealmVaultSyncClient {
    using Value = RealmVaultSyncClient;
    static constexpr std::string_view name = "realmVaultSync";

    static constexpr std::chrono::seconds syncTimeout{905};
    static constexpr std::chrono::seconds snapshotTimeout{5};

    std::function<boost::asio::awaitable<schema::VaultSyncResult>()> sync =
        store::unimplemented<boost::asio::awaitable<schema::VaultSyncResult>()>("RealmVaultSyncClient.sync");
    std::function<boost::asio::awaitable<schema::VaultSyncSnapshot>()> snapshot =
        store::unimplemented<boost::asio::awaitable<schema::VaultSyncSnapshot>()>("RealmVaultSyncClient.snapshot");

    // The endpoints above on the given transport.
    static RealmVaultSyncClient live(CorePerform perform);
    static RealmVaultSyncClient liveValue();
    static RealmVaultSyncClient testValue();
    static RealmVaultSyncClient previewValue() { return liveValue(); }
};

// The fixed text shown for a failed sync.
std::string_view userMessage(schema::VaultSyncFailure failure) noexcept;

// The text shown for an error thrown by either endpoint: the deadline text for
// MacCoreIPCError(deadline), the background-service text for anything else.
std::string_view vaultSyncErrorMessage(const std::exception& error) noexcept;

}  // namespace velthor::app::clients
