// The notification service in virtual time against a stand-in core call: what
// crosses to the core, when it is not asked at all, and one delivery per push
// whatever the core does.

#include "bellhop/realm_notification_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "identity/realm_message_test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "realm_presentation/notification_policy.hpp"

namespace velthor::bellhop {
namespace {
namespace realm_notification_service_test {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;

// How the stand-in core answers a call.
enum class CoreBehaviour { answers, hangs, fails };

struct CoreCall {
    nlohmann::json request;
    std::optional<async::Clock::Duration> timeout;
    protocol::MacCoreClientRole role;
};

class RealmNotificationServiceTest : public ::testing::Test {
protected:
    RealmNotificationServiceTest() {
        // The wall clock stands at testNow + 10, the same moment the first test passes to
        // verifyRealmRequest, so both verifications judge the token at one time.
        wallClock.advanceTo(async::Clock::TimePoint(std::chrono::seconds(identity::testing::testNow + 10)));
        // The id must be set before the token is created, because the token is made from `input`,
        // and pushes built with this id have to match it.
        input.requestID = Bytes(32, 0x3C);
        token = identity::VelthorIdentity::createRealmRequest(requester.credential, requester.signer, world.rootKey,
                                                              input)
                    .token;
        packet = Bytes(96, 0x61);
    }

    // The returned function captures the fixture, so calls are recorded in its members and a
    // change of `behaviour` takes effect on the next call, even for a service that already exists.
    CorePerform standInCore() {
        return [this](Bytes request, std::optional<async::Clock::Duration> timeout,
                      protocol::MacCoreClientRole role) -> asio::awaitable<Bytes> {
            // The call is recorded before the behaviour is chosen, so calls that hang or fail
            // count as well.
            calls.push_back({nlohmann::json::parse(request), timeout, role});
            const auto id = calls.back().request["operation"]["previewNotification"]["requestID"].get<std::string>();
            const CoreBehaviour now = behaviourFor.contains(id) ? behaviourFor.at(id) : behaviour;
            if (now == CoreBehaviour::hangs) {
                // A day is far longer than any time the tests advance, so when the sleeper count
                // falls to zero the sleep was cancelled and did not run out.
                co_await loop.clock().sleepFor(24h);  // ends early only when cancelled
            }
            if (now == CoreBehaviour::fails) {
                throw std::runtime_error("core unavailable");
            }
            const nlohmann::json reply = {{"origin", identity::testing::testOrigin},
                                          {"request", base::encodeBase64(token)},
                                          {"rootPublicKey", world.rootText}};
            const std::string text = reply.dump();
            co_return Bytes(text.begin(), text.end());
        };
    }

    // Push fields use base64url, while the request to the core and its reply use standard base64.
    // A test that compares ids has to pick the form of the side it looks at.
    NotificationRequest pushFor(const Bytes& id, const std::string& title = "Velthor approval requested") const {
        NotificationRequest request;
        request.identifier = "push";
        request.content.title = title;
        request.content.categoryIdentifier = "VELTHOR_APPROVAL_REQUEST";
        request.content.userInfo = {{"realm_request", base::encodeBase64URL(packet)},
                                    {"realm_request_id", base::encodeBase64URL(id)}};
        return request;
    }

    Coordinator::ContentHandler collect() {
        return [this](NotificationContent content) { delivered.push_back(std::move(content)); };
    }

    // Order matters here: members are initialised in order of declaration, and `requester` and
    // `input` are both built from `world`.
    identity::testing::RealmWorld world;
    identity::testing::TestDevice requester = world.device({identity::RealmRole::requester});
    identity::RealmRequestInput input =
        identity::testing::accessRequestInput(world, identity::RealmReplyKey().publicKey());
    Bytes token;
    Bytes packet;
    async::TestLoop loop;
    async::ManualClock wallClock;
    CoreBehaviour behaviour = CoreBehaviour::answers;
    std::map<std::string, CoreBehaviour> behaviourFor;  // by the request id's standard base64
    std::vector<CoreCall> calls;
    std::vector<NotificationContent> delivered;
};

// Follows one push from the core call to the delivered content. Virtual time is never advanced, so
// the delivery cannot come from the deadline.
TEST_F(RealmNotificationServiceTest, AVerifiedPreviewIsRenderedFromOneCoreCall) {
    RealmNotificationService service(loop.executor(), loop.clock(), wallClock, standInCore());
    service.didReceive(pushFor(input.requestID), collect());
    loop.runUntilIdle();

    ASSERT_EQ(calls.size(), 1u);
    const nlohmann::json expected = {
        {"domain", "realm"},
        {"operation",
         {{"previewNotification",
           {{"packet", base::encodeBase64(packet)}, {"requestID", base::encodeBase64(input.requestID)}}}}}};
    EXPECT_EQ(calls[0].request, expected);
    EXPECT_EQ(calls[0].timeout, std::optional<async::Clock::Duration>(2500ms));
    EXPECT_EQ(calls[0].role, protocol::MacCoreClientRole::notificationService);

    ASSERT_EQ(delivered.size(), 1u);
    // The expected text is derived here from the token itself, by verifying it and applying the
    // notification policy, so the test does not depend on the wording of the body.
    const auto verified = notification_support::RealmNotificationContent::verifiedFields(
        identity::VelthorIdentity::verifyRealmRequest(token, world.rootKey, world.rootText,
                                                      std::string(identity::testing::testOrigin),
                                                      identity::testing::testNow + 10));
    EXPECT_EQ(delivered[0].body, realm_presentation::RealmNotificationPolicy::presentation(verified).body);
    // This entry is not in the push that was sent, so its presence shows that the rendered content
    // was delivered and not the received one.
    EXPECT_EQ(delivered[0].userInfo.at("realm_rendered_id"),
              notification_support::UserInfoValue(base::encodeBase64URL(input.requestID)));
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "the timeout task ended with the delivery";
}

// Without a decodable packet and an id of exactly 32 bytes the core is not asked
// and the push is delivered as it arrived, at once.
TEST_F(RealmNotificationServiceTest, NoCoreCallWithoutAUsableRequest) {
    struct Case {
        const char* name;
        std::function<void(NotificationContent&)> change;
    };
    // The lengths 31 and 33 enclose the one accepted length. The padded id does decode to 32 bytes
    // in standard base64, but its text is 43 characters plus "=". Bytes of value 1 give neither
    // "+" nor "/", so the padding alone makes it unusable.
    const std::vector<Case> cases = {
        {"no request id", [](NotificationContent& c) { c.userInfo.erase("realm_request_id"); }},
        {"31-byte id", [](NotificationContent& c) { c.userInfo["realm_request_id"] = base::encodeBase64URL(Bytes(31, 1)); }},
        {"33-byte id", [](NotificationContent& c) { c.userInfo["realm_request_id"] = base::encodeBase64URL(Bytes(33, 1)); }},
        {"padded id", [](NotificationContent& c) { c.userInfo["realm_request_id"] = base::encodeBase64(Bytes(32, 1)); }},
        {"no packet", [](NotificationContent& c) { c.userInfo.erase("realm_request"); }},
        {"id not text", [](NotificationContent& c) { c.userInfo["realm_request_id"] = std::int64_t{7}; }},
    };
    RealmNotificationService service(loop.executor(), loop.clock(), wallClock, standInCore());
    for (const Case& c : cases) {
        NotificationRequest request = pushFor(input.requestID);
        c.change(request.content);
        delivered.clear();
        service.didReceive(request, collect());
        loop.runUntilIdle();
        ASSERT_EQ(delivered.size(), 1u) << c.name;
        // Comparing the whole content shows that nothing was added or changed on the way, not even
        // in the user info.
        EXPECT_EQ(delivered[0], request.content) << c.name;
    }
    EXPECT_TRUE(calls.empty());
}

// A core that is slow, fails, or is overtaken by the expiry warning: the push is
// shown as it arrived, exactly once, and the pending core call is cancelled.
TEST_F(RealmNotificationServiceTest, SlowOrFailingCoreDeliversTheReceivedContentOnce) {
    const NotificationRequest request = pushFor(input.requestID);
    {
        behaviour = CoreBehaviour::hangs;
        RealmNotificationService service(loop.executor(), loop.clock(), wallClock, standInCore());
        service.didReceive(request, collect());
        // Lets the worker start and reach the core's sleep before time moves, so that the budget
        // is measured from the push.
        loop.runUntilIdle();
        // 2499 ms is one millisecond short of the 2500 ms budget, so nothing may be delivered yet.
        // The next millisecond reaches the deadline exactly.
        loop.advance(2499ms);
        EXPECT_TRUE(delivered.empty());
        loop.advance(1ms);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], request.content);
        EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "the core call was cancelled";
        // Running on well past the deadline would bring out a second delivery if a task were still
        // pending.
        loop.advance(1h);
        EXPECT_EQ(delivered.size(), 1u);
    }
    {
        delivered.clear();
        RealmNotificationService service(loop.executor(), loop.clock(), wallClock, standInCore());
        service.didReceive(request, collect());
        loop.runUntilIdle();
        // One second is inside the budget, so the delivery that follows can only come from the
        // expiry warning.
        loop.advance(1s);
        service.serviceExtensionTimeWillExpire();
        // Checked before the loop runs again: the warning must call the handler itself and may not
        // leave that to a queued task.
        ASSERT_EQ(delivered.size(), 1u) << "delivered at once on expiry";
        EXPECT_EQ(delivered[0], request.content);
        // The cancelled tasks need a turn of the loop to unwind before the sleeper count below can
        // be zero.
        loop.runUntilIdle();
        loop.advance(1h);
        service.serviceExtensionTimeWillExpire();
        EXPECT_EQ(delivered.size(), 1u) << "neither the call's end nor a second warning delivers again";
        EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    }
    {
        delivered.clear();
        behaviour = CoreBehaviour::fails;
        RealmNotificationService service(loop.executor(), loop.clock(), wallClock, standInCore());
        service.didReceive(request, collect());
        loop.runUntilIdle();
        // Time was not advanced in this block, so the error itself must have led to the delivery.
        ASSERT_EQ(delivered.size(), 1u) << "a refusal is delivered without waiting for the deadline";
        EXPECT_EQ(delivered[0], request.content);
    }
    // `calls` is not cleared between the blocks, so three means one core call for each push and no
    // retry after a timeout, an expiry or a failure.
    EXPECT_EQ(calls.size(), 3u);
}

// Two pushes share one service, the first hanging in the core and the second answered. Separate
// handlers show which push each delivery belongs to.
TEST_F(RealmNotificationServiceTest, ConcurrentPushesAreDeliveredIndependently) {
    const Bytes slowID(32, 0x11);
    behaviourFor[base::encodeBase64(slowID)] = CoreBehaviour::hangs;
    RealmNotificationService service(loop.executor(), loop.clock(), wallClock, standInCore());
    std::vector<NotificationContent> first;
    std::vector<NotificationContent> second;
    const NotificationRequest slow = pushFor(slowID, "slow");
    service.didReceive(slow, [&](NotificationContent c) { first.push_back(std::move(c)); });
    service.didReceive(pushFor(input.requestID, "quick"), [&](NotificationContent c) { second.push_back(std::move(c)); });
    loop.runUntilIdle();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].userInfo.contains("realm_rendered_id")) << "the quick one is rendered";
    // The hanging push falls back to its received content at its own deadline, and the one already
    // delivered must not be delivered again.
    loop.advance(2500ms);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], slow.content);
    EXPECT_EQ(second.size(), 1u);
}

}  // namespace realm_notification_service_test
}  // namespace
}  // namespace velthor::bellhop
