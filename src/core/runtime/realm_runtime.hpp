#pragma once
// RealmRuntime: the one actor of the core that owns the realm side of this
// device: the enrolled identity, the per-realm service-account token, the push
// reconciler, the native crypto functions, the memoised realm session, the
// pending snapshot download and the retirements of earlier push
// registrations. Every field lives on the actor's strand; methods re-check
// what they saw after each suspension.
//
// Guards. `configurationChanging` is set for a whole enrollment import
// (configure), `tokenMutationInProgress` for a whole token change. While either
// is set, session() refuses with RealmRequestError.unavailable, the reply
// recovery does not start and another import or token change refuses.
//
// Version rule. `configurationVersion` grows by one at each configuration
// reset (inside an import) and never otherwise. An operation notes it before
// its first suspension and compares after each one that can span an import:
// a difference means its state was replaced, and it throws TaskCancelled
// (operations that answer a caller) or stops quietly (background work); it
// never stores a cache or clears a field of the newer version. Per operation:
//
//   operation            changing set                 token change set           version moved
//   session              unavailable                  unavailable                TaskCancelled
//   enrolledRealm        answers, caches nothing      runs                       answers, caches nothing
//   isEnrolled           runs                         runs                       the cached value, or true
//   startReplyRecovery   does nothing                 does nothing               the pass stops quietly
//   activate             no vault or push refresh     no vault refresh           not checked
//   refreshPush          returns at once              runs                       not checked
//   snapshot             unavailable (session);       unavailable (session);     TaskCancelled
//                        set meanwhile: cancelled     set meanwhile: cancelled
//   receive              unavailable (session)        unavailable (session);     TaskCancelled
//                                                     set meanwhile: cancelled
//   reconcileNotif.      unavailable (session)        unavailable (session)      TaskCancelled
//   reportPresentation   unavailable (session)        unavailable (session)      not checked
//
// session(): 1. a guard set: unavailable. 2. note v. 3. a creation job is
//  running: await it (its failure passes unchanged, the job stays for its
//  creator to clear); success under a moved version or a guard now set:
//  TaskCancelled. 4. else start the factory in a job off the actor (holding
//  the runtime weakly), keep it in `clients` and await it. 5. success under a
//  moved version or a guard set: TaskCancelled, and `clients` cleared when the
//  version is still v. 6. failure: `clients` cleared when the version is still
//  v, the error rethrown; the next call tries again.
//
// Background steps that fail without failing their caller write one error
// line to the realm log: "stage=" and the step's name.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/approval/push_registration.hpp"
#include "protocol/realm_reply.hpp"
#include "protocol/realm_request.hpp"
#include "protocol/snapshot_download.hpp"
#include "core/runtime/realm_push_stores.hpp"
#include "core/runtime/realm_session.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace velthor::core::approval {
class RealmPushReconciler;
}  // namespace velthor::core::approval

namespace velthor::core::runtime {

class RealmRuntime : public platform::async::Actor, public std::enable_shared_from_this<RealmRuntime> {
public:
    using Seconds = std::int64_t;
    using Receipt = RealmSession::Receipt;
    using Completions = RealmSession::Completions;
    // Posts a subscription token to the realm's "members" at that origin;
    // throws the broker's refusal (publicationRejected with its status) or the
    // transport's error.
    using RegisterSubscription =
        std::function<asio::awaitable<void>(std::string origin, std::string realm, base::Bytes token)>;

    // What the runtime works with; every member is required except
    // `invalidateKeyLeases`.
    struct Dependencies {
        // Wall clock in whole seconds since 1970.
        std::function<Seconds()> now;
        RealmRuntimeIdentity identity;
        RealmApprovalTokens tokens;
        RegisterSubscription registerSubscription;
        RealmPushRetirements retirements;
        // Sleeps whole seconds on the continuous clock; TaskCancelled when cancelled.
        std::function<asio::awaitable<void>(Seconds)> retirementSleep;
        std::shared_ptr<core::approval::RealmPushReconciler> push;
        std::shared_ptr<RealmSessionFactory> sessions;
        std::shared_ptr<core::ssh::RealmNativeCryptoProvider> native;
        // Where the root item is kept; must outlive the runtime.
        platform::UserDefaults* defaults = nullptr;
        // Empties the SSH key leases of the requesting side (optional).
        std::function<asio::awaitable<void>()> invalidateKeyLeases = {};
    };

    // What the guards and caches hold at one moment (for the host and tests).
    struct State {
        std::int64_t configurationVersion = 0;
        bool configurationChanging = false;
        bool tokenMutationInProgress = false;
        bool hasSessionJob = false;
        bool snapshotPending = false;
        bool replyRecoveryRunning = false;
    };

    // Throws std::invalid_argument naming the first missing member.
    static std::shared_ptr<RealmRuntime> make(const asio::any_io_executor& executor, Dependencies dependencies);

    RealmRuntime(const RealmRuntime&) = delete;
    RealmRuntime& operator=(const RealmRuntime&) = delete;

    // ---- state, caches and the session (realm_runtime.cpp)
    asio::awaitable<State> state();
    // The enrolled realm, none when not enrolled; cached per version.
    asio::awaitable<std::optional<std::string>> enrolledRealm();
    asio::awaitable<bool> isEnrolled();
    // Replaces both native functions (not on the actor: the provider's lock).
    void installNativeFunctions(core::ssh::NativeFunction srp, core::ssh::NativeFunction ssh);
    asio::awaitable<RealmSession> session();

    // ---- operations (realm_runtime_operations.cpp)
    asio::awaitable<void> startReplyRecovery();
    asio::awaitable<void> activate();
    asio::awaitable<void> refreshPush();
    asio::awaitable<schema::RealmSnapshot> snapshot();
    asio::awaitable<Receipt> receive(std::optional<base::Bytes> packet, std::optional<base::Bytes> requestID);
    asio::awaitable<Completions> reconcileNotifications(std::set<std::string> requestIDs,
                                                        std::map<std::string, std::vector<base::Bytes>> originals,
                                                        std::optional<base::Bytes> cancellation);
    asio::awaitable<void> reportPresentation(base::Bytes requestID, base::Bytes digest);
    // Waits until the reply recovery and the queued retirement passes present
    // now have ended (for the host's shutdown and tests).
    asio::awaitable<void> backgroundSettled();

    // ---- the "snapshot" and "snapshotPage" operations (realm_runtime_snapshot.cpp)
    // Takes a new snapshot, keeps its JSON under a new random id and answers
    // the first page.
    asio::awaitable<protocol::MacRealmSnapshotPage> snapshotFirstPage();
    asio::awaitable<protocol::MacRealmSnapshotPage> snapshotPage(protocol::MacRealmSnapshotPage::Cursor cursor);

    // ---- enrollment import and configure (realm_runtime_enrollment.cpp)
    // Busy: MacCoreIPCError.unavailable. Imports the document, then keeps,
    // replaces or removes the stored root item.
    asio::awaitable<void> configure(base::Bytes document, std::optional<protocol::MacRealmRootItem> rootItem);
    asio::awaitable<identity::RealmEnrollmentDocument> importEnrollment(base::Bytes document);
    asio::awaitable<void> resetConfiguration();

    // ---- retirements (realm_runtime_retirements.cpp)
    asio::awaitable<std::optional<RealmPushRetirement>> stageRetirement(
        const std::optional<identity::RealmIdentityMaterial>& previous,
        const identity::RealmEnrollmentDocument& document);
    asio::awaitable<void> discardRetirement(std::optional<RealmPushRetirement> record);
    asio::awaitable<void> deliverRetirements();
    asio::awaitable<void> finishRetirement(RealmPushRetirement record, bool delivered);
    // The upload effect the push reconciler is connected with: mints the
    // subscription from `material` at the issue time and registers it at
    // `origin`. Bound to no actor.
    // (The reconciler's Upload type, spelled out to keep its header out of this one.)
    using Upload = std::function<asio::awaitable<void>(core::approval::PushSubscription, Seconds)>;
    static Upload uploadSubscription(
        std::shared_ptr<const identity::RealmIdentityMaterial> material, std::string origin,
        RegisterSubscription registerSubscription);

    // ---- token changes and the push connection (realm_runtime_tokens.cpp)
    asio::awaitable<std::optional<JournalKey>> connectPush();
    asio::awaitable<void> invalidateSSHLeases();
    asio::awaitable<void> changeTokenRemovingPush(std::function<asio::awaitable<void>()> change,
                                                  std::optional<std::string> environment);
    asio::awaitable<void> changeTokenRefreshingPush(std::function<asio::awaitable<void>(SecretBytes)> change,
                                                    SecretBytes token);

private:
    // The "realm" request dispatcher reads the guards, the version and the
    // dependencies on the actor (realm_request_dispatcher_access.hpp).
    friend struct RealmDispatcherAccess;

    RealmRuntime(const asio::any_io_executor& executor, Dependencies dependencies);

    // On the actor. Each public operation above hands one of these member
    // coroutines to onActor (one hop instantiation per result type, no lambda
    // per operation).
    bool busy() const noexcept { return configurationChanging_ || tokenMutationInProgress_; }
    bool stale(std::int64_t version) const noexcept { return version != configurationVersion_; }
    void queueRetirementPass();
    void bumpVersion();
    asio::awaitable<State> runState();
    asio::awaitable<std::optional<std::string>> runEnrolledRealm();
    asio::awaitable<bool> runIsEnrolled();
    asio::awaitable<RealmSession> runSession();
    asio::awaitable<void> runStartReplyRecovery();
    static asio::awaitable<void> replyRecoveryPass(std::weak_ptr<RealmRuntime> weak, std::int64_t version);
    asio::awaitable<void> replyRecovery(std::int64_t version);
    asio::awaitable<void> replyRecoverySteps(std::int64_t version);
    asio::awaitable<std::vector<platform::async::Task<void>>> backgroundJobs();
    static asio::awaitable<void> retirementPass(std::weak_ptr<RealmRuntime> weak,
                                                std::optional<platform::async::Task<void>> previous);
    asio::awaitable<bool> tokenPresent(const RealmSession& session);
    asio::awaitable<void> runActivate();
    asio::awaitable<void> runRefreshPush();
    asio::awaitable<schema::RealmSnapshot> runSnapshot();
    asio::awaitable<Receipt> runReceive(std::optional<base::Bytes> packet, std::optional<base::Bytes> requestID);
    static asio::awaitable<void> requestNotStored(const RealmSession& current,
                                                  const std::optional<base::Bytes>& requestID,
                                                  const std::exception_ptr& failure);
    asio::awaitable<Completions> runReconcileNotifications(std::set<std::string> requestIDs,
                                                           std::map<std::string, std::vector<base::Bytes>> originals,
                                                           std::optional<base::Bytes> cancellation);
    asio::awaitable<void> runReportPresentation(base::Bytes requestID, base::Bytes digest);
    asio::awaitable<protocol::MacRealmSnapshotPage> runSnapshotFirstPage();
    asio::awaitable<protocol::MacRealmSnapshotPage> runSnapshotPage(protocol::MacRealmSnapshotPage::Cursor cursor);
    asio::awaitable<void> runConfigure(base::Bytes document, std::optional<protocol::MacRealmRootItem> rootItem);
    asio::awaitable<identity::RealmEnrollmentDocument> runImportEnrollment(base::Bytes document);
    asio::awaitable<void> runResetConfiguration();
    asio::awaitable<std::optional<JournalKey>> runConnectPush();
    asio::awaitable<void> runInvalidateSSHLeases();
    // The push removal around a token change: the change's error, else the
    // removal's; nothing thrown.
    asio::awaitable<std::exception_ptr> changeInsideRemoval(std::function<asio::awaitable<void>()> change,
                                                           std::optional<std::string> environment);
    asio::awaitable<void> runChangeTokenRemovingPush(std::function<asio::awaitable<void>()> change,
                                                     std::optional<std::string> environment);
    asio::awaitable<void> runChangeTokenRefreshingPush(std::function<asio::awaitable<void>(SecretBytes)> change,
                                                       SecretBytes token);
    // The reconciler's refresh event, then connectPush with its outcome dropped.
    asio::awaitable<void> refreshAndConnectPush();

    asio::any_io_executor executor_;
    Dependencies dependencies_;
    std::optional<platform::async::Task<RealmSession>> clients_;
    std::optional<platform::async::Task<void>> replyRecoveryTask_;
    std::int64_t configurationVersion_ = 0;
    bool configurationChanging_ = false;
    bool tokenMutationInProgress_ = false;
    std::optional<bool> enrollmentPresent_;
    std::optional<std::pair<std::int64_t, std::optional<std::string>>> enrolledRealmCache_;
    std::optional<platform::async::Task<void>> retiredPushTask_;
    protocol::MacRealmSnapshotDownload snapshotDownload_;
};

// Whether a failure of loading or verifying the enrolled identity makes it
// count as no (or an unverifiable) enrollment: a RealmProtocolError, a JSON
// decoding error, a RealmEnrollmentFailure or savedIdentityUnavailable.
bool isUnreadableIdentity(const std::exception_ptr& error);

// Whether the credential carries the approver role.
bool hasApproverRole(const identity::RealmCredential& credential);

// The session configuration's credential verified against its root key and
// realm at `now` (seconds since 1970); throws the verification's error.
identity::RealmCredential verifiedSessionCredential(const RealmSession& session, std::int64_t now);

// Whether `text` reads as an absolute URL with a scheme and a host.
bool isURLText(std::string_view text);

}  // namespace velthor::core::runtime
