/*
 * Owns the process-wide store and turns outside events into actions that a coroutine can await.
 * install opens the catalog, makes the store, then connects the catalog observations and the
 * notification sink to it; uninstall takes these apart again. AppStoreEvents sends actions through
 * a store view and reads the result from the state: refreshes wait for refreshID to clear,
 * received requests are looked up in the pending list, and decisions come back through a
 * completion. installMutex guards the installed store and its observations.
 */
#include "app/root/app_session.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "app/approver/approver_catalog_observation.hpp"
#include "app/catalog/presentation_catalog.hpp"
#include "app/store/checked_continuation.hpp"
#include "app/vault_settings/vault_catalog_observation.hpp"
#include "base/base64.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"
#include "platform/logger.hpp"

namespace velthor::app::root {

namespace {

namespace act = app_action;

const platform::Logger& sessionLog() {
    static const platform::Logger logger(platform::kLogCategoryRealm);
    return logger;
}

// The bytes of a canonical base64url text (decoding and encoding again gives the
// same text), else nothing.
std::optional<base::Bytes> canonicalBase64URL(std::string_view text) {
    auto decoded = base::decodeBase64URL(text);
    // Gives a byte string one accepted spelling. The text "AB" carries leftover bits that are not
    // zero: a decoder that tolerates them yields one zero byte, which encodes as "AA", so the text
    // is refused.
    if (!decoded || base::encodeBase64URL(*decoded) != text) {
        return std::nullopt;
    }
    return decoded;
}

// Runs the catalog opener; its failure becomes the store's first error.
std::optional<std::string> openedCatalog(const AppSession::CatalogOpener& openCatalog,
                                         store::DependencyValues& values) {
    try {
        // A missing opener counts as success and leaves the store without a first error.
        if (openCatalog) {
            openCatalog(values);
        }
        return std::nullopt;
    } catch (const std::exception&) {
        sessionLog().debug("presentation catalog did not open: " + platform::describeFailure(std::current_exception()));
        return std::string(catalogFailureMessage);
    }
}

AppState initialState(std::optional<std::string> error) {
    AppState state;
    state.error = std::move(error);
    return state;
}

// Guards the three objects below. It is not recursive, so code that runs while it is held must not
// call install, store, uninstall or isInstalled.
std::mutex installMutex;
std::unique_ptr<AppStore> installedStore;
// The live reads of the catalog for the installed store: the vault settings'
// query and the approver's item rows.
database::Observation installedCatalogWatch;
database::Observation installedItemsWatch;

// Compares addresses without following the pointer, so a callback may ask about a store that is
// already destroyed.
bool isInstalled(const AppStore* store) {
    std::lock_guard lock(installMutex);
    return installedStore.get() == store;
}

}  // namespace

std::optional<RequestReference> decodeRequestReference(std::string_view packet, const std::optional<std::string>& id) {
    RequestReference reference;
    if (id) {
        reference.requestID = canonicalBase64URL(*id);
        // An id text that is present but empty is not treated as absent: whether it fails to
        // decode or gives zero bytes, it is refused here.
        if (!reference.requestID || reference.requestID->size() != 32) {
            return std::nullopt;
        }
    }
    if (!packet.empty()) {
        reference.packet = canonicalBase64URL(packet);
        if (!reference.packet) {
            return std::nullopt;
        }
    } else if (!id) {
        // An empty packet is accepted when an id was given; the reference then carries the id
        // alone.
        return std::nullopt;
    }
    return reference;
}

// ---- AppSession ----

std::unique_ptr<AppStore> AppSession::makeStore(const asio::any_io_executor& executor, store::DependencyValues values,
                                                const CatalogOpener& openCatalog, AppFeatureChildren children) {
    auto error = openedCatalog(openCatalog, values);
    return std::make_unique<AppStore>(executor, initialState(std::move(error)), appFeature(std::move(children)),
                                      std::move(values));
}

AppStore& AppSession::install(const asio::any_io_executor& executor, const CatalogOpener& openCatalog) {
    // Held for the whole setup, so two first calls cannot make two stores. The opener runs under
    // it and must not call back into AppSession's install or store.
    std::lock_guard lock(installMutex);
    if (!installedStore) {
        std::optional<std::string> error;
        // The opener's error is carried out of the callback and becomes the store's first state,
        // so a catalog that fails to open does not prevent the store from being made.
        store::prepareDependencies(
            [&](store::DependencyValues& values) { error = openedCatalog(openCatalog, values); });
        installedStore = std::make_unique<AppStore>(executor, initialState(std::move(error)), appFeature());
        AppStore* store = installedStore.get();
        if (const auto& catalog = store::DependencyValues::current().get<catalog::DefaultDatabaseKey>()) {
            // A value delivered after uninstall finds no store and is dropped.
            installedCatalogWatch = vault_settings::observeVaultSettingsCatalog(
                *catalog, store->executor(), [store](VaultSettingsAction action) {
                    if (isInstalled(store)) {
                        store->send(act::VaultSettings{std::move(action)});
                    }
                });
            installedItemsWatch = approver::observeApproverCatalogItems(
                *catalog, store->executor(), [store](approver::ApproverAction action) {
                    if (isInstalled(store)) {
                        store->send(act::Approver{std::move(action)});
                    }
                });
        }
        clients::installNotificationSettingsSink([store](clients::MacNotificationSettingsAction action) {
            // Posting makes the send run on the store's executor, whichever thread calls the sink.
            asio::post(store->executor(), [store, action = std::move(action)]() mutable {
                store->send(
                    act::Notifications{notifications::MacNotificationSettingsFeature::action(std::move(action))});
            });
        });
    }
    return *installedStore;
}

AppStore& AppSession::store() {
    std::lock_guard lock(installMutex);
    if (!installedStore) {
        throw std::logic_error("AppSession::store() before AppSession::install()");
    }
    return *installedStore;
}

void AppSession::uninstall() {
    // The locals take over the objects so that they are destroyed at the end of the function,
    // after the lock is released and the sink removed. Locals go in reverse order, so both
    // observations end before the store they send to.
    std::unique_ptr<AppStore> store;
    database::Observation catalogWatch;
    database::Observation itemsWatch;
    {
        std::lock_guard lock(installMutex);
        // From here on isInstalled gives false for the old store, and observation callbacks drop
        // their values.
        store = std::move(installedStore);
        catalogWatch = std::move(installedCatalogWatch);
        itemsWatch = std::move(installedItemsWatch);
    }
    clients::installNotificationSettingsSink({});
}

// ---- AppStoreEvents ----

AppStoreEvents::AppStoreEvents(const store::StoreView<AppState, AppAction>& store, Receive receive,
                               store::DateGenerator date)
    : store_(store), receive_(std::move(receive)), date_(std::move(date)) {}

// The action is taken by value because the coroutine may outlive the caller's expression; an asio
// awaitable sends nothing until it is awaited.
asio::awaitable<void> AppStoreEvents::sendAndWait(AppAction action, bool thenWaitForRefresh) const {
    store::StoreTask task = store_.send(std::move(action));
    if (task) {
        co_await task.finish();
    }
    // Waiting for the task is not enough: when a load was already running, startSnapshotLoad
    // returns no effect, so the task can end while that load is still open.
    if (thenWaitForRefresh) {
        co_await waitForRefresh();
    }
}

asio::awaitable<void> AppStoreEvents::activate() const { return sendAndWait(act::Activated{}, false); }
asio::awaitable<void> AppStoreEvents::refreshAfterCoreChange() const { return sendAndWait(act::CoreChanged{}, true); }
asio::awaitable<void> AppStoreEvents::refreshAfterVaultChange() const { return sendAndWait(act::VaultChanged{}, true); }
asio::awaitable<void> AppStoreEvents::refresh() const { return sendAndWait(act::RefreshRequested{}, true); }

asio::awaitable<void> AppStoreEvents::waitForRefresh() const {
    if (!store_.state().refreshID) {
        co_return;
    }
    // When another load is due, snapshotResponse clears the id and sets the next within one
    // action, so the wait covers the follow-up load too.
    co_await store_.waitUntil([](const AppState& state) { return !state.refreshID.has_value(); });
}

asio::awaitable<std::optional<schema::RealmPresentationRequest>> AppStoreEvents::receiveRequest(
    std::string packet, std::optional<std::string> id) const {
    auto reference = decodeRequestReference(packet, id);
    if (!reference) {
        co_return std::nullopt;
    }
    if (!store_.state().loaded) {
        // Tried once. If the load fails, `loaded` stays false and the readiness check below
        // decides on the state as it is.
        co_await refresh();
    }
    if (!store_.state().isReadyForApprovals()) {
        co_return std::nullopt;
    }
    protocol::MacRealmRequestReceipt receipt = protocol::request_receipt::Unavailable{};
    std::exception_ptr failure;
    try {
        receipt = co_await receive_(std::move(reference->packet), std::move(reference->requestID));
    } catch (...) {
        // Kept for later because a coroutine cannot co_await inside a catch handler, and the
        // cancellation check below needs to.
        failure = std::current_exception();
    }
    if (failure) {
        // Comes before the logging and the alert, so an exception rethrown here is neither logged
        // nor shown as a failed operation.
        co_await platform::rethrowIfOwnCancellation(failure);
        sessionLog().debug("receive failed: " + platform::describeFailure(failure));
        // An error reply is the core's own failure to take the request (its
        // store full or read-only, say): the request will never be shown, so
        // the person is told, where the approver shows its failed operations.
        if (const auto* refused = platform::failureAs<platform::ipc::RemoteError>(failure)) {
            const approver::ApproverFailure shown = approver::ApproverFailure::from(*refused);
            store_.send(act::Approver{approver::approver_action::OperationFailed{shown}});
        }
        co_return std::nullopt;
    }
    if (const auto* presented = std::get_if<protocol::request_receipt::Presented>(&receipt)) {
        store_.send(act::RequestReceived{presented->request});
        // The reducer may have refused the request, for instance because it is finished or another
        // digest is listed under its id. Looking it up in the state gives the caller nothing in
        // that case, instead of a request the app does not show.
        for (auto& listed : store_.state().requests()) {
            if (listed.requestID == presented->request.requestID && listed.digest == presented->request.digest) {
                co_return std::move(listed);
            }
        }
        co_return std::nullopt;
    }
    if (const auto* finalized = std::get_if<protocol::request_receipt::Finalized>(&receipt)) {
        const auto& identity = finalized->identity;
        // Takes the request off the pending list and forces a load; without finality the reducer
        // writes no history entry itself.
        store_.send(act::Finalized{identity.realm, identity.id, identity.digest, identity.expiresAt, std::nullopt});
    }
    co_return std::nullopt;
}

asio::awaitable<clients::DecisionOutcome> AppStoreEvents::submitDecision(
    schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t> reuseSeconds,
    std::vector<schema::RealmItemSelection> selections) const {
    // The lambda refers to this function's parameters and moves them into the action. They live in
    // the coroutine frame, so they remain valid while the continuation is being set up.
    auto start = [&](store::CheckedContinuation<clients::DecisionOutcome> done) {
        DecisionCompletion completion([done](clients::DecisionOutcome outcome) { done.resume(outcome); });
        store_.send(act::SystemDecisionRequested{std::move(request), approve, reuseSeconds, std::move(selections),
                                                 std::move(completion)});
    };
    const clients::DecisionOutcome outcome = co_await store::withCheckedContinuation<clients::DecisionOutcome>(
        "submitDecision(_:approve:reuseSeconds:selections:)", std::move(start));
    // A failure may mean that the state shown is out of date, so the caller gets the outcome after
    // the reload. An unavailable outcome returns at once.
    if (outcome.kind() == clients::DecisionOutcome::Case::failed) {
        co_await refreshAfterCoreChange();
    }
    co_return outcome;
}

asio::awaitable<bool> AppStoreEvents::decide(schema::RealmPresentationRequest request, bool approve,
                                             std::optional<std::int64_t> reuseSeconds,
                                             std::vector<schema::RealmItemSelection> selections) const {
    const clients::DecisionOutcome outcome =
        co_await submitDecision(std::move(request), approve, reuseSeconds, std::move(selections));
    // Unavailable and failed both become false; a caller that must tell them apart needs
    // submitDecision.
    co_return outcome.kind() == clients::DecisionOutcome::Case::completed;
}

bool AppStoreEvents::isFinalizedForNotification(const realm_presentation::RealmNotificationIdentity& identity) const {
    const AppState& state = store_.state();
    const std::int64_t now = date_.nowSeconds();
    // Looked at before the history, because a finalization without finality has no history entry
    // yet.
    if (const auto found = state.finalizations.find(identity.requestID); found != state.finalizations.end()) {
        const auto& entry = found->second;
        // The expiry is tested here as well, since expired finalizations stay in the map until the
        // next successful snapshot removes them. Without a known realm none of them counts.
        if (state.realm && *state.realm == entry.realm && entry.digest == identity.digest && now < entry.expiresAt) {
            return true;
        }
    }
    return std::any_of(state.history().begin(), state.history().end(), [&](const auto& entry) {
        return entry.request.requestID == identity.requestID && entry.request.digest == identity.digest;
    });
}

// Has no digest to compare, so a match on the id is enough. If an id was finalized with digest A
// and a new version has digest B, this form gives true while the identity form gives false for B.
bool AppStoreEvents::isFinalizedForNotification(const base::Bytes& requestID) const {
    const AppState& state = store_.state();
    const std::int64_t now = date_.nowSeconds();
    if (const auto found = state.finalizations.find(requestID); found != state.finalizations.end()) {
        const auto& entry = found->second;
        if (state.realm && *state.realm == entry.realm && now < entry.expiresAt) {
            return true;
        }
    }
    return std::any_of(state.history().begin(), state.history().end(),
                       [&](const auto& entry) { return entry.request.requestID == requestID; });
}

}  // namespace velthor::app::root
