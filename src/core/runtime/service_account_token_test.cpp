// Token storage: the format test, per-realm items, the legacy migration and
// retainOnly over the in-memory secret store; the token client's answers with
// and without an enrolled realm.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/runtime/service_account_token_client.hpp"
#include "fakes/broker/drive.hpp"
#include "platform/async/task.hpp"

namespace velthor::core::runtime {
namespace {

namespace async = platform::async;
using Code = protocol::ServiceAccountTokenErrorCode;

const std::string kToken = "ops_first-token";
const std::string kOtherToken = "ops_second-token";

// The in-memory store whose calls fail while `failing` is set.
class FlakyStore final : public platform::SecretStore {
public:
    // Each override calls check() before it touches inner, so a refused call changes nothing.
    std::optional<platform::SecretItem> readItem(std::string_view service, std::string_view account) override {
        check();
        return inner.readItem(service, account);
    }
    void writeItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> value,
                   std::span<const std::uint8_t> generic) override {
        check();
        inner.writeItem(service, account, value, generic);
    }
    platform::SecretItem createItemIfAbsent(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> value,
                                            std::span<const std::uint8_t> generic) override {
        check();
        return inner.createItemIfAbsent(service, account, value, generic);
    }
    bool remove(std::string_view service, std::string_view account) override {
        check();
        return inner.remove(service, account);
    }
    std::vector<std::string> listAccounts(std::string_view service) override {
        check();
        return inner.listAccounts(service);
    }

    // The helpers from here on use inner directly: they work while failing is set, and put can
    // plant what the storage would not write, such as a malformed token or an attribute naming
    // another realm.
    void put(std::string_view account, std::string_view token, std::string_view generic) {
        inner.writeItem(kServiceAccountTokenService, account, base::asBytes(token), base::asBytes(generic));
    }
    std::optional<std::string> tokenAt(std::string_view account) {
        auto item = inner.readItem(kServiceAccountTokenService, account);
        return item ? std::optional<std::string>(std::string(item->value.view())) : std::nullopt;
    }
    std::string genericAt(std::string_view account) {
        auto item = inner.readItem(kServiceAccountTokenService, account);
        return item ? std::string(base::asText(item->generic)) : std::string("<none>");
    }
    std::vector<std::string> accounts() { return inner.listAccounts(kServiceAccountTokenService); }

    platform::InMemorySecretStore inner;
    bool failing = false;

private:
    void check() const {
        if (failing) {
            throw platform::SecretStoreError(platform::SecretStoreErrorCode::io, "refused", 5);
        }
    }
};

// "ok" or the token error's case.
template <class F>
std::string outcome(F&& operation) {
    // Only token errors become text. Another exception, such as an untranslated SecretStoreError,
    // leaves here and fails the test.
    try {
        operation();
        return "ok";
    } catch (const protocol::ServiceAccountTokenError& error) {
        return rawName(error.code());
    }
}

// Covers both sides of the length limits: 4 and 5 bytes at the short end, 4 + 16380 = 16384 and 4
// + 16381 = 16385 at the long end. The space (0x20) and 0x7F are the nearest values outside the
// accepted byte range.
TEST(ServiceAccountTokenFormat, AcceptsOnlyPrefixedPrintableTokensOfFiveTo16384Bytes) {
    const struct {
        std::string token;
        bool valid;
        const char* what;
    } cases[] = {
        {"ops_x", true, "5 bytes: the prefix and one character"},
        {"ops_", false, "4 bytes"},
        {"", false, "empty"},
        {"ops_" + std::string(16380, 'a'), true, "16384 bytes"},
        {"ops_" + std::string(16381, 'a'), false, "16385 bytes"},
        {"ops_a b", false, "a space"},
        {"ops_a\tb", false, "a tab"},
        {"ops_a\nb", false, "a line feed"},
        {"ops_a\x7F", false, "0x7F"},
        {"ops_a\x80", false, "a byte above 0x7F"},
        {"opx_abc", false, "a wrong prefix"},
        {"OPS_abc", false, "the prefix in another case"},
        {"ops_!~{}", true, "printable punctuation"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { validateServiceAccountToken(base::asBytes(c.token)); }),
                  c.valid ? "ok" : "invalidToken")
            << c.what;
    }
}

// Runs the storage over a store that can be made to fail. store is declared before storage because
// the closures made by secretStore keep a reference to it; members are built in this order and
// destroyed in reverse.
class TokenStorageTest : public ::testing::Test {
protected:
    FlakyStore store;
    ServiceAccountTokenStorage storage{ServiceAccountTokenStorage::Items::secretStore(store)};

    // Folds the three outcomes of a read into one string: the token, "none", or the error's name.
    // answer changes only when a token came back, so "none" stands for an empty optional without
    // an error.
    std::string read(std::string_view realm) {
        std::string answer = "none";
        const std::string result = outcome([&] {
            if (auto token = storage.read(realm)) {
                answer = std::string(token->view());
            }
        });
        return result == "ok" ? answer : result;
    }
};

TEST_F(TokenStorageTest, WritesOneItemPerRealmTaggedWithTheRealm) {
    storage.write(base::asBytes(kToken), "R");
    storage.write(base::asBytes(kOtherToken), "R");
    storage.write(base::asBytes(kToken), "S");
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"service-account-token:R", "service-account-token:S"}));
    EXPECT_EQ(store.genericAt("service-account-token:R"), "R");
    EXPECT_EQ(read("R"), kOtherToken);
    EXPECT_EQ(read("S"), kToken);
    EXPECT_EQ(read("T"), "none");

    EXPECT_EQ(outcome([&] { storage.write(base::asBytes(std::string_view("ops_a b")), "R"); }), "invalidToken");
    EXPECT_EQ(read("R"), kOtherToken);

    storage.remove("R");
    storage.remove("R");  // absent: still a success
    EXPECT_EQ(read("R"), "none");
}

// Both items are planted past the storage, since its own write tags an item with its realm and
// refuses a space. A foreign attribute reads as no item, a malformed token as an error.
TEST_F(TokenStorageTest, AnItemOfAnotherRealmOrAMalformedTokenIsNotHandedOut) {
    store.put("service-account-token:R", kToken, "S");
    EXPECT_EQ(read("R"), "none");
    EXPECT_EQ(store.tokenAt("service-account-token:R"), kToken);  // left in place

    store.put("service-account-token:T", "ops_a b", "T");
    EXPECT_EQ(read("T"), "invalidToken");
    EXPECT_TRUE(store.tokenAt("service-account-token:T"));
}

// Narrows three items to one and then to none, so the second call also shows that a realm kept
// earlier gets no lasting protection.
TEST_F(TokenStorageTest, RetainOnlyKeepsTheNamedRealmOrNothing) {
    for (const char* realm : {"R", "S", "T"}) {
        storage.write(base::asBytes(kToken), realm);
    }
    storage.retainOnly("R");
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"service-account-token:R"}));
    storage.retainOnly(std::nullopt);
    EXPECT_TRUE(store.accounts().empty());
}

// Each row runs one operation that triggers the migration, then compares R's token and the full
// account list, which would also show a legacy account left behind. In the row for S, the item's
// own attribute decides where the token goes, not the realm being read.
TEST_F(TokenStorageTest, LegacyMigrationTable) {
    const struct {
        const char* what;
        std::optional<std::string> legacyGeneric;  // none: no legacy item
        std::string legacyToken;
        std::optional<std::string> existingR;      // R's item before
        bool retainNone;                           // the first operation is retainOnly(none), else read(R)
        std::optional<std::string> expectedR;      // R's token afterwards
        std::vector<std::string> expectedAccounts;
    } cases[] = {
        {"legacy of R moves to R", "R", kToken, std::nullopt, false, kToken, {"service-account-token:R"}},
        {"an existing item of R wins", "R", kToken, kOtherToken, false, kOtherToken, {"service-account-token:R"}},
        {"empty generic takes the realm read", "", kToken, std::nullopt, false, kToken, {"service-account-token:R"}},
        {"empty generic and no realm: deleted", "", kToken, std::nullopt, true, std::nullopt, {}},
        {"a malformed legacy token is dropped", "R", "ops_ bad", std::nullopt, false, std::nullopt, {}},
        {"legacy of S moves to S", "S", kToken, std::nullopt, false, std::nullopt, {"service-account-token:S"}},
        {"no legacy item", std::nullopt, "", kOtherToken, false, kOtherToken, {"service-account-token:R"}},
    };
    for (const auto& c : cases) {
        // A new store and storage per row, because a storage that has finished its migration would
        // skip the next row's legacy item.
        FlakyStore fresh;
        ServiceAccountTokenStorage subject(ServiceAccountTokenStorage::Items::secretStore(fresh));
        if (c.legacyGeneric) {
            fresh.put(kLegacyServiceAccountTokenAccount, c.legacyToken, *c.legacyGeneric);
        }
        if (c.existingR) {
            fresh.put("service-account-token:R", *c.existingR, "R");
        }
        // retainOnly(none) passes no realm to the migration, which read cannot do; with an empty
        // attribute there is then no realm to choose.
        if (c.retainNone) {
            subject.retainOnly(std::nullopt);
        } else {
            auto token = subject.read("R");
            EXPECT_EQ(token ? std::optional<std::string>(std::string(token->view())) : std::nullopt, c.expectedR)
                << c.what;
        }
        EXPECT_EQ(fresh.accounts(), c.expectedAccounts) << c.what;
        EXPECT_EQ(fresh.tokenAt("service-account-token:R"), c.expectedR) << c.what;
    }
}

// The first read fails at the legacy lookup, before the pass is marked done, so the second read
// migrates and finds the token under R.
TEST_F(TokenStorageTest, MigrationRunsOncePerStorageAndAgainAfterAStoreFailure) {
    store.put(kLegacyServiceAccountTokenAccount, kToken, "R");
    store.failing = true;
    EXPECT_EQ(read("R"), "storageUnavailable");
    store.failing = false;
    EXPECT_EQ(read("R"), kToken);
    // Done for this storage: a legacy item written now stays where it is.
    store.put(kLegacyServiceAccountTokenAccount, kOtherToken, "S");
    // A second pass would have moved this token to S, and the read would have returned it.
    EXPECT_EQ(read("S"), "none");
    EXPECT_EQ(store.tokenAt(kLegacyServiceAccountTokenAccount), kOtherToken);
}

TEST_F(TokenStorageTest, EveryStoreFailureIsStorageUnavailable) {
    // Completing the migration first, on an empty store, makes the later failures come from each
    // operation's own store call rather than from the legacy lookup.
    storage.migrateLegacy(std::nullopt);
    store.failing = true;
    EXPECT_EQ(read("R"), "storageUnavailable");
    EXPECT_EQ(outcome([&] { storage.write(base::asBytes(kToken), "R"); }), "storageUnavailable");
    EXPECT_EQ(outcome([&] { storage.remove("R"); }), "storageUnavailable");
    EXPECT_EQ(outcome([&] { storage.retainOnly("R"); }), "storageUnavailable");
}

// Puts the live client over the base fixture's store and storage. The realm lookup reads enrolled
// at each call, so a test switches realm by assigning it.
class TokenClientTest : public TokenStorageTest {
protected:
    std::optional<std::string> enrolled;
    asio::io_context context;
    // The storage pointer is built from an empty shared_ptr, so it refers to the fixture's storage
    // without owning it and never deletes it. storage is a base class member and is therefore
    // destroyed after client.
    protocol::ServiceAccountTokenClient client = liveServiceAccountTokenClient(
        [this]() -> asio::awaitable<std::optional<std::string>> { co_return enrolled; },
        RealmApprovalTokens::live(std::shared_ptr<ServiceAccountTokenStorage>(std::shared_ptr<void>(), &storage)));

    template <class F>
    auto run(F body) {
        auto task = async::spawn(context.get_executor(), std::move(body));
        return velthor::testing::finishTask(context, task);
    }
    std::string isPresent() {
        bool present = false;
        const auto result = outcome([&] { present = run([this] { return client.isPresent(); }); });
        return result == "ok" ? (present ? "true" : "false") : result;
    }
    std::string load() {
        std::string token;
        const auto result = outcome([&] { token = std::string(run([this] { return client.load(); }).view()); });
        return result == "ok" ? token : result;
    }
    std::string replace(std::string_view token) {
        return outcome([&] {
            // token is only a view; it stays valid because run finishes the coroutine before
            // replace returns.
            run([this, token]() -> asio::awaitable<void> { co_await client.replace(SecretBytes(token)); });
        });
    }
    std::string remove() {
        return outcome([&] { run([this] { return client.remove(); }); });
    }
};

// A token for R is in the store from the start, yet isPresent and load do not find it without an
// enrolment. replace must leave the count at one, and remove then clears R's item through
// retainOnly(none).
TEST_F(TokenClientTest, WithoutAnEnrolledRealm) {
    store.put("service-account-token:R", kToken, "R");
    EXPECT_EQ(isPresent(), "false");
    EXPECT_EQ(load(), "missingToken");
    EXPECT_EQ(replace(kToken), "missingToken");
    EXPECT_EQ(store.accounts().size(), 1U);
    EXPECT_EQ(remove(), "ok");
    EXPECT_TRUE(store.accounts().empty());
}

// S's token stays in the store as a check that calls for R neither report nor delete it. R goes
// from absent, through a rejected and an accepted replace, to removed.
TEST_F(TokenClientTest, WorksOnTheEnrolledRealmsToken) {
    enrolled = "R";
    store.put("service-account-token:S", kOtherToken, "S");
    EXPECT_EQ(isPresent(), "false");
    EXPECT_EQ(load(), "missingToken");
    EXPECT_EQ(replace("ops_a b"), "invalidToken");
    EXPECT_EQ(replace(kToken), "ok");
    EXPECT_EQ(isPresent(), "true");
    EXPECT_EQ(load(), kToken);
    EXPECT_EQ(remove(), "ok");
    EXPECT_EQ(isPresent(), "false");
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"service-account-token:S"}));

    store.put("service-account-token:R", "ops_ bad", "R");
    EXPECT_EQ(isPresent(), "invalidToken");
    // By now the migration is done, so the next failure comes from reading R's own item. That read
    // precedes the format test, hence storageUnavailable although the stored token is still
    // malformed.
    store.failing = true;
    EXPECT_EQ(load(), "storageUnavailable");
}

TEST_F(TokenClientTest, TheUnimplementedValueFailsEveryOperationNamingIt) {
    client = protocol::ServiceAccountTokenClient::unimplemented();
    // Returns the message of the expected exception; the "no failure" text makes a call that
    // succeeds show up as a readable mismatch. Another exception type escapes and fails the test.
    const auto message = [&](auto operation) {
        try {
            run(operation);
        } catch (const protocol::UnimplementedTokenOperation& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    // The remove operation reports itself as delete, so the expected text differs from the
    // member's name.
    EXPECT_EQ(message([this] { return client.remove(); }), "Unimplemented: 'ServiceAccountTokenClient.delete'");
    EXPECT_EQ(message([this] { return client.isPresent(); }), "Unimplemented: 'ServiceAccountTokenClient.isPresent'");
    EXPECT_EQ(message([this] { return client.load(); }), "Unimplemented: 'ServiceAccountTokenClient.load'");
    EXPECT_EQ(message([this]() -> asio::awaitable<void> { co_await client.replace(SecretBytes()); }),
              "Unimplemented: 'ServiceAccountTokenClient.replace'");
}

}  // namespace
}  // namespace velthor::core::runtime
