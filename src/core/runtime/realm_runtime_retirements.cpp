// Retirements of the push registrations of earlier enrollments: staging one
// at an import, the queued delivery passes with their backoff, finishing and
// discarding records, and the registration upload effect.
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_runtime_log.hpp"

#include "core/approval/push_reconciler.hpp"
#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "identity/subscription.hpp"
#include "platform/async/continuation.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

namespace {


// The pause after the n-th cycle that left retries: 10, 20, 40, 80, 160, then 300 s.
RealmRuntime::Seconds retirementBackoff(int attempts) {
    // The fifth cycle gives 5 << 5 = 160 s. The sixth would give 5 << 6 = 320 s, above the cap, so
    // from there on 300 is returned directly. That early return also keeps the shift small however
    // many cycles a pass runs.
    return attempts >= 6 ? 300 : std::min<RealmRuntime::Seconds>(5LL << attempts, 300);
}

}  // namespace

void RealmRuntime::queueRetirementPass() {
    // The task in the field is handed to the new pass, which waits for it. The passes thus form a
    // chain, and the field holds its newest link.
    auto previous = std::exchange(retiredPushTask_, std::nullopt);
    retiredPushTask_ = platform::async::spawn(strand(), retirementPass(weak_from_this(), std::move(previous)));
}

// One pass after the one before it, so passes never overlap.
asio::awaitable<void> RealmRuntime::retirementPass(std::weak_ptr<RealmRuntime> weak,
                                                   std::optional<platform::async::Task<void>> previous) {
    if (previous) {
        // The runtime is locked only after this wait, so a pass waiting its turn does not keep it
        // alive.
        co_await previous->finished();
    }
    if (auto self = weak.lock()) {
        co_await self->deliverRetirements();
    }
}

// A record is staged when the realm or the origin differs: the same realm at a new origin counts
// as a move, while importing the same pair again stages nothing. An empty result means there is
// nothing to deliver or to discard later.
asio::awaitable<std::optional<RealmPushRetirement>> RealmRuntime::stageRetirement(
    const std::optional<identity::RealmIdentityMaterial>& previous, const identity::RealmEnrollmentDocument& document) {
    // 1 and 2.
    if (!previous || (previous->document.realm == document.realm && previous->document.origin == document.origin)) {
        co_return std::nullopt;
    }
    // 3 and 4.
    // A credential that does not verify registered nothing to retire.
    const std::optional<identity::RealmCredential> credential = platform::recoverFrom<RuntimeStepErrors>(
        stepLog(), "retirement staging: credential", std::optional<identity::RealmCredential>(), [&] {
            return identity::VelthorIdentity::verifyRealmCredential(previous->credential, previous->root,
                                                                  previous->document.realm, dependencies_.now());
        });
    if (!credential || !hasApproverRole(*credential)) {
        co_return std::nullopt;
    }
    // 5 to 8.
    JournalKey key{previous->document.realm, previous->document.origin, credential->devicePublicKey};
    // The key carries the device key from the verified credential. If push has no subscription to
    // retire under that key, nothing is staged.
    const auto subscription = co_await dependencies_.push->retirementSubscription(key);
    if (!subscription) {
        co_return std::nullopt;
    }
    const auto& s = subscription->subscription;
    // Signed now with the earlier identity's signer, because the delivery passes work from the
    // stored record alone. The proof and the record share one issuedAt, and the key is read here
    // before it is moved into the record.
    Bytes proof = identity::VelthorIdentity::createRealmSubscription(
        previous->routingCredential, previous->signer, previous->root, key.realm, key.origin, "", s.environment,
        s.presentation, std::nullopt, std::nullopt, subscription->issuedAt);
    auto record = RealmPushRetirement::make(subscription->issuedAt, std::move(key), std::move(proof));
    // Saved before it is returned, so the caller's record is already stored. A failing save is not
    // caught here and reaches the caller.
    dependencies_.retirements.save(record);
    co_return record;
}

// Takes back what stageRetirement saved, and accepts its empty result. A failed removal is only
// logged, so the caller can go on.
asio::awaitable<void> RealmRuntime::discardRetirement(std::optional<RealmPushRetirement> record) {
    if (!record) {
        co_return;
    }
    try {
        dependencies_.retirements.remove(record->key);
    } catch (...) {
        recoverAtStage("retirement-discard");
    }
}

asio::awaitable<void> RealmRuntime::finishRetirement(RealmPushRetirement record, bool delivered) {
    // The two steps have separate handlers, so a record that cannot be removed does not keep the
    // journal from learning the outcome, which includes whether it was delivered.
    try {
        dependencies_.retirements.remove(record.key);
    } catch (...) {
        recoverAtStage("retirement-delete");
    }
    try {
        co_await dependencies_.push->retirementFinished(record.key, record.issuedAt, delivered);
    } catch (...) {
        recoverAtStage("retirement-journal");
    }
}

asio::awaitable<void> RealmRuntime::deliverRetirements() {
    // 1.
    if (co_await platform::async::isCancelled()) {
        co_return;
    }
    int attempts = 0;
    for (;;) {
        // 2.
        std::vector<RealmPushRetirement> records;
        try {
            // Loaded again in each cycle: finished records have dropped out, and those staged
            // during the backoff are picked up.
            records = dependencies_.retirements.all();
        } catch (...) {
            recoverAtStage("retirement-load");
            co_return;
        }
        if (records.empty()) {
            co_return;
        }
        // 3.
        // An identity that cannot be loaded leaves nothing to compare with:
        // the pass ends (logged).
        std::optional<std::pair<std::string, std::string>> current;
        std::exception_ptr unloaded;
        try {
            // No material is not a failure: current stays empty, no record matches it, and all of
            // them are delivered.
            if (const auto material = co_await dependencies_.identity.load()) {
                current = std::pair{material->document.realm, material->document.origin};
            }
        } catch (...) {  // kept: a cancellation ends the pass as it is, anything else is logged first
            unloaded = std::current_exception();
        }
        if (unloaded) {
            if (!platform::async::isCancellation(unloaded)) {
                logSkippedStep("retirement pass: identity", unloaded);
            }
            co_return;
        }
        // 4.
        bool retry = false;
        for (auto& record : records) {
            // This record names the realm and origin now enrolled, so delivering it would retire a
            // registration for the enrollment in use. It is removed unsent; the device key plays
            // no part in the comparison.
            if (current && record.key.realm == current->first && record.key.origin == current->second) {
                try {
                    dependencies_.retirements.remove(record.key);
                } catch (...) {
                    recoverAtStage("retirement-discard");
                }
                continue;
            }
            const auto before = dependencies_.now();
            // A proof is not sent before its own issue time. With issuedAt 1005 and a clock at
            // 1000, the pass sleeps 5 seconds first.
            if (record.issuedAt > before) {
                try {
                    co_await dependencies_.retirementSleep(record.issuedAt - before);
                } catch (...) {  // a cancelled wait ends the pass; any other failure is logged first
                    platform::recoverHere<>(stepLog(), "retirement wait");
                    co_return;
                }
            }
            // Stays null when the registration succeeds. The disposition is worked out from this
            // value, so success, refusal and an origin that is not URL text all take the same
            // path.
            std::exception_ptr error;
            try {
                if (!isURLText(record.key.origin)) {
                    identity::throwInvalidToken();
                }
                co_await dependencies_.registerSubscription(record.key.origin, record.key.realm, record.proof);
            } catch (...) {
                error = std::current_exception();
            }
            // The clock is read again, since the wait and the registration may have taken time.
            const auto disposition = record.disposition(error, dependencies_.now());
            if (disposition.kind == RealmPushRetirement::Disposition::Kind::finished) {
                co_await finishRetirement(record, disposition.delivered);
            } else {
                // The record stays stored for the next cycle. One such record is enough to bring
                // another cycle, while the others in this one are still handled.
                retry = true;
            }
        }
        // 5 to 7.
        if (!retry) {
            co_return;
        }
        // Counts cycles, not records, and starts at zero in each pass, so a newly queued pass
        // begins again with the 10 s pause.
        ++attempts;
        try {
            co_await dependencies_.retirementSleep(retirementBackoff(attempts));
        } catch (...) {  // a cancelled wait ends the pass; any other failure is logged first
            platform::recoverHere<>(stepLog(), "retirement backoff");
            co_return;
        }
        // Catches a cancellation that did not show itself as a failure of the sleep, before
        // another cycle starts.
        if (co_await platform::async::isCancelled()) {
            co_return;
        }
    }
}

core::approval::RealmPushReconciler::Upload RealmRuntime::uploadSubscription(
    std::shared_ptr<const identity::RealmIdentityMaterial> material, std::string origin,
    RegisterSubscription registerSubscription) {
    // The closure owns all it needs and does not refer to the runtime. Its captures live in the
    // closure object, not in the coroutine frame, so the closure must outlive each upload it
    // starts.
    return [material = std::move(material), origin = std::move(origin),
            registerSubscription = std::move(registerSubscription)](
               core::approval::PushSubscription subscription, Seconds issuedAt) -> asio::awaitable<void> {
        // A new token is signed for each upload, with the issue time given by the caller. It names
        // the origin from the material's document, while the registration below goes to the origin
        // passed in.
        Bytes token = identity::VelthorIdentity::createRealmSubscription(
            material->routingCredential, material->signer, material->root, material->document.realm,
            material->document.origin, subscription.push, subscription.environment, subscription.presentation,
            subscription.activity, subscription.activityUpdate, issuedAt);
        co_await registerSubscription(origin, material->document.realm, std::move(token));
    };
}

}  // namespace velthor::core::runtime
