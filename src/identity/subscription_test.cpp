/*
 * Checks the token minting of createRealmSubscription and the text rule of isPushToken. The
 * fixture builds one realm with two approver devices, and each minting test describes a call as a
 * Request that differs from a valid default in a field or two. One test reads the minted token
 * back as facts and compares the whole list, so a missing, extra or misplaced fact fails it. The
 * other compares the outcome of each call, which separates a broken rule from a credential that
 * cannot be read.
 */
#include "identity/subscription.hpp"

#include <gtest/gtest.h>

#include "identity/realm_message_test_support.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using biscuit::Fact;

TEST(IsPushToken, LowercaseHexOf32To256Bytes) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The lengths sit on both sides of each limit: 62 and 64, 512 and 514, and 65 for an odd
    // count. The rows ending in "A" and "g" have a legal length, so their last character alone
    // must cause the refusal. The 64 digits followed by a newline would pass a pattern whose end
    // anchor tolerates a final newline.
    const Case cases[] = {
        {std::string(64, 'a'), true},
        {std::string(512, '0'), true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {std::string(62, 'a'), false},
        {std::string(514, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "A", false},
        {std::string(63, 'a') + "g", false},
        {std::string(64, 'a') + "\n", false},
        {std::string(62, 'a') + "\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(VelthorIdentity::isPushToken(c.text), c.accepted) << c.text;
}

class SubscriptionTest : public ::testing::Test {
protected:
    struct Request {
        std::string pushToken = std::string(64, 'b');
        std::string environment = "production";
        RealmPushPresentation presentation = RealmPushPresentation::alert;
        std::optional<std::string> liveActivity;
        std::optional<std::string> activityUpdate;
        // Borrowed pointers, where null selects the fixture's default; what they point to must
        // outlive the Request.
        const TestDevice* device = nullptr;
        const Bytes* credential = nullptr;
    };

    Bytes subscribe(const Request& request) const {
        const TestDevice& device = request.device != nullptr ? *request.device : approver_;
        // The device supplies the signer and, by default, the credential. Setting just the
        // credential keeps the signer, which is how a case pairs approver_'s key with another
        // device's credential.
        const Bytes& credential = request.credential != nullptr ? *request.credential : device.routing;
        return VelthorIdentity::createRealmSubscription(
            credential, device.signer, world_.rootKey, world_.rootText, testOrigin, request.pushToken,
            request.environment, request.presentation, request.liveActivity, request.activityUpdate, now_);
    }

    std::vector<Fact> factsOf(const Bytes& token) const { return messageFactsOf(world_, token, now_); }

    // The facts of a default request. Tests append the optional ones, since those come last in the
    // block and the vector comparison depends on order.
    std::vector<Fact> expected(std::string_view pushToken) const {
        return {realmFact("token_type", "realm_subscription"),
                realmFact("realm", std::string_view(world_.rootText)),
                realmFact("origin", testOrigin),
                realmIntegerFact("issued_at", now_),
                realmIntegerFact("expires_at", now_ + 900),
                realmFact("push_token", pushToken),
                realmFact("push_environment", "production")};
    }

    // Must stay the first member: the devices are made from it during construction, and truncated_
    // in turn reads approver_.
    RealmWorld world_;
    TestDevice approver_ = world_.device({RealmRole::approver});
    TestDevice otherApprover_ = world_.device({RealmRole::approver});
    Bytes truncated_ = Bytes(approver_.routing.begin(), approver_.routing.end() - 10);
    Seconds now_ = testNow;
};

TEST_F(SubscriptionTest, FactsInTheirOrder) {
    EXPECT_EQ(factsOf(subscribe({})), expected(std::string(64, 'b')));

    Request sound;
    sound.presentation = RealmPushPresentation::sound;
    auto withSound = expected(std::string(64, 'b'));
    withSound.push_back(realmFact("push_presentation", "sound"));
    EXPECT_EQ(factsOf(subscribe(sound)), withSound);

    Request live = sound;
    // The two tokens differ in letter and in length (64 and 33 bytes), so swapping them in the
    // token would show.
    live.liveActivity = std::string(128, 'c');
    live.activityUpdate = std::string(66, 'd');
    auto withLive = withSound;
    withLive.push_back(realmFact("live_activity_token", std::string_view(*live.liveActivity)));
    withLive.push_back(realmFact("activity_update_token", std::string_view(*live.activityUpdate)));
    EXPECT_EQ(factsOf(subscribe(live)), withLive);

    // An empty push token is still written as a fact with empty text, not left out.
    Request empty;
    empty.pushToken.clear();
    EXPECT_EQ(factsOf(subscribe(empty)), expected(""));
}

TEST_F(SubscriptionTest, Rules) {
    const TestDevice requesterOnly = world_.device({RealmRole::requester});
    const auto changed = [](std::function<void(Request&)> change) {
        Request request;
        change(request);
        return request;
    };
    struct Case {
        const char* name;
        Request request;
        Outcome expected;
    };
    // An empty Live Activity token is refused although an empty push token is allowed: leaving it
    // out means an unset optional, not "". The truncated credential is the one case that expects
    // biscuitError.
    const Case cases[] = {
        {"sandbox", changed([](Request& r) { r.environment = "sandbox"; }), Outcome::ok},
        {"Production", changed([](Request& r) { r.environment = "Production"; }), Outcome::invalidToken},
        {"development", changed([](Request& r) { r.environment = "development"; }), Outcome::invalidToken},
        {"push token in capitals", changed([](Request& r) { r.pushToken = std::string(64, 'B'); }),
         Outcome::invalidToken},
        {"empty live activity token", changed([](Request& r) { r.liveActivity = ""; }), Outcome::invalidToken},
        {"short update token", changed([](Request& r) { r.activityUpdate = std::string(62, 'a'); }),
         Outcome::invalidToken},
        {"routing credential without approver", changed([&](Request& r) { r.device = &requesterOnly; }),
         Outcome::invalidToken},
        {"device credential", changed([&](Request& r) { r.credential = &approver_.credential; }),
         Outcome::invalidToken},
        {"another device's credential", changed([&](Request& r) { r.credential = &otherApprover_.routing; }),
         Outcome::invalidToken},
        {"a truncated credential", changed([&](Request& r) { r.credential = &truncated_; }), Outcome::biscuitError},
    };
    for (const Case& c : cases) EXPECT_EQ(outcomeOf([&] { subscribe(c.request); }), c.expected) << c.name;
}

}  // namespace
}  // namespace velthor::identity
