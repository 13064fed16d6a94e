// The runtime harness of realm_runtime_test_support.hpp; built into the test
// executable only.
#include "core/runtime/realm_runtime_test_support.hpp"

#include "core/approval/push_reconciler.hpp"

namespace velthor::core::runtime::runtime_testing {

// Builds a real RealmRuntime on in-memory effects, so a test can steer each dependency and watch
// what the runtime asks of it. Scripted sessions count their calls, give fixed answers, and can be
// held on the test clock or made to fail. The free coroutines below do the same for tokens,
// broker, enrollment and sleeps, working on the harness's fields through a raw pointer. The
// harness constructor ties these together, handing the runtime one push reconciler and the
// scripted sessions. A test sets fields before an operation and reads the counters and lists after
// it.
asio::awaitable<void> ScriptedSessions::recoverReplies() {
    ++recoveries;
    // The failure is not cleared by being thrown, so each later call fails too until the test
    // resets it.
    if (recoveryFailure) {
        std::rethrow_exception(recoveryFailure);
    }
    co_return;
}

asio::awaitable<schema::RealmSnapshot> ScriptedSessions::snapshot(std::vector<identity::RealmRole> roles, bool token) {
    // Both lists grow by one per call, so the same index in each describes the same snapshot call.
    snapshotRoles.push_back(std::move(roles));
    snapshotTokens.push_back(token);
    co_return snapshotValue;
}

asio::awaitable<void> ScriptedSessions::close() {
    // Counted before the hold, so a test can see that a close has begun while it is still waiting.
    ++closes;
    if (holdClose) {
        co_await clock.sleepFor(heldFor);
    }
}

namespace {

// The fill bytes and the final number differ from those of scriptedReceiveByID, so a receipt shows
// which of the two operations produced it.
asio::awaitable<RealmSession::Receipt> scriptedReceive(Bytes, std::optional<Bytes>) {
    co_return RealmSession::Receipt::finalized("realm", Bytes(32, 1), Bytes(32, 2), 5);
}

asio::awaitable<RealmSession::Receipt> scriptedReceiveByID(Bytes) {
    co_return RealmSession::Receipt::finalized("realm", Bytes(32, 3), Bytes(32, 4), 6);
}

asio::awaitable<RealmSession::Completions> scriptedReconcile(std::set<std::string>,
                                                             std::map<std::string, std::vector<Bytes>>,
                                                             std::optional<Bytes>) {
    co_return RealmSession::Completions{};
}

asio::awaitable<void> scriptedReceipt(Bytes, Bytes, std::int64_t) { co_return; }

}  // namespace

asio::awaitable<RealmSession> ScriptedSessions::make(Request request) {
    ++builds;
    if (holdBuild && buildIgnoresCancellation) {
        // The sleep runs as a task of its own and the build only waits for its end, so cancelling
        // the build is not meant to cut the hold short. In the other branch the sleep is awaited
        // directly.
        auto held = platform::async::spawn(co_await asio::this_coro::executor, clock.sleepFor(heldFor));
        co_await held.finished();
    } else if (holdBuild) {
        co_await clock.sleepFor(heldFor);
    }
    if (failWith) {
        // The exchange empties failWith, so exactly one build fails and the next goes through. The
        // failure comes after any hold, and the failed build is already counted.
        throw std::runtime_error(*std::exchange(failWith, std::nullopt));
    }
    auto material = co_await request.identity.load();
    if (!material) {
        throw schema::RealmRequestError::unavailable();
    }
    RealmSession session;
    // This has to come before the move of *material below; the other way round, the configuration
    // would be built from moved-from fields.
    session.configuration = std::make_shared<const core::approval::RealmDeviceConfiguration>(
        material->document.realm, material->document.origin, material->root, material->credential, material->signer);
    session.material = std::make_shared<const identity::RealmIdentityMaterial>(std::move(*material));
    session.vault = vault;
    auto& ops = session.operations;
    // The lambdas hold a raw this, so a session's operations must not be called after these
    // scripted sessions are gone.
    ops.recoverReplies = [this] { return recoverReplies(); };
    ops.snapshot = [this](std::vector<identity::RealmRole> roles, bool token) {
        return snapshot(std::move(roles), token);
    };
    ops.receive = scriptedReceive;
    ops.receiveByID = scriptedReceiveByID;
    ops.reconcileNotifications = scriptedReconcile;
    ops.postReceipt = scriptedReceipt;
    // decideWith and requestWith are taken when the session is built, so setting them later
    // affects only later sessions. snapshotValue, in contrast, is read at each call.
    ops.decide = decideWith;
    ops.request = requestWith;
    ops.halt = [this] { ++halts; };
    ops.close = [this] { return close(); };
    co_return session;
}

namespace {

// The harness's effects, as plain coroutines over its fields.
asio::awaitable<std::optional<SecretBytes>> readToken(RuntimeHarness* harness, std::string realm) {
    // The caller gets a fresh copy of the bytes; the stored token stays in the map.
    const auto found = harness->tokenByRealm.find(realm);
    if (found == harness->tokenByRealm.end()) co_return std::nullopt;
    co_return SecretBytes(found->second.data(), found->second.size());
}

asio::awaitable<void> noLegacyToken(std::optional<std::string>) { co_return; }

asio::awaitable<void> retainOnlyToken(RuntimeHarness* harness, std::optional<std::string> realm) {
    // With no realm, every token goes. With tokens for "a" and "b" and realm "a", only the entry
    // for "b" is erased.
    std::erase_if(harness->tokenByRealm, [&](const auto& entry) { return !realm || entry.first != *realm; });
    co_return;
}

asio::awaitable<void> removeToken(RuntimeHarness* harness, std::string realm) {
    harness->tokenByRealm.erase(realm);
    co_return;
}

asio::awaitable<void> writeToken(RuntimeHarness* harness, SecretBytes token, std::string realm) {
    harness->tokenByRealm.insert_or_assign(realm, std::move(token));
    co_return;
}

asio::awaitable<bool> noPushToken() { co_return false; }

// The work is a parameter held in this coroutine's frame, so it lives until the awaited call has
// finished.
asio::awaitable<void> runWork(core::approval::RealmPushReconciler::Work work) { co_await work(); }

asio::awaitable<void> registerAtBroker(RuntimeHarness* harness, std::string origin, std::string realm) {
    // Recorded before the answer is looked at, so failed attempts appear in the list as well.
    harness->registrations.push_back({std::move(origin), std::move(realm)});
    if (!harness->brokerAnswers.empty()) {
        // Answers are used up from the front, one per call, and a null entry means success. With
        // {error, null}, the first call throws, the second succeeds, and so does each later one,
        // since the list is then empty.
        auto answer = harness->brokerAnswers.front();
        harness->brokerAnswers.erase(harness->brokerAnswers.begin());
        if (answer) std::rethrow_exception(answer);
    }
    co_return;
}

asio::awaitable<bool> checkEnrollment(RuntimeHarness* harness) {
    ++harness->enrollmentChecks;
    if (harness->holdEnrollmentCheck) {
        // The check stays suspended until the test resumes the stored continuation with an answer.
        // The field has room for one, so hold one check at a time.
        auto hold = [harness](platform::async::Continuation<bool> answer) { harness->enrollmentCheck = answer; };
        co_return co_await platform::async::withContinuation<bool>(std::move(hold));
    }
    co_return co_await harness->store->isEnrolled();
}

asio::awaitable<void> invalidateKeyLeases(RuntimeHarness* harness) {
    ++harness->keyLeaseInvalidations;
    if (harness->sshSide) {
        co_await harness->sshSide->invalidateSSHLeases();
    }
}

asio::awaitable<std::optional<identity::RealmIdentityMaterial>> loadIdentity(
    RuntimeHarness* harness, std::function<asio::awaitable<std::optional<identity::RealmIdentityMaterial>>()> load) {
    // Tested before the hold, so a scripted failure is immediate even when loads are held.
    if (harness->identityLoadFailure) {
        std::rethrow_exception(harness->identityLoadFailure);
    }
    if (harness->holdIdentityLoads) {
        co_await harness->loop.clock().sleepFor(heldFor);
    }
    co_return co_await load();
}

asio::awaitable<void> sleepSeconds(RuntimeHarness* harness, std::int64_t seconds) {
    // The requested pause is recorded before it can fail or wait, so a test can check the backoff
    // sequence either way.
    harness->sleeps.push_back(seconds);
    if (harness->sleepFailure) {
        std::rethrow_exception(harness->sleepFailure);
    }
    co_await harness->loop.clock().sleepFor(std::chrono::seconds(seconds));
}

}  // namespace

// The effects capture this, so the harness must stay at its address for as long as the push
// reconciler or the runtime can call them. The reconciler is made first because the runtime takes
// it as a dependency.
RuntimeHarness::RuntimeHarness() {
    RealmApprovalTokens tokens;
    tokens.read = [this](std::string realm) { return readToken(this, std::move(realm)); };
    tokens.migrateLegacy = noLegacyToken;
    tokens.retainOnly = [this](std::optional<std::string> realm) { return retainOnlyToken(this, std::move(realm)); };
    tokens.remove = [this](std::string realm) { return removeToken(this, std::move(realm)); };
    tokens.write = [this](SecretBytes token, std::string realm) {
        return writeToken(this, std::move(token), std::move(realm));
    };
    core::approval::RealmPushReconciler::Dependencies pushDependencies{
        .monotonicClock = loop.clock(),
        .now = [this] { return now(); },
        .load = [this](const JournalKey& key) -> std::optional<Journal> {
            const auto found = journals.find(core::approval::journalKeyHash(key));
            if (found == journals.end()) return std::nullopt;
            return found->second;
        },
        .save = [this](const JournalKey& key, const Journal& journal) {
            // Thrown before the map is touched, so a failed save leaves the earlier journal in
            // place.
            if (journalSaveFailure) throw std::runtime_error(*journalSaveFailure);
            journals.insert_or_assign(core::approval::journalKeyHash(key), journal);
        },
        .tokenPresent = noPushToken,
        .backgroundTime = runWork};
    push = core::approval::RealmPushReconciler::make(loop.executor(), false, identity::RealmPushPresentation::sound,
                                           std::move(pushDependencies));
    RealmRuntimeIdentity identity = RealmRuntimeIdentity::over(store);
    identity.isEnrolled = [this] { return checkEnrollment(this); };
    // The capture takes the store's own load before the member is replaced. Calling identity.load
    // from inside the wrapper instead would make it call itself.
    identity.load = [this, load = identity.load] { return loadIdentity(this, load); };
    RealmRuntime::Dependencies dependencies{
        .now = [this] { return now(); },
        .identity = std::move(identity),
        .tokens = tokens,
        .registerSubscription = [this](std::string origin, std::string realm,
                                       Bytes) { return registerAtBroker(this, std::move(origin), std::move(realm)); },
        .retirements = RealmPushRetirements::keychain(keychain),
        .retirementSleep = [this](std::int64_t seconds) { return sleepSeconds(this, seconds); },
        .push = push,
        .sessions = sessions,
        .native = std::make_shared<core::ssh::RealmNativeCryptoProvider>(),
        .defaults = &defaults,
        .invalidateKeyLeases = [this] { return invalidateKeyLeases(this); }};
    runtime = RealmRuntime::make(loop.executor(), std::move(dependencies));
}

}  // namespace velthor::core::runtime::runtime_testing
