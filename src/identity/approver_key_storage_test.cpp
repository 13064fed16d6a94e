/*
 * Exercises the device key storage and its timing hook against a file store, in-memory stores and
 * the storage's own memory backend. Each test builds a loop, then a store, then the storage, and
 * drives the awaitables with the loop. The storage tests check what a call returns and, where a
 * keychain is used, what the store holds afterwards. The timing tests collect events in a vector
 * captured by reference, so that vector must outlive every operation carrying the observer.
 */
#include "identity/approver_key_storage.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "identity/enrollment_test_support.hpp"
#include "identity/keychain_test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using platform::async::TestLoop;
namespace Timing = ApprovalIdentityTiming;

constexpr std::string_view service = "me.qlx.velthor.identity";

// The file store test expects an account's file to be named by the hex of its bytes, two digits
// each: "ve" gives 7665, and the 29-character private key account gives 58 digits.
std::string hexOf(std::string_view text) { return base::encodeHex(base::asBytes(text)); }

TEST(ApproverKeyStorage, CreatesTheKeyOnceInAPrivateItemAndKeepsIt) {
    TestLoop loop;
    platform::testing::TempDirectory directory;
    platform::FileSecretStore keychain(directory.path());
    ApproverKeyStorage storage(loop.executor(), keychain, std::string(service));

    // An absent item comes back as an empty optional, since only signingKey() goes on from the
    // read to createKey().
    EXPECT_FALSE(loop.run(storage.existingSigningKey()).has_value());
    EXPECT_TRUE(keychain.listAccounts(service).empty()) << "a read must not create the key";

    // The first call finds nothing and stores a new key; the second stops at the read, so equal
    // identities show that the key was reused.
    const ApproverSigningKey created = loop.run(storage.signingKey());
    const ApproverSigningKey again = loop.run(storage.signingKey());
    EXPECT_EQ(again.identity(), created.identity());

    // The item: the raw scalar alone, under the exact service and account, in
    // a file only this user can read.
    const auto item = keychain.readItem(service, ApproverKeyStorage::privateKeyKey);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->value, created.privateKey().raw());
    EXPECT_TRUE(item->generic.empty());
    EXPECT_EQ(keychain.listAccounts(service), std::vector<std::string>{"_velthor_approver_private_key"});
    const auto path = directory / std::string(service) / hexOf(ApproverKeyStorage::privateKeyKey);
    EXPECT_EQ(platform::testing::fileMode(path), 0600);
    EXPECT_EQ(platform::testing::fileMode(directory / std::string(service)), 0700);

    // Another storage on the same keychain (a later process) finds the key.
    ApproverKeyStorage later(loop.executor(), keychain, std::string(service));
    // existingSigningKey() cannot create a key, so a result here must come from the item the first
    // storage wrote.
    const auto found = loop.run(later.existingSigningKey());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->identity(), created.identity());
}

// signingKey() reads before it creates, and an invalid scalar throws out of that read. createKey()
// is therefore not reached and the bad item stays in place.
TEST(ApproverKeyStorage, AStoredValueThatIsNoKeyFailsEveryCallAndIsNeverReplaced) {
    struct Case {
        const char* name;
        Bytes stored;
    };
    // The 31 and 33 byte values fail the length check. The other two have the right length and
    // fail later, because a P-256 scalar must lie between 1 and the group order minus 1.
    const Case cases[] = {
        {"31 bytes", Bytes(31, 0x11)},
        {"33 bytes", Bytes(33, 0x11)},
        {"zero scalar", Bytes(32, 0x00)},
        {"scalar above the group order", Bytes(32, 0xff)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLoop loop;
        platform::InMemorySecretStore keychain;
        keychain.write(service, ApproverKeyStorage::privateKeyKey, c.stored);
        ApproverKeyStorage storage(loop.executor(), keychain, std::string(service));

        EXPECT_EQ(failureOf([&] { (void)loop.run(storage.existingSigningKey()); }),
                  "identity.invalidApproverPrivateKey");
        EXPECT_EQ(failureOf([&] { (void)loop.run(storage.signingKey()); }), "identity.invalidApproverPrivateKey");
        // Read straight from the store, because the storage itself would fail on this item before
        // its bytes could be compared.
        const auto kept = keychain.read(service, ApproverKeyStorage::privateKeyKey);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(Bytes(kept->begin(), kept->end()), c.stored);
    }
}

TEST(ApproverKeyStorage, ConcurrentFirstCallsCreateOneKey) {
    TestLoop loop;
    platform::InMemorySecretStore keychain;
    ApproverKeyStorage storage(loop.executor(), keychain, std::string(service));
    std::vector<platform::async::Task<ApproverSigningKey>> calls;
    // All three operations are spawned before any result is awaited. Whichever runs first creates
    // the key inside its isolated step, and the other two then find it on their read.
    for (int i = 0; i < 3; ++i) calls.push_back(platform::async::spawn(loop.executor(), storage.signingKey()));
    const ApproverSigningKey first = loop.run(calls[0].value());
    // The loop awaits the first task a second time, so a task's value must stay available after it
    // has been taken once.
    for (const auto& call : calls) EXPECT_EQ(loop.run(call.value()).identity(), first.identity());
    const auto stored = keychain.read(service, ApproverKeyStorage::privateKeyKey);
    ASSERT_TRUE(stored.has_value());
    // Matching identities alone would not show which scalar was kept; this ties the key handed out
    // to the stored item.
    EXPECT_EQ(*stored, first.privateKey().raw());
}

TEST(ApproverKeyStorage, MemoryBackendKeepsItsKeyInTheObject) {
    TestLoop loop;
    ApproverKeyStorage storage(loop.executor(), ApproverKeyStorage::Memory{});
    // The memory backend starts with an empty optional, so it reports a missing key just as an
    // empty keychain does.
    EXPECT_FALSE(loop.run(storage.existingSigningKey()).has_value());
    const ApproverSigningKey created = loop.run(storage.signingKey());
    const auto found = loop.run(storage.existingSigningKey());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->identity(), created.identity());
}

// The observer is bound only while the operation is started; the read runs
// later on the storage's strand and still reports to it.
TEST(ApproverKeyStorage, TheKeychainReadReportsOneSpanToTheObserverBoundAtTheCall) {
    TestLoop loop;
    RecordingSecretStore keychain;
    ApproverKeyStorage storage(loop.executor(), keychain, std::string(service));
    std::vector<Timing::Event> events;
    // The scope ends when this lambda returns, before the loop runs the operation. That works
    // because existingSigningKey() is a plain function that copies the bound observer into its
    // step before returning the awaitable. As a coroutine it would first look for the observer
    // when resumed, after the binding was gone.
    const auto startedObserved = [&](auto operation) {
        const Timing::ObserverScope scope(Timing::Observer([&](const Timing::Event& event) { events.push_back(event); }));
        return operation();
    };

    // No item yet: still one successful read.
    auto missing = startedObserved([&] { return storage.existingSigningKey(); });
    EXPECT_FALSE(loop.run(std::move(missing)).has_value());
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].stage, Timing::Stage::signingKeyRead);
    EXPECT_EQ(events[0].status, Timing::Status::success);

    (void)loop.run(storage.signingKey());  // unobserved: reports nothing
    // This call reads the keychain too, but it captured no observer, so measure() runs the read
    // without a span and the count stays at 1.
    EXPECT_EQ(events.size(), 1U);

    auto present = startedObserved([&] { return storage.existingSigningKey(); });
    EXPECT_TRUE(loop.run(std::move(present)).has_value());
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].status, Timing::Status::success);
    // Equal start times are accepted, since two reads may fall on the same clock reading.
    EXPECT_GE(events[1].startNanoseconds, events[0].startNanoseconds);

    // A failing read is reported as a failure and reaches the caller unchanged.
    keychain.failReads = true;
    // The store's error is thrown inside measure(), which reports the span and then rethrows. It
    // is no cancellation, so the status is failure.
    auto failing = startedObserved([&] { return storage.existingSigningKey(); });
    EXPECT_THROW(loop.run(std::move(failing)), platform::SecretStoreError);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[2].status, Timing::Status::failure);
}

TEST(ApprovalIdentityTiming, MeasureReportsTheOutcomeAndPassesTheErrorOnUnchanged) {
    struct Case {
        const char* name;
        std::function<int()> body;
        Timing::Status status;
        std::string failure;
    };
    // Each body goes through both forms of measure(). The last column is the text expected from
    // failureOf(), with "ok" for the body that returns 7.
    const Case cases[] = {
        {"success", [] { return 7; }, Timing::Status::success, "ok"},
        {"task cancelled", []() -> int { throw platform::async::TaskCancelled(); }, Timing::Status::cancelled,
         "cancelled"},
        {"other failure", []() -> int { throw RealmProtocolError(RealmProtocolErrorCode::invalidToken); },
         Timing::Status::failure, "protocol.invalidToken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Timing::Event> events;
        const Timing::ObserverScope scope(Timing::Observer([&](const Timing::Event& event) { events.push_back(event); }));
        // The synchronous form.
        EXPECT_EQ(failureOf([&] { EXPECT_EQ(Timing::measure(Timing::Stage::credentialVerify, c.body), 7); }),
                  c.failure);
        // The asynchronous form, run later on the executor.
        TestLoop loop;
        auto body = c.body;
        // The body is passed as a parameter, not captured: the coroutine starts only when awaited,
        // after this temporary lambda is destroyed, and its frame keeps parameters but not
        // captures.
        auto measured = Timing::measure(Timing::Stage::sshBiscuit, [](std::function<int()> run) -> asio::awaitable<int> {
            co_return run();
        }(body));
        EXPECT_EQ(failureOf([&] { EXPECT_EQ(loop.run(std::move(measured)), 7); }), c.failure);

        // One event from each form, in the order they ran: the synchronous one first, then the one
        // driven by the loop.
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[0].stage, Timing::Stage::credentialVerify);
        EXPECT_EQ(events[1].stage, Timing::Stage::sshBiscuit);
        for (const auto& event : events) EXPECT_EQ(event.status, c.status);
    }
    EXPECT_EQ(schema::rawValue(Timing::Status::cancelled), 2);
    EXPECT_EQ(schema::rawValue(Timing::Status::failure), 1);
}

}  // namespace
}  // namespace velthor::identity
