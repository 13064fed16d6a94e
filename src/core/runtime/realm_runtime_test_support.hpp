#pragma once
// A realm runtime over in-memory stores, a real identity store with enrollments
// issued by test realms, a real push reconciler and a scripted session factory
// that can hold a session build (or a session's close) until released. The
// coroutines live in realm_runtime_harness_test.cpp, compiled once for every
// test file that includes this.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/realm_runtime.hpp"
#include "core/ssh/realm_ssh.hpp"
#include "identity/enrollment_test_support.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/failures.hpp"
#include "schema/presentation.hpp"

namespace velthor::core::runtime::runtime_testing {

using namespace std::chrono_literals;
using platform::async::TestLoop;

// Held steps sleep this long on the manual clock; advancing by it releases them.
inline constexpr auto heldFor = std::chrono::hours(1);

struct ScriptedSessions final : RealmSessionFactory {
    explicit ScriptedSessions(platform::async::ManualClock& clock) : clock(clock) {}

    platform::async::ManualClock& clock;
    int builds = 0;
    int closes = 0;
    int halts = 0;
    int recoveries = 0;
    bool holdBuild = false;
    // A held build runs on to its session even when it is cancelled, as a build
    // past its last cancellation point does.
    bool buildIgnoresCancellation = false;
    bool holdClose = false;
    std::optional<std::string> failWith;  // the next build fails with runtime_error(text)
    std::exception_ptr recoveryFailure;   // set: the sessions' recoverReplies fail with it
    schema::RealmSnapshot snapshotValue;
    std::vector<std::vector<identity::RealmRole>> snapshotRoles;
    std::vector<bool> snapshotTokens;
    // Given to every session built from now on (none: no vault access).
    std::shared_ptr<RealmVaultAccess> vault;
    // The sessions' decide and request operations (empty: the session has none).
    decltype(RealmSession::Operations::decide) decideWith;
    decltype(RealmSession::Operations::request) requestWith;

    asio::awaitable<RealmSession> make(Request request) override;

private:
    asio::awaitable<void> recoverReplies();
    asio::awaitable<schema::RealmSnapshot> snapshot(std::vector<identity::RealmRole> roles, bool token);
    asio::awaitable<void> close();
};

// Defined in realm_runtime_harness_test.cpp.
struct RuntimeHarness {
    TestLoop loop;
    platform::InMemorySecretStore keychain;
    platform::InMemoryUserDefaults defaults;
    std::shared_ptr<identity::RealmIdentityStore> store =
        std::make_shared<identity::RealmIdentityStore>(loop.executor(), keychain, loop.clock());
    std::map<std::string, SecretBytes> tokenByRealm;
    std::map<std::string, Journal> journals;  // by approval::journalKeyHash
    std::optional<std::string> journalSaveFailure;  // set: every journal save throws runtime_error(text)
    std::vector<std::int64_t> sleeps;
    std::exception_ptr sleepFailure;  // set: every retirement sleep fails with it
    struct Registration {
        std::string origin;
        std::string realm;
    };
    std::vector<Registration> registrations;
    // Answers of registerSubscription in order (null: success); empty: success.
    std::vector<std::exception_ptr> brokerAnswers;
    std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>(loop.clock());
    // The identity store's enrollment checks; while `holdEnrollmentCheck` is
    // set a check waits in `enrollmentCheck` for the test's answer.
    int enrollmentChecks = 0;
    bool holdEnrollmentCheck = false;
    platform::async::Continuation<bool> enrollmentCheck;
    // Set: every load of the stored identity (the runtime's and the session
    // builds') fails with it.
    std::exception_ptr identityLoadFailure;
    // Set: every load of the stored identity waits `heldFor` on the manual clock first.
    bool holdIdentityLoads = false;
    // The runtime's key-lease hook: counted, and passed on to `sshSide` when set.
    int keyLeaseInvalidations = 0;
    std::shared_ptr<core::ssh::RealmSSHRuntime> sshSide;
    std::shared_ptr<core::approval::RealmPushReconciler> push;
    std::shared_ptr<RealmRuntime> runtime;

    RuntimeHarness();

    std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(loop.clock().now().time_since_epoch()).count();
    }

    std::string devicePublicKey() { return loop.run(store->publicKey()); }

    // The sealed enrollment of this device in `world`.
    Bytes enrollmentIn(const identity::testing::EnrollmentRealm& world,
                       std::vector<identity::RealmRole> roles = {identity::RealmRole::requester,
                                                                 identity::RealmRole::approver}) {
        const auto text = world.issue(devicePublicKey(), std::move(roles));
        return Bytes(text.begin(), text.end());
    }

    void enroll(const identity::testing::EnrollmentRealm& world) {
        loop.run(runtime->configure(enrollmentIn(world), std::nullopt));
    }

    template <class T>
    platform::async::Task<T> start(asio::awaitable<T> operation) {
        auto task = platform::async::spawn(loop.executor(), std::move(operation));
        loop.runUntilIdle();
        return task;
    }

    RealmRuntime::State state() { return loop.run(runtime->state()); }
};

// A verified response of `outcome` carrying `items` as its result; everything
// else empty.
inline identity::VerifiedRealmResponse itemsResponse(identity::RealmOutcome outcome, std::string_view items) {
    return identity::VerifiedRealmResponse{
        .authority = {},
        .decidedAt = 0,
        .outcome = outcome,
        .resolved = std::nullopt,
        .resolvedScope = std::nullopt,
        .resultKind = identity::RealmResultKind::items,
        .result = SecretBytes(items),
        .reuseUntil = std::nullopt,
        .expiresAt = 0,
        .cleanupProof = std::nullopt,
        .completion = identity::RealmCancellation({}, {}, 0, {}),
    };
}

// The error kind a finished task ended with, as text.
template <class T>
std::string outcomeOf(const platform::async::Task<T>& task) {
    try {
        (void)task.result();
        return "ok";
    } catch (const platform::async::TaskCancelled&) {
        return "cancelled";
    } catch (const schema::RealmRequestError& error) {
        return error.kind() == schema::RealmRequestError::Case::unavailable ? "unavailable" : "request-error";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

}  // namespace velthor::core::runtime::runtime_testing
