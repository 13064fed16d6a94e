/*
 * Holds the shared parts of one realm session and declares, as const methods, the builders that
 * turn them into the dependencies of its services. The signatures fix an order of assembly:
 * approvalEffects takes a cancellation opener, and the approval client built from its result is
 * what requesterEffects and intakeEffects ask for. The projection likewise has to exist before
 * intakeEffects, which takes it as an argument.
 */
#pragma once
// Inside the session assembly (realm_session_factory*.cpp): the services a
// session's closures capture, and the closures of each service built from
// them. Not part of the module's interface.

#include <memory>

#include "core/approval/realm_approval_client.hpp"
#include "core/approval/realm_request_intake.hpp"
#include "core/approval/requester.hpp"
#include "core/runtime/realm_session_factory.hpp"

namespace velthor::realm_link {
// Named without its definition, which is enough for the shared_ptr member below.
class RealmFernhopClient;
}

namespace velthor::core::runtime {

struct RealmSessionWiring {
    std::shared_ptr<const RealmSessionEnvironment> environment;
    std::shared_ptr<const identity::RealmIdentityMaterial> material;
    std::shared_ptr<const realm_presentation::RealmBrokerClient> broker;
    std::shared_ptr<realm_link::RealmFernhopClient> link;
    std::shared_ptr<RealmVaultAccess> vault;
    // Weak, so a closure that copies this wiring does not keep the runtime alive; it has to lock
    // the pointer and deal with an expired one.
    std::weak_ptr<RealmRuntime> runtime;
    std::int64_t configurationVersion = 0;
    core::ssh::NativeFunction ssh;

    // The vault access's didRefresh.
    std::function<void()> didRefresh() const;
    core::approval::RealmApprovalClient::Dependencies approvalEffects(std::shared_ptr<core::approval::RealmRequestIntakeStorage> store,
                                                            core::approval::RealmRequestIntake::OpenCancellation open) const;
    core::approval::RealmRequester::Dependencies requesterEffects(std::shared_ptr<core::approval::RealmApprovalClient> approver) const;
    core::approval::RealmRequestProjection projection(const core::approval::RealmDeviceConfiguration& configuration,
                                            std::shared_ptr<core::approval::RealmRequestIntakeStorage> store) const;
    core::approval::RealmRequestIntake::Dependencies intakeEffects(std::shared_ptr<core::approval::RealmRequestIntakeStorage> store,
                                                         std::shared_ptr<core::approval::RealmApprovalClient> approver,
                                                         core::approval::RealmRequestProjection projection) const;
    core::approval::RealmRequestIntake::OpenRequest openRequest() const;
    core::approval::RealmRequestIntake::OpenCancellation openCancellation() const;
};

}  // namespace velthor::core::runtime
