/*
 * Turns a notification event and a snapshot of kept notifications into an update, and decides
 * whether to show a notification and what a tapped action does. For an update, the event is first
 * handed to the app through receive or by asking for ID-only requests, then the core's reconcile
 * reports what is over, and only then are kept packets admitted again or a received request put in
 * the update. That order matters because the later steps filter by the completions. The outside
 * world is reached through the callables passed in, and the two decision functions depend only on
 * their arguments.
 */
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "activity/realm_presentation_coordinator.hpp"
#include "base/base64.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task_group.hpp"
#include "platform/failure.hpp"
#include "realm_presentation/core_log.hpp"

namespace velthor::activity {

namespace {

namespace asio = boost::asio;
using realm_presentation::RealmNotificationCompletion;
using realm_presentation::RealmNotificationEvent;
using realm_presentation::RealmNotificationIdentity;
using realm_presentation::RealmNotificationRecord;
using realm_presentation::RealmNotificationUpdate;
using Bytes = RealmPresentationCoordinator::Bytes;

// Both parts matter: the same request ID with another digest counts as a different presentation.
RealmNotificationIdentity identityOf(const schema::RealmPresentationRequest& request) {
    return RealmNotificationIdentity{request.requestID, request.digest};
}

// Carries the ID beside the answer so that whoever collects results from the task group can tell
// which question each one belongs to.
struct IDOnlyAnswer {
    std::string id;
    std::optional<schema::RealmPresentationRequest> request;
};

// One id-only notification resolved by asking the app for its request.
struct ResolveIDOnly {
    RealmPresentationCoordinator::Receive receive;
    std::string id;

    // The coroutine reads its members through this, so the object has to stay alive until it
    // finishes.
    asio::awaitable<IDOnlyAnswer> operator()() {
        // An empty packet together with an ID is how the app is asked by ID alone.
        std::optional<schema::RealmPresentationRequest> request = co_await receive(std::string(), id);
        co_return IDOnlyAnswer{id, std::move(request)};
    }
};

// Admits again the first of an id's kept packets that no completion covers.
struct ReadmitPackets {
    RealmPresentationCoordinator::Receive receive;
    std::string id;
    std::vector<Bytes> packets;
    std::vector<RealmNotificationCompletion> completions;

    asio::awaitable<void> operator()() {
        // Drops repeated packets but keeps first-seen order, because the order decides which
        // packet is tried first. Packets 2, 3, 2 become 2, 3.
        std::vector<Bytes> distinct;
        for (Bytes& packet : packets) {
            if (std::find(distinct.begin(), distinct.end(), packet) == distinct.end()) distinct.push_back(packet);
        }
        for (const Bytes& packet : distinct) {
            // Built only so that matches can test this ID and packet against a completion; it is
            // never stored.
            const RealmNotificationRecord record{"", id, packet, std::nullopt, std::nullopt, false};
            const bool over = std::any_of(completions.begin(), completions.end(),
                                          [&](const RealmNotificationCompletion& c) { return c.matches(record); });
            if (over) continue;
            // Packets are tried one at a time, and the first one admitted ends the work for this
            // ID. A refused packet lets the next be tried.
            if (co_await receive(base::encodeBase64URL(packet), id)) co_return;
        }
    }
};

}  // namespace

// Receive runs before reconcile, so a pushed request is offered to the app even if the core then
// reports it over or fails.
asio::awaitable<RealmNotificationUpdate> RealmPresentationCoordinator::notificationUpdate(
    RealmNotificationEvent event, realm_presentation::RealmNotificationSnapshot snapshot, Reconcile reconcile,
    Receive receive, Presented presented, Now now) {
    // The clock is read once, so packets, request IDs and ID-only records below all come from the
    // same moment.
    const realm_presentation::RealmNotificationSnapshot live = snapshot.live(now());
    std::map<std::string, std::vector<Bytes>> originals = live.originals();
    std::set<std::string> requestIDs = live.requestIDs();
    std::optional<schema::RealmPresentationRequest> received;
    std::map<std::string, RealmNotificationIdentity> idOnly;
    std::optional<Bytes> cancellation;

    if (const auto* push = std::get_if<RealmNotificationEvent::Request>(&event.value)) {
        if (push->id) {
            requestIDs.insert(*push->id);
            if (!push->packet.empty()) {
                // A packet that doesn't decode is left out of what the core reconciles, but its ID
                // stays in and its raw text still goes to receive.
                if (auto bytes = RealmPresentationCoordinator::pushTextBytes(push->packet)) {
                    originals[*push->id].push_back(std::move(*bytes));
                }
            }
        }
        received = co_await receive(push->packet, push->id);
        // Recorded only for a push that had an ID but no packet; a push with a packet is not
        // ID-only even when it names an ID.
        if (push->packet.empty() && push->id && received) {
            idOnly[*push->id] = identityOf(*received);
        }
    } else if (const auto* cancel = std::get_if<RealmNotificationEvent::Cancellation>(&event.value)) {
        // Text that doesn't decode leaves this empty, and the reconcile still runs without a
        // cancellation.
        cancellation = RealmPresentationCoordinator::pushTextBytes(cancel->text);
    } else {
        // The ID-only questions run as a group, and the loop drains it completely before reconcile
        // starts. An ID the app doesn't know gets no entry.
        platform::async::TaskGroup<IDOnlyAnswer> group(co_await asio::this_coro::executor);
        for (const std::string& id : live.idOnlyRequestIDs()) group.spawn(ResolveIDOnly{receive, id});
        while (auto answer = co_await group.next()) {
            if (answer->request) idOnly[answer->id] = identityOf(*answer->request);
        }
    }

    // A failed reconcile counts as nothing over; the update is still built.
    Completions nothingOver;
    // The recovery wraps the reconcile alone. The maps are passed without a move because the
    // re-admission below still reads originals.
    auto reconciling = platform::recoverFromAsync<std::exception>(realm_presentation::coreLog(), "notification reconcile",
                                                                  std::move(nothingOver),
                                                                  reconcile(requestIDs, originals, cancellation));
    const Completions completions = co_await std::move(reconciling);

    // Has to follow the reconcile, since completions decide which packets to skip. IDs are handled
    // side by side, packets within an ID in sequence. Requests admitted here don't enter
    // update.request, which is only for a pushed one.
    if (std::holds_alternative<RealmNotificationEvent::StateChanged>(event.value)) {
        platform::async::TaskGroup<void> group(co_await asio::this_coro::executor);
        for (const auto& [id, packets] : originals) group.spawn(ReadmitPackets{receive, id, packets, completions});
        co_await group.waitAll();
    }

    RealmNotificationUpdate update;
    update.completed = std::set<RealmNotificationCompletion>(completions.begin(), completions.end());
    std::set<RealmNotificationIdentity> finished;
    // Only the identity is kept, so a request counts as finished whichever of its packets the
    // completion was for.
    for (const auto& completion : completions) finished.insert(completion.identity);
    if (received && !finished.contains(identityOf(*received))) {
        update.request = std::move(received);
    }
    std::set<std::string> finishedIDs;
    // Presented takes IDs as base64url text, so the raw bytes are encoded. It is asked even when
    // the set is empty.
    for (const auto& identity : finished) finishedIDs.insert(base::encodeBase64URL(identity.requestID));
    update.presented = co_await presented(std::move(finishedIDs));
    update.idOnlyIdentities = std::move(idOnly);
    co_return update;
}

// Cancellations and finished requests are never shown. Without an ID there is nothing to compare
// with what is visible, so the notification is shown. Otherwise it is held back only if the same
// ID and digest are already visible.
bool RealmPresentationCoordinator::shouldPresentNotification(const RealmNotificationEvent& event, bool finished,
                                                             const std::optional<Bytes>& requestID, const Bytes& digest,
                                                             const std::set<RealmNotificationIdentity>& visible) {
    if (std::holds_alternative<RealmNotificationEvent::Cancellation>(event.value) || finished) return false;
    if (!requestID) return true;
    return !visible.contains(RealmNotificationIdentity{*requestID, digest});
}

// The checks run from most to least restrictive, and the first that applies wins; whatever can't
// be settled in the background falls back to a review.
RealmPresentationCoordinator::NotificationAction RealmPresentationCoordinator::handleNotificationAction(
    const realm_presentation::RealmNotificationPayload& payload,
    const std::optional<schema::RealmPresentationRequest>& request, const std::optional<Bytes>& requestID,
    std::string_view actionIdentifier, std::string_view categoryIdentifier, bool allowsDecision,
    bool verifiedPresentation, bool reviewsUnknown) {
    // With no request nothing can be decided. A known ID is reviewed or dropped as reviewsUnknown
    // says, and with no ID the review opens without one.
    if (!request) {
        if (requestID) return reviewsUnknown ? NotificationAction::review(requestID) : NotificationAction::done();
        return NotificationAction::review(std::nullopt);
    }
    const Bytes& id = request->requestID;
    // Stands before the copy and decision steps, so a request that is already being decided can't
    // be copied, rejected or approved from here.
    if (!allowsDecision || request->isDecisionPending()) return NotificationAction::review(id);
    if (verifiedPresentation && categoryIdentifier == realm_presentation::RealmNotificationPolicy::referenceCategory &&
        actionIdentifier == "copy" && request->needsItemChoice()) {
        return NotificationAction::copy(id);
    }
    const std::optional<bool> decision = realm_presentation::RealmNotificationPolicy::backgroundDecision(
        actionIdentifier, categoryIdentifier, payload, verifiedPresentation);
    // No decision means the action is neither an approval nor a rejection that may run in the
    // background, such as a plain tap on the notification.
    if (!decision) return NotificationAction::review(id);
    // Rejecting grants nothing, so it skips the item and write checks that an approval must pass.
    if (!*decision) return NotificationAction::decide(false);
    if (request->needsItemChoice() || request->containsWriteAccess()) return NotificationAction::review(id);
    return NotificationAction::decide(true);
}

}  // namespace velthor::activity
