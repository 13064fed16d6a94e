// The stand-in's own routing rules, so that tests built on it can rely on them.

#include "fakes/broker/fake_broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "biscuit/token.hpp"
#include "crypto/p256.hpp"
#include "fakes/broker/drive.hpp"
#include "http/client.hpp"
#include "identity/base58.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "platform/push_inbox.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::testing {
namespace {

namespace async = platform::async;

// Gives each test its own root key, realm, broker and client. The client trusts the certificate
// authority of this broker, so it has to be declared after the broker, and after the clock it
// refers to.
class FakeBrokerTest : public ::testing::Test {
protected:
    // Sends one request and runs the context until the answer is in. A contentType of std::nullopt
    // leaves the header out altogether, which is a different case from sending an unsupported
    // type.
    int status(const std::string& method, const std::string& path, Bytes body = {},
               std::optional<std::string> contentType = "application/octet-stream") {
        http::HTTPRequest request(*http::URL::parse(broker.origin() + path));
        request.method = method;
        request.body = std::move(body);
        if (contentType) {
            request.headers.push_back({"Content-Type", *contentType});
        }
        auto task = async::spawn(context.get_executor(), client.fetch(request));
        const http::HTTPResult result = finishTask(context, task);
        // Each call overwrites the body, so a check of lastBody belongs right after the request it
        // is about.
        lastBody = result.body;
        return result.response.statusCode;
    }

    // The signing key decides what the token is worth: with root it is valid for the fixture's
    // realm, with any other key it is well formed but signed by a stranger.
    Bytes token(const crypto::P256PrivateKey& key) const {
        const std::vector<biscuit::Fact> facts = {biscuit::Fact{"kind", {biscuit::Term::text("test")}}};
        return biscuit::serialize(biscuit::build(facts, key));
    }

    crypto::P256PrivateKey root = crypto::P256PrivateKey::generate();
    // The realm name is the root public key itself in base58, so a token can be verified from the
    // name alone, as readEntryFacts does.
    std::string realm = identity::base58Encode(root.publicKey().compressed());
    FakeBroker broker;
    boost::asio::io_context context;
    async::ContinuousClock clock;
    http::HTTPClient client{clock, http::TestTrustAnchors{broker.certificateAuthorityPEM()}};
    Bytes lastBody;
};

TEST_F(FakeBrokerTest, Routes) {
    const std::string base = "/v3/realms/" + realm + "/";
    const Bytes id(32, 0xEE);
    const std::string idText = base::encodeBase64URL(id);
    const Bytes valid = token(root);

    EXPECT_EQ(status("POST", base + "requests", valid), 202);
    EXPECT_EQ(status("POST", base + "completions", valid), 204);
    EXPECT_EQ(status("POST", base + "receipts", valid), 204);
    EXPECT_EQ(status("POST", base + "members", valid), 204);
    // The four accepted posts above are on record. The same count is checked again after the
    // refused ones, so a refusal that still stored its body would show.
    EXPECT_EQ(broker.posts().size(), 4u);

    // A good token from the wrong key and three bytes that are no token both give 401, while an
    // empty body is a malformed request and gives 400.
    EXPECT_EQ(status("POST", base + "requests", token(crypto::P256PrivateKey::generate())), 401);
    EXPECT_EQ(status("POST", base + "requests", Bytes{1, 2, 3}), 401);
    EXPECT_EQ(status("POST", base + "requests", {}), 400);
    EXPECT_EQ(status("POST", base + "requests", valid, "text/plain"), 415);
    EXPECT_EQ(status("POST", base + "requests", valid, std::nullopt), 415);
    EXPECT_EQ(status("GET", base + "requests"), 405);
    EXPECT_EQ(status("POST", base + "unknown", valid), 404);
    // The same token was accepted above under its own realm; here the realm is judged first, hence
    // 404 and not 401.
    EXPECT_EQ(status("POST", "/v3/realms/notarealm/requests", valid), 404);
    EXPECT_EQ(broker.posts().size(), 4u);

    EXPECT_EQ(status("GET", base + "requests/" + idText), 404);
    // Packets and completions are kept apart under the same id: after this call the packet is
    // found, but the completion still gives 404 until putCompletion.
    broker.putPacket(realm, id, Bytes(90, 1));
    EXPECT_EQ(status("GET", base + "requests/" + idText), 200);
    EXPECT_EQ(lastBody, Bytes(90, 1));
    EXPECT_EQ(status("GET", base + "completions/" + idText), 404);
    broker.putCompletion(realm, id, Bytes{7});
    EXPECT_EQ(status("GET", base + "completions/" + idText), 200);
    // The id that has just answered 200 is refused with one "=" appended, so padding is not
    // tolerated in a path.
    EXPECT_EQ(status("GET", base + "completions/" + idText + "="), 400);
    // Receipts can be posted but not fetched, and a single request can be fetched but not posted
    // to. Both are known paths with the wrong method, so 405 and not 404.
    EXPECT_EQ(status("GET", base + "receipts/" + idText), 405);
    EXPECT_EQ(status("POST", base + "requests/" + idText, valid), 405);
    // This is 65,537 bytes, one more than 64 KiB. The bytes are no token either, so 413 instead of
    // 401 shows that the size is judged first.
    EXPECT_EQ(status("POST", base + "requests", Bytes(64 * 1024 + 1, 1)), 413);
}

// A queued fault answers in place of the routing and is used up by one request. With two queued,
// the third request reaches the routes and gets their 404, and all three are counted.
TEST_F(FakeBrokerTest, FaultsApplyInOrderOnePerRequest) {
    broker.addFault(BrokerFault{.status = 500});
    broker.addFault(BrokerFault{.status = 418});
    EXPECT_EQ(status("GET", "/anything"), 500);
    EXPECT_EQ(status("GET", "/anything"), 418);
    EXPECT_EQ(status("GET", "/anything"), 404);
    EXPECT_EQ(broker.pendingFaults(), 0u);
    EXPECT_EQ(broker.requestCount(), 3u);
}

// Pushes: subscriptions register inbox tokens, publications are pushed to them.
namespace fake_broker_push_test {

// Takes the root key from the realm name, verifies the token against it and picks out the two
// facts that make an entry. If a fact is repeated, the last one wins.
std::optional<FakeBroker::Entry> readEntryFacts(std::string_view realm, std::span<const std::uint8_t> token) {
    const auto rootKey = crypto::P256PublicKey::fromCompressed(*identity::base58Decode(realm));
    const auto parsed = biscuit::parseAndVerify(token, biscuit::RootPublicKey(rootKey));
    std::optional<Bytes> id;
    std::optional<Bytes> packet;
    // Block 0 is the one signed with the root key. Blocks after it can be appended by any holder
    // of the token, so their facts must not decide what is published.
    for (const auto& fact : parsed.block(0).facts) {
        if (fact.name == "request_id" && fact.terms.size() == 1 && fact.terms[0].asBytes()) {
            id = *fact.terms[0].asBytes();
        } else if (fact.name == "packet" && fact.terms.size() == 1 && fact.terms[0].asBytes()) {
            packet = *fact.terms[0].asBytes();
        }
    }
    // A token with only one of the two facts is not an entry.
    if (!id || !packet) {
        return std::nullopt;
    }
    return FakeBroker::Entry{*id, *packet};
}

// Push attempts and their retries on `clock`; an attempt's own limit never passes.
FakeBroker::Options pushingOptions(async::ManualClock& clock) {
    FakeBroker::Options options;
    options.publicationReader = readEntryFacts;
    options.clock = &clock;
    // An hour on the manual clock, which the tests here move by 13 seconds at most.
    options.pushTimeout = std::chrono::hours(1);
    options.pushRetryInterval = std::chrono::seconds(1);
    // Retries come on top of the first attempt, so a token that never answers sees 1 + 3 = 4
    // attempts.
    options.pushRetries = 3;
    return options;
}

// A guard against a hanging test while the broker's thread gets somewhere, not a
// timing assumption.
template <class Condition>
bool eventually(Condition condition) {
    // With at least a millisecond of sleep per try, a condition that stays false is given up after
    // 20 seconds or more.
    for (int tries = 0; tries < 20'000; ++tries) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs the broker on a manual clock and the client on a real one: HTTP traffic flows normally,
// while push retries wait until a test advances brokerClock.
class FakeBrokerPushTest : public ::testing::Test {
protected:
    // Signs the facts with the realm's root key, so the broker's answer depends on the resource
    // and the facts, not on the signature.
    int post(const std::string& resource, const std::vector<biscuit::Fact>& facts) {
        http::HTTPRequest request(*http::URL::parse(broker.origin() + "/v3/realms/" + realm + "/" + resource));
        request.method = "POST";
        request.body = biscuit::serialize(biscuit::build(facts, root));
        request.headers.push_back({"Content-Type", "application/octet-stream"});
        auto task = async::spawn(context.get_executor(), client.fetch(request));
        return finishTask(context, task).response.statusCode;
    }

    int subscribe(const std::string& pushTokenHex) {
        return post("members", {biscuit::Fact{"token_type", {biscuit::Term::text("realm_subscription")}},
                                biscuit::Fact{"push_token", {biscuit::Term::text(pushTokenHex)}},
                                biscuit::Fact{"push_environment", {biscuit::Term::text("production")}}});
    }

    // Awaits the broker's push coroutine directly on the test's context, without HTTP, so the
    // delivery status comes back as the result.
    PushDeliveryStatus sendPush(const std::string& pushTokenHex) {
        auto task = async::spawn(context.get_executor(), broker.sendPush(pushTokenHex, R"({"aps":{}})"));
        return finishTask(context, task);
    }

    std::optional<std::string> nextPush() {
        auto task = async::spawn(context.get_executor(), inbox->next());
        return finishTask(context, task);
    }

    crypto::P256PrivateKey root = crypto::P256PrivateKey::generate();
    std::string realm = identity::base58Encode(root.publicKey().compressed());
    // The publication of one request (its alerts go out before the 202).
    int publish(const Bytes& id, const Bytes& packet) {
        return post("requests", {biscuit::Fact{"request_id", {biscuit::Term::bytes(id)}},
                                 biscuit::Fact{"packet", {biscuit::Term::bytes(packet)}}});
    }

    // The statuses of the attempts to one token, in order.
    std::vector<PushDeliveryStatus> attempts(const std::string& pushTokenHex) const {
        std::vector<PushDeliveryStatus> statuses;
        // The broker logs the attempts to all tokens in one list, where the tokens of a retry
        // round are mixed; filtering keeps the order for this one.
        for (const auto& delivery : broker.pushDeliveries()) {
            if (delivery.pushToken == pushTokenHex) {
                statuses.push_back(delivery.status);
            }
        }
        return statuses;
    }

    // The broker's options hold this clock's address, so it is declared before the broker and
    // destroyed after it.
    async::ManualClock brokerClock;
    FakeBroker broker{pushingOptions(brokerClock)};
    boost::asio::io_context context;
    async::ContinuousClock clock;
    http::HTTPClient client{clock, http::TestTrustAnchors{broker.certificateAuthorityPEM()}};
    platform::testing::TempDirectory runtime;
    std::unique_ptr<platform::PushInbox> inbox = platform::PushInbox::open(context.get_executor(), runtime.path());
    std::string inboxToken = base::encodeHex(inbox->token());
};

TEST_F(FakeBrokerPushTest, ASubscribedInboxReceivesTheAlertOfEachPublication) {
    EXPECT_EQ(subscribe(""), 204);  // no push token: nothing registered
    EXPECT_EQ(subscribe(inboxToken), 204);
    // If the repeat were registered a second time, the publication below would be pushed twice and
    // the delivery count would be 2.
    EXPECT_EQ(subscribe(inboxToken), 204);  // once per token
    EXPECT_EQ(broker.pushTokens(realm), std::vector<std::string>{inboxToken});

    const Bytes id(32, 0x42);
    const Bytes packet(120, 0x17);
    EXPECT_EQ(post("requests", {biscuit::Fact{"request_id", {biscuit::Term::bytes(id)}},
                                biscuit::Fact{"packet", {biscuit::Term::bytes(packet)}}}),
              202);
    const auto push = nextPush();
    ASSERT_TRUE(push);
    EXPECT_EQ(*push, FakeBroker::alertPayload(id, packet));
    const auto payload = nlohmann::json::parse(*push);
    EXPECT_EQ(payload["realm_request_id"], base::encodeBase64URL(id));
    EXPECT_EQ(payload["realm_request"], base::encodeBase64URL(packet));
    EXPECT_EQ(payload["aps"]["category"], "VELTHOR_APPROVAL_REQUEST");
    ASSERT_EQ(broker.pushDeliveries().size(), 1u);
    EXPECT_EQ(broker.pushDeliveries()[0].status, PushDeliveryStatus::delivered);
    EXPECT_EQ(broker.pushDeliveries()[0].pushToken, inboxToken);
}

TEST_F(FakeBrokerPushTest, PushesToTokensItCannotServeGetTheBrokersError) {
    // Tokens are computed from a socket path alone, so these two exist without any inbox having
    // been opened there.
    const std::string unregistered =
        base::encodeHex(platform::pushInboxToken(runtime / "another.app.push.sock"));
    const std::string gone = base::encodeHex(platform::pushInboxToken(runtime / "closed.app.push.sock"));
    // 64 hex digits, which decode to 32 bytes of 0xAA: well-formed hex, but not a token that names
    // an inbox.
    const std::string notInbox = std::string(64, 'a');
    // Registration is what separates unreachable from unknownToken: neither path has a listener,
    // but only this one gets as far as an attempt to connect.
    broker.registerPushToken(realm, gone);
    broker.registerPushToken(realm, notInbox);
    struct Case {
        std::string token;
        PushDeliveryStatus status;
    };
    const std::vector<Case> cases = {
        {unregistered, PushDeliveryStatus::unknownToken},
        {inboxToken, PushDeliveryStatus::unknownToken},  // an inbox, but never subscribed
        {gone, PushDeliveryStatus::unreachable},
        {notInbox, PushDeliveryStatus::notInboxToken},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(sendPush(item.token), item.status) << item.token;
    }
    // Refused pushes are logged too, one entry per case.
    EXPECT_EQ(broker.pushDeliveries().size(), cases.size());
    // The inbox turned nothing away itself, so the unknownToken for inboxToken was the broker's
    // decision.
    EXPECT_EQ(inbox->refusedCount(), 0u);

    broker.registerPushToken(realm, inboxToken);
    EXPECT_EQ(sendPush(inboxToken), PushDeliveryStatus::delivered);
    EXPECT_EQ(nextPush(), std::optional<std::string>(R"({"aps":{}})"));
}

TEST_F(FakeBrokerPushTest, AnAlertThatFoundNoListenerIsTriedAgainABoundedNumberOfTimes) {
    // Two subscribed inboxes, nobody listening at either yet: one opens after
    // the publication, the other never.
    platform::testing::TempDirectory laterRuntime;
    const std::string later =
        base::encodeHex(platform::pushInboxToken(laterRuntime / "me.qlx.velthor.app.push.sock"));
    const std::string never = base::encodeHex(platform::pushInboxToken(runtime / "never.app.push.sock"));
    EXPECT_EQ(subscribe(later), 204);
    EXPECT_EQ(subscribe(never), 204);
    const Bytes id(32, 0x42);
    const Bytes packet(120, 0x17);
    // The manual clock stands still until advanced, so the retry rounds fall due at exactly start
    // + 1, 2 and 3 seconds.
    const auto start = brokerClock.now();
    EXPECT_EQ(publish(id, packet), 202);
    using Statuses = std::vector<PushDeliveryStatus>;
    constexpr auto unreachable = PushDeliveryStatus::unreachable;
    // The first attempts are over before the 202 is sent, so they can be checked without waiting.
    EXPECT_EQ(attempts(later), Statuses{unreachable});
    EXPECT_EQ(attempts(never), Statuses{unreachable});

    // The app's inbox opens; the next round reaches it.
    ASSERT_TRUE(eventually([&] { return brokerClock.nextDeadline() == start + std::chrono::seconds(1); }));
    // Must be open before the clock moves, because the advance releases the round that is meant to
    // find it.
    auto laterInbox = platform::PushInbox::open(context.get_executor(), laterRuntime.path());
    brokerClock.advance(std::chrono::seconds(1));
    auto task = async::spawn(context.get_executor(), laterInbox->next());
    EXPECT_EQ(finishTask(context, task), std::optional<std::string>(FakeBroker::alertPayload(id, packet)));
    // Two first attempts and two in this round make 4.
    ASSERT_TRUE(broker.waitForPushDeliveries(4));
    EXPECT_EQ(attempts(later), (Statuses{unreachable, PushDeliveryStatus::delivered}));

    // The other is tried in each of the three rounds, then given up.
    for (int round = 2; round <= 3; ++round) {
        // The broker must already be sleeping towards this round's deadline. If the clock moved
        // sooner, the one-second wait would start from the later time and the round would not run.
        ASSERT_TRUE(eventually([&] { return brokerClock.nextDeadline() == start + std::chrono::seconds(round); }));
        brokerClock.advance(std::chrono::seconds(1));
        // Only the unreachable token is left, so each round adds one attempt: 5 after round 2, 6
        // after round 3.
        ASSERT_TRUE(broker.waitForPushDeliveries(3 + static_cast<std::size_t>(round)));
    }
    EXPECT_EQ(attempts(never), Statuses(4, unreachable));
    // With no sleeper left no further round is scheduled, which gives the ten-second jump below
    // its meaning: the total stays at 2 + 4 = 6.
    EXPECT_TRUE(eventually([&] { return brokerClock.sleeperCount() == 0; }));
    brokerClock.advance(std::chrono::seconds(10));
    EXPECT_EQ(broker.pushDeliveries().size(), 6u);
    EXPECT_EQ(attempts(later).size(), 2u);
}

}  // namespace fake_broker_push_test

}  // namespace
}  // namespace velthor::testing
