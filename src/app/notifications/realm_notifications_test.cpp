// Realm notifications: the event, presentation-option and route tables, and the
// withdrawal that a reconciliation carries out on the notification list.

#include "app/notifications/realm_notifications.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::notifications {
namespace asio = boost::asio;

namespace {
namespace realm_notifications_test {

using namespace std::chrono_literals;
namespace RN = RealmNotifications;
using notification_support::NotificationRequest;
using notification_support::UserInfo;
using platform::async::TestLoop;
using realm_presentation::RealmNotificationCompletion;

// An id of 32 bytes is one that routing accepts; ResponsesToRoutes also sends a 31-byte id, which
// is treated as if there were no id.
const realm_presentation::Bytes kID(32, 0x21);
const realm_presentation::Bytes kDigest(32, 0x42);

// Covers which user info key decides the event when several are present, and what a value of the
// wrong type does. A non-text value counts as absent, so the decision falls through to the next
// key instead of failing.
TEST(RealmNotificationsEvent, ReadsTheRealmKeys) {
    using Event = RN::RealmNotificationEvent;
    struct Case {
        const char* name;
        UserInfo userInfo;
        Event expected;
    };
    // In "cancel not text" the integer under realm_cancel is skipped, and the request with its id
    // comes through whole. In "id not text" the request survives and just loses its id, while a
    // request that is not text leaves nothing to act on and gives StateChanged.
    const std::vector<Case> cases = {
        {"cancel wins", {{"realm_cancel", std::string("c")}, {"realm_request", std::string("p")}},
         {Event::Cancellation{"c"}}},
        {"cancel not text", {{"realm_cancel", std::int64_t{1}}, {"realm_request", std::string("p")}, {"realm_request_id", std::string("i")}},
         {Event::Request{"p", "i"}}},
        {"no id", {{"realm_request", std::string("p")}}, {Event::Request{"p", std::nullopt}}},
        {"id not text", {{"realm_request", std::string("p")}, {"realm_request_id", true}}, {Event::Request{"p", std::nullopt}}},
        {"neither", {{"aps", std::string("x")}}, {Event::StateChanged{}}},
        {"request not text", {{"realm_request", 1.5}}, {Event::StateChanged{}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RN::event(c.userInfo), c.expected) << c.name;
    }
}

// A stand-in app store that records what routing asks of it.
struct StandInStore {
    bool finished = false;
    bool inHistory = false;
    bool receives = false;
    int receiveCalls = 0;
    int refreshes = 0;
    std::vector<std::string> order;

    // The closures capture this, so the store has to outlive the access object and any coroutine
    // started from it. The tests keep to that by declaring the store in the loop body and
    // finishing the call within the same pass.
    RN::AppStoreAccess access() {
        RN::AppStoreAccess a;
        a.receive = [this](std::string, std::optional<std::string>)
            -> asio::awaitable<std::optional<schema::RealmPresentationRequest>> {
            // Counted before the early return, so a receive that finds nothing still shows up in
            // receiveCalls.
            ++receiveCalls;
            order.push_back("receive");
            if (!receives) co_return std::nullopt;
            schema::RealmPresentationRequest request;
            request.requestID = kID;
            request.digest = kDigest;
            co_return request;
        };
        // Both finished lookups answer from the same flag, so a row cannot tell whether the code
        // asked by id alone or by id and digest.
        a.isFinished = [this](const realm_presentation::Bytes&) { return finished; };
        a.isFinishedIdentity = [this](const realm_presentation::Bytes&, const realm_presentation::Bytes&) { return finished; };
        a.historyContains = [this](const realm_presentation::Bytes&) { return inHistory; };
        a.refreshSnapshot = [this]() -> asio::awaitable<void> {
            ++refreshes;
            order.push_back("refresh");
            co_return;
        };
        return a;
    }
};

// Checks the route together with the store traffic behind it: how often receive and refresh ran,
// and in what order.
TEST(RealmNotificationsRoute, ResponsesToRoutes) {
    const RN::RealmNotificationPayload payload{"cGFja2V0", base::encodeBase64URL(kID), std::nullopt};
    RN::RealmNotificationPayload shortID = payload;
    // Well-formed base64 of 31 bytes, so the length alone makes this id unusable.
    shortID.id = base::encodeBase64URL(realm_presentation::Bytes(31, 0x21));
    RN::RealmNotificationPayload noID = payload;
    noID.id.reset();
    struct Case {
        const char* name;
        std::optional<RN::RealmNotificationPayload> payload;
        std::string action;
        bool finished;
        bool inHistory;
        bool receives;
        RN::Route expected;
        int receiveCalls;
        int refreshes;
    };
    // The dismissed, other-action and bad-id rows set receives to true and still expect zero
    // calls, so a needless receive would show in the count. When receive finds nothing, a finished
    // request still opens by its id, and an unfinished one opens a review without an id. The
    // refresh is expected just where the finished request is not yet in the history.
    const std::vector<Case> cases = {
        {"no payload", std::nullopt, "default", false, false, false, RN::Route::done(), 0, 0},
        {"dismissed", payload, "dismiss", true, false, true, RN::Route::done(), 0, 0},
        {"other action", payload, "copy", true, false, true, RN::Route::done(), 0, 0},
        {"31-byte id", shortID, "default", true, false, true, RN::Route::review(std::nullopt), 0, 0},
        {"no id", noID, "VELTHOR_REVIEW", true, false, true, RN::Route::review(std::nullopt), 0, 0},
        {"received", payload, "default", false, false, true, RN::Route::review(kID), 1, 0},
        {"gone, not finished", payload, "default", false, false, false, RN::Route::review(std::nullopt), 1, 0},
        {"gone, finished, in history", payload, "default", true, true, false, RN::Route::review(kID), 1, 0},
        {"gone, finished, not in history", payload, "VELTHOR_REVIEW", true, false, false, RN::Route::review(kID), 1, 1},
    };
    TestLoop loop;
    for (const Case& c : cases) {
        // A fresh store for each row starts the counts and the order log from zero.
        StandInStore store;
        store.finished = c.finished;
        store.inHistory = c.inHistory;
        store.receives = c.receives;
        const auto routed = loop.run(RN::route(c.payload, c.action, "", false, store.access()));
        EXPECT_EQ(routed, c.expected) << c.name;
        EXPECT_EQ(store.receiveCalls, c.receiveCalls) << c.name;
        EXPECT_EQ(store.refreshes, c.refreshes) << c.name;
        if (c.refreshes > 0) {
            // The refresh has to follow the receive, because it is needed only once receive has
            // come back empty.
            EXPECT_EQ(store.order, (std::vector<std::string>{"receive", "refresh"})) << c.name;
        }
    }
}

// Expects 0 when the request is already on the panel, is finished in the store, or the event is a
// cancellation, and 26 otherwise.
TEST(RealmNotificationsPresentation, OptionsForAnArrivingNotification) {
    using Event = RN::RealmNotificationEvent;
    const RN::RealmNotificationIdentity identity{kID, kDigest};
    RN::RealmNotificationRecord withIdentity;
    withIdentity.identifier = "n";
    withIdentity.requestID = base::encodeBase64URL(kID);
    withIdentity.presentation = identity;
    // Carries neither a request id nor a presentation, so an identity can come only from the
    // update.
    RN::RealmNotificationRecord plain;
    plain.identifier = "n";
    RN::RealmNotificationUpdate withRequest;
    withRequest.request = schema::RealmPresentationRequest{};
    withRequest.request->requestID = kID;
    withRequest.request->digest = kDigest;
    struct Case {
        const char* name;
        Event event;
        RN::RealmNotificationRecord record;
        RN::RealmNotificationUpdate update;
        std::set<RN::RealmNotificationIdentity> shown;
        bool finished;
        std::uint32_t expected;
    };
    const Event request{Event::Request{"p", std::nullopt}};
    // The "no identity" row has a filled panel and a finished store, yet expects 26: without an
    // identity there is nothing to match against either of them. The row above it takes the
    // identity from the update's request id and digest, and so does match the panel.
    const std::vector<Case> cases = {
        {"on the panel already", request, withIdentity, {}, {identity}, false, 0},
        {"panel empty", request, withIdentity, {}, {}, false, 26},
        {"identity from the update, on the panel", request, plain, withRequest, {identity}, false, 0},
        {"no identity", request, plain, {}, {identity}, true, 26},
        {"finished in the store", request, withIdentity, {}, {}, true, 0},
        {"cancellation", {Event::Cancellation{"c"}}, withIdentity, {}, {}, false, 0},
    };
    for (const Case& c : cases) {
        StandInStore store;
        store.finished = c.finished;
        EXPECT_EQ(RN::presentationOptions(c.event, c.record, c.update, c.shown, store.access()), c.expected) << c.name;
    }
}

// Builds a list entry whose id is one byte repeated 32 times. Without an expiry the two
// realm_rendered keys are left out, which gives a notification that carries a request id but no
// time limit.
NotificationRequest renderedNotification(const std::string& identifier, std::uint8_t id,
                                         std::optional<std::int64_t> expiry) {
    NotificationRequest request;
    request.identifier = identifier;
    const std::string idText = base::encodeBase64URL(realm_presentation::Bytes(32, id));
    request.content.userInfo = {{"realm_request_id", idText}};
    if (expiry) {
        request.content.userInfo["realm_rendered_id"] = idText;
        request.content.userInfo["realm_rendered_expiry"] = *expiry;
    }
    return request;
}

// After reconciling, the notifications the removal lists leave the list
// (delivered first, then pending); the others stay.
TEST(RealmNotificationsReconcile, WithdrawsWhatTheRemovalLists) {
    constexpr std::int64_t now = 1'700'000'000;
    // The first expiry equals now and is expected to go, so the limit is inclusive: a notification
    // has expired once now reaches its expiry. The second has 60 seconds left and stays.
    std::vector<NotificationRequest> delivered = {renderedNotification("expired", 1, now),
                                                  renderedNotification("live", 2, now + 60)};
    std::vector<NotificationRequest> pending = {renderedNotification("pending-expired", 3, now - 5),
                                                renderedNotification("pending-plain", 4, std::nullopt)};
    // One log for both lists, so the final comparison checks the order between them as well as the
    // ids.
    std::vector<std::string> calls;
    RN::NotificationList list;
    list.delivered = [&] { return delivered; };
    list.pending = [&] { return pending; };
    // The removal callbacks just record the ids and leave the vectors as they are, so a later read
    // of the list would still return the removed entries.
    list.removeDelivered = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids) calls.push_back("delivered:" + id);
    };
    list.removePending = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids) calls.push_back("pending:" + id);
    };
    // Reports no completions, and the event is a plain StateChanged, so the expected removals rest
    // on the expiry values in the list.
    RN::Coordinator::Reconcile reconcile = [](std::set<std::string>, std::map<std::string, std::vector<realm_presentation::Bytes>>,
                                               std::optional<realm_presentation::Bytes>)
        -> asio::awaitable<std::vector<RealmNotificationCompletion>> {
        co_return std::vector<RealmNotificationCompletion>{};
    };
    RN::Coordinator::Receive receive = [](std::string, std::optional<std::string>)
        -> asio::awaitable<std::optional<schema::RealmPresentationRequest>> { co_return std::nullopt; };
    TestLoop loop;
    // The clock is passed in as a callable with a fixed answer, which keeps the boundary case
    // exact however long the test takes.
    loop.run(RN::reconcile(list, RN::RealmNotificationEvent{RN::RealmNotificationEvent::StateChanged{}},
                           std::move(reconcile), std::move(receive), RN::presentNothing(), [] { return now; }));
    // "live" stays because its time is not up, and "pending-plain" because it has no expiry to
    // compare.
    EXPECT_EQ(calls, (std::vector<std::string>{"delivered:expired", "pending:pending-expired"}));
}

}  // namespace realm_notifications_test
}  // namespace
}  // namespace velthor::app::notifications
