// The approver's road in one process, with real tokens and the loopback HTTPS
// broker stand-in: a requester identity publishes a request, the approver's
// intake fetches and admits it, the user approves, the sealed reply reaches a
// loopback send that opens and verifies it, the completion goes to the broker,
// and a second approver device then finds the request finished there.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/approval/in_memory_request_store.hpp"
#include "core/approval/realm_approval_client.hpp"
#include "core/approval/realm_request_intake.hpp"
#include "core/approval/realm_request_projection.hpp"
#include "core/approval/testing/approval_harness.hpp"
#include "crypto/hash.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/broker/fake_broker.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "identity/approval_request.hpp"
#include "identity/approval_response.hpp"
#include "identity/credentials.hpp"
#include "identity/realm_message_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "identity/reply_envelope.hpp"
#include "platform/async/clock.hpp"
#include "realm_presentation/broker_client.hpp"

namespace velthor::core::approval {
namespace {

namespace idt = identity::testing;
using identity::RealmRole;
using identity::VerifiedRealmRequest;
using realm_presentation::RealmBrokerClient;

// The request id and packet that a relay message token carries.
std::optional<velthor::testing::FakeBroker::Entry> readEntry(const idt::RealmWorld& world,
                                                             std::span<const std::uint8_t> token) {
    // Facts that cannot be read become an empty result instead of an exception escaping into the
    // broker's reader callback.
    try {
        platform::async::WallClock wall;
        const auto facts = idt::messageFactsOf(world, token, wall.nowSeconds());
        return velthor::testing::FakeBroker::Entry{identity::realmBytesFact("request_id", facts),
                                                   identity::realmBytesFact("packet", facts)};
    } catch (const std::exception&) {  // not a relay message of the stand-in
        return std::nullopt;
    }
}

// One approver device: its store, approval client, projection and intake.
struct ApproverDevice {
    // The client, the projection and the intake of one device share this store, which is how a
    // decision made by the client shows up in the projection's history. Each device gets a store
    // of its own, so a second approver cannot learn the outcome from the first one's memory.
    std::shared_ptr<InMemoryRequestStore> store = std::make_shared<InMemoryRequestStore>();
    std::shared_ptr<RealmApprovalClient> client;
    // Optional because it is built in place after the client, which it takes as its approver.
    std::optional<RealmRequestIntake> intake;
};

// Holds one realm, one broker and one event loop for all devices of a test. The callbacks given to
// the devices point back into this fixture, so devices must be closed and gone before it is
// destroyed.
class ApproverRoadTest : public ::testing::Test {
protected:
    ApproverRoadTest()
        : broker([this] {
              velthor::testing::FakeBroker::Options options;
              // The broker is handed opaque tokens, so it relies on this reader for the id and
              // packet. Publications and completions go through the same reader, which lets both
              // be filed under the same request id.
              options.publicationReader = [this](std::string_view, std::span<const std::uint8_t> token) {
                  return readEntry(world, token);
              };
              options.completionReader = [this](std::string_view, std::span<const std::uint8_t> token) {
                  return readEntry(world, token);
              };
              return options;
          }()),
          http(continuous, http::TestTrustAnchors{broker.certificateAuthorityPEM()}),
          brokerClient(
              *http::URL::parse(broker.origin()), world.rootText,
              [client = &http](http::HTTPRequest request) { return client->fetch(std::move(request)); },
              continuous) {}

    // Wall time, as needed for the issue and expiry times in tokens. The monotonic clock is passed
    // separately to the parts that measure waiting.
    Seconds now() const { return wall.nowSeconds(); }

    // Lets the plain test body call coroutines: the operation is started on the fixture's loop and
    // driven to its result there. The client's callbacks therefore run while the test is inside
    // this call or `runUntil`, not on another thread.
    template <class T>
    T finish(asio::awaitable<T> operation) {
        auto task = platform::async::spawn(context.get_executor(), std::move(operation));
        return velthor::testing::finishTask(context, task);
    }

    RealmDeviceConfiguration configuration(const idt::TestDevice& device) const {
        return RealmDeviceConfiguration(world.rootText, broker.origin(), world.rootKey, device.credential,
                                        device.signer);
    }

    // Builds an approver device whose reply goes to `send`.
    ApproverDevice approverDevice(const idt::TestDevice& device, RealmApprovalClient::Send send) {
        // The returned parts are wired to the fixture by pointer, while the device and the origin
        // are captured by value, so the callbacks do not depend on this method's arguments after
        // it returns.
        ApproverDevice out;
        const std::string origin = broker.origin();
        const idt::RealmWorld* realm = &world;
        RealmApprovalClient::Now wallNow = [this] { return now(); };
        // Ignores the selections and resolves the operation as it was requested, which is why the
        // test can approve with an empty selection list.
        RealmApprovalClient::Resolve resolve =
            [](identity::RealmOperation operation,
               std::vector<schema::RealmItemSelection>) -> asio::awaitable<RealmResolution> {
            co_return requestedResolution(operation);
        };
        // Answers with a fixed secret whatever is asked. The test compares this exact text with
        // what the requester decrypts, so the two must be changed together.
        RealmApprovalClient::Execute execute =
            [](identity::RealmOperation, RealmResolution,
               std::optional<std::int64_t>) -> asio::awaitable<RealmProtectedResult> {
            co_return RealmProtectedResult{identity::RealmResultKind::items,
                                           base::SecretBytes(std::string_view("{\"db-password\":\"s3cret\"}"))};
        };
        // Signs the completion with this approver's own credential, routing and signer. The
        // resulting proof is expected both inside the sealed reply and later at the broker.
        RealmApprovalClient::PrepareCompletion prepareCompletion =
            [realm, device](const VerifiedRealmRequest& request, const Bytes& publicationDigest, Seconds at) {
                return std::optional<Bytes>(identity::VelthorIdentity::createRealmCompletion(
                    request, publicationDigest, device.credential, device.routing, device.signer, realm->rootKey,
                    realm->requestPublicKey(), at));
            };
        RealmApprovalClient::ReportCompletion report = [client = &brokerClient](Bytes proof) {
            return client->complete(std::move(proof));
        };
        // Both devices write to the same list, so the test checks its length before it builds the
        // second one.
        RealmApprovalClient::DidFinalize didFinalize = [this](const VerifiedRealmRequest&,
                                                              const schema::RealmRequestFinality& finality) {
            finalities.push_back(finality);
        };
        // Opening needs the realm's private request key, the counterpart of the public key the
        // requester publishes with, and is bound to the broker's origin and the current time.
        RealmRequestIntake::OpenRequest openRequest = [realm, origin](const Bytes& packet, Seconds at) {
            return identity::VelthorIdentity::openRealmPublication(packet, realm->requestPrivateKey(), realm->rootKey,
                                                                   origin, at);
        };
        RealmRequestIntake::OpenCancellation openCancellation = [realm, origin](const Bytes& packet, Seconds at) {
            return identity::VelthorIdentity::openRealmCancellation(packet, realm->requestPrivateKey(), realm->rootKey,
                                                                    origin, at);
        };
        // The cancellation lookup reads the same store that the intake uses, with the same opener
        // and clock, so the client and the intake judge a stored cancellation alike.
        out.client = RealmApprovalClient::make(
            context.get_executor(), configuration(device),
            {.monotonicClock = continuous,
             .now = wallNow,
             .store = out.store,
             .resolve = resolve,
             .execute = execute,
             .prepareCompletion = prepareCompletion,
             .reportCompletion = report,
             .send = std::move(send),
             .didFinalize = didFinalize,
             .storedCancellation = RealmRequestIntake::storedCancellation(out.store, openCancellation, wallNow)});
        const RealmRequestProjection::DisplayAccess displayAccess = testing::DisplayAsAsked{};
        const RealmRequestProjection::DisplayScope displayScope = testing::ScopeAsAsked{};
        // Fetching goes through the real broker client over loopback HTTPS, so the packet the
        // intake opens is the one the broker stored.
        RealmRequestIntake::FetchRequest fetchRequest = [client = &brokerClient](Bytes id) {
            return client->packet(std::move(id));
        };
        RealmRequestIntake::FetchCancellation fetchCancellation =
            [client = &brokerClient](Bytes id, platform::async::Clock::TimePoint before) {
                return client->completionLookup(std::move(id), before);
            };
        RealmRequestIntake::DidAdmit didAdmit = []() -> asio::awaitable<void> { co_return; };
        // `notificationPacket` yields nothing, so a request known only by its id has to be fetched
        // from the broker.
        out.intake.emplace(RealmRequestIntake::Dependencies{
            .monotonicClock = continuous,
            .now = wallNow,
            .store = out.store,
            .approver = out.client,
            .projection =
                RealmRequestProjection(configuration(device), out.store, displayAccess, displayScope, wallNow),
            .openRequest = openRequest,
            .openCancellation = openCancellation,
            .fetchRequest = fetchRequest,
            .fetchCancellation = fetchCancellation,
            .didAdmit = didAdmit,
            .notificationPacket = [](const Bytes&, Seconds) { return std::optional<Bytes>(); }});
        return out;
    }

    // The order of these members matters. The broker's readers use `world`, `http` needs the
    // broker's certificate and the clock, and `brokerClient` keeps a pointer to `http`. Members
    // are destroyed in reverse, so each user goes before what it uses.
    idt::RealmWorld world;
    velthor::testing::FakeBroker broker;
    asio::io_context context;
    platform::async::ContinuousClock continuous;
    platform::async::WallClock wall;
    http::HTTPClient http;
    RealmBrokerClient brokerClient;
    std::vector<schema::RealmRequestFinality> finalities;
};

TEST_F(ApproverRoadTest, APublishedRequestIsAdmittedApprovedDeliveredAndCompleted) {
    // The requester and both approvers hold the same right, and it covers the "Staging" vault
    // named in the request below.
    const std::vector<identity::RealmRight> rights{identity::RealmRight("read", {"Staging", "*", "*"})};
    const idt::TestDevice requester = world.device({RealmRole::requester}, rights);
    const idt::TestDevice approver = world.device({RealmRole::approver}, rights);
    const idt::TestDevice secondApprover = world.device({RealmRole::approver}, rights);

    // The requester makes its request with a one-time reply key and publishes it.
    const identity::RealmReplyKey replyKey;
    // Read once, so that issue and expiry lie exactly 900 seconds apart even if the clock ticks
    // between the two arguments.
    const Seconds issuedAt = now();
    const identity::RealmRequestInput input(
        world.rootText, broker.origin(), Bytes(32, 0x31),
        identity::RealmOperation::access({{"db-password", schema::RealmPermission::read, "Staging"}}),
        idt::accessContext(), replyKey.publicKey(), "fh:requester.example:7000", issuedAt, issuedAt + 900);
    const VerifiedRealmRequest request =
        identity::VelthorIdentity::createRealmRequest(requester.credential, requester.signer, world.rootKey, input);
    // The publication is finished before any approver exists, so the request can reach one only by
    // being fetched.
    finish(brokerClient.publish(identity::VelthorIdentity::createRealmPublication(
        request, requester.routing, requester.signer, world.rootKey, world.requestPublicKey())));
    ASSERT_EQ(broker.posts("requests").size(), 1u);

    // The approver's loopback send: the requester's side opens and verifies the reply.
    std::optional<identity::VerifiedRealmResponse> received;
    std::string receivedAt;
    // Captures the reply key, the request and the result variables by reference, so these must
    // outlive the client that calls it. Opening and verifying happen inside the send, so a reply
    // the requester cannot accept fails the delivery itself rather than a later check.
    RealmApprovalClient::Send send = [&](Bytes reply, std::string address) -> asio::awaitable<void> {
        const base::SecretBytes token = replyKey.open(identity::RealmReplyEnvelope(std::move(reply)), request);
        received.emplace(identity::VelthorIdentity::verifyRealmResponse(token, request, world.rootKey, now()));
        receivedAt = std::move(address);
        co_return;
    };
    ApproverDevice device = approverDevice(approver, send);

    // Told only the id (as by a push), the intake fetches the packet and presents it.
    const RealmRequestIntake::Receipt receipt = finish(device.intake->receiveByID(request.input.requestID));
    // The receipt may hold no presented request, so the assertion below has to come before its
    // fields are read.
    const auto shown = receipt.presentedRequest();
    ASSERT_TRUE(shown);
    // The same digest is passed to `decide` below, so the approval refers to exactly the request
    // that was shown.
    EXPECT_EQ(shown->digest, request.digest);
    EXPECT_EQ(shown->operation, "access");

    // The user approves.
    finish(device.client->decide(request.input.requestID, request.digest, schema::RealmDecision::approve, std::nullopt,
                                 {}));
    // Stops the test if the send never ran, since the checks after it read through the optional.
    ASSERT_TRUE(received);
    EXPECT_EQ(receivedAt, "fh:requester.example:7000");
    EXPECT_EQ(received->outcome, identity::RealmOutcome::approved);
    EXPECT_EQ(received->result.view(), "{\"db-password\":\"s3cret\"}");
    ASSERT_TRUE(received->cleanupProof);  // the approver's own completion rides along
    EXPECT_TRUE(received->completion.matches(request));
    ASSERT_EQ(finalities.size(), 1u);
    EXPECT_EQ(finalities[0].status, schema::RealmRequestHistoryStatus::approved);

    // The completion reaches the broker in the background.
    ASSERT_TRUE(velthor::testing::runUntil(context, [&] { return broker.posts("completions").size() == 1; }));
    // The broker must receive the very token that travelled in the reply, not a second completion
    // made for the same request.
    EXPECT_EQ(broker.posts("completions")[0].token, *received->cleanupProof);

    // The request now shows as history, and another approver finds it finished at the broker.
    const auto snapshot = finish(device.intake->dependencies.projection.snapshot({RealmRole::approver}, true));
    // A finished request must move from the open list to the history rather than appear in both.
    EXPECT_TRUE(snapshot.requests.empty());
    ASSERT_EQ(snapshot.history.size(), 1u);
    EXPECT_EQ(snapshot.history[0].status, schema::RealmRequestHistoryStatus::approved);

    // The second approver is expected to find the request finished and never decides, so its send
    // has nothing to check.
    RealmApprovalClient::Send unused = [](Bytes, std::string) -> asio::awaitable<void> { co_return; };
    ApproverDevice second = approverDevice(secondApprover, unused);
    // Its own store is empty, so the finished state can only come from the completion held by the
    // broker. The receipt must still name the same digest and expiry as the original request.
    EXPECT_EQ(finish(second.intake->receiveByID(request.input.requestID)),
              RealmRequestIntake::Receipt::finalized(world.rootText, request.input.requestID, request.digest,
                                                     request.expiresAt()));
    // Both clients are closed while the event loop and the broker client still exist, because
    // their callbacks use them.
    finish(device.client->close());
    finish(second.client->close());
}

}  // namespace
}  // namespace velthor::core::approval
