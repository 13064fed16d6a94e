// The runtime's background operations: the reply recovery, activate and the
// push refresh, and the wait for the background jobs.
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_runtime_log.hpp"

#include <algorithm>

#include "core/approval/push_reconciler.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "identity/credentials.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/detach.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

// Runs the work that the runtime does beside its callers' requests: recovering replies, refreshing
// the vault and refreshing push. Public methods pass a private counterpart to onActor, and the
// counterparts call each other directly. A reply recovery pass carries the configuration version
// it began with and compares it after waits, so that it does not act for, or clear the state of, a
// later configuration. Failures of side steps end in the log, while a failed push refresh still
// reaches the caller.
bool hasApproverRole(const identity::RealmCredential& credential) {
    return std::find(credential.roles.begin(), credential.roles.end(), identity::RealmRole::approver) !=
           credential.roles.end();
}

// The credential is verified on each call, at the caller's time and against the session's own root
// key and realm, so callers read roles from a verified result.
identity::RealmCredential verifiedSessionCredential(const RealmSession& session, std::int64_t now) {
    const auto& configuration = *session.configuration;
    return identity::VelthorIdentity::verifyRealmCredential(configuration.credential, configuration.rootPublicKey,
                                                            configuration.realm, now);
}

namespace {

// The shared pointer is held by value, which keeps the vault access alive while the detached
// refresh runs.
asio::awaitable<void> connectAndRefresh(std::shared_ptr<RealmVaultAccess> vault) {
    auto connection = co_await vault->connect();
    co_await vault->refresh(std::move(connection));
}

// The vault refresh that activate starts on the session's vault access; its
// outcome is ignored (logged).
asio::awaitable<void> refreshVault(std::shared_ptr<RealmVaultAccess> vault) {
    co_await platform::recoverFromAsync<RuntimeStepErrors>(stepLog(), "activate: vault refresh",
                                                           connectAndRefresh(std::move(vault)));
}

}  // namespace

asio::awaitable<bool> RealmRuntime::tokenPresent(const RealmSession& session) {
    const auto token = co_await dependencies_.tokens.read(session.configuration->realm);
    co_return token.has_value();
}

asio::awaitable<void> RealmRuntime::startReplyRecovery() { return onActor(runStartReplyRecovery()); }

asio::awaitable<void> RealmRuntime::runStartReplyRecovery() {
    // At most one pass is recorded at a time: the field stays set until the pass's Finish clears
    // it.
    if (replyRecoveryTask_ || busy()) {
        co_return;
    }
    // The pass gets a weak pointer, so a queued pass does not keep the runtime alive. Once
    // started, it holds a strong one until its end.
    replyRecoveryTask_ = platform::async::spawn(strand(), replyRecoveryPass(weak_from_this(), configurationVersion_));
}

asio::awaitable<void> RealmRuntime::replyRecoveryPass(std::weak_ptr<RealmRuntime> weak, std::int64_t version) {
    if (auto self = weak.lock()) {
        co_await self->replyRecovery(version);
    }
}

asio::awaitable<void> RealmRuntime::replyRecovery(std::int64_t version) {
    // Every way out: the field is cleared only under the version the pass began with.
    struct Finish {
        RealmRuntime* runtime;
        std::int64_t version;
        ~Finish() {
            // After a version change the field may already hold another pass's task, and clearing
            // it would let a second pass start beside that one.
            if (!runtime->stale(version)) {
                runtime->replyRecoveryTask_.reset();
            }
        }
    } finish{this, version};
    // Any failing step ends the pass; it reaches nobody but the log.
    co_await platform::recoverFromAsync<RuntimeStepErrors>(stepLog(), "reply recovery", replyRecoverySteps(version));
}

asio::awaitable<void> RealmRuntime::replyRecoverySteps(std::int64_t version) {
    // 1.
    bool enrolled = false;
    if (enrollmentPresent_) {
        enrolled = *enrollmentPresent_;
    } else {
        // The version is noted right before the question. An answer that arrives after a change
        // concerns the earlier configuration and must not be cached.
        const auto asked = configurationVersion_;
        const bool answer = co_await dependencies_.identity.isEnrolled();
        if (!stale(asked)) {
            enrollmentPresent_ = answer;
            enrolled = answer;
        } else {
            // The value cached meanwhile wins over the late answer. If there is none, enrollment
            // is assumed and the session step below decides.
            enrolled = enrollmentPresent_.value_or(true);
        }
    }
    if (!enrolled) {
        co_return;
    }
    // 2 to 4.
    const RealmSession current = co_await runSession();
    if (!co_await tokenPresent(current)) {
        co_return;
    }
    const auto credential = verifiedSessionCredential(current, dependencies_.now());
    // 5.
    if (!hasApproverRole(credential) || stale(version) || co_await platform::async::isCancelled()) {
        co_return;
    }
    // Its outcome is not reported anywhere.
    co_await platform::recoverFromAsync<RuntimeStepErrors>(stepLog(), "reply recovery: recoverReplies",
                                                           current.operations.recoverReplies());
}

asio::awaitable<void> RealmRuntime::activate() { return onActor(runActivate()); }

asio::awaitable<void> RealmRuntime::runActivate() {
    // 1.
    std::optional<RealmSession> current;
    // The language forbids co_await inside a catch handler, so the failure is carried out of it
    // before the cancellation check.
    std::exception_ptr noSession;
    try {
        current = co_await runSession();
    } catch (...) {  // kept: looked at below, after this call's own cancellation
        noSession = std::current_exception();
    }
    if (noSession) {
        // No session, whatever the reason (a refusal under the version rule
        // included): no vault refresh. Only this call's own cancellation ends it.
        if (co_await platform::async::isCancelled()) {
            std::rethrow_exception(noSession);
        }
        logSkippedStep("activate: no session", noSession);
    }
    if (current && current->vault) {
        // Detached on the vault's own strand: activate neither waits for the refresh nor fails
        // with it.
        platform::async::detach(current->vault->strand(), realm_presentation::realmLog(), "vault refresh",
                                refreshVault(current->vault));
    }
    // 2 and 3.
    co_await runStartReplyRecovery();
    queueRetirementPass();
    // 4 and 5.
    if (configurationChanging_) {
        co_return;
    }
    co_await refreshAndConnectPush();
}

asio::awaitable<void> RealmRuntime::refreshPush() { return onActor(runRefreshPush()); }

asio::awaitable<void> RealmRuntime::runRefreshPush() {
    if (configurationChanging_) {
        co_return;
    }
    co_await refreshAndConnectPush();
}

asio::awaitable<void> RealmRuntime::refreshAndConnectPush() {
    // Not wrapped like the connection below: if the refresh fails, the caller gets the error and
    // no connection is tried.
    co_await dependencies_.push->refresh();
    // The push connection's outcome is not the caller's.
    co_await platform::recoverFromAsync<RuntimeStepErrors>(stepLog(), "push connection", std::optional<JournalKey>(),
                                                           runConnectPush());
}

asio::awaitable<void> RealmRuntime::backgroundSettled() {
    // The list is taken through onActor and waited for outside it. Jobs started after that moment
    // are not covered.
    const auto jobs = co_await onActor(backgroundJobs());
    for (const auto& job : jobs) {
        co_await job.finished();
    }
}

asio::awaitable<std::vector<platform::async::Task<void>>> RealmRuntime::backgroundJobs() {
    std::vector<platform::async::Task<void>> out;
    if (replyRecoveryTask_) out.push_back(*replyRecoveryTask_);
    // The newest retirement task is enough, because each pass first waits for the one before it.
    if (retiredPushTask_) out.push_back(*retiredPushTask_);
    co_return out;
}

}  // namespace velthor::core::runtime
