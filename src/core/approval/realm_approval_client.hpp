#pragma once
// The approver side of one realm session. Everything that happens to a request
// on the device that decides it goes through this actor: admission into the
// request store, lookups, the user's decision carried through the approval
// transition to a sealed reply that is stored before it is sent, delivery,
// finality, cancellations and completions made elsewhere, resumption of stored
// replies after a restart, and closing with the session.
//
// The client does no input or output of its own: resolving and reading items,
// sending the reply, reporting a completion, the notice of a request's end and
// the lookup of stored cancellations are closures of its Dependencies. Its
// durable state lives in the request store. Time follows the core's convention
// (service_dependencies.hpp): `monotonicClock` times the deadline races, `now`
// gives the protocol seconds.
//
// It is an actor: every operation runs on its strand and is reentrant at each
// suspension (store calls, closures, tasks), so flows re-read the tables and the
// closed flag after each one. In memory it keeps the decisions in flight under
// the decision key (request id followed by request digest), the cancellations it
// accepted under the request id, the closed flag and the bookkeeping with which
// close() waits for store writes in progress.
//
// The client owns the tasks it starts in the background: the deliveries of
// stored decisions that admissions resume run in a scope that closing cancels,
// the completion reports in the scope of `Dependencies::completionReports`,
// which outlives the client (the core process's): closing neither cancels nor
// waits for a report that has started. close() waits for the deliveries, so
// none outlives a closed client. A client released without close() cancels the
// deliveries that still run.
//
// Create it with make(); it must be owned by a shared_ptr (its tasks hold it).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/approval/approval_transition.hpp"
#include "core/approval/core_records.hpp"
#include "identity/protocol_values.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_scope.hpp"
#include "base/secret_bytes.hpp"
#include "schema/stored_request.hpp"

namespace velthor::core::approval {

// The answer of the `resolve` closure: which concrete items answer an access
// request, or which item field holds the key of an SSH signing request.
class RealmResolution {
public:
    struct Access {
        std::vector<schema::RealmResolvedAccess> accesses;
        bool operator==(const Access&) const = default;
    };
    struct SSH {
        schema::RealmScope scope;
        bool operator==(const SSH&) const = default;
    };

    static RealmResolution access(std::vector<schema::RealmResolvedAccess> accesses) {
        return RealmResolution(Access{std::move(accesses)});
    }
    static RealmResolution ssh(schema::RealmScope scope) { return RealmResolution(SSH{std::move(scope)}); }

    const Access* asAccess() const noexcept { return std::get_if<Access>(&value_); }
    const SSH* asSSH() const noexcept { return std::get_if<SSH>(&value_); }

    bool operator==(const RealmResolution&) const = default;

private:
    explicit RealmResolution(std::variant<Access, SSH> value) : value_(std::move(value)) {}
    std::variant<Access, SSH> value_;
};

// The answer of the `execute` closure, copied unchanged into the response: item
// values, an SSH key or a signature. Wiped when dropped.
struct RealmProtectedResult {
    identity::RealmResultKind kind = identity::RealmResultKind::none;
    base::SecretBytes bytes;
};

// The cancellations a client holds, one per request id, with their expiries in
// order: dropping the expired ones visits only those, however many are held.
class HeldCancellations {
public:
    // Holds `cancellation` under its request id, in place of any before it.
    void put(const identity::RealmCancellation& cancellation);
    const identity::RealmCancellation* find(const Bytes& requestID) const;
    // Drops every cancellation with expiresAt <= now.
    void dropExpired(Seconds now);
    std::size_t size() const noexcept { return byID_.size(); }

private:
    std::map<Bytes, identity::RealmCancellation, base::BytesLess> byID_;
    std::set<std::pair<Seconds, Bytes>> byExpiry_;
};

class RealmApprovalClient : public platform::async::Actor, public std::enable_shared_from_this<RealmApprovalClient> {
public:
    using VerifiedRealmRequest = identity::VerifiedRealmRequest;
    using RealmCancellation = identity::RealmCancellation;

    using Resolve = std::function<asio::awaitable<RealmResolution>(identity::RealmOperation,
                                                                   std::vector<schema::RealmItemSelection>)>;
    using Execute = std::function<asio::awaitable<RealmProtectedResult>(identity::RealmOperation, RealmResolution,
                                                                        std::optional<std::int64_t>)>;
    // Synchronous; a failure counts as no proof.
    using PrepareCompletion =
        std::function<std::optional<Bytes>(const VerifiedRealmRequest&, const Bytes& publicationDigest, Seconds now)>;
    using ReportCompletion = std::function<asio::awaitable<void>(Bytes proof)>;
    // Returns normally only when the reply reached the requester.
    using Send = std::function<asio::awaitable<void>(Bytes reply, std::string replyAddress)>;
    // Synchronous, never fails.
    using DidFinalize = std::function<void(const VerifiedRealmRequest&, const schema::RealmRequestFinality&)>;
    using StoredCancellation = std::function<asio::awaitable<std::optional<RealmCancellation>>(VerifiedRealmRequest)>;
    using Now = std::function<Seconds()>;
    // Where a cancellation flow finds a request that the store does not hold yet.
    using Lookup = std::function<asio::awaitable<std::optional<RealmRequestPair>>(Bytes requestID)>;
    using Save = std::function<asio::awaitable<void>()>;

    // Longest delivery of one reply.
    static constexpr Seconds sendWindow = 30;

    // Everything the client works with; all members are required.
    struct Dependencies {
        // The clock of the deadline races; must outlive the client and its tasks.
        platform::async::Clock& monotonicClock;
        Now now;
        std::shared_ptr<RealmRequestStorage> store;
        Resolve resolve;
        Execute execute;
        PrepareCompletion prepareCompletion;
        ReportCompletion reportCompletion;
        Send send;
        DidFinalize didFinalize;
        StoredCancellation storedCancellation;
        // Where started completion reports run: a scope that outlives the
        // client. None: one of the client's own, which closing leaves running.
        std::shared_ptr<platform::async::TaskScope> completionReports = nullptr;
    };

    // `executor` is the shared executor (the actor makes its strand on it); it
    // must outlive the client and its tasks. Throws std::invalid_argument naming
    // the first empty member of `dependencies`.
    static std::shared_ptr<RealmApprovalClient> make(const asio::any_io_executor& executor,
                                                     RealmDeviceConfiguration configuration,
                                                     Dependencies dependencies);

    const RealmDeviceConfiguration& configuration() const noexcept { return configuration_; }

    // Admission, lookup and cancellations.
    asio::awaitable<std::optional<RealmRequestAdmission>> admit(VerifiedRealmRequest request, Bytes publicationDigest,
                                                                std::optional<RealmCancellation> cancellation);
    asio::awaitable<std::optional<VerifiedRealmRequest>> admitToken(Bytes token, Bytes publicationDigest,
                                                                    std::optional<RealmCancellation> cancellation);
    asio::awaitable<std::optional<RealmRequestPair>> storedRequest(Bytes requestID, std::optional<Bytes> digest);
    asio::awaitable<bool> applyCancellation(RealmCancellation cancellation, Lookup lookup);
    asio::awaitable<bool> applyCancellation(RealmCancellation cancellation, Lookup lookup, Save save);
    asio::awaitable<bool> acceptCancellation(RealmCancellation cancellation, RealmRequestPair cached);

    // Deciding.
    asio::awaitable<void> decide(Bytes requestID, Bytes requestDigest, schema::RealmDecision decision,
                                 std::optional<std::int64_t> reuseSeconds,
                                 std::vector<schema::RealmItemSelection> selections);
    asio::awaitable<bool> isFinalized(Bytes requestID, Bytes requestDigest);

    // Reply recovery.
    asio::awaitable<void> recoverReplies();
    asio::awaitable<void> resumeReply(Bytes requestID, Bytes requestDigest);
    asio::awaitable<void> resumeReply(schema::RealmStoredRequest stored);

    // Closing. closeNow() takes effect at once on the client's strand (it also
    // cancels the background deliveries of stored decisions); called from
    // elsewhere it is queued onto the strand. close() may be awaited from
    // anywhere and never fails; it returns once the decision tasks, the
    // background deliveries and the store writes in progress have ended (the
    // completion reports run on in their own scope).
    void closeNow();
    asio::awaitable<void> close();

    // For tests and diagnostics, on the strand: the machine state of a decision key
    // (none without an entry), whether the client is closed, and how many store
    // writes are counted.
    std::optional<ApprovalTransition::State> decisionState(const Bytes& key) const;
    bool isClosed() const noexcept { return closed_; }
    int requestMutations() const noexcept { return requestMutations_; }
    std::size_t decisionsInFlight() const noexcept { return work_.size(); }
    // The background tasks that have not ended: deliveries of stored decisions
    // started by admissions, and completion reports.
    std::size_t backgroundDeliveries() const { return deliveries_.runningCount(); }
    std::size_t completionReports() const { return reports_->runningCount(); }

    // The decision key: request id followed by request digest.
    static Bytes decisionKey(const Bytes& requestID, const Bytes& requestDigest);

    struct Private;  // construction token

    RealmApprovalClient(Private, const asio::any_io_executor& executor, RealmDeviceConfiguration configuration,
                        Dependencies dependencies);

private:
    struct InFlightDecision {
        ApprovalTransition::Choice choice;
        ApprovalTransition::State state;
        platform::async::Task<void> task;
    };

    // Counts one store-writing flow from its construction to its destruction.
    class RequestMutation {
    public:
        explicit RequestMutation(RealmApprovalClient& client);
        RequestMutation(const RequestMutation&) = delete;
        RequestMutation& operator=(const RequestMutation&) = delete;
        ~RequestMutation();

    private:
        RealmApprovalClient& client_;
    };

    // The flows, each running on the strand.
    asio::awaitable<std::optional<RealmRequestAdmission>> admission(VerifiedRealmRequest request,
                                                                    Bytes publicationDigest,
                                                                    std::optional<RealmCancellation> cancellation);
    asio::awaitable<std::optional<VerifiedRealmRequest>> admitTokenHere(Bytes token, Bytes publicationDigest,
                                                                        std::optional<RealmCancellation> cancellation);
    asio::awaitable<std::optional<RealmRequestPair>> lookupStored(Bytes requestID, std::optional<Bytes> digest);
    asio::awaitable<bool> cancellationFlow(RealmCancellation cancellation, Lookup lookup,
                                           std::optional<RealmRequestPair> cached, Save save);
    asio::awaitable<bool> applyCancellationHere(RealmCancellation cancellation);

    asio::awaitable<void> decideHere(Bytes requestID, Bytes requestDigest, ApprovalTransition::Choice choice);
    asio::awaitable<void> performDecision(Bytes requestID, Bytes requestDigest, ApprovalTransition::Choice choice);
    asio::awaitable<bool> isFinalizedHere(Bytes requestID, Bytes requestDigest);
    asio::awaitable<void> runDecision(Bytes requestID, Bytes requestDigest, Bytes key,
                                      ApprovalTransition::Choice choice, bool recovering);
    // Starts the decision task and records its entry in the same step.
    platform::async::Task<void> startDecision(Bytes requestID, Bytes requestDigest, Bytes key,
                                              ApprovalTransition::Choice choice, bool recovering);
    // Waits for a decision task that this call started, removes its entry, and
    // answers its outcome.
    asio::awaitable<void> awaitStartedDecision(Bytes key, platform::async::Task<void> task);

    asio::awaitable<void> finalizeCancelled(RealmCancellation cancellation, VerifiedRealmRequest request, Bytes key);
    void endRequestMutation();
    asio::awaitable<void> closeHere();

    std::vector<ApprovalTransition::Command> applyEvent(const Bytes& key, ApprovalTransition::Event event);
    asio::awaitable<schema::RealmPreparedDecision> prepareDecision(VerifiedRealmRequest request,
                                                                   Bytes publicationDigest,
                                                                   ApprovalTransition::Choice choice);
    Bytes sealReply(const VerifiedRealmRequest& request, Seconds decidedAt, identity::RealmOutcome outcome,
                    const RealmResolution& resolution, identity::RealmResultKind resultKind,
                    const base::SecretBytes& result, std::optional<Seconds> reuseUntil,
                    const std::optional<Bytes>& proof) const;
    std::optional<Bytes> completionProof(const VerifiedRealmRequest& request, const Bytes& publicationDigest,
                                         Seconds now) const;
    asio::awaitable<void> deliver(VerifiedRealmRequest request, Bytes publicationDigest, Bytes key);
    void scheduleCompletionReport(const schema::RealmPreparedDecision& decision, const VerifiedRealmRequest& request,
                                  const Bytes& publicationDigest);

    asio::awaitable<void> recoverHere();
    asio::awaitable<void> resumeStoredHere(schema::RealmStoredRequest stored);
    asio::awaitable<void> resumeByIDHere(Bytes requestID, Bytes requestDigest);

    // Helpers on the strand.
    void dropExpiredCancellations();
    std::optional<RealmCancellation> validCancellation(const VerifiedRealmRequest& request) const;
    VerifiedRealmRequest verifyStoredToken(const schema::RealmStoredRequest& stored) const;
    schema::RealmStoredRequest admittedRecord(const VerifiedRealmRequest& request, const Bytes& publicationDigest,
                                              std::optional<schema::RealmRequestFinality> finality) const;
    schema::RealmRequestFinality remoteFinality() const;
    void throwIfClosed() const;
    asio::any_io_executor sharedExecutor() const { return platform::async::detail::unboundExecutor(strand()); }

    const RealmDeviceConfiguration configuration_;
    const std::shared_ptr<RealmRequestStorage> store_;
    const Resolve resolve_;
    const Execute execute_;
    const Send send_;
    const Now now_;
    bool closed_ = false;
    int requestMutations_ = 0;
    std::vector<platform::async::Continuation<void>> closeWaiters_;
    const PrepareCompletion prepareCompletion_;
    const ReportCompletion reportCompletion_;
    const DidFinalize didFinalize_;
    const StoredCancellation storedCancellation_;
    HeldCancellations cancellations_;
    std::map<Bytes, InFlightDecision, base::BytesLess> work_;
    platform::async::Clock& clock_;
    // On the strand: cancelled by closeNow().
    platform::async::TaskScope deliveries_;
    // Off the strand, not bound to the client: closing neither cancels nor awaits them.
    const std::shared_ptr<platform::async::TaskScope> reports_;
};

// The resolution that names exactly what an operation asks for.
RealmResolution requestedResolution(const identity::RealmOperation& operation);
// The operation with the resolution's concrete items in place of the requested
// ones; RealmProtocolError invalidToken for a resolution of the other kind.
identity::RealmOperation resolvedOperation(const identity::RealmOperation& operation,
                                           const RealmResolution& resolution);

}  // namespace velthor::core::approval
