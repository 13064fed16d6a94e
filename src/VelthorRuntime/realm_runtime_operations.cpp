// The runtime's request operations: reply recovery, activate, push refresh,
// snapshot, receive, notification reconciliation and presentation receipts.
#include "VelthorRuntime/realm_runtime.hpp"

#include <algorithm>

#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "realm-presentation/realm_log.hpp"
#include "schema/failures.hpp"

namespace velthor::runtime {

using platform::async::TaskCancelled;
using schema::RealmRequestError;

namespace {

// True when the approver role is among the credential's roles, whatever others stand beside it; a
// list holding only requester, or an empty list, gives false.
bool hasApproverRole(const identity::RealmCredential& credential) {
    return std::find(credential.roles.begin(), credential.roles.end(), identity::RealmRole::approver) !=
           credential.roles.end();
}

// Runs the verification anew on each call, with the root key and realm of the session's own
// configuration and the time the caller passes in. A kept session therefore doesn't stand for a
// past result. A failed verification leaves as an exception, which snapshot sorts and
// replyRecovery uses to end its pass.
identity::RealmCredential verifiedCredential(const RealmSession& session, RealmRuntime::Seconds now) {
    const auto& configuration = *session.configuration;
    return identity::VelthorIdentity::verifyRealmCredential(configuration.credential, configuration.rootPublicKey,
                                                            configuration.realm, now);
}

// The answer snapshot gives both when nothing is enrolled and when the stored identity can't be
// read, so a caller sees the same value in either case.
schema::RealmSnapshot disabledSnapshot() {
    schema::RealmSnapshot snapshot;
    snapshot.enabled = false;
    snapshot.canApprove = false;
    snapshot.canRequest = false;
    return snapshot;
}

}  // namespace

asio::awaitable<bool> RealmRuntime::tokenPresent(const RealmSession& session) {
    const auto token = co_await dependencies_.tokens.read(session.configuration->realm);
    co_return token.has_value();
}

asio::awaitable<void> RealmRuntime::startReplyRecovery() {
    return isolated([this] {
        // Keeps at most one pass at a time: a filled field means one is already recorded as
        // running. While the runtime is busy the request is dropped, not queued, so a later call
        // has to start the pass.
        if (replyRecoveryTask_ || busy()) {
            return;
        }
        const auto version = configurationVersion_;
        // The pass holds the runtime weakly until it runs, so a task waiting in the runtime's own
        // field doesn't keep its owner alive. Once locked, self lasts until replyRecovery returns.
        auto pass = [weak = weak_from_this(), version]() -> asio::awaitable<void> {
            if (auto self = weak.lock()) {
                co_await self->replyRecovery(version);
            }
        };
        replyRecoveryTask_ = platform::async::spawn(strand(), std::move(pass));
    });
}

asio::awaitable<void> RealmRuntime::replyRecovery(std::int64_t version) {
    // Every way out: the field is cleared only under the version the pass began with.
    struct Finish {
        // A plain pointer is enough, because startReplyRecovery's pass holds a shared pointer to
        // the runtime while this coroutine runs.
        RealmRuntime* runtime;
        std::int64_t version;
        ~Finish() {
            // After a configuration change the field may already hold the task of a later pass,
            // and an old pass that reset it would lose that handle.
            if (!runtime->stale(version)) {
                runtime->replyRecoveryTask_.reset();
            }
        }
    } finish{this, version};
    try {
        // 1.
        bool enrolled = false;
        if (enrollmentPresent_) {
            enrolled = *enrollmentPresent_;
        } else {
            // The version is taken again just before the question, because the answer may be
            // cached only if the configuration didn't change while isEnrolled was suspended.
            const auto asked = configurationVersion_;
            const bool answer = co_await dependencies_.identity.isEnrolled();
            if (!stale(asked)) {
                enrollmentPresent_ = answer;
                enrolled = answer;
            } else {
                // The answer belongs to an older configuration, so the value cached meanwhile is
                // used instead. With nothing cached the pass goes on as enrolled and leaves the
                // decision to session() below.
                enrolled = enrollmentPresent_.value_or(true);
            }
        }
        if (!enrolled) {
            co_return;
        }
        // 2 to 4.
        const RealmSession current = co_await session();
        if (!co_await tokenPresent(current)) {
            co_return;
        }
        const auto credential = verifiedCredential(current, dependencies_.now());
        // 5.
        if (hasApproverRole(credential) && !stale(version) && !co_await platform::async::isCancelled()) {
            try {
                co_await current.operations.recoverReplies();
            } catch (...) {  // the recovery's outcome is not reported anywhere
            }
        }
    } catch (...) {  // any failing step ends the pass; nothing is reported
    }
}

asio::awaitable<void> RealmRuntime::activate() {
    return onActor([this]() -> asio::awaitable<void> {
        // 1.
        std::optional<RealmSession> current;
        try {
            current = co_await session();
        } catch (...) {  // no session: no vault refresh
        }
        if (current && current->vault) {
            // The refresh is spawned on the vault's strand and not awaited, so a slow vault
            // doesn't hold up the activation. The lambda owns its own handle to the vault and
            // needs nothing from the session.
            auto refresh = [vault = current->vault]() -> asio::awaitable<void> {
                try {
                    co_await vault->refresh(co_await vault->connect());
                } catch (...) {  // the refresh's outcome is ignored
                }
            };
            platform::async::spawn(current->vault->strand(), std::move(refresh));
        }
        // 2 and 3.
        co_await startReplyRecovery();
        queueRetirementPass();
        // 4 and 5.
        if (configurationChanging_) {
            co_return;
        }
        co_await dependencies_.push->refresh();
        try {
            co_await connectPush();
        } catch (...) {  // the push connection's outcome does not change the activation
        }
    });
}

asio::awaitable<void> RealmRuntime::refreshPush() {
    return onActor([this]() -> asio::awaitable<void> {
        // Checked before the refresh so that a configuration change skips both push steps and the
        // caller returns normally. Leaving it to connectPush would come too late for the refresh.
        if (configurationChanging_) {
            co_return;
        }
        co_await dependencies_.push->refresh();
        try {
            co_await connectPush();
        } catch (...) {  // the push connection's outcome is not the caller's
        }
    });
}

asio::awaitable<schema::RealmSnapshot> RealmRuntime::snapshot() {
    return onActor([this]() -> asio::awaitable<schema::RealmSnapshot> {
        if (!co_await isEnrolled()) {
            co_return disabledSnapshot();
        }
        // Taken before the session is asked for, so the check at the end covers every suspension
        // from here on.
        const auto version = configurationVersion_;
        std::optional<RealmSession> current;
        std::optional<identity::RealmCredential> credential;
        std::exception_ptr failure;
        try {
            current = co_await session();
            credential = verifiedCredential(*current, dependencies_.now());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only an unreadable identity turns into the disabled snapshot. Other failures, such
            // as a session that could not be built, go to the caller unchanged.
            if (isUnreadableIdentity(failure)) {
                realm_presentation::realmLog().error("VelthorRealmEnrollment unverifiable");
                co_return disabledSnapshot();
            }
            std::rethrow_exception(failure);
        }
        const bool approver = hasApproverRole(*credential);
        // The token store is read for approvers only; for a requester the left side is false and
        // the operation is told there is no token.
        const bool hasToken = approver && co_await tokenPresent(*current);
        auto snapshot = co_await current->operations.snapshot(credential->roles, hasToken);
        // The value was read across several suspensions. If the configuration has moved on or a
        // change is under way, it may describe the former state, so it is dropped as cancelled.
        if (stale(version) || busy()) {
            throw TaskCancelled();
        }
        co_return snapshot;
    });
}

asio::awaitable<RealmRuntime::Receipt> RealmRuntime::receive(std::optional<base::Bytes> packet,
                                                             std::optional<base::Bytes> requestID) {
    // The arguments are moved into the body because it may run after this function has returned.
    // It is mutable so that they can be moved on into the operation.
    auto body = [this, packet = std::move(packet),
                 requestID = std::move(requestID)]() mutable -> asio::awaitable<Receipt> {
        const auto version = configurationVersion_;
        const RealmSession current = co_await session();
        if (!co_await tokenPresent(current)) {
            co_return Receipt::unavailable();
        }
        Receipt receipt = Receipt::unavailable();
        // A packet decides the route, with the request ID passed along if there is one. An ID
        // alone goes to receiveByID, and with neither the receipt stays unavailable.
        if (packet) {
            receipt = co_await current.operations.receive(std::move(*packet), std::move(requestID));
        } else if (requestID) {
            receipt = co_await current.operations.receiveByID(std::move(*requestID));
        }
        // A receipt obtained while the token was being changed is dropped too, since the token
        // found above may no longer be the stored one.
        if (stale(version) || tokenMutationInProgress_) {
            throw TaskCancelled();
        }
        co_return receipt;
    };
    return onActor(std::move(body));
}

asio::awaitable<RealmRuntime::Completions> RealmRuntime::reconcileNotifications(
    std::set<std::string> requestIDs, std::map<std::string, std::vector<base::Bytes>> originals,
    std::optional<base::Bytes> cancellation) {
    auto body = [this, requestIDs = std::move(requestIDs), originals = std::move(originals),
                 cancellation = std::move(cancellation)]() mutable -> asio::awaitable<Completions> {
        const auto version = configurationVersion_;
        const RealmSession current = co_await session();
        // No token is asked for here, unlike receive; a session is enough. The version check below
        // still keeps completions from an older configuration away from the caller.
        auto completions = co_await current.operations.reconcileNotifications(
            std::move(requestIDs), std::move(originals), std::move(cancellation));
        if (stale(version)) {
            throw TaskCancelled();
        }
        co_return completions;
    };
    return onActor(std::move(body));
}

asio::awaitable<void> RealmRuntime::reportPresentation(base::Bytes requestID, base::Bytes digest) {
    auto body = [this, requestID = std::move(requestID), digest = std::move(digest)]() mutable -> asio::awaitable<void> {
        const RealmSession current = co_await session();
        // The origin is tested before the receipt is posted, so a configuration with an unusable
        // origin ends in the invalid token error and sends nothing.
        if (!isURLText(current.configuration->origin)) {
            identity::throwInvalidToken();
        }
        co_await current.operations.postReceipt(std::move(requestID), std::move(digest), dependencies_.now());
    };
    return onActor(std::move(body));
}

asio::awaitable<void> RealmRuntime::backgroundSettled() {
    // The handles are copied inside isolated and awaited after it. A pass that resets its field on
    // finishing then can't take away the handle being waited on. Jobs started after the copy are
    // not waited for.
    auto jobs = co_await isolated([this] {
        std::vector<platform::async::Task<void>> out;
        if (replyRecoveryTask_) out.push_back(*replyRecoveryTask_);
        if (retiredPushTask_) out.push_back(*retiredPushTask_);
        return out;
    });
    for (const auto& job : jobs) {
        co_await job.finished();
    }
}

}  // namespace velthor::runtime
