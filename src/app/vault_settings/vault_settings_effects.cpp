#include "app/vault_settings/vault_settings_effects.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "protocol/service_account_token_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::app::vault_settings::vault_settings_effects {

namespace asio = boost::asio;

namespace {

using Feature = VaultSettingsFeature;
using Action = Feature::Action;
using E = store::Effect<Action>;
using act = VaultSettingsFeature::Actions;

// vaultSyncErrorMessage for anything a sync call or its catalog write threw.
std::string syncErrorText(const std::exception_ptr& error) {
    if (const auto* failure = platform::failureAs<std::exception>(error)) {
        return std::string(clients::vaultSyncErrorMessage(*failure));
    }
    return std::string(clients::vaultSyncErrorMessage(std::exception()));
}

// The catalog's work, each on its queue (CatalogWork::run): a failure of the
// catalog (none opened, a refused statement) is thrown to the effect. A job
// owns what it reads and writes: it may outlive the effect's frame when the
// app's loop goes away while it runs.
// `cancelled`, when given, is asked inside the write (on the queue's thread,
// once the write holds the catalog): true stores nothing.
asio::awaitable<void> storeSnapshot(const catalog::CatalogWork& catalog, schema::VaultSyncSnapshot snapshot,
                                    std::function<bool()> cancelled = {}) {
    std::function<void(database::SerialDatabase&)> job = [snapshot = std::move(snapshot),
                                                          cancelled = std::move(cancelled)](
                                                             database::SerialDatabase& database) {
        database.writeWithoutTransaction([&](database::Connection& connection) {
            if (cancelled && cancelled()) {
                return;
            }
            catalog::replaceCatalogVaults(snapshot.vaults, snapshot.confirmedEmpty, connection);
        });
    };
    co_await catalog.run(std::move(job));
}

asio::awaitable<void> clearCatalog(const catalog::CatalogWork& catalog) {
    std::function<void(database::SerialDatabase&)> job = [](database::SerialDatabase& database) {
        database.writeWithoutTransaction([](database::Connection& connection) { catalog::emptyCatalog(connection); });
    };
    co_await catalog.run(std::move(job));
}

asio::awaitable<void> runLoad(store::Send<Action> send, clients::RealmVaultSyncClient client,
                              catalog::CatalogWork catalog) {
    std::exception_ptr failure;
    try {
        const schema::VaultSyncSnapshot snapshot = co_await client.snapshot();
        if (send.isCancelled()) {
            co_return;
        }
        // Asked again inside the write: the load may be cancelled while its
        // write waits for the catalog (a save, delete or sync starting), and
        // its older snapshot must not land after theirs. A Send's cancellation
        // may be read on any thread.
        std::function<bool()> cancelled = [send] { return send.isCancelled(); };
        co_await storeSnapshot(catalog, snapshot, std::move(cancelled));
        send(act::CatalogResponse{});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await platform::rethrowIfOwnCancellation(failure);
        // The user sees the one fixed message; the cause goes to the debug log.
        realm_presentation::realmLog().debug("catalog load failed: " + platform::describeFailure(failure));
    }
    if (failure && !send.isCancelled()) {
        send(act::CatalogResponse{std::string(vault_settings::loadFailureMessage)});
    }
}

asio::awaitable<void> runSync(store::Send<Action> send, clients::RealmVaultSyncClient client,
                              catalog::CatalogWork catalog) {
    std::exception_ptr error;
    try {
        const schema::VaultSyncResult result = co_await client.sync();
        if (const auto* snapshot = result.snapshot()) {
            co_await storeSnapshot(catalog, *snapshot);
            send(act::SyncResponse{});
            send(act::DelegateAction{Feature::Delegate::vaultChanged});
        } else {
            send(act::SyncResponse{std::string(clients::userMessage(*result.failure()))});
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    co_await platform::rethrowIfOwnCancellation(error);
    send(act::SyncResponse{syncErrorText(error)});
}

// The failure text of a token save: the form the core refused, or any other.
std::string saveFailureText(const std::exception_ptr& error) {
    using protocol::ServiceAccountTokenErrorCode;
    if (platform::codeOf<protocol::ServiceAccountTokenError>(error) == ServiceAccountTokenErrorCode::invalidToken) {
        return vault_settings::invalidTokenMessage();
    }
    return std::string(vault_settings::saveFailureMessage);
}

std::string deleteFailureText(const std::exception_ptr&) { return std::string(vault_settings::deleteFailureMessage); }

// A token change (a save or a delete): the setup client's call, then the
// catalog emptied, then success; any failure of either worded by `failureText`.
asio::awaitable<void> runTokenChange(store::Send<Action> send, std::function<asio::awaitable<void>()> change,
                                     catalog::CatalogWork catalog,
                                     std::string (*failureText)(const std::exception_ptr&)) {
    std::exception_ptr error;
    try {
        co_await change();
        co_await clearCatalog(catalog);
        send(act::TokenResponse{});
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    co_await platform::rethrowIfOwnCancellation(error);
    send(act::TokenResponse{Feature::TokenFailure{failureText(error)}});
}

}  // namespace

E loadCatalog() {
    return E::run([](store::Send<Action> send, const store::DependencyValues& values) {
        return runLoad(std::move(send), values.get<clients::RealmVaultSyncClient>(),
                       catalog::CatalogWork::from(values));
    });
}

E sync() {
    return E::run([](store::Send<Action> send, const store::DependencyValues& values) {
        return runSync(std::move(send), values.get<clients::RealmVaultSyncClient>(),
                       catalog::CatalogWork::from(values));
    });
}

E saveToken(base::SecretBytes token) {
    auto held = std::make_shared<base::SecretBytes>(std::move(token));
    return E::run([held](store::Send<Action> send, const store::DependencyValues& values) {
        onboarding::RealmSetupClient setup = values.get<onboarding::RealmSetupClient>();
        auto change = [setup = std::move(setup), held] { return setup.importToken(std::move(*held)); };
        return runTokenChange(std::move(send), std::move(change), catalog::CatalogWork::from(values), &saveFailureText);
    });
}

E deleteToken() {
    return E::run([](store::Send<Action> send, const store::DependencyValues& values) {
        onboarding::RealmSetupClient setup = values.get<onboarding::RealmSetupClient>();
        auto change = [setup = std::move(setup)] { return setup.removeToken(); };
        return runTokenChange(std::move(send), std::move(change), catalog::CatalogWork::from(values),
                              &deleteFailureText);
    });
}

}  // namespace velthor::app::vault_settings::vault_settings_effects
