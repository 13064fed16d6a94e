#pragma once
// The presentation coordinator's notification side: what a pushed request, a
// pushed cancellation or a change of state does to the app's notifications
// (through the core's reconciliation and the app's admission of requests),
// whether a notification is shown while the app is in front, and what the
// user's response to a notification asks for. These operations use none of
// the coordinator's state.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "realm-presentation/notification_policy.hpp"
#include "realm-presentation/notification_records.hpp"
#include "schema/presentation.hpp"

namespace velthor::core {

class RealmPresentationCoordinator {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Completions = std::vector<realm_presentation::RealmNotificationCompletion>;

    struct NotificationAction {
        enum class Case { review, copy, decide, done };
        Case kind = Case::done;
        std::optional<Bytes> requestID;  // review (optional), copy
        bool approve = false;            // decide

        static NotificationAction review(std::optional<Bytes> id) { return {Case::review, std::move(id), false}; }
        static NotificationAction copy(Bytes id) { return {Case::copy, std::move(id), false}; }
        static NotificationAction decide(bool approve) { return {Case::decide, std::nullopt, approve}; }
        static NotificationAction done() { return {Case::done, std::nullopt, false}; }

        bool operator==(const NotificationAction&) const = default;
    };

    // Asks the core to reconcile (may fail): request id texts, kept packets per
    // id text, and a pushed cancellation's bytes.
    using Reconcile = std::function<boost::asio::awaitable<Completions>(
        std::set<std::string>, std::map<std::string, std::vector<Bytes>>, std::optional<Bytes>)>;
    // Hands a request to the app for admission; an empty packet text asks by id alone.
    using Receive = std::function<boost::asio::awaitable<std::optional<schema::RealmPresentationRequest>>(
        std::string packet, std::optional<std::string> id)>;
    using Presented = std::function<boost::asio::awaitable<std::set<realm_presentation::RealmNotificationIdentity>>(
        std::set<std::string> finishedIDs)>;
    using Now = std::function<std::int64_t()>;

    // Runs on the caller's (main) executor; never fails.
    static boost::asio::awaitable<realm_presentation::RealmNotificationUpdate> notificationUpdate(
        realm_presentation::RealmNotificationEvent event, realm_presentation::RealmNotificationSnapshot snapshot,
        Reconcile reconcile, Receive receive, Presented presented, Now now);

    static bool shouldPresentNotification(const realm_presentation::RealmNotificationEvent& event, bool finished,
                                          const std::optional<Bytes>& requestID, const Bytes& digest,
                                          const std::set<realm_presentation::RealmNotificationIdentity>& visible);

    static NotificationAction handleNotificationAction(const realm_presentation::RealmNotificationPayload& payload,
                                                       const std::optional<schema::RealmPresentationRequest>& request,
                                                       const std::optional<Bytes>& requestID,
                                                       std::string_view actionIdentifier,
                                                       std::string_view categoryIdentifier, bool allowsDecision,
                                                       bool verifiedPresentation, bool reviewsUnknown);
};

}  // namespace velthor::core
