/*
 * Checks the notification side of the coordinator: building an update from an event, choosing
 * whether to show a notification, and mapping an action to its outcome. AppAndCore plays both the
 * app and the core, answering from fields a test sets and logging the arguments it was given. Its
 * run method wires these answers into notificationUpdate on a fresh loop and returns the finished
 * update, so a test compares the update with the logs. The other two functions need no loop and
 * are called directly, the last one through a table of cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activity/realm_presentation_coordinator.hpp"
#include "base/base64.hpp"
#include "crypto/hash.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::activity {
namespace {
namespace presentation_notifications_test {

namespace asio = boost::asio;
using Coordinator = RealmPresentationCoordinator;
using Action = Coordinator::NotificationAction;
using realm_presentation::RealmNotificationCompletion;
using realm_presentation::RealmNotificationEvent;
using realm_presentation::RealmNotificationIdentity;
using realm_presentation::RealmNotificationRecord;
using realm_presentation::RealmNotificationSnapshot;
using realm_presentation::RealmNotificationUpdate;
using Bytes = Coordinator::Bytes;

// Builds a request for read access to one item. With named false the display name stays unset,
// which is what makes the request need an item choice in the action tests.
schema::RealmPresentationRequest presentedRequest(Bytes id, Bytes digest, bool named = true) {
    schema::RealmPresentationRequest request;
    request.operation = "access";
    request.requestID = std::move(id);
    request.digest = std::move(digest);
    schema::RealmPresentationAccess access;
    access.access = schema::RealmAccess{"item", schema::RealmPermission::read, "vault"};
    if (named) access.displayItem = "Item";
    request.access.push_back(access);
    return request;
}

const Bytes kID(32, 1);
const Bytes kDigest(32, 2);
// Must stay below kID: objects at namespace scope in one file are initialised in order, and this
// one reads kID.
const std::string kIDText = base::encodeBase64URL(kID);

// The app and the core as the update sees them, recording what they were asked.
struct AppAndCore {
    // The logs grow over the life of the object, so after a second run on the same AppAndCore its
    // entries are at index 1.
    std::vector<std::pair<std::string, std::optional<std::string>>> received;
    std::map<std::string, schema::RealmPresentationRequest> admits;  // packet text (or "#" + id) -> request
    std::vector<std::set<std::string>> reconciledIDs;
    std::vector<std::map<std::string, std::vector<Bytes>>> reconciledPackets;
    std::vector<std::optional<Bytes>> reconciledCancellations;
    Coordinator::Completions completions;
    bool reconcileFails = false;
    std::vector<std::set<std::string>> presentedAsked;

    // The clock is fixed at 1,000. The callables capture this and live in this frame, which is
    // enough because loop.run returns only once the update is complete.
    RealmNotificationUpdate run(RealmNotificationEvent event, RealmNotificationSnapshot snapshot = {}) {
        platform::async::TestLoop loop;
        Coordinator::Reconcile reconcile = [this](std::set<std::string> ids,
                                                  std::map<std::string, std::vector<Bytes>> packets,
                                                  std::optional<Bytes> cancellation)
            -> asio::awaitable<Coordinator::Completions> {
            reconciledIDs.push_back(ids);
            reconciledPackets.push_back(packets);
            reconciledCancellations.push_back(cancellation);
            // Thrown after the arguments are logged, so a failing core can still be checked for
            // what it was asked.
            if (reconcileFails) throw std::runtime_error("core unavailable");
            co_return completions;
        };
        Coordinator::Receive receive = [this](std::string packet, std::optional<std::string> id)
            -> asio::awaitable<std::optional<schema::RealmPresentationRequest>> {
            received.emplace_back(packet, id);
            // A request with a packet is looked up by the packet text alone and its ID is ignored;
            // only an empty packet is looked up as "#" plus the ID. An unlisted key means the app
            // refuses.
            const auto found = admits.find(packet.empty() ? "#" + id.value_or("") : packet);
            if (found == admits.end()) co_return std::nullopt;
            co_return found->second;
        };
        Coordinator::Presented presented =
            [this](std::set<std::string> ids) -> asio::awaitable<std::set<RealmNotificationIdentity>> {
            // Logs the finished IDs and reports nothing as presented, so update.presented stays
            // empty in these tests.
            presentedAsked.push_back(ids);
            co_return std::set<RealmNotificationIdentity>{};
        };
        return loop.run(Coordinator::notificationUpdate(std::move(event), std::move(snapshot), reconcile, receive,
                                                        presented, [] { return std::int64_t{1'000}; }));
    }
};

TEST(PresentationNotificationsTest, PushedRequests) {
    {  // An id with an empty packet: reconciled by id, asked by id, an id-only identity.
        AppAndCore app;
        app.admits["#" + kIDText] = presentedRequest(kID, kDigest);
        const auto update = app.run({RealmNotificationEvent::Request{"", kIDText}});
        EXPECT_EQ(app.received, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"", kIDText}}));
        EXPECT_EQ(app.reconciledIDs.at(0), std::set<std::string>{kIDText});
        // An empty packet adds the ID but no packet entry, so the core gets an ID with nothing to
        // match by content.
        EXPECT_TRUE(app.reconciledPackets.at(0).empty());
        EXPECT_EQ(update.idOnlyIdentities.at(kIDText), (RealmNotificationIdentity{kID, kDigest}));
        EXPECT_TRUE(update.request.has_value());
    }
    {  // The core reports the pushed request over: no request in the update, the completion kept.
        AppAndCore app;
        const std::string packet = base::encodeBase64URL(Bytes{7, 7, 7});
        app.admits[packet] = presentedRequest(kID, kDigest);
        // The second field is not the digest of packet 7, 7, 7. The request is still dropped from
        // the update, because that step compares the ID and digest of the request only.
        app.completions = {RealmNotificationCompletion{{kID, kDigest}, Bytes(32, 3)}};
        const auto update = app.run({RealmNotificationEvent::Request{packet, kIDText}});
        EXPECT_EQ(app.reconciledPackets.at(0).at(kIDText), std::vector<Bytes>{Bytes({7, 7, 7})});
        EXPECT_FALSE(update.request.has_value());
        EXPECT_EQ(update.completed.size(), 1u);
        // The finished identity's raw ID comes back as the same base64url text the push carried.
        EXPECT_EQ(app.presentedAsked.at(0), std::set<std::string>{kIDText});
        EXPECT_TRUE(update.idOnlyIdentities.empty());
    }
    {  // No id: still handed to the app; a failing core gives no completions.
        AppAndCore app;
        app.reconcileFails = true;
        // The app lists no packets, so it refuses "AAAA". With the core failing too, the update is
        // still returned, with no completions.
        const auto update = app.run({RealmNotificationEvent::Request{"AAAA", std::nullopt}});
        EXPECT_EQ(app.received.size(), 1u);
        EXPECT_TRUE(update.completed.empty());
        EXPECT_EQ(app.presentedAsked.at(0), std::set<std::string>{});
        EXPECT_TRUE(update.idOnlyIdentities.empty());
    }
    {  // A cancellation that is not canonical base64url is reconciled without one.
        AppAndCore app;
        // "AAAA=" has a padding sign too many, so it decodes to nothing and the core sees no
        // cancellation. "AAAA" is 24 zero bits, hence the three zero bytes expected below.
        app.run({RealmNotificationEvent::Cancellation{"AAAA="}});
        EXPECT_EQ(app.reconciledCancellations.at(0), std::nullopt);
        app.run({RealmNotificationEvent::Cancellation{"AAAA"}});
        EXPECT_EQ(app.reconciledCancellations.at(1), (Bytes{0, 0, 0}));
        // Cancellations go to the core only; the app is never asked to receive one.
        EXPECT_TRUE(app.received.empty());
    }
}

TEST(PresentationNotificationsTest, StateChangeAdmitsAgainWhatIsNotOver) {
    const Bytes over{1, 1};
    const Bytes first{2, 2};
    const Bytes second{3, 3};
    RealmNotificationSnapshot snapshot;
    // Three packets share one ID, in the order over, first, second, and a fourth record has an ID
    // but no packet. Their order here is the order in which the packets are tried.
    snapshot.delivered = {RealmNotificationRecord{"a", kIDText, over, std::nullopt, std::nullopt, false},
                          RealmNotificationRecord{"b", kIDText, first, std::nullopt, std::nullopt, false},
                          RealmNotificationRecord{"c", kIDText, second, std::nullopt, std::nullopt, false},
                          RealmNotificationRecord{"d", "only", std::nullopt, std::nullopt, std::nullopt, true}};
    AppAndCore app;
    // A completion names its packet by SHA-256 digest, so the test computes the real one for the
    // match to succeed.
    const auto digestOf = [](const Bytes& packet) {
        const auto d = crypto::sha256(packet);
        return Bytes(d.begin(), d.end());
    };
    app.completions = {RealmNotificationCompletion{{kID, kDigest}, digestOf(over)}};
    // Both remaining packets would be admitted, so the absence of the second from the log proves
    // that trying stops after the first success.
    app.admits[base::encodeBase64URL(first)] = presentedRequest(kID, Bytes(32, 9));
    app.admits[base::encodeBase64URL(second)] = presentedRequest(kID, Bytes(32, 8));
    app.admits["#only"] = presentedRequest(Bytes(32, 5), Bytes(32, 6));
    const auto update = app.run({RealmNotificationEvent::StateChanged{}}, snapshot);
    std::vector<std::string> packetsAsked;
    for (const auto& [packet, id] : app.received) packetsAsked.push_back(packet);
    // The empty text is the question for "only", asked before the reconcile. Afterwards the packet
    // 1, 1 is skipped as completed, 2, 2 is offered and admitted, and 3, 3 is not reached.
    EXPECT_EQ(packetsAsked, (std::vector<std::string>{"", base::encodeBase64URL(first)}))
        << "the id-only record first; the completed packet never; no packet after one admitted";
    // The entry is keyed by the record's own ID text, "only", even though the request the app
    // returned has a different ID.
    EXPECT_EQ(update.idOnlyIdentities.at("only"), (RealmNotificationIdentity{Bytes(32, 5), Bytes(32, 6)}));
    // Packets admitted again go to the app and are not reported as the update's request.
    EXPECT_FALSE(update.request.has_value());
}

TEST(PresentationNotificationsTest, PresentingWhileInFront) {
    const std::set<RealmNotificationIdentity> visible{{kID, kDigest}};
    const RealmNotificationEvent push{RealmNotificationEvent::Request{"p", kIDText}};
    EXPECT_FALSE(Coordinator::shouldPresentNotification({RealmNotificationEvent::Cancellation{"x"}}, false,
                                                        std::nullopt, {}, {}));
    // Finished alone is enough to hold it back: nothing is visible here.
    EXPECT_FALSE(Coordinator::shouldPresentNotification(push, true, kID, kDigest, {}));
    // Without an ID it is shown even though something is visible.
    EXPECT_TRUE(Coordinator::shouldPresentNotification(push, false, std::nullopt, {}, visible));
    EXPECT_FALSE(Coordinator::shouldPresentNotification(push, false, kID, kDigest, visible));
    // Same ID as the visible request but another digest, so it counts as new and is shown.
    EXPECT_TRUE(Coordinator::shouldPresentNotification(push, false, kID, Bytes(32, 4), visible));
}

// Follows the exits of handleNotificationAction from top to bottom, with at least one case for
// each kind of outcome.
TEST(PresentationNotificationsTest, ActionsTable) {
    namespace policy = realm_presentation::RealmNotificationPolicy;
    realm_presentation::RealmNotificationPayload verified{"packet", kIDText, kIDText};
    auto write = presentedRequest(kID, kDigest);
    // Keeps its display name, so write access is the only thing that can stop its approval.
    write.access[0].access.permission = schema::RealmPermission::write;
    const auto unnamed = presentedRequest(kID, kDigest, false);
    const auto named = presentedRequest(kID, kDigest);
    // Verified presentation is not a column: every case passes true for it.
    struct Case {
        const char* name;
        std::optional<schema::RealmPresentationRequest> request;
        std::optional<Bytes> id;
        std::string_view action;
        std::string_view category;
        bool allowsDecision;
        bool reviewsUnknown;
        Action expected;
    };
    // The first two rows share everything but reviewsUnknown, and their approve action has no
    // effect without a request. The copy rows differ only in allowsDecision, which shows that it
    // is checked before copying. Rejecting the write request goes through, while approving the
    // same request leads to a review.
    const std::vector<Case> cases{
        {"unknown, reviewed", std::nullopt, kID, policy::approveAction, policy::category, true, true,
         Action::review(kID)},
        {"unknown, not reviewed", std::nullopt, kID, policy::approveAction, policy::category, true, false,
         Action::done()},
        {"no request, no id", std::nullopt, std::nullopt, "x", policy::category, true, true,
         Action::review(std::nullopt)},
        {"no decisions allowed, copy", unnamed, kID, "copy", policy::referenceCategory, false, true,
         Action::review(kID)},
        {"copy of a reference", unnamed, kID, "copy", policy::referenceCategory, true, true, Action::copy(kID)},
        {"approve with write access", write, kID, policy::approveAction, policy::category, true, true,
         Action::review(kID)},
        {"reject", write, kID, policy::rejectAction, policy::category, true, true, Action::decide(false)},
        {"approve", named, kID, policy::approveAction, policy::category, true, true, Action::decide(true)},
        {"approve needing an item", unnamed, kID, policy::approveAction, policy::category, true, true,
         Action::review(kID)},
        {"default action", named, kID, "com.apple.UNNotificationDefaultActionIdentifier", policy::category, true,
         true, Action::review(kID)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Coordinator::handleNotificationAction(verified, c.request, c.id, c.action, c.category,
                                                        c.allowsDecision, true, c.reviewsUnknown),
                  c.expected)
            << c.name;
    }
    // Equality has to look at the ID as well as the kind, or the table could not tell a review of
    // a request from a review without one.
    EXPECT_EQ(Action::review(std::nullopt), Action::review(std::nullopt));
    EXPECT_NE(Action::review(std::nullopt), Action::review(kID));
}

}  // namespace presentation_notifications_test
}  // namespace
}  // namespace velthor::activity
