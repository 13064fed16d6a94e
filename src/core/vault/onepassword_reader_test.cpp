// The reader against the server stand-in: one shared sign-in, close() and
// cancellation, refresh guard, the session dropped on rejection, and the
// checks made before any sign-in.

#include <gtest/gtest.h>

#include "core/vault/errors.hpp"
#include "core/vault/fake_server_test_support.hpp"
#include "core/vault/in_memory_replica_storage.hpp"
#include "core/vault/test_support.hpp"
#include "platform/async/errors.hpp"

namespace velthor::core::vault {
namespace {

namespace async = platform::async;
using testing::vaultID;
using velthor::testing::FakeVault;
using velthor::testing::FakeVaultAccess;
using velthor::testing::FakeVaultItem;

// Item identifiers are 26 lower-case letters or digits: ten digits and a to p here, "ssh" eight
// times and "01" in the next one. A text of another length is no identifier, and readField refuses
// it before any sign-in.
const std::string kItem = "0123456789abcdefghijklmnop";
const std::string kKeyItem = "sshsshsshsshsshsshsshssh01";

// All three vaults hold the login item and only vault a also holds the SSH key item, so a full
// sync stores 2 + 1 + 1 = 4 items. The refresh tests count on these numbers.
FakeVault::Options readerOptions() {
    FakeVault::Options options;
    options.deviceRegistered = true;
    const std::vector<FakeVaultAccess> access{FakeVaultAccess{.acl = 0x20, .keyset = 0}};
    FakeVaultItem login{.uuid = kItem,
                        .overviewJSON = R"({"title":"Login"})",
                        .detailsJSON = R"({"fields":[{"id":"password","value":"pw"}]})"};
    FakeVaultItem key{.uuid = kKeyItem,
                      .overviewJSON = R"({"title":"Deploy key"})",
                      .detailsJSON = R"({"fields":[{"k":"sshKey","a":{"sshKeyAttributes":)"
                                     R"({"privateKey":"PRIVATE\n","publicKey":"ssh-ed25519 AAAA"}}}]})",
                      .templateUuid = "114"};
    options.vaults = {
        {vaultID('a'), "Personal", access, {login, key}},
        {vaultID('b'), "Shared", access, {login}},
        {vaultID('c'), "Team", access, {login}},
    };
    return options;
}

// A storage over the in-memory one that counts calls, keeps every inventory
// and, while `hold` is set, holds the first checkpoint call until resumed.
class ProbeStorage final : public OnePasswordReplicaStorage {
public:
    ProbeStorage() : inner(std::make_shared<InMemoryReplicaStorage>([] { return std::int64_t{1'700'000'000}; })) {}

    // The call is counted before it can suspend, so a test sees it even while it is held. Storing
    // the continuation tells the test that the refresh has got this far and gives it the means to
    // let it go on.
    asio::awaitable<std::int64_t> checkpoint(std::string vault) override {
        ++calls;
        if (hold && !held) {
            auto keep = [this](platform::async::Continuation<void> resume) { held = std::move(resume); };
            co_await platform::async::withContinuation<void>(keep);
        }
        co_return co_await inner->checkpoint(std::move(vault));
    }
    asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) override {
        ++calls;
        inventories.push_back(vaults);
        co_await inner->replaceVaults(std::move(vaults));
    }
    asio::awaitable<void> apply(VaultDelta delta, schema::VaultSummary vault, std::int64_t expected) override {
        ++calls;
        co_await inner->apply(std::move(delta), std::move(vault), expected);
    }

    std::shared_ptr<InMemoryReplicaStorage> inner;
    int calls = 0;
    bool hold = false;
    platform::async::Continuation<void> held;
    std::vector<std::vector<schema::VaultSummary>> inventories;
};

class ReaderTest : public testing::FakeServerTest {
protected:
    ReaderTest() : FakeServerTest(readerOptions()), reader(makeReader()) {}

    static schema::RealmScope scope(char vault = 'a', std::string item = kItem, std::string field = "password") {
        return schema::RealmScope{vaultID(vault), std::move(item), std::move(field)};
    }
    // Only starts the read; finish() or runUntil() has to drive the context before it can
    // complete. That lets a test have two reads under way at once. The lambda owns copies of the
    // reader handle and the scope, so the task does not depend on the arguments.
    async::Task<SecretBytes> startRead(schema::RealmScope target = scope()) {
        auto step = [reader = reader, target]() -> asio::awaitable<SecretBytes> {
            co_return co_await reader->readField(target);
        };
        return async::spawn(context.get_executor(), std::move(step));
    }
    // The value read, or how the read failed ("cancelled" for the task's own error).
    std::string outcomeOf(async::Task<SecretBytes>& task) {
        // A value gets a leading "=", so a field holding the text "notFound" would come back as
        // "=notFound" and cannot be mistaken for the error of that name.
        std::string value;
        std::string result;
        try {
            result = testing::outcome([&] { value = std::string(finish(task).view()); });
        } catch (const async::TaskCancelled&) {
            return "cancelled";
        }
        return result == "ok" ? "=" + value : result;
    }
    std::string read(schema::RealmScope target = scope()) {
        auto task = startRead(std::move(target));
        return outcomeOf(task);
    }
    void close() {
        auto step = [reader = reader]() -> asio::awaitable<void> { co_await reader->close(); };
        run(std::move(step));
    }
    std::string refresh(const std::shared_ptr<OnePasswordReplicaStorage>& storage) {
        return testing::outcome([&] {
            auto step = [reader = reader, storage]() -> asio::awaitable<void> { co_await reader->refresh(storage); };
            run(std::move(step));
        });
    }
    // The session of the reader's current attempt (signing in when needed).
    std::shared_ptr<NativeSession> currentSession() {
        // withSession returns no result, so the session leaves through a shared holder that the
        // operation captures. The returned handle keeps the object alive for closed() after the
        // reader has dropped it.
        auto held = std::make_shared<std::shared_ptr<NativeSession>>();
        auto step = [reader = reader, held]() -> asio::awaitable<void> {
            OnePasswordReader::SessionOperation keep = [held](std::shared_ptr<NativeSession> session) {
                *held = std::move(session);
                // The outer lambda is a plain function that stores the session at once; the
                // coroutine it returns captures nothing, so it cannot refer to a closure that is
                // already gone.
                return []() -> asio::awaitable<void> { co_return; }();
            };
            co_await reader->withSession(std::move(keep));
        };
        run(std::move(step));
        return *held;
    }
    bool closed(const std::shared_ptr<NativeSession>& session) {
        auto step = [session]() -> asio::awaitable<bool> { co_return (co_await session->observe()).closed; };
        return run(std::move(step));
    }

    std::shared_ptr<OnePasswordReader> reader;
};

// Both reads are started before either is waited for, so the second finds the attempt of the first
// and joins it, although it asks for another vault.
TEST_F(ReaderTest, ConcurrentCallersShareOneTokenLoadAndOneSignIn) {
    auto first = startRead();
    auto second = startRead(scope('b'));
    EXPECT_EQ(outcomeOf(first), "=pw");
    EXPECT_EQ(outcomeOf(second), "=pw");
    EXPECT_EQ(tokenLoads, 1);
    EXPECT_EQ(signIns(), 1u);

    // A sign-in that fails fails every waiter alike; the next call starts anew.
    close();
    // The fault answers a single request. The third and fourth read share the attempt that meets
    // it, so the load count goes from 1 to 2, not 3. The failure clears the connection, and the
    // read after them makes load number 3 and succeeds.
    vault.addFault({.path = "/api/v2/auth/complete", .status = 500});
    auto third = startRead();
    auto fourth = startRead();
    EXPECT_EQ(outcomeOf(third), "invalidResponse");
    EXPECT_EQ(outcomeOf(fourth), "invalidResponse");
    EXPECT_EQ(tokenLoads, 2);
    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(tokenLoads, 3);
}

TEST_F(ReaderTest, CloseDuringASignInCancelsItAndALaterCallSignsInAfresh) {
    close();  // no connection: returns at once
    holdToken = true;
    auto waiting = startRead();
    // Wait until the loader is really suspended. Without this, close() could run before the read
    // has stored its attempt, find nothing to cancel, and leave the read to sign in later.
    runUntil([&] { return static_cast<bool>(heldToken); });
    close();
    EXPECT_EQ(outcomeOf(waiting), "cancelled");
    EXPECT_EQ(signIns(), 0u);

    // Lifted first, or the loader would hold the next read too. That read makes the second token
    // load but the first sign-in, as the cancelled attempt never got past its token.
    holdToken = false;
    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(tokenLoads, 2);
    EXPECT_EQ(signIns(), 1u);
}

// A caller cancelled while it waits for the sign-in ends with the cancellation
// error once the sign-in has ended, not before; the session stays for the next
// caller, which neither loads the token nor signs in again.
TEST_F(ReaderTest, ACallerCancelledWhileTheSignInRunsLeavesTheSessionToTheNext) {
    holdToken = true;
    auto waiting = startRead();
    runUntil([&] { return static_cast<bool>(heldToken); });
    // Cancels the read alone: the sign-in task is detached from its callers and stays parked in
    // the loader. The poll that follows gives the cancellation its chance to end the read too
    // early.
    waiting.cancel();
    context.poll();
    EXPECT_FALSE(waiting.isFinished()) << "the sign-in has not ended yet";
    holdToken = false;
    heldToken.resume();
    EXPECT_EQ(outcomeOf(waiting), "cancelled");
    EXPECT_EQ(signIns(), 1u);

    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(tokenLoads, 1);
    EXPECT_EQ(signIns(), 1u);
}

// An operation that starts while close() still waits for the attempt it
// ended starts a new attempt at once and is served by it; close() closes only
// what the old attempt made (here nothing: it ends cancelled).
TEST_F(ReaderTest, AnOperationStartedWhileCloseWaitsStartsANewAttempt) {
    // With holdPastCancel the loader stays held after its task is cancelled, which keeps close()
    // waiting long enough for a second read to start beside it.
    holdToken = true;
    holdPastCancel = true;
    auto first = startRead();
    runUntil([&] { return static_cast<bool>(heldToken); });
    auto step = [reader = reader]() -> asio::awaitable<void> { co_await reader->close(); };
    auto closing = async::spawn(context.get_executor(), std::move(step));
    // Lets close() take and clear the connection before the second read starts; otherwise that
    // read would join the old attempt and end cancelled with it.
    context.poll();
    EXPECT_FALSE(closing.isFinished()) << "close() waits for the held attempt";

    holdToken = false;
    auto second = startRead();
    EXPECT_EQ(outcomeOf(second), "=pw");
    EXPECT_EQ(tokenLoads, 2);
    EXPECT_FALSE(closing.isFinished());

    heldToken.resume();
    finish(closing);
    EXPECT_EQ(outcomeOf(first), "cancelled");
    // Taken after close() has finished, to show that it closed nothing of the newer attempt. The
    // single sign-in counted below belongs to that attempt, as the first one ended at its token.
    const auto session = currentSession();
    EXPECT_FALSE(closed(session));
    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(tokenLoads, 2);
    EXPECT_EQ(signIns(), 1u);
}

TEST_F(ReaderTest, AResultThatArrivesAfterCloseIsTheCancellationError) {
    const auto session = currentSession();
    async::Continuation<void> gate;
    auto step = [reader = reader, &gate]() -> asio::awaitable<void> {
        OnePasswordReader::SessionOperation held = [&gate](std::shared_ptr<NativeSession>) -> asio::awaitable<void> {
            auto keep = [&gate](async::Continuation<void> resume) { gate = std::move(resume); };
            co_await async::withContinuation<void>(keep);
        };
        co_await reader->withSession(std::move(held));
    };
    auto operation = async::spawn(context.get_executor(), std::move(step));
    runUntil([&] { return static_cast<bool>(gate); });
    close();
    // close() does not wait for operations in progress: the session is closed while this one is
    // still suspended at the gate.
    EXPECT_TRUE(closed(session));
    // The operation itself now succeeds, but its attempt is no longer current, so withSession
    // drops the result and throws.
    gate.resume();
    EXPECT_THROW(finish(operation), async::TaskCancelled);
    EXPECT_EQ(read(), "=pw");  // a new attempt
    EXPECT_EQ(signIns(), 2u);
}

TEST_F(ReaderTest, ARefreshWhileOneRunsReturnsAtOnce) {
    auto held = std::make_shared<ProbeStorage>();
    held->hold = true;
    auto step = [reader = reader, held]() -> asio::awaitable<void> { co_await reader->refresh(held); };
    auto running = async::spawn(context.get_executor(), std::move(step));
    // Once the first checkpoint call is held, the refresh is past its guard and the flag is up.
    runUntil([&] { return static_cast<bool>(held->held); });

    auto other = std::make_shared<ProbeStorage>();
    EXPECT_EQ(refresh(other), "ok");
    EXPECT_EQ(other->calls, 0);  // not touched

    held->held.resume();
    finish(running);
    EXPECT_EQ(held->inventories.size(), 1u);
    EXPECT_EQ(held->inner->itemCount(), 4u);

    EXPECT_EQ(refresh(other), "ok");  // the guard is down again
    EXPECT_GT(other->calls, 0);
}

TEST_F(ReaderTest, ASessionRejectedInOneVaultWinsAndClosesTheSession) {
    const auto session = currentSession();
    // Vault b fails with a server error and vault c with a rejection. The run has to report the
    // rejection, although b is listed first, because only that error makes withSession close the
    // session.
    vault.addFault({.path = "/api/v2/vault/" + vaultID('b') + "/0/items", .status = 500});
    vault.addFault({.path = "/api/v2/vault/" + vaultID('c') + "/0/items", .status = 401});
    auto storage = std::make_shared<ProbeStorage>();
    EXPECT_EQ(refresh(storage), "sessionRejected");

    ASSERT_EQ(storage->inventories.size(), 1u);
    EXPECT_EQ(storage->inventories[0].size(), 3u);  // every summary was read
    const auto personal = storage->inner->storedVault(vaultID('a'));
    ASSERT_TRUE(personal);
    EXPECT_EQ(personal->items.size(), 2u);
    EXPECT_FALSE(storage->inner->storedVault(vaultID('b')));
    EXPECT_TRUE(closed(session));

    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(signIns(), 2u);
}

TEST_F(ReaderTest, OtherErrorsKeepTheSession) {
    EXPECT_EQ(read(), "=pw");
    // Each fault serves one request, so the read after it shows whether the session survived. 500
    // gives invalidResponse and a missing field gives notFound, both without a new sign-in; 403
    // gives sessionRejected, and the next read signs in for the second time.
    vault.addFault({.path = "/api/v1/vault/" + vaultID('a') + "/item/" + kItem, .status = 500});
    EXPECT_EQ(read(), "invalidResponse");
    EXPECT_EQ(read(scope('a', kItem, "nothing")), "notFound");
    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(signIns(), 1u);
    vault.addFault({.path = "/api/v1/vault/" + vaultID('a') + "/item/" + kItem, .status = 403});
    EXPECT_EQ(read(), "sessionRejected");
    EXPECT_EQ(read(), "=pw");
    EXPECT_EQ(signIns(), 2u);
}

TEST_F(ReaderTest, ChecksThatNeedNoServerComeBeforeAnySignIn) {
    auto resolveStep = [reader = reader]() -> asio::awaitable<schema::RealmScope> {
        // Both identifiers have 26 characters, so they are lower-cased without the server. The
        // field keeps its case, as "Field/x" shows.
        schema::RealmScope upper{std::string(26, 'A'), "0123456789ABCDEFGHIJKLMNOP", "Field/x"};
        co_return co_await reader->resolve(std::move(upper));
    };
    EXPECT_EQ(run(std::move(resolveStep)),
              (schema::RealmScope{vaultID('a'), "0123456789abcdefghijklmnop", "Field/x"}));
    EXPECT_EQ(read(schema::RealmScope{vaultID('a').substr(1), kItem, "password"}), "invalidResponse");
    const auto sshKey = [&](schema::RealmScope target) {
        return testing::outcome([&] {
            auto step = [reader = reader, target]() -> asio::awaitable<OnePasswordSSHMaterial> {
                co_return co_await reader->readSSHKey(target);
            };
            const auto material = run(std::move(step));
            EXPECT_EQ(material.privateKey.view(), "PRIVATE\n");
            EXPECT_EQ(material.publicKey, "ssh-ed25519 AAAA");
        });
    };
    EXPECT_EQ(sshKey(scope('a', kKeyItem, "Private_Key")), "invalidResponse");
    EXPECT_EQ(tokenLoads, 0);

    // readSSHKey checks only the field name before signing in, so a vault given by name costs a
    // token load before it is refused. The next call uses the session that this one left behind.
    EXPECT_EQ(sshKey(schema::RealmScope{"Personal", kKeyItem, "private_key"}), "invalidResponse");
    EXPECT_EQ(tokenLoads, 1);  // signed in, then refused by the item read
    EXPECT_EQ(sshKey(scope('a', kKeyItem, "private_key")), "ok");

    auto byName = [reader = reader]() -> asio::awaitable<schema::RealmScope> {
        schema::RealmScope named{vaultID('a'), "deploy KEY", "private_key"};
        co_return co_await reader->resolve(std::move(named));
    };
    EXPECT_EQ(run(std::move(byName)).item, kKeyItem);
}

}  // namespace
}  // namespace velthor::core::vault
