/*
 * Connects incoming pushes, the desktop's notification list and the app store to the coordinator
 * that makes the decisions. A push's user info becomes an event, which reconcile uses to update
 * the core and withdraw outdated notifications, and presentationOptions uses the resulting update
 * to decide whether an arriving notification is shown. route handles the other direction, from the
 * user's response to the review to open. Nothing is kept here between calls; state lives behind
 * the callbacks passed in.
 */
#include "app/notifications/realm_notifications.hpp"

#include <utility>

#include "protocol/request_digest.hpp"
#include "notification_support/notification_content.hpp"

namespace velthor::app::notifications::RealmNotifications {

namespace asio = boost::asio;
using realm_presentation::RealmNotificationSnapshot;
using realm_presentation::userInfoText;

// The order of the tests matters: user info that carries both "realm_cancel" and "realm_request"
// is a cancellation, and its packet is ignored.
RealmNotificationEvent event(const notification_support::UserInfo& userInfo) {
    if (const std::string* cancel = userInfoText(userInfo, "realm_cancel")) {
        return {RealmNotificationEvent::Cancellation{*cancel}};
    }
    if (const std::string* packet = userInfoText(userInfo, "realm_request")) {
        const std::string* id = userInfoText(userInfo, "realm_request_id");
        return {RealmNotificationEvent::Request{*packet, id ? std::optional<std::string>(*id) : std::nullopt}};
    }
    return {RealmNotificationEvent::StateChanged{}};
}

namespace {

std::vector<RealmNotificationRecord> recordsOf(const std::vector<notification_support::NotificationRequest>& requests) {
    std::vector<RealmNotificationRecord> records;
    records.reserve(requests.size());
    for (const auto& request : requests) {
        records.push_back(notification_support::RealmNotificationContent::record(request, true));
    }
    return records;
}

}  // namespace

// Takes the list by reference across a suspension, so the caller must keep it alive until the
// awaitable has finished. The event and callbacks are held by value in the coroutine.
asio::awaitable<RealmNotificationUpdate> reconcile(const NotificationList& list, RealmNotificationEvent event,
                                                   Coordinator::Reconcile reconcile, Coordinator::Receive receive,
                                                   Coordinator::Presented present, Coordinator::Now now) {
    RealmNotificationSnapshot snapshot;
    // Both lists are read before the await, so a notification that arrives during it is not in the
    // snapshot from which the removal is worked out.
    snapshot.delivered = recordsOf(list.delivered());
    snapshot.pending = recordsOf(list.pending());
    // The snapshot and now are passed without a move because both are needed again for the
    // removal.
    auto update = co_await Coordinator::notificationUpdate(std::move(event), snapshot, std::move(reconcile),
                                                           std::move(receive), std::move(present), now);
    // Calls now() afresh, so the removal is judged by the time after the coordinator's work, which
    // may have taken a while, rather than by the time at the start.
    const auto removal = realm_presentation::realmNotificationRemoval(snapshot, update, now());
    list.removeDelivered(removal.delivered);
    list.removePending(removal.pending);
    co_return update;
}

// The empty result tells the coordinator that no identity was shown, whatever set it asked for.
Coordinator::Presented presentNothing() {
    return [](std::set<std::string>) -> asio::awaitable<std::set<RealmNotificationIdentity>> {
        co_return std::set<RealmNotificationIdentity>{};
    };
}

std::uint32_t presentationOptions(const RealmNotificationEvent& event, const RealmNotificationRecord& record,
                                  const RealmNotificationUpdate& update,
                                  const std::set<RealmNotificationIdentity>& shown, const AppStoreAccess& store) {
    std::optional<RealmNotificationIdentity> identity = record.presentation;
    if (!identity && update.request) {
        identity = RealmNotificationIdentity{update.request->requestID, update.request->digest};
    }
    bool finished = false;
    // Runs even without an identity, since a completion is matched against the whole record.
    for (const auto& completion : update.completed) {
        finished = finished || completion.matches(record);
    }
    // The store is asked only when no completion has settled the matter, and only with an
    // identity, as it needs both request ID and digest.
    if (!finished && identity) {
        finished = store.isFinishedIdentity(identity->requestID, identity->digest);
    }
    const bool show =
        identity ? Coordinator::shouldPresentNotification(event, finished, identity->requestID, identity->digest, shown)
                 : Coordinator::shouldPresentNotification(event, finished, std::nullopt, Bytes{}, shown);
    return show ? (kPresentBanner | kPresentList | kPresentSound) : 0u;
}

asio::awaitable<Route> route(std::optional<RealmNotificationPayload> payload, std::string action,
                             std::string category, bool verifiedPresentation, AppStoreAccess store) {
    if (!payload || action == kDismissActionIdentifier ||
        (action != notification_support::kDefaultActionIdentifier && action != kReviewActionIdentifier)) {
        co_return Route::done();
    }
    // A missing id and one that does not decode end the same way: the review opens without a
    // particular request, and the store is not called.
    const auto id = payload->id ? protocol::decodeRequestDigest(*payload->id) : std::nullopt;
    if (!id) {
        co_return Route::review(std::nullopt);
    }
    auto received = co_await store.receive(payload->compact, payload->id);
    std::optional<Bytes> chosen;
    // Asked only after the receive has been awaited, so the answer reflects what the store knows
    // by then.
    if (store.isFinished(*id)) {
        // A request can be finished yet absent from the history. Awaiting the refresh first gives
        // the history a chance to hold it before the review opens.
        if (!store.historyContains(*id)) {
            co_await store.refreshSnapshot();
        }
        chosen = *id;
    }
    // chosen stays empty unless the request is finished, and the last argument is true when the
    // store received nothing.
    const auto handled = Coordinator::handleNotificationAction(*payload, received, chosen, action, category, false,
                                                               verifiedPresentation, !received.has_value());
    co_return Route::review(handled.requestID);
}

}  // namespace velthor::app::notifications::RealmNotifications
