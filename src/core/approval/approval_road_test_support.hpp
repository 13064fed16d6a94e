#pragma once
// One realm in one process, both sides of a realm session wired together for
// tests and benchmarks: a requester device and an approver device with real
// credentials, the loopback HTTPS broker stand-in between them, and a loopback
// `send` that hands the approver's sealed reply straight to the requester's
// reply handler. The road of one access request:
//
//   requester: mint the request, publish it (HTTPS POST to the stand-in)
//   approver:  fetch the packet (HTTPS GET), open it, admit, decide, seal, deliver
//   requester: open the reply, verify it, answer the caller
//
// Everything runs on one io_context driven by the calling thread; the stand-in
// serves on its own thread. Not thread safe; header only (included by tests and
// benchmarks).

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/approval/in_memory_request_store.hpp"
#include "core/approval/realm_approval_client.hpp"
#include "core/approval/requester.hpp"
#include "biscuit/token.hpp"
#include "crypto/hash.hpp"
#include "fakes/broker/fake_broker.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "identity/base58.hpp"
#include "identity/realm_message_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"
#include "realm_presentation/broker_client.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval::testing {

namespace road {

namespace async = platform::async;
using identity::VerifiedRealmRequest;
using identity::VerifiedRealmResponse;
using velthor::testing::FakeBroker;

// The item values the approver's vault hands out.
inline constexpr std::string_view roadItems = R"([{"item":"db-password","password":"hunter2"}])";

// The stand-in serves a publication's packet back: the request_id and packet
// facts of the token, once its signatures verify under the realm's root key.
inline std::optional<FakeBroker::Entry> readPublication(std::string_view realm, std::span<const std::uint8_t> token) {
    try {
        const auto rootBytes = identity::base58Decode(realm);
        if (!rootBytes) {
            return std::nullopt;
        }
        const auto parsed = biscuit::parseAndVerify(
            token, biscuit::RootPublicKey(crypto::P256PublicKey::fromCompressed(*rootBytes)));
        std::optional<Bytes> requestID;
        std::optional<Bytes> packet;
        for (const auto& block : parsed.blocks()) {
            for (const auto& fact : block.facts) {
                if (fact.terms.size() == 1 && fact.terms[0].asBytes()) {
                    if (fact.name == "request_id") {
                        requestID = *fact.terms[0].asBytes();
                    } else if (fact.name == "packet") {
                        packet = *fact.terms[0].asBytes();
                    }
                }
            }
        }
        if (requestID && packet) {
            return FakeBroker::Entry{*requestID, *packet};
        }
    } catch (const std::exception&) {  // a token that does not verify carries no entry
    }
    return std::nullopt;
}

inline FakeBroker::Options brokerOptions() {
    FakeBroker::Options options;
    options.publicationReader = readPublication;
    return options;
}

struct Outcome {
    std::optional<VerifiedRealmResponse> response;
    std::exception_ptr error;
    bool done = false;
};

class ApprovalRoad {
public:
    ApprovalRoad()
        : broker(brokerOptions()),
          http(continuous, http::TestTrustAnchors{broker.certificateAuthorityPEM()}),
          brokerClient(*http::URL::parse(broker.origin()), world.rootText,
                       [this](http::HTTPRequest request) { return http.fetch(std::move(request)); }, continuous),
          store(std::make_shared<InMemoryRequestStore>()) {
        requester = RealmRequester::make(
            context.get_executor(), configuration(requesterDevice),
            {.monotonicClock = continuous,
             .now = [] { return identity::testing::testNow; },
             .startListener = [this](RealmRequester::ReplyHandler handler) { return listen(this, std::move(handler)); },
             .publish = [this](VerifiedRealmRequest request) { return publish(this, std::move(request)); },
             .reportCompletion = [this](Bytes proof) { return brokerClient.complete(std::move(proof)); },
             .didComplete = [this](identity::RealmCancellation completion) {
                 return recordCompletion(this, std::move(completion));
             },
             .validateResponse = validateItems});
        approver = RealmApprovalClient::make(
            context.get_executor(), configuration(approverDevice),
            {.monotonicClock = continuous,
             .now = [] { return identity::testing::testNow; },
             .store = store,
             .resolve = resolveAsSelected,
             .execute = executeItems,
             .prepareCompletion =
                 [this](const VerifiedRealmRequest& request, const Bytes& publicationDigest, Seconds now) {
                     return std::optional<Bytes>(identity::VelthorIdentity::createRealmCompletion(
                         request, publicationDigest, approverDevice.credential, approverDevice.routing,
                         approverDevice.signer, world.rootKey, world.requestPublicKey(), now));
                 },
             .reportCompletion = [this](Bytes proof) { return brokerClient.complete(std::move(proof)); },
             .send = [this](Bytes reply, std::string) { return loopback(this, std::move(reply)); },
             .didFinalize = [](const VerifiedRealmRequest&, const schema::RealmRequestFinality&) {},
             .storedCancellation = [](VerifiedRealmRequest) { return noCancellation(); }});
    }

    ApprovalRoad(const ApprovalRoad&) = delete;
    ApprovalRoad& operator=(const ApprovalRoad&) = delete;

    ~ApprovalRoad() {
        auto closing = async::spawn(context.get_executor(), closeBoth(requester, approver));
        drive([&] { return closing.isFinished(); });
    }

    // Runs the io_context until `done()` holds; false when `limit` passed first
    // (a guard against a hanging run, not a timing assumption). `done()` is asked
    // after every handler, so the road's measured time ends when it does.
    template <class Done>
    bool drive(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            context.restart();
            if (context.run_one_for(std::chrono::milliseconds(2)) == 0) {
                std::this_thread::yield();
            }
        }
        return true;
    }

    // The whole road of one access request; the caller's outcome.
    std::shared_ptr<Outcome> runOnce() {
        auto outcome = std::make_shared<Outcome>();
        const std::size_t before = published.size();
        auto asking = async::spawn(context.get_executor(), ask(requester, outcome));
        if (!drive([&] { return published.size() > before || outcome->done; })) {
            asking.cancel();
        }
        if (published.size() > before) {
            approvals.push_back(async::spawn(context.get_executor(), approve(this, published.back())));
        }
        if (!drive([&] { return outcome->done; })) {
            asking.cancel();
            drive([&] { return outcome->done; });
        }
        return outcome;
    }

    // Waits until the stand-in holds `count` completion posts.
    bool awaitCompletions(std::size_t count) {
        return drive([&] { return broker.posts("completions").size() >= count; });
    }

    identity::testing::RealmWorld world;
    identity::testing::TestDevice requesterDevice = world.device({identity::RealmRole::requester});
    identity::testing::TestDevice approverDevice = world.device({identity::RealmRole::approver});
    FakeBroker broker;
    boost::asio::io_context context;
    async::ContinuousClock continuous;
    http::HTTPClient http;
    realm_presentation::RealmBrokerClient brokerClient;
    std::shared_ptr<InMemoryRequestStore> store;
    std::shared_ptr<RealmRequester> requester;
    std::shared_ptr<RealmApprovalClient> approver;
    RealmRequester::ReplyHandler replyHandler;
    std::vector<Bytes> published;
    std::vector<identity::RealmCancellation> completions;
    std::vector<async::Task<void>> approvals;

private:
    RealmDeviceConfiguration configuration(const identity::testing::TestDevice& device) const {
        return RealmDeviceConfiguration(world.rootText, broker.origin(), world.rootKey, device.credential,
                                        device.signer);
    }

    static asio::awaitable<std::string> listen(ApprovalRoad* road, RealmRequester::ReplyHandler handler) {
        road->replyHandler = std::move(handler);
        co_return "fh:requester.road.test:7000";
    }

    static asio::awaitable<void> publish(ApprovalRoad* road, VerifiedRealmRequest request) {
        Bytes publication = identity::VelthorIdentity::createRealmPublication(
            request, road->requesterDevice.routing, road->requesterDevice.signer, road->world.rootKey,
            road->world.requestPublicKey());
        co_await road->brokerClient.publish(std::move(publication));
        road->published.push_back(request.input.requestID);
    }

    static asio::awaitable<void> recordCompletion(ApprovalRoad* road, identity::RealmCancellation completion) {
        road->completions.push_back(std::move(completion));
        co_return;
    }

    // The session's check: an approved access answer must carry items that
    // list resolved accesses.
    static void validateItems(const identity::RealmOperation& operation, const VerifiedRealmResponse& response) {
        if (response.outcome != identity::RealmOutcome::approved || !operation.asAccess()) {
            return;
        }
        if (response.resultKind != identity::RealmResultKind::items || !response.resolved ||
            response.resolved->empty()) {
            throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidReply);
        }
    }

    static asio::awaitable<RealmResolution> resolveAsSelected(identity::RealmOperation,
                                                              std::vector<schema::RealmItemSelection> selections) {
        std::vector<schema::RealmResolvedAccess> resolved;
        for (const auto& selection : selections) {
            resolved.push_back(schema::RealmResolvedAccess{selection.item, selection.access.permission,
                                                           selection.access.item, selection.access.vault,
                                                           selection.vault});
        }
        co_return RealmResolution::access(std::move(resolved));
    }

    static asio::awaitable<RealmProtectedResult> executeItems(identity::RealmOperation, RealmResolution,
                                                              std::optional<std::int64_t>) {
        co_return RealmProtectedResult{identity::RealmResultKind::items, base::SecretBytes(roadItems)};
    }

    static asio::awaitable<std::optional<identity::RealmCancellation>> noCancellation() { co_return std::nullopt; }

    static asio::awaitable<void> loopback(ApprovalRoad* road, Bytes reply) {
        RealmRequester::ReplyHandler handler = road->replyHandler;
        co_await handler(std::move(reply));
    }

    static asio::awaitable<void> ask(std::shared_ptr<RealmRequester> requester, std::shared_ptr<Outcome> outcome) {
        // Named first: g++ 12 destroys braced temporaries of a co_await expression twice.
        identity::RealmOperation operation = identity::RealmOperation::access(
            {schema::RealmAccess{"db-password", schema::RealmPermission::read, "Staging"}});
        identity::RealmContext context = identity::testing::accessContext();
        try {
            outcome->response.emplace(
                co_await requester->request(std::move(operation), std::move(context), std::nullopt));
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }

    // The approver's part: the packet from the stand-in, opened and admitted,
    // then approved with the item chosen for each access.
    static asio::awaitable<void> approve(ApprovalRoad* road, Bytes requestID) {
        const Bytes packet = co_await road->brokerClient.packet(requestID);
        const auto digest = crypto::sha256(packet);
        const Bytes publicationDigest(digest.begin(), digest.end());
        const base::SecretBytes requestKey = road->world.requestPrivateKey();
        VerifiedRealmRequest request = identity::VelthorIdentity::openRealmPublication(
            packet, requestKey.span(), road->world.rootKey, road->broker.origin(), identity::testing::testNow);
        const auto admission = co_await road->approver->admit(request, publicationDigest, std::nullopt);
        if (!admission) {
            throw schema::RealmRequestError::unavailable();
        }
        std::vector<schema::RealmItemSelection> selections;
        for (const auto& access : request.operation().asAccess()->accesses) {
            selections.push_back(schema::RealmItemSelection{access, access.item, access.vault});
        }
        co_await road->approver->decide(request.input.requestID, request.digest, schema::RealmDecision::approve,
                                        std::nullopt, std::move(selections));
    }

    static asio::awaitable<void> closeBoth(std::shared_ptr<RealmRequester> requester,
                                           std::shared_ptr<RealmApprovalClient> approver) {
        co_await requester->close();
        co_await approver->close();
    }
};

}  // namespace road

}  // namespace velthor::core::approval::testing
