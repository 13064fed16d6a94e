/*
 * Builds a realm session's operation table and the runtime's identity steps by wrapping shared
 * services in lambdas. Each of those lambdas holds a shared_ptr to the service it calls, so copies
 * of a table keep the services alive and act on the same instances. Arguments are moved through
 * unchanged, and results and failures pass back as they are. Closing alone has an order: the
 * approval client first, then whatever else the session holds.
 */
#include "core/runtime/realm_session.hpp"

#include "core/approval/realm_approval_client.hpp"

namespace velthor::core::runtime {

RealmSession::Operations RealmSession::operationsOver(
    std::shared_ptr<core::approval::RealmApprovalClient> approver, core::approval::RealmRequestIntake intake,
    std::function<asio::awaitable<void>(base::Bytes, base::Bytes, Seconds)> postReceipt,
    std::function<asio::awaitable<void>()> closeOthers) {
    // Four lambdas below use the intake, and std::function needs copyable targets, so one const
    // instance is shared instead of copied into each.
    auto shared = std::make_shared<const core::approval::RealmRequestIntake>(std::move(intake));
    // `request` is not assigned below and stays an empty function; calling it without testing it
    // first would throw std::bad_function_call.
    Operations out;
    out.recoverReplies = [approver]() { return approver->recoverReplies(); };
    out.decide = [approver](base::Bytes requestID, base::Bytes digest, schema::RealmDecision decision,
                            std::optional<std::int64_t> reuseSeconds, std::vector<schema::RealmItemSelection> selections) {
        return approver->decide(std::move(requestID), std::move(digest), decision, reuseSeconds,
                                std::move(selections));
    };
    out.receive = [shared](base::Bytes packet, std::optional<base::Bytes> expectedID) {
        return shared->receive(std::move(packet), std::move(expectedID));
    };
    out.receiveByID = [shared](base::Bytes requestID) { return shared->receiveByID(std::move(requestID)); };
    out.reconcileNotifications = [shared](std::set<std::string> requestIDs,
                                          std::map<std::string, std::vector<base::Bytes>> originals,
                                          std::optional<base::Bytes> cancellation) {
        return shared->reconcileNotifications(std::move(requestIDs), std::move(originals), std::move(cancellation));
    };
    out.snapshot = [shared](std::vector<identity::RealmRole> roles, bool hasApproverToken) {
        return shared->dependencies.projection.snapshot(std::move(roles), hasApproverToken);
    };
    out.postReceipt = std::move(postReceipt);
    out.halt = [approver] { approver->closeNow(); };
    // This lambda is itself a coroutine, so its captures live in the closure stored in `close`,
    // not in the coroutine frame. The Operations object must therefore stay alive until the
    // awaited close has finished.
    out.close = [approver, closeOthers = std::move(closeOthers)]() -> asio::awaitable<void> {
        co_await approver->close();
        if (closeOthers) {
            co_await closeOthers();
        }
    };
    return out;
}

RealmRuntimeIdentity RealmRuntimeIdentity::over(std::shared_ptr<identity::RealmIdentityStore> store) {
    RealmRuntimeIdentity out;
    out.isEnrolled = [store] { return store->isEnrolled(); };
    out.publicKey = [store] { return store->publicKey(); };
    out.load = [store] { return store->load(); };
    out.prepareImport = [store](base::Bytes document, bool requiresApprover) {
        return store->prepareImport(std::move(document), requiresApprover);
    };
    out.commitImport = [store](identity::PreparedRealmEnrollment prepared) {
        return store->commitImport(std::move(prepared));
    };
    return out;
}

}  // namespace velthor::core::runtime
