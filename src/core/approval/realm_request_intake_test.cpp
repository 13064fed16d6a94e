// The request intake with real packets: receive and receiveByID, stored and
// broker cancellations (through the real broker client over a fake loader), the
// pushed texts, the stored-cancellation closure, cached requests and the
// notification reconciliation.

#include "core/approval/realm_request_intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/approval/notification_reconciliation.hpp"
#include "core/approval/testing/approval_harness.hpp"
#include "core/approval/testing/outcome.hpp"
#include "core/approval/testing/required_dependencies.hpp"
#include "http/url.hpp"
#include "platform/async/test_loop.hpp"
#include "realm_presentation/broker_client.hpp"
#include "base/base64.hpp"

namespace velthor::core::approval {
namespace {

using namespace std::chrono_literals;
using identity::RealmCancellation;
using identity::VerifiedRealmRequest;
using platform::async::TestLoop;
using realm_presentation::RealmBrokerClient;
using realm_presentation::RealmCompletionLookup;
using realm_presentation::RealmNotificationCompletion;
using schema::RealmRequestHistoryStatus;
using testing::ApproverRealm;
using testing::Effects;
using testing::Gate;
using testing::GatedStore;
using testing::Outcome;
using testing::outcomeOf;
using Receipt = RealmRequestIntake::Receipt;

// What the fake broker holds and answers.
struct Broker {
    // The key is the id the client asks for, which need not be the id inside the packet. A test
    // uses this to file the packet of request 2 under an id of 32 sevens.
    std::map<Bytes, Bytes> requests;     // request packets by id
    std::map<Bytes, Bytes> completions;  // completion tokens by id
    // The loader waits on whichever gate is set when a fetch begins, so a test can let earlier
    // calls through and then swap in a closed gate to leave later ones hanging.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Both counters go up once a fetch has passed the gate, found or not, so a 404 counts as a
    // fetch and a fetch held at a closed gate does not.
    int requestFetches = 0;
    int completionFetches = 0;
};

class IntakeTest : public ::testing::Test {
protected:
    // The broker client is built in the constructor body because members are initialised first: by
    // then `broker`, `realm` and `loop`, which it draws on, are ready.
    IntakeTest() {
        // The real broker client over a loader that answers from `broker`.
        RealmBrokerClient::Fetch fetch =
            [state = broker](http::HTTPRequest request) -> asio::awaitable<http::HTTPResult> {
            // The capture belongs to the closure, not to the coroutine frame. Copying the pointer
            // into a local before the first co_await keeps the broker alive and reachable even if
            // the closure is gone when the fetch resumes.
            auto b = state;
            co_await b->gate->wait();
            const std::string path = request.url.path();
            // One loader serves both kinds of lookup: a path with "/completions/" in it reads the
            // completion tokens, and other paths read the request packets. The last path segment
            // is the id in base64url.
            const bool completion = path.find("/completions/") != std::string::npos;
            const Bytes id = *base::decodeBase64URL(path.substr(path.rfind('/') + 1));
            auto& table = completion ? b->completions : b->requests;
            ++(completion ? b->completionFetches : b->requestFetches);
            http::HTTPResult result;
            // An id that is not in the chosen table gives a 404 with an empty body. The tests see
            // this in two ways: for a completion it means the request is still open, for a request
            // packet the fetch fails with Outcome::expired.
            if (const auto found = table.find(id); found != table.end()) {
                result.response.statusCode = 200;
                result.body = found->second;
            } else {
                result.response.statusCode = 404;
            }
            co_return result;
        };
        // The client gets the loop's clock, so the lookup deadline runs on test time and a test
        // can reach it with loop.advance instead of waiting.
        brokerClient =
            std::make_shared<RealmBrokerClient>(*http::URL::parse(std::string(identity::testing::testOrigin)),
                                                realm.world.rootText, fetch, loop.clock());
    }

    Seconds now() { return loop.clock().nowSeconds(); }

    // Each call builds a new intake, so nothing carries over from one call to the next inside the
    // intake itself. What a later call sees of an earlier one went through the shared store,
    // client or broker.
    RealmRequestIntake intake() { return RealmRequestIntake(dependencies()); }
    RealmRequestIntake::Dependencies dependencies() {
        const RealmRequestProjection::DisplayAccess displayAccess = testing::DisplayAsAsked{};
        const RealmRequestProjection::DisplayScope displayScope = testing::ScopeAsAsked{};
        RealmRequestProjection projection(realm.configuration(), store, displayAccess, displayScope,
                                          testing::ClockNow{&loop.clock()});
        RealmRequestIntake::OpenRequest openRequest = [this](const Bytes& packet, Seconds at) {
            return realm.openRequest(packet, at);
        };
        // Counting the openings lets a test tell how far the walk over stored cancellation packets
        // went, which the receipt alone does not show. The count goes up before the packet is
        // opened, so unreadable packets are included.
        RealmRequestIntake::OpenCancellation openCancellation = [this](const Bytes& packet, Seconds at) {
            ++cancellationOpenings;
            return realm.openCancellation(packet, at);
        };
        // The broker client is captured by value when dependencies() runs, so a closure handed to
        // an intake shares ownership of the client and does not reach back into the fixture for
        // it.
        RealmRequestIntake::FetchRequest fetchRequest = [client = brokerClient](Bytes id) {
            return client->packet(std::move(id));
        };
        // `before` is a point on the monotonic clock, not a duration. The intake picks the
        // deadline and this closure merely passes it on to the lookup.
        RealmRequestIntake::FetchCancellation fetchCancellation =
            [client = brokerClient](Bytes id, platform::async::Clock::TimePoint before) {
                return client->completionLookup(std::move(id), before);
            };
        RealmRequestIntake::DidAdmit didAdmit = [this]() -> asio::awaitable<void> {
            ++admitted;
            co_return;
        };
        RealmRequestIntake::NotificationPacket notification = [this](const Bytes& id, Seconds) -> std::optional<Bytes> {
            if (const auto found = notifications.find(id); found != notifications.end()) {
                return found->second;
            }
            return std::nullopt;
        };
        // Designated initialisers have to follow the order in which Dependencies declares its
        // members, so reordering that struct means reordering this list too.
        return {.monotonicClock = loop.clock(),
                .now = testing::ClockNow{&loop.clock()},
                .store = store,
                .approver = client,
                .projection = projection,
                .openRequest = openRequest,
                .openCancellation = openCancellation,
                .fetchRequest = fetchRequest,
                .fetchCancellation = fetchCancellation,
                .didAdmit = didAdmit,
                .notificationPacket = notification};
    }

    // Unlike loop.run, this does not insist on a result: the operation runs until nothing more is
    // ready, and the task may come back unfinished or failed. Tests use it to inspect an outcome
    // or to advance the clock while the operation waits.
    template <class T>
    platform::async::Task<T> start(asio::awaitable<T> operation) {
        auto task = platform::async::spawn(loop.executor(), std::move(operation));
        loop.runUntilIdle();
        return task;
    }
    // `expected` is the id the packet has to carry. Without one, the packet is taken for whatever
    // request it holds.
    Receipt receive(const Bytes& packet, std::optional<Bytes> expected = std::nullopt) {
        return loop.run(intake().receive(packet, std::move(expected)));
    }
    Receipt receiveByID(const Bytes& id) { return loop.run(intake().receiveByID(id)); }

    // A published request: its packet, kept at the broker.
    struct Published {
        VerifiedRealmRequest request;
        Bytes packet;
    };
    // The packet is both returned, for tests that push it, and filed at the broker, for tests that
    // fetch it. Filing comes before the request is moved into the result, since it still needs the
    // request's id. Different `id` values give different requests.
    Published publish(std::uint8_t id, Seconds lifetime = 300) {
        auto request = realm.request(id, now(), lifetime);
        Bytes packet = realm.publicationPacket(request);
        broker->requests[request.input.requestID] = packet;
        return {std::move(request), std::move(packet)};
    }
    // A completion is made for the digest of this exact packet, not just for the request. The
    // token itself is not what the intake opens: the "packet" fact of its message is, and that is
    // what gets returned.
    Bytes cancellationPacket(const Published& published, const identity::testing::TestDevice& device) {
        const Bytes token =
            realm.completion(published.request, ApproverRealm::digestOf(published.packet), device, now());
        return identity::realmBytesFact("packet", identity::testing::messageFactsOf(realm.world, token, now()));
    }
    Receipt finalizedReceipt(const VerifiedRealmRequest& request) {
        return Receipt::finalized(request.input.realm, request.input.requestID, request.digest, request.expiresAt());
    }

    // The order of these members matters: they are initialised from top to bottom, and `client`
    // uses `loop`, `realm`, `store` and `fx`, while `otherApprover` needs `realm`. The loop is
    // destroyed last, after the objects that were given its executor and clock.
    TestLoop loop;
    ApproverRealm realm;
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    std::shared_ptr<Effects> fx = std::make_shared<Effects>();
    std::shared_ptr<RealmApprovalClient> client =
        testing::makeClient(loop.executor(), loop.clock(), realm.configuration(), store, fx);
    std::shared_ptr<Broker> broker = std::make_shared<Broker>();
    std::shared_ptr<RealmBrokerClient> brokerClient;
    std::map<Bytes, Bytes> notifications;
    int admitted = 0;
    int cancellationOpenings = 0;
    // An approver device in the same realm besides realm.approver, so a test can have a request
    // decided elsewhere.
    identity::testing::TestDevice otherApprover = realm.world.device({identity::RealmRole::approver});
};

// Receiving the same packet twice has to be harmless: the second call gives an equal receipt, and
// didAdmit does not run again because the request is already stored.
TEST_F(IntakeTest, AReceivedRequestIsAdmittedOnceAndPresented) {
    const auto published = publish(1);
    const Receipt first = receive(published.packet);
    const auto shown = first.presentedRequest();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->requestID, published.request.input.requestID);
    EXPECT_EQ(shown->digest, published.request.digest);
    EXPECT_EQ(admitted, 1);
    // The stored publication digest is that of the packet, while `digest` is that of the request.
    // They are kept apart because one request can be published in several packets.
    EXPECT_EQ(loop.run(store->inner->storedRequest(published.request.input.requestID))->publicationDigest,
              ApproverRealm::digestOf(published.packet));
    EXPECT_EQ(broker->completionFetches, 0);  // no broker lookup for a pushed packet

    EXPECT_EQ(receive(published.packet), first);
    EXPECT_EQ(admitted, 1);
}

// Two refusals that differ in kind: a readable packet with an id other than the expected one gives
// an unavailable receipt, while a damaged packet makes the operation fail. Neither may reach the
// store, which the admit count of 0 confirms for both.
TEST_F(IntakeTest, PacketsThatAreNotTheOneAskedFor) {
    const auto published = publish(1);
    EXPECT_EQ(receive(published.packet, Bytes(32, 9)), Receipt::unavailable());
    EXPECT_FALSE(loop.run(store->inner->storedRequest(published.request.input.requestID)));

    auto damaged = published.packet;
    // Flipping one bit is enough. The test asks only that receiving fails, not with which error,
    // since that depends on the part of the packet the byte falls in.
    damaged[70] ^= 1;
    EXPECT_NE(outcomeOf(start(intake().receive(damaged, std::nullopt))), Outcome::ok);
    EXPECT_EQ(store->admitCalls, 0);
}

TEST_F(IntakeTest, ReceiveByIDChecksTheLengthFirstAndFetchesOnlyUnknownRequests) {
    // 31 and 33 bytes are the lengths on either side of the valid 32. The zero fetch count that
    // follows shows that a malformed id is turned down before the broker is asked.
    EXPECT_EQ(outcomeOf(start(intake().receiveByID(Bytes(31, 1)))), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf(start(intake().receiveByID(Bytes(33, 1)))), Outcome::invalidToken);
    EXPECT_EQ(broker->requestFetches + broker->completionFetches, 0);

    // The first call fetches the packet and then looks for a completion, so each count is 1. The
    // second finds the request in the store and skips the packet, but still asks for a completion:
    // the counts are 1 and 2. A stored request may have been decided elsewhere in the meantime.
    const auto published = publish(1);
    EXPECT_TRUE(receiveByID(published.request.input.requestID).presentedRequest());
    EXPECT_EQ(broker->requestFetches, 1);
    EXPECT_EQ(broker->completionFetches, 1);  // 404: open
    EXPECT_TRUE(receiveByID(published.request.input.requestID).presentedRequest());
    EXPECT_EQ(broker->requestFetches, 1);  // stored: no packet fetch
    EXPECT_EQ(broker->completionFetches, 2);

    // A packet that carries another request.
    const auto other = publish(2);
    broker->requests[Bytes(32, 7)] = other.packet;
    EXPECT_EQ(receiveByID(Bytes(32, 7)), Receipt::unavailable());
    // No such request at the broker: the fetch's failure.
    EXPECT_EQ(outcomeOf(start(intake().receiveByID(Bytes(32, 8)))), Outcome::expired);
}

// Received beforehand, the request is already in the store, so the completion lookup is the step
// that hangs at the closed gate. After 2 s it is still waiting; at 2 + 1 = 3 s it ends.
TEST_F(IntakeTest, TheBrokerLookupGivesUpAfterThreeSeconds) {
    const auto published = publish(1);
    EXPECT_TRUE(receive(published.packet).presentedRequest());
    broker->gate = Gate::closed();
    // The temporary intake is destroyed at the end of this statement while the lookup is still
    // waiting, so the operation has to go on without the object it was called on.
    auto late = start(intake().receiveByID(published.request.input.requestID));
    loop.advance(2s);
    EXPECT_FALSE(late.isFinished());
    loop.advance(1s);
    ASSERT_TRUE(late.isFinished());
    // With no answer from the broker, the request is not presented even though the store holds it
    // as open: an unknown state is reported as unavailable, not as open.
    EXPECT_EQ(loop.run(late.value()), Receipt::unavailable());
}

TEST_F(IntakeTest, ACompletionAtTheBrokerEndsTheRequest) {
    const auto published = publish(1);
    broker->completions[published.request.input.requestID] =
        realm.completion(published.request, ApproverRealm::digestOf(published.packet), otherApprover, now());
    // The broker answers the completion token; its packet is what opens.
    broker->completions[published.request.input.requestID] = cancellationPacket(published, otherApprover);
    // The request was not in the store before this call. One receiveByID fetches it, finds the
    // completion and records it as resolved, so the caller gets a finalized receipt and never sees
    // the request as open.
    EXPECT_EQ(receiveByID(published.request.input.requestID), finalizedReceipt(published.request));
    EXPECT_EQ(loop.run(store->inner->storedRequest(published.request.input.requestID))->finality->status,
              RealmRequestHistoryStatus::resolved);
    EXPECT_EQ(fx->finalized.size(), 1u);

    // A completion that does not open.
    const auto second = publish(2);
    // An entry at the broker that cannot be opened is not the same as a 404. It neither ends the
    // request nor lets it be presented.
    broker->completions[second.request.input.requestID] = Bytes(100, 1);
    EXPECT_EQ(receiveByID(second.request.input.requestID), Receipt::unavailable());
}

TEST_F(IntakeTest, StoredCancellationPackets) {
    const auto published = publish(1);
    const Bytes& id = published.request.input.requestID;
    // Unreadable, then a cancellation of another request kept under this id.
    const auto stranger = publish(9);
    // Both packets are saved before the request arrives. The first cannot be opened; the second
    // opens but names request 9. Neither may end request 1, and the first must not stop the walk
    // from reaching the second, hence two openings.
    loop.run(store->storeCancellation(Bytes(90, 3), id, published.request.expiresAt(), now()));
    loop.run(store->storeCancellation(cancellationPacket(stranger, otherApprover), id, published.request.expiresAt(),
                                      now()));
    EXPECT_TRUE(receive(published.packet).presentedRequest());  // nothing that matches yet
    EXPECT_EQ(cancellationOpenings, 2);

    const auto second = publish(2);
    loop.run(store->storeCancellation(cancellationPacket(second, otherApprover), second.request.input.requestID,
                                      second.request.expiresAt(), now()));
    // Two matching cancellations from different approvers are now stored. Either would end the
    // request, so the walk stops at the first it opens and the second stays unread.
    loop.run(store->storeCancellation(cancellationPacket(second, realm.approver), second.request.input.requestID,
                                      second.request.expiresAt(), now()));
    // The counter still holds the 2 openings of the first half, so it is reset to measure this
    // receive alone.
    cancellationOpenings = 0;
    EXPECT_EQ(receive(second.packet), finalizedReceipt(second.request));
    EXPECT_EQ(cancellationOpenings, 1);  // the first match ends the walk
    EXPECT_EQ(admitted, 1);              // didAdmit only for a newly stored open request
}

TEST_F(IntakeTest, APresentedRequestReportsItsStoredDecision) {
    const auto published = publish(1);
    EXPECT_TRUE(receive(published.packet).presentedRequest());
    // The decision is stored before it is sent, so a failed send ends decide with an error but
    // leaves the decision behind. Receiving the packet again then shows the request with its
    // decision pending. A deny counts as pending even for write access, so the test does not
    // depend on what the request asks for.
    fx->sendError = std::make_exception_ptr(std::runtime_error("unreachable"));
    EXPECT_EQ(outcomeOf(start(client->decide(published.request.input.requestID, published.request.digest,
                                             schema::RealmDecision::deny, std::nullopt, {}))),
              Outcome::other);
    const auto shown = receive(published.packet).presentedRequest();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->decisionPending, true);
}

TEST_F(IntakeTest, DecodingPushedTexts) {
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // Plain base64 adds one "=" to make 44, and 31 bytes give 42 characters that decode well but
    // to the wrong length.
    const Bytes id(32, 0xAB);
    const std::string text = base::encodeBase64URL(id);
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(protocol::decodeRequestDigest(text), id);
    EXPECT_FALSE(protocol::decodeRequestDigest(text + "="));
    EXPECT_FALSE(protocol::decodeRequestDigest(base::encodeBase64(id)));  // "+", "/" and padding
    EXPECT_FALSE(protocol::decodeRequestDigest(base::encodeBase64URL(Bytes(31, 0xAB))));
    EXPECT_FALSE(protocol::decodeRequestDigest(""));

    using Pushed = RealmRequestIntake::PushedRequest;
    const std::string packet = base::encodeBase64URL(Bytes{1, 2, 3});
    // An empty packet text means that no packet was pushed, which is fine as long as an id came
    // with it. With neither there is nothing to work on.
    EXPECT_FALSE(RealmRequestIntake::decodePushedRequest("", std::nullopt));
    EXPECT_EQ(RealmRequestIntake::decodePushedRequest("", text), (Pushed{std::nullopt, id}));
    // Each part that is present has to decode. A bad id spoils a good packet here, and a bad
    // packet is not made up for by a good id in the last check.
    EXPECT_FALSE(RealmRequestIntake::decodePushedRequest(packet, std::string_view("bad=")));
    EXPECT_EQ(RealmRequestIntake::decodePushedRequest(packet, std::nullopt), (Pushed{Bytes{1, 2, 3}, std::nullopt}));
    EXPECT_EQ(RealmRequestIntake::decodePushedRequest(packet, text), (Pushed{Bytes{1, 2, 3}, id}));
    EXPECT_FALSE(RealmRequestIntake::decodePushedRequest("not base64!", text));
}

// The closure comes from a static function and works without an intake. It skips packets that do
// not open and returns the first cancellation that matches the request.
TEST_F(IntakeTest, TheStoredCancellationClosure) {
    const auto published = publish(1);
    const Bytes& id = published.request.input.requestID;
    auto find = RealmRequestIntake::storedCancellation(
        store, [this](const Bytes& packet, Seconds at) { return realm.openCancellation(packet, at); },
        testing::ClockNow{&loop.clock()});
    EXPECT_FALSE(loop.run(find(published.request)));
    loop.run(store->storeCancellation(Bytes(90, 3), id, published.request.expiresAt(), now()));
    loop.run(store->storeCancellation(cancellationPacket(published, otherApprover), id, published.request.expiresAt(),
                                      now()));
    const auto found = loop.run(find(published.request));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->matches(published.request));
    // A store that cannot be read must not look like one without cancellations, or a cancelled
    // request could pass for open. The failure is therefore handed to the caller.
    store->failCancellationPackets = true;
    EXPECT_EQ(outcomeOf(start(find(published.request))), Outcome::storeFailure);
}

TEST_F(IntakeTest, CachedRequests) {
    const auto published = publish(1);
    const Bytes& id = published.request.input.requestID;
    const auto open = [this](const Bytes& packet, Seconds at) { return realm.openRequest(packet, at); };
    RealmRequestIntake::Originals none;
    EXPECT_FALSE(RealmRequestIntake::cachedRequest(id, none, std::nullopt, open, now(),
                                                   [](const Bytes&, Seconds) { return std::optional<Bytes>(); }));

    // A candidate that the cancellation does not name is passed over.
    const auto other = publish(2);
    const auto cancellation = realm.cancellation(published.request, otherApprover, now());
    // The keys are request ids as base64url text, the values the candidate packets in the order
    // they are tried. Here the first does not open, the second opens but is request 2, and the
    // third is the one the cancellation names.
    RealmRequestIntake::Originals originals{
        {base::encodeBase64URL(id), {Bytes(90, 1), other.packet, published.packet}}};
    const auto pair = RealmRequestIntake::cachedRequest(id, originals, cancellation, open, now(),
                                                        RealmRequestIntake::NotificationPacket{});
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->request, published.request);
    EXPECT_EQ(pair->publicationDigest, ApproverRealm::digestOf(published.packet));

    // From the notification store; a failing store gives nothing.
    notifications[id] = published.packet;
    EXPECT_TRUE(intake().cachedRequest(id, none, cancellation, now()));
    EXPECT_FALSE(RealmRequestIntake::cachedRequest(
        id, none, std::nullopt, open, now(),
        [](const Bytes&, Seconds) -> std::optional<Bytes> { throw std::runtime_error("unreadable"); }));
}

TEST_F(IntakeTest, ReconcilingNotifications) {
    const auto finished = publish(1);
    const auto live = publish(2);
    const auto pushed = publish(3);
    const auto unknown = publish(4);
    // Both requests are stored first, and then one is denied. That leaves one finished and one
    // open request for the same reconciliation to tell apart.
    EXPECT_TRUE(receive(finished.packet).presentedRequest());
    EXPECT_TRUE(receive(live.packet).presentedRequest());
    loop.run(client->decide(finished.request.input.requestID, finished.request.digest, schema::RealmDecision::deny,
                            std::nullopt, {}));
    const auto text = [](const Published& p) { return base::encodeBase64URL(p.request.input.requestID); };
    const auto completionOf = [](const Published& p) {
        return RealmNotificationCompletion{{p.request.input.requestID, p.request.digest},
                                           ApproverRealm::digestOf(p.packet)};
    };
    using Completions = std::vector<RealmNotificationCompletion>;

    // The UI's ids and the store's pending ones; only the finished request is over.
    auto completions = loop.run(intake().reconcileNotifications({text(finished), "not-an-id"}, {}, std::nullopt));
    EXPECT_EQ(completions, Completions{completionOf(finished)});
    EXPECT_EQ(broker->completionFetches, 1);  // the live request was looked up at the broker

    // A pushed cancellation of a request the store does not hold yet, with the UI's packet.
    RealmRequestIntake::Originals originals{{text(pushed), {pushed.packet}}};
    completions = loop.run(intake().reconcileNotifications({}, originals, cancellationPacket(pushed, otherApprover)));
    EXPECT_EQ(completions, Completions{completionOf(pushed)});
    EXPECT_EQ(loop.run(store->inner->storedRequest(pushed.request.input.requestID))->finality->status,
              RealmRequestHistoryStatus::resolved);

    // A pushed cancellation that cannot be applied yet is kept and adds no id; one
    // that does not open adds none either; the reconciliation runs all the same.
    completions =
        loop.run(intake().reconcileNotifications({text(finished)}, {}, cancellationPacket(unknown, otherApprover)));
    EXPECT_EQ(completions, Completions{completionOf(finished)});
    // The request of this cancellation is known neither to the store nor from a supplied packet,
    // so the cancellation waits under the request's id. The last check of the test shows the wait
    // paying off once the packet arrives.
    EXPECT_EQ(loop.run(store->cancellationPackets(unknown.request.input.requestID, now())).size(), 1u);
    completions = loop.run(intake().reconcileNotifications({text(finished)}, {}, Bytes(90, 1)));
    EXPECT_EQ(completions, Completions{completionOf(finished)});
    // The saved cancellation ends the request when it arrives.
    EXPECT_EQ(receive(unknown.packet), finalizedReceipt(unknown.request));
}

// The reconciliation of notifications on its own, with fake operations.
class ReconciliationTest : public IntakeTest {
protected:
    RealmNotificationReconciliation reconciliation(Seconds at) {
        RealmNotificationReconciliation::StoredRequest stored =
            [this](Bytes id) -> asio::awaitable<std::optional<schema::RealmStoredRequest>> {
            // Counting the lookups lets a test prove that an invalid text was dropped before the
            // store was asked.
            ++storedCalls;
            if (const auto found = storedRecords.find(id); found != storedRecords.end()) {
                co_return found->second;
            }
            co_return std::nullopt;
        };
        RealmNotificationReconciliation::CachedRequest cached =
            [this](Bytes) -> asio::awaitable<std::optional<RealmRequestPair>> { co_return cachedAnswer; };
        RealmNotificationReconciliation::Cancellations cancellations =
            [this](Bytes id) -> asio::awaitable<std::vector<Bytes>> {
            ++cancellationCalls;
            // For an id without saved packets, operator[] adds an empty list and returns it, so
            // tests need not set anything up to have no cancellations.
            co_return savedCancellations[id];
        };
        RealmNotificationReconciliation::Accept accept = [this](RealmCancellation,
                                                                RealmRequestPair opened) -> asio::awaitable<bool> {
            ++acceptCalls;
            // Scripted answers go first, one per call. Once they run out, the decision falls back
            // to comparing the request digest with `accepted`.
            if (!acceptAnswers.empty()) {
                const bool answer = acceptAnswers.front();
                acceptAnswers.erase(acceptAnswers.begin());
                co_return answer;
            }
            co_return opened.request.digest == accepted;
        };
        RealmNotificationReconciliation::OpenRequest open = [this](const Bytes& packet) {
            ++openings;
            return RealmRequestPair{realm.openRequest(packet, now()), ApproverRealm::digestOf(packet)};
        };
        // The second closure finds nothing for whatever id it gets, so in these tests
        // cancellations come from `savedCancellations` alone.
        realm_presentation::RealmNotificationCatchUp catchUp(
            [this](const Bytes& packet) { return realm.openCancellation(packet, now()); },
            [](Bytes) -> asio::awaitable<std::optional<Bytes>> { co_return std::nullopt; });
        return RealmNotificationReconciliation(stored, cached, cancellations, accept, open, catchUp, at);
    }

    std::map<Bytes, schema::RealmStoredRequest> storedRecords;
    std::optional<RealmRequestPair> cachedAnswer;
    std::map<Bytes, std::vector<Bytes>> savedCancellations;
    Bytes accepted;
    std::vector<bool> acceptAnswers;  // when not empty, the answers of accept in turn
    int acceptCalls = 0;
    int storedCalls = 0;
    int cancellationCalls = 0;
    int openings = 0;
};

TEST_F(ReconciliationTest, TextsThatAreNoRequestIDAreNotLookedAt) {
    EXPECT_TRUE(loop.run(reconciliation(now()).reconcile({}, {})).empty());
    const std::string id = base::encodeBase64URL(Bytes(32, 1));
    // Four near misses: a padded text, one in the plain base64 alphabet, and ids one byte too
    // short and too long. The 0xFB bytes matter: three of them split into 62, 63, 47, 59, which
    // plain base64 writes as "+/v7", characters that base64url does not use.
    const std::set<std::string> texts{id + "=", base::encodeBase64(Bytes(32, 0xFB)),
                                      base::encodeBase64URL(Bytes(31, 1)), base::encodeBase64URL(Bytes(33, 1))};
    EXPECT_TRUE(loop.run(reconciliation(now()).reconcile(texts, {})).empty());
    EXPECT_EQ(storedCalls, 0);
}

TEST_F(ReconciliationTest, StoredRequestsThatAreOverAreCompletedAtOnce) {
    const auto published = publish(1);
    schema::RealmStoredRequest record;
    record.digest = published.request.digest;
    record.publicationDigest = Bytes(32, 0x50);
    // The expiry is set to the current second to test the boundary: a request is over at its
    // expiry, not one second later.
    record.expiresAt = now();
    storedRecords[published.request.input.requestID] = record;
    const auto completions =
        loop.run(reconciliation(now()).reconcile({base::encodeBase64URL(published.request.input.requestID)}, {}));
    ASSERT_EQ(completions.size(), 1u);
    // The made-up digest differs from that of the real packet, so finding it here proves that the
    // completion was copied from the stored record and not worked out again.
    EXPECT_EQ(completions[0].publicationDigest, Bytes(32, 0x50));
    EXPECT_EQ(cancellationCalls, 0);
}

TEST_F(ReconciliationTest, CandidatesComeFromTheKeptPacketsWhenTheCachedRequestIsAnotherOne) {
    const auto first = publish(1);
    const auto stranger = publish(2);
    const std::string text = base::encodeBase64URL(first.request.input.requestID);
    // The cached answer carries the request of another id. It has to be set aside, and the search
    // goes on with the packets supplied for this id.
    cachedAnswer = RealmRequestPair{stranger.request, Bytes(32, 2)};
    // No cancellation anywhere: no completion, but the saved cancellations are read once.
    auto completions =
        loop.run(reconciliation(now()).reconcile({text}, {{text, {first.packet, first.packet, stranger.packet}}}));
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(cancellationCalls, 1);
    // Three packets are given, but two are the same bytes, so 3 - 1 = 2 are opened. The stranger's
    // packet has to be opened before its id can be seen not to fit.
    EXPECT_EQ(openings, 2);  // identical packets are opened once

    // A second packet of the same request (published again) whose cancellation is accepted.
    const Bytes republished = realm.publicationPacket(first.request);
    savedCancellations[first.request.input.requestID] = {cancellationPacket(first, otherApprover)};
    accepted = first.request.digest;
    completions = loop.run(reconciliation(now()).reconcile({text}, {{text, {Bytes(90, 1), republished}}}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].identity.digest, first.request.digest);
    EXPECT_EQ(completions[0].publicationDigest, ApproverRealm::digestOf(republished));
}

// A candidate whose cancellation the approver refuses gives way to the next:
// the completion carries the digests of the candidate it was accepted for.
TEST_F(ReconciliationTest, ARefusedCandidateGivesWayToTheNextOne) {
    const auto first = publish(1);
    const Bytes republished = realm.publicationPacket(first.request);
    // The test rests on this difference. If both packets had the same digest, the completion could
    // not show which candidate had been accepted.
    ASSERT_NE(ApproverRealm::digestOf(first.packet), ApproverRealm::digestOf(republished));
    const std::string text = base::encodeBase64URL(first.request.input.requestID);
    savedCancellations[first.request.input.requestID] = {cancellationPacket(first, otherApprover)};
    // The first packet is refused and the second accepted, so accept runs twice and the completion
    // must carry the publication digest of `republished`.
    acceptAnswers = {false, true};
    const auto completions = loop.run(reconciliation(now()).reconcile({text}, {{text, {first.packet, republished}}}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].identity.requestID, first.request.input.requestID);
    EXPECT_EQ(completions[0].identity.digest, first.request.digest);
    EXPECT_EQ(completions[0].publicationDigest, ApproverRealm::digestOf(republished));
    EXPECT_EQ(acceptCalls, 2);

    // Refused for both: no completion.
    acceptAnswers = {false, false};
    acceptCalls = 0;
    EXPECT_TRUE(loop.run(reconciliation(now()).reconcile({text}, {{text, {first.packet, republished}}})).empty());
    EXPECT_EQ(acceptCalls, 2);
}

// A compile-time check that guards against mixing up the closures. OpenRequest and
// OpenCancellation are the likeliest pair, since both take a packet and a time and differ in what
// they return.
static_assert(testing::closuresAreDistinct<RealmRequestIntake::Now, RealmRequestIntake::OpenRequest,
                                           RealmRequestIntake::OpenCancellation, RealmRequestIntake::FetchRequest,
                                           RealmRequestIntake::FetchCancellation, RealmRequestIntake::DidAdmit,
                                           RealmRequestIntake::NotificationPacket>);

// Each required member, emptied alone, stops the intake from being built; the
// notification read is optional.
TEST_F(IntakeTest, EveryRequiredDependencyIsChecked) {
    using Dependencies = RealmRequestIntake::Dependencies;
    // Each row names a member and empties it in an otherwise complete set of dependencies. A
    // member that becomes required later needs a row of its own to be covered.
    testing::expectEachMemberRequired<Dependencies>(
        "RealmRequestIntake", dependencies(),
        {{"now", [](Dependencies& d) { d.now = {}; }},
         {"store", [](Dependencies& d) { d.store = nullptr; }},
         {"approver", [](Dependencies& d) { d.approver = nullptr; }},
         {"openRequest", [](Dependencies& d) { d.openRequest = {}; }},
         {"openCancellation", [](Dependencies& d) { d.openCancellation = {}; }},
         {"fetchRequest", [](Dependencies& d) { d.fetchRequest = {}; }},
         {"fetchCancellation", [](Dependencies& d) { d.fetchCancellation = {}; }},
         {"didAdmit", [](Dependencies& d) { d.didAdmit = {}; }}},
        [](Dependencies d) { RealmRequestIntake{std::move(d)}; });
    Dependencies withoutNotifications = dependencies();
    withoutNotifications.notificationPacket = {};
    // The intake puts a callable in place of the empty reader, so code that uses the member after
    // construction need not test it first.
    EXPECT_TRUE(RealmRequestIntake(std::move(withoutNotifications)).dependencies.notificationPacket);
}

}  // namespace
}  // namespace velthor::core::approval
