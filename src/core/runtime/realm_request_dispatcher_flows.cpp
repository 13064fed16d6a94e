// The dispatcher's operations with steps of their own: the preview of an alert
// push, decide with its failure mapping, enrollApprover and the requester's
// access; and the live services.
#include <utility>

#include "core/approval/requester.hpp"
#include "enrollment/enrollment_connection.hpp"
#include "enrollment/enrollment_error.hpp"
#include "core/runtime/host_name.hpp"
#include "core/runtime/realm_request_dispatcher_access.hpp"
#include "core/runtime/realm_runtime_log.hpp"
#include "core/runtime/requester_access_outcome.hpp"
#include "core/runtime/service_account_token.hpp"
#include "identity/base58.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "realm_presentation/notification_store.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"
#include "platform/failure.hpp"

namespace velthor::core::runtime {

namespace {

namespace op = protocol::realm_operation;
using Access = RealmDispatcherAccess;
using platform::async::TaskCancelled;

// Whether the work that started under `version` now stands on a replaced or
// changing configuration.
bool configurationMoved(const RealmRuntime& runtime, std::int64_t version) noexcept {
    return Access::version(runtime) != version || Access::configurationChanging(runtime);
}

// A request this device issued whose caller no longer waits (the core that
// asked was restarted since): its reply address named a listener of that
// earlier run, so a reply could only wait out the send window and fail.
asio::awaitable<bool> ownRequestNobodyWaitsFor(const RealmSession& session, const Bytes& requestID,
                                               const Bytes& requestDigest) {
    if (!session.approver || !session.requester || !session.material) co_return false;
    const std::optional<core::approval::RealmRequestPair> stored =
        co_await session.approver->storedRequest(requestID, requestDigest);
    if (!stored) co_return false;
    const std::string& ownKey = session.material->signer.identity().publicKeyBase58();
    if (identity::base58Encode(stored->request.authority.devicePublicKey) != ownKey) co_return false;
    co_return !co_await session.requester->isPending(requestID);
}

asio::awaitable<void> decideInSession(std::shared_ptr<RealmRuntime> runtime, op::Decide value) {
    const RealmSession session = co_await runtime->session();
    const auto& tokens = Access::dependencies(*runtime).tokens;
    const std::optional<SecretBytes> token = co_await tokens.read(session.configuration->realm);
    if (!token || !session.operations.decide) {
        throw schema::RealmRequestError::unavailable();
    }
    if (co_await ownRequestNobodyWaitsFor(session, value.requestID, value.requestDigest)) {
        stepLog().error("decide: the request is this device's own from an earlier run of the core; "
                        "nobody waits for its reply");
        throw schema::RealmRequestError::unavailable();
    }
    const auto decision = value.approve ? schema::RealmDecision::approve : schema::RealmDecision::deny;
    co_await session.operations.decide(std::move(value.requestID), std::move(value.requestDigest), decision,
                                       value.reuseSeconds, std::move(value.selections));
}

asio::awaitable<identity::VerifiedRealmResponse> requestInSession(std::shared_ptr<RealmRuntime> runtime,
                                                                  identity::RealmOperation operation,
                                                                  identity::RealmContext context) {
    const RealmSession session = co_await runtime->session();
    if (session.operations.request) {
        co_return co_await session.operations.request(std::move(operation), std::move(context));
    }
    if (!session.requester) {
        throw schema::RealmRequestError::unavailable();
    }
    co_return co_await session.requester->request(std::move(operation), std::move(context), std::nullopt);
}

asio::awaitable<std::string> enrollThrough(std::shared_ptr<const enrollment::MacEnrollmentConnection> connection,
                                           EnrollDeviceRequest request) {
    co_return co_await connection->call(std::move(request));
}

}  // namespace

// Preview: load the identity, open the packet at now, check that it is the
// announced request under the same configuration, keep the packet, answer
// the preview.
asio::awaitable<Bytes> dispatchPreview(RealmDispatchCall call, op::PreviewNotification value) {
    const RealmRuntime& runtime = *call.runtime;
    const auto version = Access::version(runtime);
    const auto& dependencies = Access::dependencies(runtime);
    const auto material = co_await dependencies.identity.load();
    if (!material) {
        identity::throwInvalidToken();
    }
    const auto now = dependencies.now();
    const identity::VerifiedRealmRequest request = material->openRequest(value.packet, now);
    if (request.input.requestID != value.requestID || configurationMoved(runtime, version)) {
        identity::throwInvalidToken();
    }
    call.services->saveNotification(value.packet, value.requestID, request.expiresAt(), now);
    const protocol::MacRealmNotificationPreview preview{material->document.origin, request.token, material->root.base58()};
    co_return jsonReply(preview);
}

// Decide: every failure but a cancellation becomes the reply, and leaves one
// error line by type and code (the reply's reason alone is often "other").
asio::awaitable<Bytes> dispatchDecide(RealmDispatchCall call, op::Decide value) {
    std::exception_ptr failure;
    try {
        co_await decideInSession(call.runtime, std::move(value));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return jsonReply(protocol::MacRealmDecisionResult{protocol::decision_result::Completed{}});
    }
    // Only the caller's own cancellation goes unlogged: a callee's is a failed
    // decision like any other.
    const bool ownCancellation = co_await platform::isOwnCancellation(failure);
    if (!ownCancellation) {
        stepLog().error("decide failed: " + platform::describeFailure(failure));
    }
    co_return jsonReply(protocol::decisionResultFor(failure));
}

// Enroll approver: the session's realm and origin, the root item that
// configure stored for that realm, then the enrollment service.
asio::awaitable<Bytes> dispatchEnrollApprover(RealmDispatchCall call, op::EnrollApprover value) {
    const auto version = Access::version(*call.runtime);
    const RealmSession session = co_await call.runtime->session();
    const auto& configuration = *session.configuration;
    const auto root = RealmRootItem::load(*Access::dependencies(*call.runtime).defaults, configuration.realm);
    if (!root) {
        enrollment::throwEnrollmentError(enrollment::EnrollmentAuthorizationErrorCode::rootItemNotFound);
    }
    EnrollDeviceRequest request;
    request.devicePublicKey = std::move(value.devicePublicKey);
    request.realm = configuration.realm;
    request.origin = configuration.origin;
    request.roles = std::move(value.roles);
    request.vaultID = root->vaultID;
    request.itemTitle = root->itemTitle;
    const std::string issued = co_await call.services->enrollDevice(std::move(request));
    if (configurationMoved(*call.runtime, version)) {
        throw TaskCancelled();
    }
    co_return Bytes(issued.begin(), issued.end());
}

// Access: this host's name in place of the agent's, then the requester; every
// failure is an outcome word.
asio::awaitable<Bytes> dispatchAccess(RealmDispatchCall call, op::Access value) {
    identity::RealmContext context = std::move(value.context);
    context.deviceName = accessDeviceName(call.services->hostName());
    std::optional<identity::VerifiedRealmResponse> response;
    std::exception_ptr failure;
    try {
        response.emplace(co_await requestInSession(
            call.runtime, identity::RealmOperation::access(std::move(value.entries)), std::move(context)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_return protocol::accessReply(accessFailureOutcome(failure));
    }
    const base::SecretBytes reply = accessResponseReply(*response);
    co_return Bytes(reply.data(), reply.data() + reply.size());
}

RealmDispatchServices RealmDispatchServices::live(platform::UserDirectories directories,
                                                  std::filesystem::path enrollmentProgram) {
    RealmDispatchServices out;
    out.saveNotification = [directories = std::move(directories)](ByteView packet, ByteView requestID,
                                                                  std::int64_t expiresAt, std::int64_t now) {
        realm_presentation::RealmNotificationStore::live(directories).save(packet, requestID, expiresAt, now);
    };
    auto connection = std::make_shared<const enrollment::MacEnrollmentConnection>(std::move(enrollmentProgram));
    out.enrollDevice = [connection](EnrollDeviceRequest request) {
        return enrollThrough(connection, std::move(request));
    };
    out.hostName = [] { return localHostName(); };
    return out;
}

}  // namespace velthor::core::runtime
