/*
 * Runs a realm runtime on a test loop with a manual clock, so a test decides when sleeping steps
 * go on. The harness wires the runtime's dependencies to its own maps and lists, which a test can
 * fill beforehand and read afterwards. When the runtime needs a session it calls the scripted
 * factory, which loads the enrolled identity and returns operations that count, record or give
 * fixed answers. Enrollment therefore has to come before operations that need a session. A test
 * can start an operation, leave it held, advance the clock and then read the task's outcome as
 * text.
 */
#pragma once
// A realm runtime over in-memory stores, a real identity store with enrollments
// issued by test realms, a real push reconciler and a scripted session factory
// that can hold a session build (or a session's close) until released.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VelthorRuntime/realm_runtime.hpp"
#include "identity/enrollment_test_support.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"
#include "schema/presentation.hpp"

namespace velthor::runtime::runtime_testing {

using namespace std::chrono_literals;
using platform::async::TestLoop;

// Held steps sleep this long on the manual clock; advancing by it releases them.
inline constexpr auto heldFor = std::chrono::hours(1);

// The switches are read when a build or a close reaches them, so a test can change them between
// calls. The counters rise on entry and thus include builds that are held or fail.
struct ScriptedSessions final : RealmSessionFactory {
    explicit ScriptedSessions(platform::async::ManualClock& clock) : clock(clock) {}

    // Held by reference, so the clock has to outlive the factory and its sessions.
    platform::async::ManualClock& clock;
    int builds = 0;
    int closes = 0;
    int halts = 0;
    int recoveries = 0;
    bool holdBuild = false;
    bool holdClose = false;
    std::optional<std::string> failWith;  // the next build fails with runtime_error(text)
    schema::RealmSnapshot snapshotValue;
    std::vector<std::vector<identity::RealmRole>> snapshotRoles;
    std::vector<bool> snapshotTokens;

    asio::awaitable<RealmSession> make(Request request) override {
        ++builds;
        // The hold comes before failWith is read, so a test can still decide during the hold
        // whether the build will fail.
        if (holdBuild) {
            co_await clock.sleepFor(heldFor);
        }
        if (failWith) {
            // The exchange clears the text as it throws, so the failure happens once: with "x"
            // set, the first build throws "x" and the next goes on to load the identity.
            throw std::runtime_error(*std::exchange(failWith, std::nullopt));
        }
        auto material = co_await request.identity.load();
        // Without an enrollment the build ends as unavailable, after it has been counted.
        if (!material) {
            throw schema::RealmRequestError::unavailable();
        }
        RealmSession session;
        // The configuration is filled from the material and must be built before the move below
        // empties it.
        session.configuration = std::make_shared<const core::RealmDeviceConfiguration>(
            material->document.realm, material->document.origin, material->root, material->credential,
            material->signer);
        session.material = std::make_shared<const identity::RealmIdentityMaterial>(std::move(*material));
        auto& ops = session.operations;
        // This and the other operations that record something capture the factory by plain
        // pointer, so it has to outlive the sessions it made.
        ops.recoverReplies = [this]() -> asio::awaitable<void> {
            ++recoveries;
            co_return;
        };
        ops.snapshot = [this](std::vector<identity::RealmRole> roles, bool token) -> asio::awaitable<schema::RealmSnapshot> {
            // Both lists grow together: entry i of each describes the same snapshot call.
            snapshotRoles.push_back(roles);
            snapshotTokens.push_back(token);
            co_return snapshotValue;
        };
        // The fixed values differ from those of receiveByID, 1, 2 and 5 here against 3, 4 and 6
        // there, so a test can tell from the receipt which route was taken.
        ops.receive = [](Bytes, std::optional<Bytes>) -> asio::awaitable<RealmSession::Receipt> {
            co_return RealmSession::Receipt::finalized("realm", Bytes(32, 1), Bytes(32, 2), 5);
        };
        ops.receiveByID = [](Bytes) -> asio::awaitable<RealmSession::Receipt> {
            co_return RealmSession::Receipt::finalized("realm", Bytes(32, 3), Bytes(32, 4), 6);
        };
        ops.reconcileNotifications = [](std::set<std::string>, std::map<std::string, std::vector<Bytes>>,
                                        std::optional<Bytes>) -> asio::awaitable<RealmSession::Completions> {
            co_return RealmSession::Completions{};
        };
        ops.postReceipt = [](Bytes, Bytes, std::int64_t) -> asio::awaitable<void> { co_return; };
        ops.halt = [this] { ++halts; };
        ops.close = [this]() -> asio::awaitable<void> {
            // Counted before the hold, so a close that is still waiting already shows in closes.
            ++closes;
            if (holdClose) {
                co_await clock.sleepFor(heldFor);
            }
        };
        co_return session;
    }
};

struct RuntimeHarness {
    // Declared first because the members below are built from its executor and clock; members are
    // destroyed in reverse order, so it also outlives them.
    TestLoop loop;
    platform::InMemorySecretStore keychain;
    platform::InMemoryUserDefaults defaults;
    std::shared_ptr<identity::RealmIdentityStore> store =
        std::make_shared<identity::RealmIdentityStore>(loop.executor(), keychain, loop.clock());
    std::map<std::string, SecretBytes> tokenByRealm;
    std::map<std::string, Journal> journals;  // by journalKeyHash
    // The waits the retirement pass asked for, in seconds and in order.
    std::vector<std::int64_t> sleeps;
    struct Registration {
        std::string origin;
        std::string realm;
    };
    std::vector<Registration> registrations;
    // Answers of registerSubscription in order (null: success); empty: success.
    std::vector<std::exception_ptr> brokerAnswers;
    std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>(loop.clock());
    std::shared_ptr<RealmRuntime> runtime;

    std::int64_t now() {
        // The cast drops the fraction: 1,500 ms on the clock gives 1. The runtime and the push
        // reconciler share this time.
        return std::chrono::duration_cast<std::chrono::seconds>(loop.clock().now().time_since_epoch()).count();
    }

    RuntimeHarness() {
        RealmApprovalTokens tokens;
        // The effects set up in this constructor capture the harness itself, so it has to stay in
        // place while the runtime can still call them.
        tokens.read = [this](std::string realm) -> asio::awaitable<std::optional<SecretBytes>> {
            const auto found = tokenByRealm.find(realm);
            if (found == tokenByRealm.end()) co_return std::nullopt;
            // Hands out a copy of the bytes, so the stored token stays in the map for later reads.
            co_return SecretBytes(found->second.data(), found->second.size());
        };
        tokens.migrateLegacy = [](std::optional<std::string>) -> asio::awaitable<void> { co_return; };
        tokens.retainOnly = [this](std::optional<std::string> realm) -> asio::awaitable<void> {
            // With a realm given, the other entries go; with none, the map is emptied. Given "a",
            // a map holding "a" and "b" keeps "a".
            std::erase_if(tokenByRealm, [&](const auto& entry) { return !realm || entry.first != *realm; });
            co_return;
        };
        tokens.remove = [this](std::string realm) -> asio::awaitable<void> {
            tokenByRealm.erase(realm);
            co_return;
        };
        tokens.write = [this](SecretBytes token, std::string realm) -> asio::awaitable<void> {
            tokenByRealm.insert_or_assign(realm, std::move(token));
            co_return;
        };
        // The reconciler saves its journals in the harness under the key's hash, where a test can
        // look them up. Its tokenPresent answers false whatever tokenByRealm holds.
        auto push = core::RealmPushReconciler::make(
            loop.executor(), false, identity::RealmPushPresentation::sound,
            {.monotonicClock = loop.clock(),
             .now = [this] { return now(); },
             .load = [this](const JournalKey& key) -> std::optional<Journal> {
                 const auto found = journals.find(core::journalKeyHash(key));
                 if (found == journals.end()) return std::nullopt;
                 return found->second;
             },
             .save = [this](const JournalKey& key, const Journal& journal) {
                 journals.insert_or_assign(core::journalKeyHash(key), journal);
             },
             .tokenPresent = []() -> asio::awaitable<bool> { co_return false; },
             .backgroundTime = [](core::RealmPushReconciler::Work work) -> asio::awaitable<void> {
                 co_await work();
             }});
        runtime = RealmRuntime::make(
            loop.executor(),
            {.now = [this] { return now(); },
             .identity = RealmRuntimeIdentity::over(store),
             .tokens = tokens,
             .registerSubscription = [this](std::string origin, std::string realm, Bytes) -> asio::awaitable<void> {
                 // Recorded before the scripted answer is looked at, so a registration that fails
                 // is listed too.
                 registrations.push_back({origin, realm});
                 if (!brokerAnswers.empty()) {
                     // The answer is copied out before its entry is erased. With a null and then
                     // an error queued, the first call succeeds, the second throws and a third
                     // succeeds again.
                     auto answer = brokerAnswers.front();
                     brokerAnswers.erase(brokerAnswers.begin());
                     if (answer) std::rethrow_exception(answer);
                 }
                 co_return;
             },
             .retirements = RealmPushRetirements::keychain(keychain),
             .retirementSleep = [this](std::int64_t seconds) -> asio::awaitable<void> {
                 // The length is noted before the wait begins, so a test can read it and then
                 // advance the clock by just that much.
                 sleeps.push_back(seconds);
                 co_await loop.clock().sleepFor(std::chrono::seconds(seconds));
             },
             .push = push,
             .sessions = sessions,
             .native = std::make_shared<RealmNativeCryptoProvider>(),
             .defaults = &defaults});
    }

    std::string devicePublicKey() { return loop.run(store->publicKey()); }

    // The sealed enrollment of this device in `world`.
    Bytes enrollmentIn(const identity::testing::EnrollmentRealm& world,
                       std::vector<identity::RealmRole> roles = {identity::RealmRole::requester,
                                                                 identity::RealmRole::approver}) {
        // The enrollment is issued for the public key in this harness's own store, so it matches
        // the identity the runtime loads later.
        const auto text = world.issue(devicePublicKey(), std::move(roles));
        return Bytes(text.begin(), text.end());
    }

    void enroll(const identity::testing::EnrollmentRealm& world) {
        // Goes through the runtime's own configure, with the default roles of requester and
        // approver. A test that needs other roles passes enrollmentIn's result to configure
        // itself.
        loop.run(runtime->configure(enrollmentIn(world), std::nullopt));
    }

    template <class T>
    platform::async::Task<T> start(asio::awaitable<T> operation) {
        // The operation runs until the loop has nothing left to do, so on return it has either
        // ended or is waiting, for example on a held step. The handle then serves for outcomeOf.
        auto task = platform::async::spawn(loop.executor(), std::move(operation));
        loop.runUntilIdle();
        return task;
    }

    RealmRuntime::State state() { return loop.run(runtime->state()); }
};

// The error kind a finished task ended with, as text.
template <class T>
std::string outcomeOf(const platform::async::Task<T>& task) {
    // Handlers are tried in order, so the two specific types stand before std::exception, which
    // would otherwise take whichever of them derives from it. An exception outside that base is
    // not turned into text.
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

}  // namespace velthor::runtime::runtime_testing
