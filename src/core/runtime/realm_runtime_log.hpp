#pragma once
// The realm log of the runtime's background work: the fixed failure stages
// ("stage=<word>"; the word is fixed text, never request or key material),
// and the failures of the steps whose outcome no caller sees.

#include <exception>
#include <string>
#include <string_view>

#include "protocol/mac_core_identity.hpp"
#include "core/vault/errors.hpp"
#include "identity/approver_key_storage.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "realm_presentation/realm_log.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

inline void logStage(std::string_view stage) {
    realm_presentation::realmLog().error(std::string("stage=") + std::string(stage));
}

// What the runtime's steps document: a token, key or record that does not
// open, a broker or store that does not answer, the core's refusals, an
// enrollment that cannot be read, and 1Password's failures. A step that falls back on one of these
// writes a debug line; anything else is logged at error level.
using RuntimeStepErrors =
    platform::OneOf<realm_presentation::RealmCheckErrors, realm_presentation::RealmServiceErrors, protocol::MacCoreIPCError,
                    schema::RealmEnrollmentFailureError, identity::ApproverIdentityClientError,
                    protocol::OnePasswordError>;

// The realm log, with the codes of the step errors above described.
inline const platform::Logger& stepLog() {
    static const bool described = [] {
        platform::describeCodesOf<protocol::MacCoreIPCError, schema::RealmEnrollmentFailureError,
                                  identity::ApproverIdentityClientError, protocol::OnePasswordError>();
        return true;
    }();
    (void)described;
    return realm_presentation::realmLog();
}

// Called inside the catch handler of a step the pass goes on from: the fixed
// stage line is the failure's one error-level record; its type and code follow
// at debug level ("stage=<word>: <type> code <case>").
inline void recoverAtStage(std::string_view stage) {
    logStage(stage);
    const platform::Logger& log = stepLog();
    log.debug("stage=" + std::string(stage) + ": " + platform::describeFailure(std::current_exception()));
}

// A failure a step was skipped for, kept to be looked at after an await: one
// line by type and code. A cancellation is one line too (a session refused
// under the version rule skips the step like any other failure); the caller
// checks its own cancellation first.
inline void logSkippedStep(std::string_view what, const std::exception_ptr& failure) {
    if (platform::async::isCancellation(failure)) {
        stepLog().debug(std::string(what) + ": " + platform::describeFailure(failure));
        return;
    }
    platform::recoverFrom<RuntimeStepErrors>(stepLog(), what,
                                             [&failure] { std::rethrow_exception(failure); });
}

}  // namespace velthor::core::runtime
