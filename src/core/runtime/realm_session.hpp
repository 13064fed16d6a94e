#pragma once
// RealmSession: the per-realm bundle of services that the realm runtime builds
// (through a RealmSessionFactory) and tears down. Copies share the services.
//
// The runtime reaches the services only through `operations`, so that the
// runtime's rules (guards, versions, snapshots) are tested with sessions whose
// operations are scripted; operationsOver() wires them to the approval client
// and the request intake, which is what the session assembly uses.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/approval/core_records.hpp"
#include "core/approval/realm_request_intake.hpp"
#include "core/runtime/service_account_token_client.hpp"
#include "core/ssh/native_ssh.hpp"
#include "identity/identity_store.hpp"

namespace velthor::core::approval {
class RealmApprovalClient;
class RealmRequester;
}  // namespace velthor::core::approval

namespace velthor::realm_link {
class RealmFernhopClient;
}  // namespace velthor::realm_link

namespace velthor::core::runtime {

class RealmRuntime;
class RealmVaultAccess;

struct RealmSession {
    using Receipt = core::approval::RealmRequestIntake::Receipt;
    using Completions = std::vector<realm_presentation::RealmNotificationCompletion>;
    using Seconds = std::int64_t;

    struct Operations {
        // The approval client's reply recovery; its failures are ignored.
        std::function<asio::awaitable<void>()> recoverReplies;
        std::function<asio::awaitable<Receipt>(base::Bytes packet, std::optional<base::Bytes> expectedID)> receive;
        std::function<asio::awaitable<Receipt>(base::Bytes requestID)> receiveByID;
        std::function<asio::awaitable<Completions>(std::set<std::string> requestIDs,
                                                    std::map<std::string, std::vector<base::Bytes>> originals,
                                                    std::optional<base::Bytes> cancellation)>
            reconcileNotifications;
        // The projection's snapshot for the credential's roles.
        std::function<asio::awaitable<schema::RealmSnapshot>(std::vector<identity::RealmRole> roles,
                                                             bool hasApproverToken)>
            snapshot;
        // Posts the realm_receipt of a presented request (the presentation
        // receipt routine); unknown digest: RealmRequestError.unavailable.
        std::function<asio::awaitable<void>(base::Bytes requestID, base::Bytes digest, Seconds now)> postReceipt;
        // The approval client's decide (its arguments unchanged).
        std::function<asio::awaitable<void>(base::Bytes requestID, base::Bytes digest, schema::RealmDecision decision,
                                            std::optional<std::int64_t> reuseSeconds,
                                            std::vector<schema::RealmItemSelection> selections)>
            decide;
        // The requesting side's request for an agent, without an expected
        // resolved scope. Empty: the session's `requester` serves it.
        std::function<asio::awaitable<identity::VerifiedRealmResponse>(identity::RealmOperation operation,
                                                                      identity::RealmContext context)>
            request;
        // Stops every decision in flight at once.
        std::function<void()> halt;
        // Closes every service and waits for their work; never fails.
        std::function<asio::awaitable<void>()> close;
    };

    std::shared_ptr<const identity::RealmIdentityMaterial> material;
    std::shared_ptr<const core::approval::RealmDeviceConfiguration> configuration;
    std::shared_ptr<core::approval::RealmRequester> requester;
    std::shared_ptr<core::approval::RealmApprovalClient> approver;
    std::shared_ptr<RealmVaultAccess> vault;
    // The realm link (none in scripted sessions).
    std::shared_ptr<realm_link::RealmFernhopClient> transport;
    Operations operations;

    // recoverReplies, decide, halt and close of the approval client; receive,
    // receiveByID, reconcileNotifications (the approval core's notification
    // reconciliation) and the projection's snapshot of the intake; `postReceipt`
    // and `closeOthers` (closing what else the session holds, run after the
    // approval client's close) as given.
    static Operations operationsOver(std::shared_ptr<core::approval::RealmApprovalClient> approver,
                                     core::approval::RealmRequestIntake intake,
                                     std::function<asio::awaitable<void>(base::Bytes, base::Bytes, Seconds)> postReceipt,
                                     std::function<asio::awaitable<void>()> closeOthers);
};

// The identity store's steps the runtime uses.
struct RealmRuntimeIdentity {
    std::function<asio::awaitable<bool>()> isEnrolled;
    // The device public key text (optional; the "publicKey" operation needs it).
    std::function<asio::awaitable<std::string>()> publicKey;
    std::function<asio::awaitable<std::optional<identity::RealmIdentityMaterial>>()> load;
    std::function<asio::awaitable<identity::PreparedRealmEnrollment>(base::Bytes document, bool requiresApprover)>
        prepareImport;
    std::function<asio::awaitable<void>(identity::PreparedRealmEnrollment prepared)> commitImport;

    static RealmRuntimeIdentity over(std::shared_ptr<identity::RealmIdentityStore> store);
};

// Builds the session of the enrolled realm. The real one is the session
// assembly; tests give scripted ones.
class RealmSessionFactory {
public:
    struct Request {
        std::weak_ptr<RealmRuntime> runtime;
        RealmRuntimeIdentity identity;
        RealmApprovalTokens tokens;
        std::int64_t configurationVersion = 0;
        // Read the runtime's installed native functions at each call.
        core::ssh::NativeFunction srp;
        core::ssh::NativeFunction ssh;
    };

    virtual ~RealmSessionFactory() = default;
    // Fails as the assembly fails; may be cancelled.
    virtual asio::awaitable<RealmSession> make(Request request) = 0;
};

}  // namespace velthor::core::runtime
