#pragma once
// The app's door to the core's "realm" domain.
//
// RealmAppIO: the core requests, each one MacRealmRequest sent as role ui with a
// timeout over CorePerform (a fresh connection per request, awaited on the
// caller's executor: no thread waits for a reply). Errors pass through unchanged
// unless a function says it drops them.
//
//   function               operation(s)                   timeout  starts core
//   loadRealmSnapshot      snapshot, snapshotPage...       60 s     yes
//   activate               activate                        60 s     no (errors dropped)
//   receive                receive / receiveByID           60 s     no
//   requestCandidates      itemCandidates                  60 s     no
//   requestDecision        decide                          905 s    no
//   requestPushStatus      pushStatus                      60 s     no
//   requestReconcile       reconcileNotifications          60 s     no
//   reconcileNotifications reconcileNotifications          60 s     no
//   configure              configure (document, root item) 60 s     no
//   publicKey              publicKey                       60 s     yes
//   enrollApprover         enrollApprover (key, roles)     300 s    yes
//   enrollMac              publicKey, then configure       60 s     yes (publicKey)
//   registerPush           registerPush (token, env)       60 s     no
//   refreshPush            refreshPush                     60 s     no (errors dropped)
//   importToken            none: the token client's replace
//   removeToken            none: the token client's remove
//
// Replies: JSON decoded as the function's result, except publicKey and
// enrollApprover, which read the reply bytes as UTF-8 text (ill-formed
// sequences replaced by U+FFFD, nothing trimmed), and configure and
// registerPush, which ignore them.
//
// enrollMac(vaultID, itemTitle, enrollRealm): this Mac's public key
// (publicKey, so the core is started first), then the enrollment service's
// enrollRealm(key, vaultID, itemTitle, canApprove = true), then configure with
// the enrollment text's bytes and the root item {itemTitle, vaultID}; the first
// failure is thrown and the later steps do not run.
//
// loadRealmSnapshot: awaits the core start, then asks `snapshot` and, while a
// page names a next cursor, `snapshotPage` with it, one after another; the
// payloads joined in order are decoded as one RealmSnapshot. Each page is its
// own request with its own 60 s (requestTimeout), however long the start or the
// pages before it took; the start is bounded by itself (coreStartTimeout, 60 s;
// MacCoreIPCError(deadline) when it passes), so a stuck start cannot hold the
// app. A core that never ends its pages or keeps growing them is stopped by two
// guards, far above any real snapshot: maximumLoadPages pages and
// maximumLoadBytes of payload (RealmSnapshotLoadError). Any failure ends the
// load and drops what was gathered.
//
// receive(packet, id): no id answers unavailable without asking the core; with a
// packet it asks `receive` (the packet, expectedRequestID = id), else
// `receiveByID`.
//
// registerPush: reads the environment first (its failure is thrown and nothing
// is sent), then sends the token with "production" or "sandbox".
//
// RealmAppClient (key "realmApp"): the dependency client of the root and the
// approval features; see its members. Its live `decide`:
//  1. approve: the selections to send are the approval core's check of the
//     given ones against the request (approvalSelections); reject: an empty list,
//     the given selections are not looked at;
//  2. sends decide (request id, digest, approve, reuseSeconds, selections), 905 s;
//  3. failed(f) -> failed(f); alreadyDecided and completed -> completed;
//  4. an error of step 1 or 2 is an outcome: RealmRequestError.decided ->
//     completed; anything else -> failed(decisionFailure(error)).
// It never answers unavailable; the test value does (and is otherwise inert).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/clients/apns_environment_client.hpp"
#include "app/clients/app_events.hpp"
#include "app/clients/core_request.hpp"
#include "app/clients/notification_settings_action.hpp"
#include "app/store/dependencies.hpp"
#include "protocol/realm_push_status.hpp"
#include "protocol/realm_reply.hpp"
#include "protocol/service_account_token_client.hpp"
#include "realm_presentation/notification_records.hpp"
#include "base/typed_error.hpp"
#include "schema/access.hpp"
#include "schema/failures.hpp"
#include "schema/presentation.hpp"

namespace velthor::app::clients {

namespace asio = boost::asio;

// The result of a decision sent to the core; the approval feature words it.
class DecisionOutcome {
public:
    enum class Case { failed, completed, unavailable };

    static DecisionOutcome failed(schema::RealmDecisionFailure failure) { return DecisionOutcome(Case::failed, failure); }
    static DecisionOutcome completed() { return DecisionOutcome(Case::completed, {}); }
    static DecisionOutcome unavailable() { return DecisionOutcome(Case::unavailable, {}); }

    Case kind() const noexcept { return case_; }
    // The failure of `failed`; `other` for the two other cases.
    schema::RealmDecisionFailure failure() const noexcept { return failure_; }

    bool operator==(const DecisionOutcome&) const = default;

private:
    DecisionOutcome(Case kind, schema::RealmDecisionFailure failure) : case_(kind), failure_(failure) {}
    Case case_;
    schema::RealmDecisionFailure failure_ = schema::RealmDecisionFailure::other;
};

std::ostream& operator<<(std::ostream& out, const DecisionOutcome& outcome);

// Classifies any failure as a decision failure: RealmDecisionFailureError keeps
// its case; RealmRequestError expired and unsupportedWrite give theirs;
// OnePasswordError notFound -> itemNotFound, ambiguousReference ->
// itemAmbiguous, invalidToken, authenticationFailed, locked, sessionRejected ->
// onePasswordUnavailable; every ServiceAccountTokenError ->
// onePasswordUnavailable; everything else (transport, cancellation, decoding,
// the other request errors) -> other.
schema::RealmDecisionFailure decisionFailure(const std::exception_ptr& error) noexcept;

enum class RealmSnapshotLoadErrorCode { tooManyPages, tooLarge };
const char* errorText(RealmSnapshotLoadErrorCode code) noexcept;
class RealmSnapshotLoadError : public base::TypedError<RealmSnapshotLoadErrorCode> {
public:
    using TypedError::TypedError;
};

// The enrollment service's enrollRealm (MacEnrollmentConnection): this Mac's
// enrollment as text, for its public key, the root item's vault and title, and
// whether it may approve.
using EnrollRealm = std::function<asio::awaitable<std::string>(std::string devicePublicKey, std::string vaultID,
                                                               std::string itemTitle, bool canApprove)>;

struct RealmAppIO {
    static constexpr std::chrono::seconds requestTimeout{60};
    static constexpr std::chrono::seconds decideTimeout{905};
    static constexpr std::chrono::seconds enrollApproverTimeout{300};
    static constexpr std::chrono::seconds coreStartTimeout{60};
    // Guards against a runaway core only: a real snapshot is far smaller.
    static constexpr std::size_t maximumLoadBytes = 128u * 1024u * 1024u;
    // Full pages of maximumLoadBytes, and as many again for empty ones.
    static constexpr std::size_t maximumLoadPages = 2 * (maximumLoadBytes / protocol::MacRealmSnapshotPage::maximumPayloadBytes);

    CorePerform perform;
    // MacCoreLifecycle.ensureRegistered: returns once the core has been started
    // (shared by all callers; a failure is thrown to each and retried next time).
    std::function<asio::awaitable<void>()> ensureCoreStarted;
    // Times the bound of the core start of a snapshot load (the continuous
    // clock live).
    std::shared_ptr<platform::async::Clock> clock;

    asio::awaitable<schema::RealmSnapshot> loadRealmSnapshot() const;
    asio::awaitable<void> activate() const;
    asio::awaitable<protocol::MacRealmRequestReceipt> receive(std::optional<Bytes> packet,
                                                        std::optional<Bytes> requestID) const;
    asio::awaitable<std::vector<schema::RealmItemCandidate>> requestCandidates() const;
    asio::awaitable<protocol::MacRealmDecisionResult> requestDecision(protocol::realm_operation::Decide decide) const;
    asio::awaitable<void> registerPush(Bytes token, const APNSEnvironmentClient& environment) const;
    asio::awaitable<void> refreshPush() const;
    asio::awaitable<protocol::RealmPushStatus> requestPushStatus() const;
    asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> requestReconcile(
        protocol::realm_operation::ReconcileNotifications reconcile) const;
    asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> reconcileNotifications(
        std::set<std::string> requestIDs, std::map<std::string, std::vector<Bytes>> originals,
        std::optional<Bytes> cancellation) const;
    asio::awaitable<void> configure(Bytes enrollment, std::optional<protocol::MacRealmRootItem> rootItem) const;
    asio::awaitable<std::string> publicKey() const;
    asio::awaitable<std::string> enrollApprover(std::string devicePublicKey, std::vector<std::string> roles) const;
    asio::awaitable<void> enrollMac(std::string vaultID, std::string itemTitle, EnrollRealm enrollRealm) const;
    // The token goes to the token client's replace in wiping storage; the text
    // given here is wiped once copied.
    static asio::awaitable<void> importToken(std::string token, protocol::ServiceAccountTokenClient tokens);
    static asio::awaitable<void> removeToken(protocol::ServiceAccountTokenClient tokens);

    // The live transport, the continuous clock, and the process's core start
    // (installCoreStart).
    static RealmAppIO live();
    // MacEnrollmentConnection::enrollRealm of this bundle's enrollment program.
    static EnrollRealm liveEnrollRealm();
};

// The process's core start, which the live RealmAppIO awaits: the app installs
// its core lifecycle's ensureStarted before it makes its store; until then (and
// in processes that are not the app) the start returns at once. Installing an
// empty function removes it.
void installCoreStart(std::function<asio::awaitable<void>()> start);
// What the live RealmAppIO tells the core start when a snapshot load finds the
// core not running (MacCoreIPCError unavailable): the app installs its
// lifecycle's coreUnreachable beside its ensureStarted, so that the next load
// starts the core again. Installing an empty function removes it.
void installCoreUnreachable(std::function<asio::awaitable<void>()> unreachable);

// Where the live client sends what it announces inside the app.
struct RealmAppAnnouncements {
    std::shared_ptr<AppNotificationCenter> center;
    // Hands an action to the notification settings of the app store; set once the
    // store exists (nothing is sent before).
    std::function<void(MacNotificationSettingsAction)> notificationSettings;
};

// The process's announcements: the default centre and the settings sink that the
// app session installs (installNotificationSettingsSink).
RealmAppAnnouncements processAnnouncements();
void installNotificationSettingsSink(std::function<void(MacNotificationSettingsAction)> sink);

struct RealmAppClient {
    using Value = RealmAppClient;
    static constexpr std::string_view name = "realmApp";

    using Decide = std::function<asio::awaitable<DecisionOutcome>(
        schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t> reuseSeconds,
        std::vector<schema::RealmItemSelection> selections)>;

    // Posts modeChanged, then tells the notification settings realmChanged with
    // the realm when ready and none otherwise. Called on the store's thread.
    std::function<void(bool ready, std::optional<std::string> realm)> readinessChanged;
    // Posts requestDecided with the id. Called on the store's thread.
    std::function<void(Bytes requestID)> requestDecided;
    // Tells the notification settings realmChanged(realm), then promptForSetup
    // (prompt) or refresh.
    std::function<asio::awaitable<void>(std::optional<std::string> realm, bool prompt)> refreshNotifications;
    std::function<asio::awaitable<schema::RealmSnapshot>()> snapshot;
    std::function<asio::awaitable<std::vector<schema::RealmItemCandidate>>()> candidates;
    std::function<asio::awaitable<void>()> activate;
    Decide decide;

    static RealmAppClient live(RealmAppIO io, RealmAppAnnouncements announcements);
    static RealmAppClient liveValue();
    // Inert: the notices and activate return at once, snapshot and candidates
    // throw RealmRequestError.unavailable, decide answers unavailable.
    static RealmAppClient testValue();
    static RealmAppClient previewValue() { return liveValue(); }
};

}  // namespace velthor::app::clients
