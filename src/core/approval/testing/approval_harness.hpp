/*
 * Builds signed requests, packets and replies for two devices of one realm, and stands in for the
 * store and the effects around RealmApprovalClient. A test sets up an ApproverRealm, a store and
 * one shared Effects, and makeClient wires them together on one clock. The client's calls then
 * land in the fakes, which count them, wait at a Gate, and succeed or throw as the fields of
 * Effects say. Since the fakes read those fields through a shared pointer, a test can hold a call
 * at a closed gate, change the outcome or cancel the task, and then open the gate. GatedStore
 * applies the same pattern to storage, in front of a working in-memory store.
 */
#pragma once
// Test doubles for the approval core (included by *_test.cpp only): a realm with
// an approver device and a requester device minting real tokens, gates that hold
// an operation until the test opens them, fake closures of the approval client
// that record what they were given, and a request store whose calls can be held
// or made to fail.
//
// Closures are named types, not lambdas: this header is not the main file of a
// test, and lambdas defined here would have no linkage inside the runtime's
// coroutine frames.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/approval/core_records.hpp"
#include "core/approval/in_memory_request_store.hpp"
#include "core/approval/realm_approval_client.hpp"
#include "crypto/hash.hpp"
#include "identity/approval_request.hpp"
#include "identity/approval_response.hpp"
#include "identity/credentials.hpp"
#include "identity/realm_message_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "identity/reply_envelope.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::core::approval::testing {

using identity::RealmCancellation;
using identity::VerifiedRealmRequest;

// ---- gates ----

class Gate {
public:
    // Waits until open() (at once when the gate is open). A cancellable wait ends
    // with TaskCancelled when the waiting task is cancelled.
    asio::awaitable<void> wait(bool cancellable = true) {
        // Counted before the gate is looked at, so a test can wait for arrivals() to rise and know
        // that the operation has got this far, whether or not it is then held.
        ++arrivals_;
        if (open_) {
            co_return;
        }
        // A named local lives in the coroutine frame for the whole suspension. It holds a raw
        // pointer, so the gate must outlive its waiters; the fakes see to that by keeping a shared
        // pointer to their Effects in their own frame.
        const Enqueue enqueue{this};
        if (cancellable) {
            co_await platform::async::withCancellableContinuation<void>(enqueue);
        } else {
            // Cancelling the task does not end this wait; it takes open() or releaseWaiting().
            // Tests use it for an operation that carries on although its caller has given up.
            co_await platform::async::withContinuation<void>(enqueue);
        }
    }
    // Lets every waiter (and every later one) through.
    void open() {
        // Set before the waiters are resumed: one that runs on and waits here again then passes at
        // once, where otherwise it could queue up behind a release that has already happened.
        open_ = true;
        releaseWaiting();
    }
    // Lets the current waiters through; the gate stays closed.
    void releaseWaiting() {
        // The list is taken out before anyone is resumed, because a resumed task may call wait()
        // again and push into waiters_, which would invalidate the loop's iterators. Such a new
        // waiter stays queued for the next release. The clear() gives the moved-from vector a
        // known empty state.
        auto waiting = std::move(waiters_);
        waiters_.clear();
        for (const auto& waiter : waiting) {
            waiter.resume();
        }
    }
    bool isOpen() const noexcept { return open_; }
    // How many waits began (also those that passed an open gate).
    int arrivals() const noexcept { return arrivals_; }

private:
    // Receives the continuation of the suspended task and stores it at the back, so waiters are
    // resumed in the order in which they arrived.
    struct Enqueue {
        Gate* gate;
        void operator()(platform::async::Continuation<void> resume) const {
            gate->waiters_.push_back(std::move(resume));
        }
    };

    // Open by default, so a gate that a test never touches holds nothing up. Tests that want to
    // hold an operation install Gate::closed() instead.
    bool open_ = true;
    int arrivals_ = 0;
    std::vector<platform::async::Continuation<void>> waiters_;

public:
    // A closed gate.
    static std::shared_ptr<Gate> closed() {
        auto gate = std::make_shared<Gate>();
        gate->open_ = false;
        return gate;
    }
};

// ---- a store whose calls can be held or fail ----

struct StoreFailure : std::runtime_error {
    // A type of its own, so that a test can tell a failure it asked for from a genuine error.
    // StoredCancellationFake throws it too.
    StoreFailure() : std::runtime_error("the store failed") {}
};

// Forwards every call to `inner`, so admission, expiry and finality follow the in-memory store's
// real rules and only timing and failures are staged. Counters go up on entry, before a gate or a
// staged failure, and so count attempts rather than successes.
class GatedStore final : public RealmRequestIntakeStorage {
public:
    // Shared and public, so a test can seed or inspect the records directly without moving the
    // counters or meeting the gates.
    std::shared_ptr<InMemoryRequestStore> inner = std::make_shared<InMemoryRequestStore>();
    // Null means not held, unlike the gates in Effects, which start as open Gate objects.
    std::shared_ptr<Gate> admitGate;     // held before admitRequest
    std::shared_ptr<Gate> finalizeGate;  // held before finalizeRequest
    bool failFinalize = false;
    bool failCancellationPackets = false;
    bool failPendingRequestIDs = false;
    int admitCalls = 0;
    int saveCalls = 0;
    int finalizeCalls = 0;
    // Counts storedRequests and snapshotRequests together, as both read the list of stored
    // requests.
    int storedRequestsCalls = 0;

    asio::awaitable<std::optional<schema::RealmStoredRequest>> unexpiredRequest(Bytes id, Seconds now) override {
        co_return co_await inner->unexpiredRequest(std::move(id), now);
    }
    asio::awaitable<std::vector<schema::RealmStoredRequest>> unexpiredRequests(Seconds now) override {
        co_return co_await inner->unexpiredRequests(now);
    }
    asio::awaitable<std::optional<RealmRequestAdmission>> admitRequest(schema::RealmStoredRequest record, Bytes id,
                                                                       Seconds now) override {
        ++admitCalls;
        if (admitGate) {
            // Waits without cancellation: a task cancelled during the hold stays here until the
            // gate lets it through, like a write that is already under way.
            co_await admitGate->wait(false);
        }
        co_return co_await inner->admitRequest(std::move(record), std::move(id), now);
    }
    asio::awaitable<schema::RealmStoredRequest> savePreparedDecision(schema::RealmPreparedDecision decision, Bytes id,
                                                                     Bytes digest, Seconds now) override {
        ++saveCalls;
        co_return co_await inner->savePreparedDecision(std::move(decision), std::move(id), std::move(digest), now);
    }
    asio::awaitable<std::optional<schema::RealmRequestFinality>> finalizeRequest(schema::RealmRequestFinality finality,
                                                                                 Bytes id, Bytes digest,
                                                                                 Seconds now) override {
        ++finalizeCalls;
        if (finalizeGate) {
            co_await finalizeGate->wait(false);
        }
        // Checked after the gate, so a test can decide on the failure while the call is held. It
        // throws before `inner` is reached, so the stored record stays as it was and a later call
        // with the flag cleared can still finalize it.
        if (failFinalize) {
            throw StoreFailure();
        }
        co_return co_await inner->finalizeRequest(std::move(finality), std::move(id), std::move(digest), now);
    }
    asio::awaitable<std::optional<schema::RealmStoredRequest>> storedRequest(Bytes id) override {
        co_return co_await inner->storedRequest(std::move(id));
    }
    asio::awaitable<std::vector<Bytes>> pendingRequestIDs(Seconds now) override {
        // Throws before the inner store is asked; this call has no counter.
        if (failPendingRequestIDs) {
            throw StoreFailure();
        }
        co_return co_await inner->pendingRequestIDs(now);
    }
    asio::awaitable<std::vector<schema::RealmStoredRequest>> storedRequests(Seconds now) override {
        ++storedRequestsCalls;
        co_return co_await inner->storedRequests(now);
    }
    asio::awaitable<SnapshotRequests> snapshotRequests(Seconds now, std::size_t count) override {
        ++storedRequestsCalls;
        co_return co_await inner->snapshotRequests(now, count);
    }
    asio::awaitable<void> storeCancellation(Bytes packet, Bytes id, Seconds expiresAt, Seconds now) override {
        // Storing works even while failCancellationPackets is set, since that flag affects reading
        // alone. A test can therefore store a packet first and then make looking it up fail.
        co_await inner->storeCancellation(std::move(packet), std::move(id), expiresAt, now);
    }
    asio::awaitable<std::vector<Bytes>> cancellationPackets(Bytes id, Seconds now) override {
        if (failCancellationPackets) {
            throw StoreFailure();
        }
        co_return co_await inner->cancellationPackets(std::move(id), now);
    }
    asio::awaitable<void> recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) override {
        co_await inner->recordDisplayHistory(std::move(entry), now);
    }
};

// ---- the realm and its tokens ----

struct ApproverRealm {
    // Must stay the first member: the initializers of both devices call world.device(), and
    // members are initialized in the order of declaration.
    identity::testing::RealmWorld world;
    // This device: approver and requester with every right.
    identity::testing::TestDevice approver =
        world.device({identity::RealmRole::requester, identity::RealmRole::approver});
    // The device that asks.
    identity::testing::TestDevice requester = world.device({identity::RealmRole::requester});
    // Filled by request() and read by openReply(). Two requests with the same idFill share an id,
    // so the later key replaces the earlier one and replies to the first request can no longer be
    // opened here.
    std::map<Bytes, std::shared_ptr<identity::RealmReplyKey>> replyKeys;  // by request id

    RealmDeviceConfiguration configuration(const identity::testing::TestDevice& device) const {
        return RealmDeviceConfiguration(world.rootText, std::string(identity::testing::testOrigin), world.rootKey,
                                        device.credential, device.signer);
    }
    RealmDeviceConfiguration configuration() const { return configuration(approver); }

    static identity::RealmOperation readAccess() {
        return identity::RealmOperation::access({{"db-password", schema::RealmPermission::read, "Staging"}});
    }
    static identity::RealmOperation writeAccess() {
        return identity::RealmOperation::access({{"db-password", schema::RealmPermission::write, "Staging"}});
    }
    static identity::RealmOperation sshSign(bool allowExport) {
        return identity::RealmOperation::sshSign({"Private", "GitHub Key", "private_key"},
                                                 Bytes{0, 0, 0, 11, 's', 's', 'h'}, Bytes{1, 2, 3, 4}, 0, allowExport);
    }

    // A request signed by the requester device, issued at `issuedAt`.
    VerifiedRealmRequest request(std::uint8_t idFill, Seconds issuedAt, Seconds lifetime = 300,
                                 identity::RealmOperation operation = readAccess()) {
        auto key = std::make_shared<identity::RealmReplyKey>();
        // Parentheses matter: this makes requestIDBytes copies of idFill, while braces would make
        // a list of two values. Different fills give different ids, which is how tests keep
        // requests apart.
        const Bytes id(requestIDBytes, idFill);
        replyKeys[id] = key;
        // Read before `operation` is moved into the input below. Arguments of one call are
        // evaluated in no fixed order, so asking inside the call could look at an operation that
        // has already been moved from.
        const bool ssh = operation.asSSHSign() != nullptr;
        // An SSH request carries an empty context, an access request the test context. The expiry
        // is issuedAt + lifetime: issued at 1000 with the default 300, the request expires at
        // 1300.
        const identity::RealmRequestInput input(
            world.rootText, std::string(identity::testing::testOrigin), id, std::move(operation),
            ssh ? schema::RealmContext{} : identity::testing::accessContext(), key->publicKey(),
            "fh:reply.example:7000", issuedAt, issuedAt + lifetime);
        return identity::VelthorIdentity::createRealmRequest(requester.credential, requester.signer, world.rootKey,
                                                             input);
    }

    // The broker packet of the request's publication and its digest.
    Bytes publicationPacket(const VerifiedRealmRequest& request) const {
        // Signed by the requester device and addressed to the realm's request key, whose private
        // half openRequest() uses. The facts are read at the request's own issue time, so callers
        // need not pass a time.
        const Bytes publication = identity::VelthorIdentity::createRealmPublication(
            request, requester.routing, requester.signer, world.rootKey, world.requestPublicKey());
        return identity::realmBytesFact("packet",
                                        identity::testing::messageFactsOf(world, publication, request.issuedAt()));
    }
    static Bytes digestOf(const Bytes& bytes) {
        const auto digest = crypto::sha256(bytes);
        return Bytes(digest.begin(), digest.end());
    }

    // A completion by `device` and its cancellation packet.
    Bytes completion(const VerifiedRealmRequest& request, const Bytes& publicationDigest,
                     const identity::testing::TestDevice& device, Seconds now) const {
        return identity::VelthorIdentity::createRealmCompletion(request, publicationDigest, device.credential,
                                                                device.routing, device.signer, world.rootKey,
                                                                world.requestPublicKey(), now);
    }
    Bytes cancellationPacket(const VerifiedRealmRequest& request, const identity::testing::TestDevice& device,
                             Seconds now) const {
        // A completion names the digest of a publication, so one is built from the request just
        // for that. A test that needs the digest of a particular packet calls completion() with it
        // directly.
        const Bytes token = completion(request, digestOf(publicationPacket(request)), device, now);
        return identity::realmBytesFact("packet", identity::testing::messageFactsOf(world, token, now));
    }

    // A verified cancellation of the request signed by `device`.
    RealmCancellation cancellation(const VerifiedRealmRequest& request, const identity::testing::TestDevice& device,
                                   Seconds now) const {
        // Assembled from the request's fields without minting or opening a packet; only the
        // device's credential is really verified, at `now`. Use cancellationPacket() with
        // openCancellation() to go through the actual bytes.
        return RealmCancellation(
            request.input.requestID, request.digest, request.expiresAt(),
            identity::VelthorIdentity::verifyRealmCredential(device.credential, world.rootKey, world.rootText, now));
    }

    VerifiedRealmRequest openRequest(const Bytes& packet, Seconds now) const {
        return identity::VelthorIdentity::openRealmPublication(packet, world.requestPrivateKey(), world.rootKey,
                                                               identity::testing::testOrigin, now);
    }
    RealmCancellation openCancellation(const Bytes& packet, Seconds now) const {
        return identity::VelthorIdentity::openRealmCancellation(packet, world.requestPrivateKey(), world.rootKey,
                                                                identity::testing::testOrigin, now);
    }

    // Opens and verifies a sealed reply as the requester would.
    identity::VerifiedRealmResponse openReply(const Bytes& reply, const VerifiedRealmRequest& request,
                                              Seconds now) const {
        // Throws std::out_of_range for a request that was not made by this realm's request(), as
        // no reply key is known for it.
        const auto& key = replyKeys.at(request.input.requestID);
        // Two separate steps: the reply key opens the envelope for this request, then the token
        // inside is verified against the realm's root key. A failure in either one reaches the
        // test as an exception.
        const base::SecretBytes token = key->open(identity::RealmReplyEnvelope(reply), request);
        return identity::VelthorIdentity::verifyRealmResponse(token, request, world.rootKey, now);
    }
};

// The requested accesses of an access request, each resolved to itself.
inline std::optional<std::vector<schema::RealmResolvedAccess>> resolvedAsAskedFor(const VerifiedRealmRequest& request) {
    // Kept in a local because `access` points into it; the accesses are copied out on return. An
    // operation whose resolution is not an access, such as an SSH signature, gives nullopt.
    const RealmResolution requested = requestedResolution(request.operation());
    if (const auto* access = requested.asAccess()) {
        return access->accesses;
    }
    return std::nullopt;
}

// ---- fake closures of the approval client ----

struct Effects {
    // resolve
    int resolveCalls = 0;
    // The fakes use their gates without a null check, so replace one with Gate::closed() to hold
    // the call and never with a null pointer.
    std::shared_ptr<Gate> resolveGate = std::make_shared<Gate>();
    std::optional<RealmResolution> resolution;  // default: the requested resolution
    std::vector<std::vector<schema::RealmItemSelection>> resolvedSelections;
    // execute
    int executeCalls = 0;
    std::shared_ptr<Gate> executeGate = std::make_shared<Gate>();
    identity::RealmResultKind resultKind = identity::RealmResultKind::items;
    std::string result = "{\"password\":\"hunter2\"}";
    std::vector<std::optional<std::int64_t>> executedReuse;
    // send
    int sendCalls = 0;
    std::shared_ptr<Gate> sendGate = std::make_shared<Gate>();
    // Null means that the send succeeds. Otherwise each send that gets past the gate throws this
    // same exception until the test resets it.
    std::exception_ptr sendError;
    bool sendIgnoresCancellation = false;
    // The delay takes effect only when the clock is set and sendDelay is above zero; either one
    // alone changes nothing.
    platform::async::Clock* clock = nullptr;  // with sendDelay: the send sleeps this long first
    platform::async::Clock::Duration sendDelay{};
    std::vector<Bytes> sentReplies;
    std::vector<std::string> sentAddresses;
    // prepareCompletion: the proof answered (none by default); failing makes it throw
    std::optional<Bytes> proof;
    bool proofFails = false;
    int proofCalls = 0;
    // reportCompletion: recorded when it starts; waits at its gate (cancellable),
    // then fails with reportError when set
    std::vector<Bytes> reported;
    std::shared_ptr<Gate> reportGate = std::make_shared<Gate>();
    std::exception_ptr reportError;
    // Counts reports that got past the gate, including those that then throw reportError. A report
    // cancelled at the gate goes into reportsCancelled instead.
    int reportsEnded = 0;
    int reportsCancelled = 0;
    // didFinalize
    std::vector<std::pair<Bytes, schema::RealmRequestFinality>> finalized;
    // storedCancellation
    std::optional<RealmCancellation> storedCancellationAnswer;
    bool storedCancellationFails = false;
    int storedCancellationCalls = 0;
    std::shared_ptr<Gate> storedCancellationGate = std::make_shared<Gate>();
    bool storedCancellationIgnoresCancellation = false;
    int storedCancellationsCancelled = 0;
};

// Like the other fakes, it carries only a shared pointer to Effects: the client may copy or move
// the closure freely, and the test still sees every call in the one object it holds.
struct ResolveFake {
    std::shared_ptr<Effects> effects;
    asio::awaitable<RealmResolution> operator()(identity::RealmOperation operation,
                                                std::vector<schema::RealmItemSelection> selections) const {
        // Copied into the coroutine frame because the closure object itself may be gone by the
        // time the gate opens; after the suspension, `effects` would be reached through a dangling
        // `this`. The other coroutine fakes do the same.
        auto fx = effects;
        ++fx->resolveCalls;
        fx->resolvedSelections.push_back(selections);
        co_await fx->resolveGate->wait();
        // Read after the gate, so a resolution set while the call is held is the one returned.
        co_return fx->resolution.value_or(requestedResolution(operation));
    }
};

struct ExecuteFake {
    std::shared_ptr<Effects> effects;
    asio::awaitable<RealmProtectedResult> operator()(identity::RealmOperation, RealmResolution,
                                                     std::optional<std::int64_t> reuse) const {
        auto fx = effects;
        ++fx->executeCalls;
        // Recorded before the gate, so the reuse value can be checked while the execution is still
        // held.
        fx->executedReuse.push_back(reuse);
        co_await fx->executeGate->wait();
        co_return RealmProtectedResult{fx->resultKind, base::SecretBytes(fx->result)};
    }
};

struct SendFake {
    std::shared_ptr<Effects> effects;
    asio::awaitable<void> operator()(Bytes reply, std::string address) const {
        auto fx = effects;
        ++fx->sendCalls;
        // The delay runs before the gate and on the given clock, so with a ManualClock the test
        // has to advance time before the send arrives at the gate. sendIgnoresCancellation applies
        // to the gate and not to this sleep.
        if (fx->clock != nullptr && fx->sendDelay.count() > 0) {
            co_await fx->clock->sleepFor(fx->sendDelay);
        }
        co_await fx->sendGate->wait(!fx->sendIgnoresCancellation);
        // Thrown before anything is recorded: sentReplies lists completed sends, while sendCalls
        // counts attempts. If the first of two sends fails and the second succeeds, sendCalls is 2
        // and sentReplies has one entry.
        if (fx->sendError) {
            std::rethrow_exception(fx->sendError);
        }
        // Both lists grow together with no suspension in between, so entry i of sentAddresses is
        // where entry i of sentReplies went.
        fx->sentReplies.push_back(std::move(reply));
        fx->sentAddresses.push_back(std::move(address));
    }
};

struct PrepareCompletionFake {
    std::shared_ptr<Effects> effects;
    // An ordinary function that never suspends, so it can use `effects` directly without a copy.
    // Calls that throw are counted as well.
    std::optional<Bytes> operator()(const VerifiedRealmRequest&, const Bytes&, Seconds) const {
        ++effects->proofCalls;
        if (effects->proofFails) {
            throw std::runtime_error("no proof");
        }
        return effects->proof;
    }
};

struct ReportCompletionFake {
    std::shared_ptr<Effects> effects;
    asio::awaitable<void> operator()(Bytes proof) const {
        auto fx = effects;
        // Recorded before the wait, so `reported` also holds proofs whose report is later
        // cancelled or fails.
        fx->reported.push_back(std::move(proof));
        try {
            co_await fx->reportGate->wait();
        } catch (...) {  // counted, then passed on
            // Only a cancellation is counted, and the exception always goes on, so the caller sees
            // the task end as cancelled.
            if (platform::async::isCancellation(std::current_exception())) {
                ++fx->reportsCancelled;
            }
            throw;
        }
        ++fx->reportsEnded;
        if (fx->reportError) {
            std::rethrow_exception(fx->reportError);
        }
    }
};

struct DidFinalizeFake {
    std::shared_ptr<Effects> effects;
    void operator()(const VerifiedRealmRequest& request, const schema::RealmRequestFinality& finality) const {
        // Appends without removing duplicates, so a test can check both the order of the
        // finalities and that each was announced just once.
        effects->finalized.emplace_back(request.input.requestID, finality);
    }
};

struct StoredCancellationFake {
    std::shared_ptr<Effects> effects;
    asio::awaitable<std::optional<RealmCancellation>> operator()(VerifiedRealmRequest) const {
        auto fx = effects;
        ++fx->storedCancellationCalls;
        try {
            // With storedCancellationIgnoresCancellation set, the lookup stays at the gate even
            // after its task is cancelled, which lets a test see how the client treats a lookup
            // that will not stop.
            co_await fx->storedCancellationGate->wait(!fx->storedCancellationIgnoresCancellation);
        } catch (...) {  // counted, then passed on
            if (platform::async::isCancellation(std::current_exception())) {
                ++fx->storedCancellationsCancelled;
            }
            throw;
        }
        // Failure and answer are both read after the gate. The failure wins when both are set.
        if (fx->storedCancellationFails) {
            throw StoreFailure();
        }
        co_return fx->storedCancellationAnswer;
    }
};

// Display closures of the projection that show what was asked, without names.
struct DisplayAsAsked {
    // Fills in only the access and leaves the other fields of the presentation at their defaults.
    asio::awaitable<schema::RealmPresentationAccess> operator()(schema::RealmAccess access) const {
        schema::RealmPresentationAccess shown;
        shown.access = std::move(access);
        co_return shown;
    }
};
struct ScopeAsAsked {
    asio::awaitable<std::optional<schema::RealmScope>> operator()(schema::RealmScope scope) const { co_return scope; }
};

// Takes wall time from the same clock that drives the timers, so a test controls both through one
// object. It keeps a raw pointer, so the clock must outlive every copy of this closure.
struct ClockNow {
    platform::async::Clock* clock;
    Seconds operator()() const { return clock->nowSeconds(); }
};

// The fakes of `effects` as a client's dependencies over `store`, on `clock`.
inline RealmApprovalClient::Dependencies clientDependencies(platform::async::Clock& clock,
                                                            std::shared_ptr<RealmRequestStorage> store,
                                                            const std::shared_ptr<Effects>& effects) {
    // Designated initializers must follow the order in which Dependencies declares its members.
    // Each fake gets its own shared pointer to the same Effects, and `clock` is bound by
    // reference, so it has to outlive the client and its tasks.
    return {.monotonicClock = clock,
            .now = ClockNow{&clock},
            .store = std::move(store),
            .resolve = ResolveFake{effects},
            .execute = ExecuteFake{effects},
            .prepareCompletion = PrepareCompletionFake{effects},
            .reportCompletion = ReportCompletionFake{effects},
            .send = SendFake{effects},
            .didFinalize = DidFinalizeFake{effects},
            .storedCancellation = StoredCancellationFake{effects}};
}

// A client over `store` with the fakes of `effects`.
inline std::shared_ptr<RealmApprovalClient> makeClient(const asio::any_io_executor& executor,
                                                       platform::async::Clock& clock,
                                                       RealmDeviceConfiguration configuration,
                                                       std::shared_ptr<RealmRequestStorage> store,
                                                       const std::shared_ptr<Effects>& effects) {
    // The test keeps its own pointers to the store and the effects, since it inspects those after
    // the client has run. `store` may be a GatedStore or a plain in-memory one.
    return RealmApprovalClient::make(executor, std::move(configuration),
                                     clientDependencies(clock, std::move(store), effects));
}

}  // namespace velthor::core::approval::testing
