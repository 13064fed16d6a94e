// The runtime around token changes and activation: the push removal around a
// change, retirement passes queued by activations, and the session's vault
// connection retired by a change.
#include "core/runtime/realm_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/runtime/realm_runtime_test_support.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/runtime/testing/vault_access_harness.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_runtime_token_test {

using namespace runtime_testing;
using identity::testing::EnrollmentRealm;

struct RuntimeTokenChanges : ::testing::Test, RuntimeHarness {
    EnrollmentRealm world;
};

// ---- token changes, activation and the vault connection

TEST_F(RuntimeTokenChanges, TokenChangeRemovingPushTakesTheRegistrationDownAroundTheChange) {
    struct Case {
        const char* name;
        const char* saveFailure;    // journal saves fail: the removal cannot begin
        const char* changeFailure;  // the change throws this
        bool changeRuns;
        bool pendingDuringChange;
        std::size_t unregistrationsSent;
        const char* outcome;
    };
    const std::vector<Case> cases{
        {"change succeeds: the owed unregistration is sent", nullptr, nullptr, true, true, 1, "ok"},
        {"change fails: the journal rolls back, nothing is sent", nullptr, "keychain refused", true, true, 0,
         "other: keychain refused"},
        {"removal cannot begin: the token is not changed", "disk full", nullptr, false, false, 0,
         "other: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journalSaveFailure.reset();
        enroll(world);
        tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
        // The registration key of this approver, then a fresh reconciler session
        // that finds this journal when the change connects it.
        const auto key = loop.run(runtime->connectPush());
        ASSERT_TRUE(key);
        loop.run(runtime->resetConfiguration());
        const auto hash = core::approval::journalKeyHash(*key);
        journals.insert_or_assign(hash, Journal{"production", now() - 10, false});
        if (c.saveFailure) journalSaveFailure = c.saveFailure;
        registrations.clear();

        bool ran = false;
        bool pendingDuringChange = false;
        auto change = [&]() -> asio::awaitable<void> {
            ran = true;
            pendingDuringChange = journals.at(hash).pendingUnregister;
            if (c.changeFailure) throw std::runtime_error(c.changeFailure);
            tokenByRealm.erase(world.rootText);
            co_return;
        };
        auto task = start(runtime->changeTokenRemovingPush(change, std::nullopt));
        loop.runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(outcomeOf(task), c.outcome);
        EXPECT_EQ(ran, c.changeRuns);
        EXPECT_EQ(pendingDuringChange, c.pendingDuringChange);
        // Sent or rolled back, nothing stays owed.
        EXPECT_FALSE(journals.at(hash).pendingUnregister);
        EXPECT_EQ(registrations.size(), c.unregistrationsSent);
        EXPECT_EQ(tokenByRealm.contains(world.rootText), !c.changeRuns || c.changeFailure != nullptr);
        EXPECT_FALSE(state().tokenMutationInProgress);
    }
}

TEST_F(RuntimeTokenChanges, TwoActivationsQueueTwoRetirementPassesOneAfterTheOther) {
    enroll(world);
    loop.run(runtime->backgroundSettled());
    auto retirements = RealmPushRetirements::keychain(keychain);
    // A record issued 30 s ahead: a pass waits for its issue time, then sends it.
    retirements.save(
        RealmPushRetirement::make(now() + 30, JournalKey{"realm-old", "https://old.velthor.test", Bytes(33, 3)}, Bytes{2}));
    auto first = start(runtime->activate());
    auto second = start(runtime->activate());
    EXPECT_EQ(outcomeOf(first), "ok");
    EXPECT_EQ(outcomeOf(second), "ok");
    // Only the first pass waits; the second waits for the first to end.
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>{30}));
    loop.advance(std::chrono::seconds(30));
    loop.run(runtime->backgroundSettled());
    // The second pass found the record delivered and sent nothing again.
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>{30}));
    EXPECT_EQ(std::count_if(registrations.begin(), registrations.end(),
                            [](const auto& r) { return r.realm == "realm-old"; }),
              1);
    EXPECT_TRUE(retirements.all().empty());
}

// The session's real vault access over the in-memory replica: a token change
// retires the connection made before it, and the next read loads the token anew.
struct RuntimeVault : RuntimeTokenChanges {
    std::shared_ptr<testing::InMemoryVaultReplica> replica =
        std::make_shared<testing::InMemoryVaultReplica>([] { return std::int64_t{1'700'000'000}; });
    std::vector<std::string> loadedTokens;
    int sourcesClosed = 0;

    std::shared_ptr<RealmVaultAccess> makeVault() {
        auto loadToken = [this]() -> asio::awaitable<SecretBytes> {
            const auto found = tokenByRealm.find(world.rootText);
            if (found == tokenByRealm.end()) {
                loadedTokens.push_back("<none>");
                throw protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::missingToken);
            }
            loadedTokens.emplace_back(reinterpret_cast<const char*>(found->second.data()), found->second.size());
            co_return SecretBytes(found->second.data(), found->second.size());
        };
        auto makeSource = [this](const SecretBytes&) {
            VaultSource source = makeReplicaSource(nullptr, replica);
            source.refresh = []() -> asio::awaitable<void> { co_return; };
            source.close = [this]() -> asio::awaitable<void> {
                ++sourcesClosed;
                co_return;
            };
            return source;
        };
        return RealmVaultAccess::make(loop.executor(), {.loadToken = loadToken, .makeSource = makeSource, .didRefresh = [] {}});
    }
};

TEST_F(RuntimeVault, TokenChangeRetiresTheVaultConnection) {
    replica->put(schema::VaultSummary{testing::identifier('v'), "Personal", std::nullopt},
                 {testing::replicaItem('a', {"Server"})});
    struct Case {
        const char* name;
        bool removing;
        std::vector<std::string> loads;  // token loads: two before the change, one after it
        const char* readAfter;
    };
    const std::vector<Case> cases{
        {"refreshing", false, {"ops_first", "ops_first", "ops_second"}, "ok"},
        {"removing", true, {"ops_first", "ops_first", "<none>"}, "missingToken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loadedTokens.clear();
        sourcesClosed = 0;
        sessions->vault = makeVault();
        enroll(world);
        tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("ops_first")));
        const auto session = loop.run(runtime->session());
        ASSERT_EQ(session.vault, sessions->vault);
        const auto vault = session.vault;
        const auto before = loop.run(vault->connect());
        EXPECT_EQ(loop.run(vault->candidates()).size(), 1u);

        if (c.removing) {
            auto remove = [this]() -> asio::awaitable<void> {
                tokenByRealm.erase(world.rootText);
                co_return;
            };
            loop.run(runtime->changeTokenRemovingPush(remove, std::string("production")));
        } else {
            auto write = [this](SecretBytes token) -> asio::awaitable<void> {
                tokenByRealm.insert_or_assign(world.rootText, std::move(token));
                co_return;
            };
            loop.run(runtime->changeTokenRefreshingPush(write, SecretBytes(std::string_view("ops_second"))));
        }
        loop.runUntilIdle();
        // The connection from before the change is retired and its source closed.
        EXPECT_EQ(sourcesClosed, 1);
        EXPECT_EQ(outcomeOf(start(vault->refresh(before))), "cancelled");
        // The next read loads the token again.
        auto read = start(vault->candidates());
        ASSERT_TRUE(read.isFinished());
        std::string readOutcome = "ok";
        try {
            (void)read.result();
        } catch (...) {
            readOutcome = testing::describeOutcome(std::current_exception());
        }
        EXPECT_EQ(readOutcome, c.readAfter);
        EXPECT_EQ(loadedTokens, c.loads);
    }
}

}  // namespace realm_runtime_token_test
}  // namespace
}  // namespace velthor::core::runtime
