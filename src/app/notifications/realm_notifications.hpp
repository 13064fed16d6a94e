#pragma once
// Keeping the desktop's realm notifications in step with the core: reading a
// push's event, reconciling the delivered and pending notifications (and
// withdrawing what the notification model lists), deciding whether an arriving
// notification is shown, and routing the user's response to a review.
//
// The decisions are the notification model's (realm_presentation) and the
// presentation coordinator's (core/approval); this gathers their inputs from the
// notification list and the app store and carries out what they decide. The
// notification list and the app store are reached through the small records
// below, so the desktop centre and the store stay the app's wiring. event() is
// pure; the others run on the caller's (main) executor.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "activity/realm_presentation_coordinator.hpp"
#include "notification_support/user_notifications.hpp"
#include "realm_presentation/notification_policy.hpp"
#include "realm_presentation/notification_records.hpp"

namespace velthor::app::notifications::RealmNotifications {

using realm_presentation::Bytes;
using realm_presentation::RealmNotificationEvent;
using realm_presentation::RealmNotificationIdentity;
using realm_presentation::RealmNotificationPayload;
using realm_presentation::RealmNotificationRecord;
using realm_presentation::RealmNotificationUpdate;
using Coordinator = activity::RealmPresentationCoordinator;

// The action identifier of a response by which the user dismissed the
// notification; route() answers such a response with done. The desktop's
// NotificationClosed signal is not turned into one: a closed notification
// only leaves the registry of delivered notifications.
inline constexpr std::string_view kDismissActionIdentifier = "dismiss";
inline constexpr std::string_view kReviewActionIdentifier = "VELTHOR_REVIEW";

// The option bits of an arriving notification: banner, list and sound (26 together).
inline constexpr std::uint32_t kPresentSound = 2;
inline constexpr std::uint32_t kPresentList = 8;
inline constexpr std::uint32_t kPresentBanner = 16;

struct Route {
    enum class Case { copy, review, done };
    Case kind = Case::done;
    std::optional<Bytes> requestID;  // review: the request to open (none: no particular one); copy: the data

    static Route review(std::optional<Bytes> id) { return {Case::review, std::move(id)}; }
    static Route done() { return {}; }
    bool operator==(const Route&) const = default;
};

// The app's notification list (the desktop centre).
struct NotificationList {
    std::function<std::vector<notification_support::NotificationRequest>()> delivered;
    std::function<std::vector<notification_support::NotificationRequest>()> pending;
    std::function<void(const std::vector<std::string>&)> removeDelivered;
    std::function<void(const std::vector<std::string>&)> removePending;
};

// What routing and presentation read from the app store.
struct AppStoreAccess {
    // receiveNotificationRequest(packet:id:); the result may be absent.
    Coordinator::Receive receive;
    // isFinished(requestID:) and isFinished(requestID:digest:).
    std::function<bool(const Bytes& requestID)> isFinished;
    std::function<bool(const Bytes& requestID, const Bytes& digest)> isFinishedIdentity;
    // Whether the approver's history holds a request with this id.
    std::function<bool(const Bytes& requestID)> historyContains;
    // Sends coreChanged, awaits its store task and then the snapshot refresh it started.
    std::function<boost::asio::awaitable<void>()> refreshSnapshot;
};

// "realm_cancel" text: cancellation; else "realm_request" text: request (with
// "realm_request_id" when it is a text); else stateChanged. A value that is not a
// text counts as missing.
RealmNotificationEvent event(const notification_support::UserInfo& userInfo);

// Reads the delivered, then the pending notifications as records (verification
// on), asks the coordinator for the update (`now` also times the removal), removes
// the delivered and then the pending identifiers that the removal lists, and
// answers the update. Never fails.
boost::asio::awaitable<RealmNotificationUpdate> reconcile(const NotificationList& list, RealmNotificationEvent event,
                                                          Coordinator::Reconcile reconcile,
                                                          Coordinator::Receive receive,
                                                          Coordinator::Presented present, Coordinator::Now now);

// The app's `present`: presents nothing.
Coordinator::Presented presentNothing();

// Banner, list and sound when the arriving notification is to be shown, else 0.
// Its identity: the record's presentation, else the update's request, else none;
// finished when a completion of the update matches the record, else (with an
// identity) when the store reports it finished.
std::uint32_t presentationOptions(const RealmNotificationEvent& event, const RealmNotificationRecord& record,
                                  const RealmNotificationUpdate& update,
                                  const std::set<RealmNotificationIdentity>& shown, const AppStoreAccess& store);

// The user's response: done without a payload, for the dismiss action and for
// actions other than the default one and "VELTHOR_REVIEW"; review with no id when
// the payload's id is not canonical base64url of 32 bytes (the store is not
// asked); else the store receives the request and the answer is review with the
// received request's id, or the payload's id when the store knows it as
// finished (refreshing the snapshot first when the history lacks it), or none.
boost::asio::awaitable<Route> route(std::optional<RealmNotificationPayload> payload, std::string action,
                                    std::string category, bool verifiedPresentation, AppStoreAccess store);

}  // namespace velthor::app::notifications::RealmNotifications
