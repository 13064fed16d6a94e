// The app's notification handler over the in-memory centre: a push rendered,
// posted and handed to the store through the centre's willPresent; the same
// push taking the remote-notification path without a centre; no banner for
// the request the card shows; pushes that are
// not notifications; the user's responses routed to a review or not at all.
#include "app/shell/app_notifications.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "bellhop/push_content.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::shell {
namespace {
namespace app_notifications_test {

namespace asio = boost::asio;
using notification_support::NotificationRequest;
using platform::async::TestLoop;
using Bytes = realm_presentation::Bytes;

// The same id is used in the push and in the store's answer, so the received request belongs to
// the pushed notification.
const realm_presentation::Bytes kPushID(32, 0x5a);
// The digest is not part of the push. It enters through the store's answer, and together with the
// id it forms the identity compared with the card.
const realm_presentation::Bytes kPushDigest(32, 0x17);
// The store stub only records this text and never decodes it, so the bytes need not be a real
// packet.
const std::string kPacketText = base::encodeBase64URL(realm_presentation::Bytes{'p', 'a', 'c', 'k', 'e', 't'});

// An alert push as the broker sends it to the inbox.
std::string alertPush() {
    // The encoded values are pasted in without escaping, which works because base64url text
    // contains no quotes or backslashes.
    return R"({"aps":{"alert":{"title":"Velthor approval requested"},"category":"VELTHOR_APPROVAL_REQUEST",)"
           R"("mutable-content":1},"realm_request":")" +
           kPacketText + R"(","realm_request_id":")" + base::encodeBase64URL(kPushID) + R"("})";
}

// A handler wired to recorders on a test loop. The callbacks capture `this`, so a world must stay
// where it was built and not be copied or moved. The loop is declared first and therefore
// destroyed last, after the handler that uses its executor.
struct NotificationWorld {
    TestLoop loop;
    std::shared_ptr<dbus::InMemoryUserNotificationCenter> center;
    std::vector<std::string> rendered;
    std::vector<std::pair<std::string, std::optional<std::string>>> received;
    // One entry for each reconcile call: empty for a state change or a push, set for a
    // cancellation.
    std::vector<std::optional<realm_presentation::Bytes>> cancellations;
    std::vector<std::optional<realm_presentation::Bytes>> reviews;
    // Read when the store is asked, not when the world is built, so a test can set it after
    // construction and before delivering. The same holds for onCard.
    bool finished = false;
    std::set<realm_presentation::RealmNotificationIdentity> onCard;
    std::shared_ptr<AppNotificationHandler> handler;

    // Passing false leaves the centre null, which is what sends deliver() down the
    // remote-notification path.
    explicit NotificationWorld(bool withCenter) {
        if (withCenter) center = std::make_shared<dbus::InMemoryUserNotificationCenter>();
        notifications::RealmNotifications::AppStoreAccess store;
        // Receiving succeeds for whatever packet comes in and answers with the fixed id and
        // digest, so tests can predict the identity without decoding anything.
        store.receive = [this](std::string packet, std::optional<std::string> id)
            -> asio::awaitable<std::optional<schema::RealmPresentationRequest>> {
            received.emplace_back(packet, id);
            schema::RealmPresentationRequest request;
            request.requestID = kPushID;
            request.digest = kPushDigest;
            // The handler's clock below is fixed at 1'700'000'000, so this expiry of 1'700'000'600
            // stays ahead of it however long the test takes.
            request.expiresAt = 1'700'000'000 + 600;
            co_return request;
        };
        // Both finished checks answer from the one flag, so the outcome does not depend on whether
        // the code asks by id alone or by id and digest.
        store.isFinished = [this](const realm_presentation::Bytes&) { return finished; };
        store.isFinishedIdentity = [this](const realm_presentation::Bytes&, const realm_presentation::Bytes&) {
            return finished;
        };
        store.historyContains = [](const realm_presentation::Bytes&) { return true; };
        store.refreshSnapshot = []() -> asio::awaitable<void> { co_return; };
        handler = AppNotificationHandler::make({
            .executor = loop.executor(),
            .center = center,
            .reconcile =
                [this](std::set<std::string>, std::map<std::string, std::vector<realm_presentation::Bytes>>,
                       std::optional<realm_presentation::Bytes> cancellation)
                -> asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> {
                cancellations.push_back(std::move(cancellation));
                co_return std::vector<realm_presentation::RealmNotificationCompletion>{};
            },
            .store = std::move(store),
            .render = [this](std::string payload) -> asio::awaitable<notification_support::NotificationContent> {
                rendered.push_back(payload);
                // Rendering starts from the push's own content and replaces only title and body.
                // The user info must survive, because willPresent builds its event from it, and so
                // must the category, which a test checks.
                auto content = bellhop::contentOfPush(payload);
                content.title = "Rendered: GitHub";
                content.body = "Read access to Demo/GitHub";
                co_return content;
            },
            .review = [this](std::optional<realm_presentation::Bytes> id) { reviews.push_back(std::move(id)); },
            .shownOnCard = [this] { return onCard; },
            .now = [] { return std::int64_t{1'700'000'000}; },
        });
        // The handler needs the centre in its parts and the centre needs the handler as its
        // delegate, so this link can be made only once both exist.
        if (center) center->setDelegate(handler);
    }

    void deliver(std::string payload) {
        // run() drives deliver() to its end; the idle run then finishes what deliver() does not
        // await itself, such as tasks spawned by willPresent.
        loop.run(handler->deliver(std::move(payload)));
        loop.runUntilIdle();
    }
};

TEST(AppNotificationHandler, AnAlertPushIsRenderedPostedAndItsRequestReceived) {
    for (const bool finished : {false, true}) {
        SCOPED_TRACE(finished ? "finished request" : "live request");
        NotificationWorld world(true);
        world.finished = finished;
        world.deliver(alertPush());
        // Exactly one render, given the payload unchanged, although deliver() has already parsed
        // it once.
        EXPECT_EQ(world.rendered, std::vector<std::string>{alertPush()});
        // willPresent processed the push's event: the store received its packet and id.
        ASSERT_EQ(world.received.size(), 1u);
        EXPECT_EQ(world.received[0].first, kPacketText);
        EXPECT_EQ(world.received[0].second, base::encodeBase64URL(kPushID));
        ASSERT_EQ(world.center->presentedWith.size(), 1u);
        if (finished) {
            // A finished request is still posted and processed, but is presented with no options
            // and does not stay among the delivered notifications.
            EXPECT_EQ(world.center->presentedWith[0], 0u);
            EXPECT_TRUE(world.center->delivered().empty());
        } else {
            EXPECT_EQ(world.center->presentedWith[0], dbus::kPresentAll);
            ASSERT_EQ(world.center->delivered().size(), 1u);
            const notification_support::NotificationRequest shown = world.center->delivered()[0];
            // This title comes from the render stub; the push itself says "Velthor approval
            // requested", so a match proves that the rendered content was posted.
            EXPECT_EQ(shown.content.title, "Rendered: GitHub");
            EXPECT_EQ(shown.content.categoryIdentifier, "VELTHOR_APPROVAL_REQUEST");
        }
    }
}

// The card already shows the pushed request in full: no banner and no sound
// for it; another request on the card changes nothing.
TEST(AppNotificationHandler, ARequestTheCardShowsGetsNoBanner) {
    // The last row keeps the digest and changes only the id, and still expects the full
    // presentation: a shared digest alone must not silence a notification.
    const struct {
        const char* name;
        std::set<realm_presentation::RealmNotificationIdentity> onCard;
        dbus::PresentationOptions options;
    } rows[] = {
        {"nothing on the card", {}, dbus::kPresentAll},
        {"this request on the card", {{kPushID, kPushDigest}}, 0u},
        {"another request on the card", {{realm_presentation::Bytes(32, 0x01), kPushDigest}}, dbus::kPresentAll},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NotificationWorld world(true);
        world.onCard = row.onCard;
        world.deliver(alertPush());
        ASSERT_EQ(world.center->presentedWith.size(), 1u);
        EXPECT_EQ(world.center->presentedWith[0], row.options);
        EXPECT_EQ(world.center->delivered().size(), row.options == 0u ? 0u : 1u);
    }
}

TEST(AppNotificationHandler, WithoutACentreThePushTakesTheRemoteNotificationPath) {
    NotificationWorld world(false);
    world.deliver(alertPush());
    // Without a centre deliver() returns before the render step, so the renderer is not called
    // although one is set.
    EXPECT_TRUE(world.rendered.empty());
    ASSERT_EQ(world.received.size(), 1u);
    EXPECT_EQ(world.received[0].first, kPacketText);
}

TEST(AppNotificationHandler, APushThatIsNoNotificationReachesNeitherBellhopNorTheStore) {
    // "[1,2]" and "\"text\"" are valid JSON but not objects, so parsing successfully is not enough
    // to be taken as a notification.
    for (const char* payload : {"not json", "[1,2]", "\"text\"", ""}) {
        NotificationWorld world(true);
        world.deliver(payload);
        EXPECT_TRUE(world.rendered.empty()) << payload;
        EXPECT_TRUE(world.received.empty()) << payload;
        EXPECT_TRUE(world.center->delivered().empty()) << payload;
    }
}

TEST(AppNotificationHandler, ResponsesReviewTheirRequestOrOnlyResynchronise) {
    // The last two rows repeat actions that open a review above, now on a cancellation, and expect
    // none: the cancel key is checked before the action is looked at.
    const struct {
        const char* action;
        bool cancel;
        std::vector<std::optional<realm_presentation::Bytes>> reviews;
    } rows[] = {
        {"default", false, {kPushID}},
        {"VELTHOR_REVIEW", false, {kPushID}},
        {"VELTHOR_OTHER", false, {}},
        {"dismiss", false, {}},
        {"default", true, {}},
        {"VELTHOR_REVIEW", true, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.action) + (row.cancel ? " on a cancellation" : ""));
        NotificationWorld world(true);
        // A real delivery comes first, so that the response carries user info which has passed
        // through parsing, rendering and posting.
        world.deliver(alertPush());
        ASSERT_EQ(world.center->delivered().size(), 1u);
        // The centre hands the delegate the delivered notification with the user's action.
        dbus::NotificationResponse response{world.center->delivered()[0], row.action};
        // The key is added to the response's own copy beside the packet and id, so the request
        // could still be routed if the cancellation were not handled first.
        if (row.cancel) response.request.content.userInfo["realm_cancel"] = base::encodeBase64URL(kPushID);
        // The delivery above has already reconciled through willPresent. Clearing its entry makes
        // front() below the response's own first reconcile.
        world.cancellations.clear();
        bool answered = false;
        world.handler->didReceive(response, [&answered] { answered = true; });
        world.loop.runUntilIdle();
        EXPECT_TRUE(answered);
        EXPECT_EQ(world.reviews, row.reviews);
        // A cancellation is reconciled as one; every other response as a state change.
        ASSERT_FALSE(world.cancellations.empty());
        // Only the cancel rows give reconcile a value here; for the others the first reconcile is
        // the state change that runs before routing.
        EXPECT_EQ(world.cancellations.front().has_value(), row.cancel);
    }
}

// A response is routed with its action, an empty category and an unverified
// presentation, whatever category the notification had.
TEST(AppNotificationHandler, AResponseIsRoutedWithItsActionAnEmptyCategoryAndNoVerification) {
    // Three categories with four actions give twelve responses. Even "VELTHOR_APPROVE" on an
    // approval request must come out with an empty category and no verification; only the action
    // text is carried over.
    for (const char* category : {"VELTHOR_APPROVAL_REQUEST", "VELTHOR_REFERENCE_REQUEST", ""}) {
        for (const char* action : {"default", "VELTHOR_REVIEW", "VELTHOR_APPROVE", "copy"}) {
            dbus::NotificationResponse response;
            response.request.content.categoryIdentifier = category;
            response.actionIdentifier = action;
            EXPECT_EQ(responseRoute(response), (ResponseRoute{.action = action, .category = "",
                                                              .verifiedPresentation = false}))
                << category << " " << action;
        }
    }
}

}  // namespace app_notifications_test
}  // namespace
}  // namespace velthor::app::shell
