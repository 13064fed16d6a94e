// The broker client with the real HTTP client against the loopback broker
// stand-in: every endpoint end to end over TLS, and the refusals that only a real
// exchange shows (redirect, oversized body, wrong certificate name).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "biscuit/token.hpp"
#include "crypto/p256.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/broker/fake_broker.hpp"
#include "fakes/broker/held_resolver.hpp"
#include "http/client.hpp"
#include "identity/base58.hpp"
#include "realm_presentation/broker_client.hpp"
#include "schema/failures.hpp"

namespace velthor::realm_presentation {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using schema::RealmRequestError;
using velthor::testing::BrokerFault;
using velthor::testing::FakeBroker;

// Test tokens: Biscuit tokens of the realm's root key whose one fact
// entry(request id, packet) stands in for what a publication or completion
// carries, so that the stand-in can serve the packet back.
Bytes entryToken(const crypto::P256PrivateKey& root, const Bytes& requestID, const Bytes& packet) {
    const std::vector<biscuit::Fact> facts = {
        biscuit::Fact{"entry", {biscuit::Term::bytes(requestID), biscuit::Term::bytes(packet)}}};
    return biscuit::serialize(biscuit::build(facts, root));
}

std::optional<FakeBroker::Entry> readEntry(std::string_view realm, std::span<const std::uint8_t> token) {
    const auto rootKey = crypto::P256PublicKey::fromCompressed(*identity::base58Decode(realm));
    const auto parsed = biscuit::parseAndVerify(token, biscuit::RootPublicKey(rootKey));
    for (const auto& fact : parsed.block(0).facts) {
        if (fact.name == "entry" && fact.terms.size() == 2 && fact.terms[0].asBytes() && fact.terms[1].asBytes()) {
            return FakeBroker::Entry{*fact.terms[0].asBytes(), *fact.terms[1].asBytes()};
        }
    }
    return std::nullopt;
}

FakeBroker::Options brokerOptions(async::Clock& clock) {
    FakeBroker::Options options;
    options.clock = &clock;
    options.publicationReader = readEntry;
    options.completionReader = readEntry;
    return options;
}

class BrokerLoopbackTest : public ::testing::Test {
protected:
    BrokerLoopbackTest()
        : realm(identity::base58Encode(root.publicKey().compressed())),
          broker(brokerOptions(brokerClock)),
          http(continuous, http::TestTrustAnchors{broker.certificateAuthorityPEM()},
               http::HTTPClientOptions{64 * 1024, 16 * 1024}),
          client(*http::URL::parse(broker.origin()), realm, fetchWith(http), pauses) {}

    static RealmBrokerClient::Fetch fetchWith(const http::HTTPClient& using_) {
        return [&using_](http::HTTPRequest request) { return using_.fetch(std::move(request)); };
    }

    // Runs the task to its end. With `advancePauses`, each time something sleeps on
    // the pause clock, that clock moves on to the sleeper's deadline.
    template <class T>
    T finish(async::Task<T>& task, bool advancePauses = false) {
        while (advancePauses && !task.isFinished()) {
            if (!velthor::testing::runUntil(context,
                                            [&] { return task.isFinished() || pauses.sleeperCount() > 0; })) {
                break;  // finishTask reports it
            }
            if (!task.isFinished()) {
                pauses.advanceTo(pauses.nextDeadline());
            }
        }
        return velthor::testing::finishTask(context, task);
    }

    template <class F>
    auto start(F body) {
        return async::spawn(context.get_executor(), std::move(body));
    }

    Bytes token(const Bytes& requestID = Bytes(32, 1), const Bytes& packet = Bytes(100, 2)) const {
        return entryToken(root, requestID, packet);
    }

    crypto::P256PrivateKey root = crypto::P256PrivateKey::generate();
    std::string realm;
    async::ManualClock brokerClock;  // fault delays of the stand-in
    FakeBroker broker;
    asio::io_context context;
    async::ContinuousClock continuous;  // HTTP time-outs
    async::ManualClock pauses;          // the broker client's pauses and deadlines
    http::HTTPClient http;
    RealmBrokerClient client;
};

TEST_F(BrokerLoopbackTest, PublishThenFetchThePacket) {
    const Bytes id(32, 0x31);
    const Bytes packet(120, 0x77);
    const Bytes publication = token(id, packet);
    auto publish = start([&] { return client.publish(publication); });
    finish(publish);
    const auto posts = broker.posts("requests");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].token, publication);
    EXPECT_EQ(posts[0].realm, realm);

    auto read = start([&] { return client.packet(id); });
    EXPECT_EQ(finish(read), packet);
    auto beforeDeadline = start([&] { return client.packet(id, pauses.now() + 30s); });
    EXPECT_EQ(finish(beforeDeadline), packet);
    auto missing = start([&] { return client.packet(Bytes(32, 0x32)); });
    EXPECT_THROW(finish(missing), RealmRequestError);
}

TEST_F(BrokerLoopbackTest, ReceiptCompletionAndMembers) {
    const Bytes id(32, 0x41);
    const Bytes completionPacket(50, 0x55);
    auto receipt = start([&] { return client.receipt(token(id)); });
    finish(receipt);
    auto complete = start([&] { return client.complete(token(id, completionPacket)); });
    finish(complete);
    auto members = start([&] { return client.registerSubscription(token()); });
    finish(members);
    EXPECT_EQ(broker.posts("receipts").size(), 1u);
    EXPECT_EQ(broker.posts("completions").size(), 1u);
    EXPECT_EQ(broker.posts("members").size(), 1u);

    const auto deadline = pauses.now() + 5s;
    auto found = start([&] { return client.completionLookup(id, deadline); });
    EXPECT_EQ(finish(found), RealmCompletionLookup::found(completionPacket));
    auto open = start([&] { return client.completionLookup(Bytes(32, 0x42), deadline); });
    EXPECT_EQ(finish(open), RealmCompletionLookup::open());
    auto read = start([&] { return client.completion(id); });
    EXPECT_EQ(finish(read), std::optional<Bytes>(completionPacket));
}

TEST_F(BrokerLoopbackTest, RetriesAfterUnavailableAndDroppedConnections) {
    broker.addFault(BrokerFault{.status = 503});
    broker.addFault(BrokerFault{.dropConnection = true});
    auto publish = start([&] { return client.publish(token()); });
    finish(publish, true);
    EXPECT_EQ(broker.requestCount(), 3u);
    EXPECT_EQ(broker.posts("requests").size(), 1u);
}

TEST_F(BrokerLoopbackTest, TokenOfAnotherRealmIsRefusedOnce) {
    const Bytes foreign = entryToken(crypto::P256PrivateKey::generate(), Bytes(32, 1), Bytes(100, 2));
    auto publish = start([&] { return client.publish(foreign); });
    try {
        finish(publish);
        ADD_FAILURE() << "accepted";
    } catch (const RealmRequestError& error) {
        EXPECT_EQ(error, RealmRequestError::publicationRejected(401));
    }
    EXPECT_EQ(broker.requestCount(), 1u);
}

TEST_F(BrokerLoopbackTest, RedirectAnswerIsRefused) {
    broker.addFault(BrokerFault{.redirectTo = broker.origin() + "/elsewhere"});
    auto publish = start([&] { return client.publish(token()); });
    try {
        finish(publish);
        ADD_FAILURE() << "accepted";
    } catch (const RealmRequestError& error) {
        EXPECT_EQ(error, RealmRequestError::publicationRejected(307));
    }
    EXPECT_EQ(broker.requestCount(), 1u) << "the redirect is never followed";
}

TEST_F(BrokerLoopbackTest, BodyOverTheCapIsRefused) {
    broker.addFault(BrokerFault{.oversizedBody = 1024 * 1024});
    auto read = start([&] { return client.packet(Bytes(32, 1)); });
    try {
        finish(read);
        ADD_FAILURE() << "accepted";
    } catch (const http::HTTPError& error) {
        EXPECT_EQ(error.code(), http::HTTPErrorCode::dataLengthExceedsMaximum);
    }
    broker.addFault(BrokerFault{.oversizedBody = 1024 * 1024});
    auto lookup = start([&] { return client.completionLookup(Bytes(32, 1), pauses.now() + 5s); });
    EXPECT_EQ(finish(lookup), RealmCompletionLookup::unavailable());
}

TEST_F(BrokerLoopbackTest, HostNameMismatchIsRefused) {
    FakeBroker otherName(FakeBroker::Options{.hostNames = {"broker.invalid"}, .ipAddresses = {}});
    http::HTTPClient trusting(continuous, http::TestTrustAnchors{otherName.certificateAuthorityPEM()});
    RealmBrokerClient mismatched(*http::URL::parse(otherName.origin()), realm, fetchWith(trusting), pauses);
    auto publish = start([&] { return mismatched.publish(token()); });
    try {
        finish(publish);
        ADD_FAILURE() << "accepted";
    } catch (const http::HTTPError& error) {
        EXPECT_EQ(error.code(), http::HTTPErrorCode::serverCertificateUntrusted);
    }
    EXPECT_EQ(otherName.requestCount(), 0u);
}

TEST_F(BrokerLoopbackTest, LateAnswerAfterTheDeadlineIsIgnored) {
    broker.putCompletion(realm, Bytes(32, 1), Bytes{1, 2, 3});
    broker.addFault(BrokerFault{.delay = 1s});
    auto lookup = start([&] { return client.completionLookup(Bytes(32, 1), pauses.now() + 5s); });
    ASSERT_TRUE(velthor::testing::runUntil(context, [&] { return broker.requestCount() == 1; }));
    pauses.advance(5s);
    EXPECT_EQ(finish(lookup), RealmCompletionLookup::unavailable());
    brokerClock.advance(1s);  // the stand-in answers now; nobody listens any more
}

// A client, or the clock of its HTTP time-outs, that goes while one of its
// requests waits for its name lookup: the call goes on (or ends) without touching
// what is gone. (The pause clock must outlive every call, as the header says.)
class HeldLookupTest : public BrokerLoopbackTest {
protected:
    HeldLookupTest()
        : resolver(std::make_shared<velthor::testing::HeldResolver>()),
          heldClock(std::make_unique<async::ManualClock>()),
          held(*heldClock, http::TestTrustAnchors{broker.certificateAuthorityPEM()},
               http::HTTPClientOptions{.resolver = resolver}),
          heldClient(std::make_unique<RealmBrokerClient>(*http::URL::parse(broker.origin()), realm, fetchWith(held),
                                                         pauses)) {}

    http::NameResolver::Endpoints brokerAddress() const {
        return {{asio::ip::make_address("127.0.0.1"), broker.port()}};
    }

    std::shared_ptr<velthor::testing::HeldResolver> resolver;
    std::unique_ptr<async::ManualClock> heldClock;  // HTTP time-outs
    http::HTTPClient held;
    std::unique_ptr<RealmBrokerClient> heldClient;
};

TEST_F(HeldLookupTest, RetryingPostOutlivesItsClient) {
    broker.addFault(BrokerFault{.status = 503});
    auto publish = start([client = heldClient.get(), publication = token()] { return client->publish(publication); });
    ASSERT_TRUE(velthor::testing::runUntil(context, [&] { return resolver->lookupCount() == 1; }));
    heldClient.reset();
    resolver->answerAtOnce(brokerAddress());
    resolver->answerAll({}, brokerAddress());
    // The 503 is retried after a pause on the clock the client was made with.
    finish(publish, true);
    EXPECT_EQ(broker.posts("requests").size(), 1u);
    EXPECT_EQ(broker.requestCount(), 2u);
}

TEST_F(HeldLookupTest, TimeOutClockEndsWhileALookupIsInFlight) {
    auto lookup = start([client = heldClient.get(), deadline = pauses.now() + 5s] {
        return client->completionLookup(Bytes(32, 1), deadline);
    });
    auto post = start([client = heldClient.get(), publication = token()] { return client->complete(publication); });
    // Both lookups are held and both requests' time-outs sleep on the clock: a
    // clock may only end under sleepers it already has (a sleep that has not
    // begun would still reach for it).
    ASSERT_TRUE(velthor::testing::runUntil(
        context, [&] { return resolver->lookupCount() == 2 && heldClock->sleeperCount() == 2; }));
    heldClient.reset();
    heldClock.reset();  // the time-outs sleeping on it are abandoned
    EXPECT_EQ(finish(lookup), RealmCompletionLookup::unavailable());
    EXPECT_THROW(finish(post), async::ContinuationAbandoned);
    resolver->answerAll({}, brokerAddress());  // late: nobody asks any more
    context.restart();
    context.poll();
    EXPECT_EQ(broker.requestCount(), 0u);
}

}  // namespace
}  // namespace velthor::realm_presentation
