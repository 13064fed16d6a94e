#pragma once
// The app's one store of the root feature and the operations through which
// events from outside the views reach it.
//
// AppSession::makeStore: runs `openCatalog` on the dependency values first (it
// installs the presentation catalog); when it throws, the store still starts,
// with error = catalogFailureMessage (the cause goes to the debug log). The
// process-wide store (install, store) is made once, on the GUI thread's
// executor, the notification settings sink of the realm app client is pointed
// at it, and the vault settings' catalog is read live into it (when the
// presentation catalog opened).
//
// AppStoreEvents, on the store's thread:
// - activate / refreshAfterCoreChange / refreshAfterVaultChange / refresh: send
//   activated / coreChanged / vaultChanged / refreshRequested, await the effects
//   that send started, then (all but activate) waitForRefresh.
// - waitForRefresh: returns once refreshID is unset (a replacement id keeps it
//   waiting); it suspends, never blocks the thread.
// - receiveRequest(packet text, id text): nothing for texts that do not decode
//   (decodeRequestReference); refresh first when not loaded; nothing unless ready
//   for approvals; then the core's receive (60 s; a failure gives nothing, and
//   the core's error reply, its failure to take the request, also raises the
//   approver's failed-operation alert):
//   presented -> requestReceived, answer the store's own copy of that version
//   (or nothing); finalized -> finalized without finality, nothing;
//   unavailable -> nothing.
// - submitDecision: sends systemDecisionRequested with a checked completion and
//   waits for it; after a failed outcome refreshAfterCoreChange before returning.
//   decide: the same, true exactly for completed.
// - isFinalizedForNotification: an active finalization (the state's realm, now
//   < expiresAt on the wall clock; with the identity form also the digest), else
//   the history (identity: id and digest; id form: id alone).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/root/app_feature.hpp"
#include "realm_presentation/notification_records.hpp"

namespace velthor::app::root {

namespace asio = boost::asio;

using AppStore = store::Store<AppState, AppAction>;

inline constexpr std::string_view catalogFailureMessage =
    "Could not open the local presentation catalog. Reopen Velthor to retry.";

// The packet and request id of a push or notification: nothing when the id text
// is given but is not the canonical base64url of 32 bytes, when a non-empty
// packet text is not canonical base64url, or when both are missing.
struct RequestReference {
    std::optional<base::Bytes> packet;     // absent for an empty packet text
    std::optional<base::Bytes> requestID;  // absent when no id text was given
};
std::optional<RequestReference> decodeRequestReference(std::string_view packet, const std::optional<std::string>& id);

class AppSession {
public:
    using CatalogOpener = std::function<void(store::DependencyValues&)>;

    static std::unique_ptr<AppStore> makeStore(const asio::any_io_executor& executor, store::DependencyValues values,
                                               const CatalogOpener& openCatalog,
                                               AppFeatureChildren children = {});

    // The process-wide store: made on the first call (later calls change
    // nothing); the process's dependency values are prepared with `openCatalog`.
    static AppStore& install(const asio::any_io_executor& executor, const CatalogOpener& openCatalog);
    // The store made by install (which must have run).
    static AppStore& store();
    // Destroys the store made by install, cancelling its effects: the app calls
    // it when its event loop ended, before the store's executor goes. The
    // notification settings sink is removed with it.
    static void uninstall();
};

class AppStoreEvents {
public:
    // `receive` is the core's receive path (RealmAppIO::receive); `date` the wall
    // clock of the finalization checks.
    using Receive = std::function<asio::awaitable<protocol::MacRealmRequestReceipt>(std::optional<base::Bytes>,
                                                                              std::optional<base::Bytes>)>;
    AppStoreEvents(const store::StoreView<AppState, AppAction>& store, Receive receive, store::DateGenerator date);

    asio::awaitable<void> activate() const;
    asio::awaitable<void> refreshAfterCoreChange() const;
    asio::awaitable<void> refreshAfterVaultChange() const;
    asio::awaitable<void> refresh() const;
    asio::awaitable<void> waitForRefresh() const;

    asio::awaitable<std::optional<schema::RealmPresentationRequest>> receiveRequest(std::string packet,
                                                                                   std::optional<std::string> id) const;
    asio::awaitable<clients::DecisionOutcome> submitDecision(schema::RealmPresentationRequest request, bool approve,
                                                    std::optional<std::int64_t> reuseSeconds,
                                                    std::vector<schema::RealmItemSelection> selections) const;
    asio::awaitable<bool> decide(schema::RealmPresentationRequest request, bool approve,
                                 std::optional<std::int64_t> reuseSeconds,
                                 std::vector<schema::RealmItemSelection> selections) const;

    bool isFinalizedForNotification(const realm_presentation::RealmNotificationIdentity& identity) const;
    bool isFinalizedForNotification(const base::Bytes& requestID) const;

private:
    asio::awaitable<void> sendAndWait(AppAction action, bool thenWaitForRefresh) const;

    store::StoreView<AppState, AppAction> store_;
    Receive receive_;
    store::DateGenerator date_;
};

}  // namespace velthor::app::root
