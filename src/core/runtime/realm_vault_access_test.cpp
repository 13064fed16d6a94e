// The realm vault access under the deterministic executor: connections per
// token, the one shared refresh and its waiters, retirement, close and
// invalidate; the plain, retrying, quiet and mapped operations; the sync
// failure mapping; the runtime's three vault operations.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/runtime_vault_operations.hpp"
#include "core/runtime/testing/vault_access_harness.hpp"
#include "identity/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {
namespace {

namespace async = platform::async;
using protocol::OnePasswordError;
using protocol::OnePasswordErrorCode;
using schema::VaultSyncFailure;

// Adds a replica holding one item and a read reduced to its outcome word, so that cases can be
// compared as strings.
class RealmVaultAccessTest : public testing::VaultAccessHarness {
protected:
    // The item has two names: Login, the first, is what the display operations show, and Alias is
    // another way to refer to it.
    void fillReplica() { replica->put(vault, {testing::replicaItem('a', {"Login", "Alias"})}); }
    // Chooses between the plain read (once) and the retrying one; the item read is discarded and
    // only success or the error's name comes back.
    std::string readItem(const std::string& item, bool once = false) {
        auto task = once ? start(access->readItemOnce(vault.id, item)) : start(access->readItem(vault.id, item));
        return outcome(task);
    }
};

// Holding the token gate brings both connects past the closed check before either has stored a
// connection, which is the overlap that could otherwise produce two sources.
TEST_F(RealmVaultAccessTest, OverlappingConnectsWithOneTokenMakeOneSource) {
    tokenGate.hold = true;
    auto first = start(access->connect());
    auto second = start(access->connect());
    loop.runUntilIdle();
    EXPECT_EQ(tokenGate.held.size(), 2U);
    tokenGate.release();
    ASSERT_EQ(outcome(first), "ok");
    ASSERT_EQ(outcome(second), "ok");
    EXPECT_EQ(first.takeResult().id, second.takeResult().id);
    EXPECT_EQ(sourcesMade, 1);
    EXPECT_EQ(connect().id, first.takeResult().id);
    // Two loads by the overlapping connects and one by the connect just above, which reused the
    // connection but still had to compare tokens.
    EXPECT_EQ(tokenLoads, 3);  // loaded on every connect
}

// A changed token is noticed at the next connect, which compares it with the stored one, retires
// the old connection and makes a second source.
TEST_F(RealmVaultAccessTest, ANewTokenRetiresTheConnectionAndClosesItsReader) {
    const auto old = connect();
    token = "ops_second";
    const auto replaced = connect();
    EXPECT_NE(replaced.id, old.id);
    EXPECT_EQ(sourcesMade, 2);
    EXPECT_EQ(closes, 1);
    // No refresh was running, so retirement had nothing to wait for after closing the source.
    EXPECT_EQ(retired(), 0U);
    auto stale = start(access->refresh(old));
    EXPECT_EQ(outcome(stale), "cancelled");
    // The stale connection is turned away before a waiter is registered, so the reader is not
    // asked to refresh.
    EXPECT_EQ(refreshes, 0);
}

// The connect has noted the generation and waits for its token when invalidate raises it. The
// comparison after the load fails before makeSource is reached, hence no source. The access itself
// stays open, so the next connect succeeds.
TEST_F(RealmVaultAccessTest, InvalidateDuringTheTokenLoadCancelsThatConnect) {
    tokenGate.hold = true;
    auto pending = start(access->connect());
    loop.runUntilIdle();
    value(access->invalidate());
    tokenGate.release();
    EXPECT_EQ(outcome(pending), "cancelled");
    EXPECT_EQ(sourcesMade, 0);
    connect();
    EXPECT_EQ(sourcesMade, 1);
}

// The two failures hit different steps: the first before makeSource is called, the second inside
// it. Both must reach the caller unchanged and leave the access able to connect again.
TEST_F(RealmVaultAccessTest, TokenAndSourceFailuresLeaveNoConnection) {
    tokenFailure = std::make_exception_ptr(protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::missingToken));
    auto missing = start(access->connect());
    EXPECT_EQ(outcome(missing), "missingToken");
    tokenFailure = nullptr;
    makeFailure = std::make_exception_ptr(OnePasswordError(OnePasswordErrorCode::locked));
    auto unopened = start(access->connect());
    EXPECT_EQ(outcome(unopened), "locked");
    makeFailure = nullptr;
    connect();
    // The failed attempts add nothing to the count; the last connect makes the one source.
    EXPECT_EQ(sourcesMade, 1);
}

// Runs once with a refresh that succeeds and once with one that fails, since didRefresh is due in
// both cases.
TEST_F(RealmVaultAccessTest, ThreeWaitersShareOneRefreshAndOneDidRefresh) {
    for (const bool fails : {false, true}) {
        const auto connection = connect();
        refreshGate.hold = true;
        refreshFailure = fails ? std::make_exception_ptr(OnePasswordError(OnePasswordErrorCode::sessionRejected))
                               : nullptr;
        // The counters carry over from the first pass to the second, so the checks compare against
        // the values noted here: 0 then 1 for refreshes.
        const int before = refreshes;
        const int announced = didRefresh;
        std::vector<async::Task<void>> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(start(access->refresh(connection)));
        }
        EXPECT_EQ(outcome(waiters[0]), "waiting");
        // Three callers, one refresh: the second and third find refreshTask_ set and only add
        // their entries.
        EXPECT_EQ(refreshes, before + 1);
        refreshGate.release();
        for (auto& waiter : waiters) {
            EXPECT_EQ(outcome(waiter), fails ? "sessionRejected" : "ok");
        }
        EXPECT_EQ(didRefresh, announced + 1);
        EXPECT_EQ(connect().id, connection.id);  // a failed refresh keeps the connection
    }
}

// The middle of three waiters is cancelled, so the test shows that neither the earlier nor the
// later entry is disturbed.
TEST_F(RealmVaultAccessTest, ACancelledWaiterLeavesAtOnceAndTheOthersGetTheOutcome) {
    const auto connection = connect();
    refreshGate.hold = true;
    auto first = start(access->refresh(connection));
    auto second = start(access->refresh(connection));
    auto third = start(access->refresh(connection));
    loop.runUntilIdle();
    second.cancel();
    // The refresh is still held at its gate here, so this waiter did not have to wait for its end.
    EXPECT_EQ(outcome(second), "cancelled");
    EXPECT_EQ(outcome(first), "waiting");
    refreshGate.release();
    EXPECT_EQ(outcome(first), "ok");
    EXPECT_EQ(outcome(third), "ok");
    // Cancelling a waiter removes its entry but leaves the shared task running, so there is still
    // one refresh and one announcement.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(didRefresh, 1);
}

// Unlike a single cancelled waiter, a dropped connection ends the wait for everyone and suppresses
// the announcement.
TEST_F(RealmVaultAccessTest, InvalidateDuringARefreshCancelsTheWaitersWithoutDidRefresh) {
    const auto connection = connect();
    refreshGate.hold = true;
    auto first = start(access->refresh(connection));
    auto second = start(access->refresh(connection));
    loop.runUntilIdle();
    value(access->invalidate());
    EXPECT_EQ(outcome(first), "cancelled");
    EXPECT_EQ(outcome(second), "cancelled");
    // The retirement task closes the source first and waits for the cancelled refresh afterwards,
    // so the close is counted while the connection still is among the retired.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(retired(), 1U);  // the cancelled refresh has not ended yet
    refreshGate.release();
    loop.runUntilIdle();
    EXPECT_EQ(retired(), 0U);
    // The refresh body sees that its task was cancelled and returns before finishRefresh, which is
    // where didRefresh is called.
    EXPECT_EQ(didRefresh, 0);
    EXPECT_NE(connect().id, connection.id);
}

// Holding the source's close shows that the access's close does not return before the retirement
// task has ended.
TEST_F(RealmVaultAccessTest, CloseWaitsForRetirementAndEndsTheAccess) {
    connect();
    closeGate.hold = true;
    auto closing = start(access->close());
    EXPECT_EQ(outcome(closing), "waiting");
    closeGate.release();
    EXPECT_EQ(outcome(closing), "ok");
    EXPECT_EQ(closes, 1);
    auto after = start(access->connect());
    EXPECT_EQ(outcome(after), "cancelled");

    // With no connection there is nothing to retire, so close must finish without calling any of
    // the dependencies, which are null here.
    auto fresh = RealmVaultAccess::make(loop.executor(), {.loadToken = nullptr, .makeSource = nullptr,
                                                          .didRefresh = nullptr});
    auto never = start(fresh->close());
    EXPECT_EQ(outcome(never), "ok");
}

// Each row reads the item New, which the replica lacks at first. In the first row the read gives
// notFound, the refresh brings the item in from the server and the second read finds it: 2 reads,
// 1 refresh.
TEST_F(RealmVaultAccessTest, RetryingReadsRefreshOnceOnNotFound) {
    const struct {
        // Names the row in the message of a failed check.
        const char* what;
        // Whether the server has the item, so that a successful refresh can bring it into the
        // replica.
        bool onServer;
        // Thrown by the refresh when set; it then replaces the second notFound as the result.
        std::exception_ptr refreshError;
        // Selects readItemOnce, which reports the first notFound without a refresh: 1 read, 0
        // refreshes, although the server has the item.
        bool once;
        std::string expected;
        int reads;
        int refreshCount;
    } cases[] = {
        {"added on the server after the last sync", true, nullptr, false, "ok", 2, 1},
        {"missing everywhere", false, nullptr, false, "notFound", 2, 1},
        {"missing while the server cannot be reached", false,
         std::make_exception_ptr(http::HTTPError(http::HTTPErrorCode::cannotConnectToHost)), false,
         "http", 2, 1},
        {"a refresh error wins over notFound", true,
         std::make_exception_ptr(OnePasswordError(OnePasswordErrorCode::locked)), false, "locked", 2, 1},
        {"plain read", true, nullptr, true, "notFound", 1, 0},
    };
    for (const auto& c : cases) {
        // Gives each row fresh counters and a fresh replica, so the expected numbers are absolute.
        reset();
        fillReplica();
        server = {testing::replicaItem('b', {"New"})};
        if (!c.onServer) {
            server.clear();
        }
        refreshFailure = c.refreshError;
        EXPECT_EQ(readItem("New", c.once), c.expected) << c.what;
        EXPECT_EQ(replica->itemReads(), c.reads) << c.what;
        EXPECT_EQ(refreshes, c.refreshCount) << c.what;
    }
}

// Only notFound leads to a refresh. Two items that share a name are ambiguous, and reading one of
// them by its id succeeds; neither touches the server.
TEST_F(RealmVaultAccessTest, OtherFailuresPassWithoutARefresh) {
    replica->put(vault, {testing::replicaItem('a', {"Same"}), testing::replicaItem('b', {"Same"})});
    EXPECT_EQ(readItem("Same"), "ambiguousReference");
    EXPECT_EQ(readItem(testing::identifier('a')), "ok");
    EXPECT_EQ(refreshes, 0);
    auto ssh = start(access->readSSH(schema::RealmScope{vault.id, "Same", "public_key"}));
    EXPECT_EQ(outcome(ssh), "invalidResponse");
    // The vault is given by its name in lower case and the item by its id in the other case; the
    // resolved scope carries the ids as stored.
    auto resolved = value(access->resolve(schema::RealmScope{"personal", testing::identifier('A'), "password"}));
    EXPECT_EQ(resolved, (schema::RealmScope{vault.id, testing::identifier('a'), "password"}));
}

// The read itself succeeds, but its connection was retired while it was held, so the currency
// check after the call turns the result into a cancellation.
TEST_F(RealmVaultAccessTest, AResultReadOnARetiredConnectionIsDropped) {
    fillReplica();
    candidatesGate.hold = true;
    auto listing = start(access->candidates());
    loop.runUntilIdle();
    value(access->invalidate());
    candidatesGate.release();
    EXPECT_EQ(outcome(listing), "cancelled");

    const auto old = connect();
    value(access->invalidate());
    // The snapshot takes the connection from its caller and does not connect by itself, so a
    // dropped one cannot be replaced by a new one.
    auto stale = start(access->snapshot(old));
    EXPECT_EQ(outcome(stale), "cancelled");
}

// Covers what the display operations show on success first, then the failures they turn into an
// empty answer.
TEST_F(RealmVaultAccessTest, QuietOperationsAnswerNoneOnFailure) {
    fillReplica();
    // An item without names, for which the display falls back to its id.
    replica->put(schema::VaultSummary{testing::identifier('w'), "Work", "account"}, {testing::replicaItem('c', {})});
    const auto shown = value(access->displayItem("work", testing::identifier('c')));
    ASSERT_TRUE(shown);
    // The id appears twice: as the text shown, for want of a name, and as itemID. The vault was
    // asked for as work and is shown under its stored name.
    EXPECT_EQ(*shown, (RealmVaultAccess::DisplayItem{"Work", testing::identifier('c'), testing::identifier('w'),
                                                     testing::identifier('c'), "account"}));
    EXPECT_EQ(value(access->displayItem(vault.id, "Login"))->item, "Login");
    // The display scope goes from ids and aliases to names: the vault id becomes Personal and
    // alias becomes the first name, Login.
    EXPECT_EQ(value(access->displayScope(schema::RealmScope{vault.id, "alias", "password"})),
              (schema::RealmScope{"Personal", "Login", "password"}));

    value(access->invalidate());
    tokenFailure = std::make_exception_ptr(protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::missingToken));
    EXPECT_FALSE(value(access->displayItem(vault.id, "Login")));
    EXPECT_FALSE(value(access->displayScope(schema::RealmScope{vault.id, "Login", "password"})));

    // An access that is closed, or a connection retired during the call, is
    // no answer either: none, never a failure of the caller.
    enum class When { closed, duringTokenLoad, duringRead };
    // The access is closed beforehand, or the connection is invalidated while both operations wait
    // for the token or for the replica.
    for (const When when : {When::closed, When::duringTokenLoad, When::duringRead}) {
        SCOPED_TRACE(static_cast<int>(when));
        reset();
        tokenFailure = nullptr;
        fillReplica();
        if (when == When::closed) value(access->close());
        // The closed row gets the token gate too but does not hold it, since its operations must
        // fail before loading a token.
        Gate& gate = when == When::duringRead ? readGate : tokenGate;
        gate.hold = when != When::closed;
        auto item = start(access->displayItem(vault.id, "Login"));
        auto shown = start(access->displayScope(schema::RealmScope{vault.id, "Login", "password"}));
        loop.runUntilIdle();
        // Makes sure the invalidate below hits the intended step: 2 operations are parked at the
        // gate under test, or 0 when the access is closed.
        EXPECT_EQ((when == When::duringTokenLoad ? tokenGate : readGate).held.size(), when == When::closed ? 0U : 2U)
            << "both operations wait where the row says";
        if (when != When::closed) {
            value(access->invalidate());
            gate.hold = false;
            gate.release();
        }
        // Both outputs start with a value, so an empty one afterwards was really answered and not
        // merely left untouched.
        std::optional<RealmVaultAccess::DisplayItem> itemOut{RealmVaultAccess::DisplayItem{}};
        std::optional<schema::RealmScope> scopeOut{schema::RealmScope{}};
        EXPECT_EQ(outcome(item, itemOut), "ok");
        EXPECT_FALSE(itemOut);
        EXPECT_EQ(outcome(shown, scopeOut), "ok");
        EXPECT_FALSE(scopeOut);
    }
}

// One failure for each stage of sync: the refresh, the snapshot and the connect.
TEST_F(RealmVaultAccessTest, SyncMapsItsFailures) {
    fillReplica();
    const auto result = value(access->sync());
    ASSERT_TRUE(result.snapshot());
    EXPECT_EQ(result.snapshot()->vaults.size(), 1U);
    EXPECT_EQ(result.snapshot()->vaults[0].itemCount, 1);

    refreshFailure = std::make_exception_ptr(OnePasswordError(OnePasswordErrorCode::authenticationFailed));
    EXPECT_EQ(value(access->sync()).failure(), VaultSyncFailure::authenticationRejected);
    refreshFailure = nullptr;
    replica->failReads(std::make_exception_ptr(std::runtime_error("disk")));
    // A failed snapshot gets its own answer; the general mapping would have given other for this
    // runtime_error.
    EXPECT_EQ(value(access->sync()).failure(), VaultSyncFailure::replicaUnavailable);
    value(access->invalidate());
    tokenFailure = std::make_exception_ptr(protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::missingToken));
    // The connect fails before the refresh or the snapshot is reached, so the token's error
    // decides.
    EXPECT_EQ(value(access->sync()).failure(), VaultSyncFailure::missingToken);
}

// Checks the mapping without an access. Two rows are less obvious: Asio's operation_aborted counts
// as a cancellation and gives interrupted, and a thrown int, which is no std::exception, gives
// other.
TEST(VaultSyncFailureMapping, FirstMatchingRowDecides) {
    using OP = OnePasswordErrorCode;
    using Token = protocol::ServiceAccountTokenErrorCode;
    const struct {
        std::exception_ptr error;
        VaultSyncFailure expected;
    } cases[] = {
        {std::make_exception_ptr(platform::async::TaskCancelled()), VaultSyncFailure::interrupted},
        {std::make_exception_ptr(http::HTTPError(http::HTTPErrorCode::timedOut)),
         VaultSyncFailure::networkUnavailable},
        {std::make_exception_ptr(core::vault::NativeJSONError(core::vault::NativeJSONErrorCode::malformed)),
         VaultSyncFailure::incompatibleData},
        {std::make_exception_ptr(schema::JsonDecodingError(schema::JsonDecodingError::Kind::keyNotFound, "", "")),
         VaultSyncFailure::incompatibleData},
        {std::make_exception_ptr(protocol::ServiceAccountTokenError(Token::invalidToken)), VaultSyncFailure::invalidToken},
        {std::make_exception_ptr(protocol::ServiceAccountTokenError(Token::missingToken)), VaultSyncFailure::missingToken},
        {std::make_exception_ptr(protocol::ServiceAccountTokenError(Token::storageUnavailable)),
         VaultSyncFailure::tokenStorageUnavailable},
        {std::make_exception_ptr(OnePasswordError(OP::invalidToken)), VaultSyncFailure::invalidToken},
        {std::make_exception_ptr(OnePasswordError(OP::invalidResponse)), VaultSyncFailure::incompatibleData},
        {std::make_exception_ptr(OnePasswordError(OP::authenticationFailed)), VaultSyncFailure::authenticationRejected},
        {std::make_exception_ptr(OnePasswordError(OP::notFound)), VaultSyncFailure::incompatibleData},
        {std::make_exception_ptr(OnePasswordError(OP::ambiguousReference)), VaultSyncFailure::incompatibleData},
        {std::make_exception_ptr(OnePasswordError(OP::locked)), VaultSyncFailure::accessUnavailable},
        {std::make_exception_ptr(OnePasswordError(OP::sessionRejected)), VaultSyncFailure::authenticationRejected},
        {std::make_exception_ptr(std::runtime_error("else")), VaultSyncFailure::other},
        {std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
         VaultSyncFailure::interrupted},
        {std::make_exception_ptr(7), VaultSyncFailure::other},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no names, so the message gives the index, counted from 0.
        EXPECT_EQ(vaultSyncFailure(cases[i].error), cases[i].expected) << "row " << i;
    }
}

class RuntimeVaultOperationsTest : public testing::VaultAccessHarness {
protected:
    RealmVaultRuntime runtime() {
        RealmVaultRuntime out;
        // Reads the member at the time of the call, so raising version during an operation is
        // visible to it.
        out.configurationVersion = [this] { return version; };
        // The co_return makes this a coroutine on the failing path too, so sessionFailure is
        // thrown when the result is awaited and not at the call.
        out.sessionVault = [this]() -> asio::awaitable<std::shared_ptr<RealmVaultAccess>> {
            if (sessionFailure) {
                std::rethrow_exception(sessionFailure);
            }
            co_return access;
        };
        return out;
    }
    std::int64_t version = 0;
    std::exception_ptr sessionFailure;
};

// The first three checks are the undisturbed operations; the rest change the configuration or take
// the session away.
TEST_F(RuntimeVaultOperationsTest, AConfigurationChangeInterruptsAndNoSessionIsSetupUnavailable) {
    replica->put(vault, {testing::replicaItem('a', {"Login"})});
    EXPECT_EQ(value(syncVaults(runtime())).kind(), schema::VaultSyncResult::Case::completed);
    EXPECT_EQ(value(vaultSyncSnapshot(runtime())).vaults.size(), 1U);
    EXPECT_EQ(value(itemCandidates(runtime())).size(), 1U);

    refreshGate.hold = true;
    auto sync = start(syncVaults(runtime()));
    loop.runUntilIdle();
    // The version moves while the refresh is held, so the sync began under one configuration and
    // ends under another.
    ++version;
    refreshGate.release();
    ASSERT_EQ(outcome(sync), "ok");
    // The coroutine ends normally and carries the interruption in its result, whereas the snapshot
    // below has no place for a failure and is cancelled.
    EXPECT_EQ(sync.takeResult().failure(), VaultSyncFailure::interrupted);

    tokenGate.hold = true;
    auto snapshot = start(vaultSyncSnapshot(runtime()));
    loop.runUntilIdle();
    ++version;
    tokenGate.release();
    EXPECT_EQ(outcome(snapshot), "cancelled");

    sessionFailure = std::make_exception_ptr(schema::RealmRequestError::unavailable());
    EXPECT_EQ(value(syncVaults(runtime())).failure(), VaultSyncFailure::setupUnavailable);
    sessionFailure = std::make_exception_ptr(platform::async::TaskCancelled());
    // A cancelled session lookup is told apart from a missing session: interrupted here,
    // setupUnavailable above.
    EXPECT_EQ(value(syncVaults(runtime())).failure(), VaultSyncFailure::interrupted);
    // The first sync and the held one; the last two failed before they had an access, and
    // snapshots and candidates do not refresh.
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace velthor::core::runtime
