// The vault sync and item references against the server stand-in over
// loopback TLS: full and delta syncs into the in-memory storage, the page
// refusals, and lookups by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "core/vault/errors.hpp"
#include "core/vault/fake_server_test_support.hpp"
#include "core/vault/in_memory_replica_storage.hpp"
#include "core/vault/test_support.hpp"
#include "base/ascii.hpp"

namespace velthor::core::vault {
namespace {

using testing::bridgeSRP;
using testing::vaultID;
using velthor::testing::FakeVault;
using velthor::testing::FakeVaultAccess;
using velthor::testing::FakeVaultItem;
using velthor::testing::VaultFault;

// Item identifiers in upper case, as the server may write them.
std::string itemUUID(int n) {
    // 4 + 20 + 2 gives the 26 characters of an identifier; the last two, at 24 and 25, become the
    // decimal digits of n. itemUUID(7) ends in "07", and n has to stay within 0 to 99 for the
    // digits to be right.
    std::string id = "ITEM" + std::string(20, 'X') + "00";
    id[24] = static_cast<char>('0' + n / 10);
    id[25] = static_cast<char>('0' + n % 10);
    return id;
}
// The form that deltas and the storage use as an item's id, since the session lower-cases what the
// server sends.
std::string itemID(int n) {
    return base::asciiLowercased(itemUUID(n));
}

// The title and password are pasted into the JSON without escaping, so callers must not pass
// quotes or backslashes. updatedAt is left unset on purpose of no test but one: the full sync
// checks that it arrives as absent.
FakeVaultItem login(int n, std::string title, std::string password = "pw") {
    FakeVaultItem item;
    item.uuid = itemUUID(n);
    item.overviewJSON = R"({"title":")" + title + R"(","url":"https://example.com"})";
    item.detailsJSON = R"({"fields":[{"id":"password","value":")" + password + R"("}]})";
    item.createdAt = "2024-01-01T00:00:00Z";
    return item;
}

FakeVault::Options syncOptions() {
    FakeVault::Options options;
    options.deviceRegistered = true;
    // Two changes a page splits the five items of the first vault over three pages, which end at
    // versions 2, 4 and 5.
    options.pageSize = 2;
    const std::vector<FakeVaultAccess> access{FakeVaultAccess{.acl = 0x20, .keyset = 0}};
    // "Shared" and "SHARED" differ only in case, so a lookup by that name finds two vaults.
    options.vaults = {
        {vaultID('a'), "Personal", access, {login(1, "Web Login"), login(2, "Mail"), login(3, "Bank"), login(4, "Shop"), login(5, "Old")}},
        {vaultID('b'), "Shared", access, {login(1, "Router")}},
        {vaultID('c'), "SHARED", access, {}},
        {vaultID('d'), "Trailing ", access, {}},
    };
    // The page entry of this item lacks its details, which makes the session fetch them with a
    // request of their own.
    options.vaults[1].items[0].detailsInPage = false;
    // "Y" archives the item: it is still synced and stored, unlike one marked "D".
    options.vaults[0].items[4].trashed = "Y";
    return options;
}

class VaultSyncTest : public testing::FakeServerTest {
protected:
    VaultSyncTest() : FakeServerTest(syncOptions()) {}

    // Opens a session without a reader, so that a test can call vaultDelta, resolve and
    // itemDetails directly.
    std::shared_ptr<NativeSession> openTestSession() {
        auto step = [this]() -> asio::awaitable<std::shared_ptr<NativeSession>> {
            co_return co_await openSession(context.get_executor(), SecretBytes(std::string_view(vault.token())),
                                           bridgeSRP, transport);
        };
        return run(std::move(step));
    }

    // Gives "ok" or the name of the error, so a test can compare either with a plain string.
    std::string refresh(const std::shared_ptr<OnePasswordReader>& reader,
                        const std::shared_ptr<OnePasswordReplicaStorage>& storage) {
        return testing::outcome([&] {
            auto step = [reader, storage]() -> asio::awaitable<void> { co_await reader->refresh(storage); };
            run(std::move(step));
        });
    }

    // Asks for one page of the first vault. `out` is written after the call has succeeded, so on
    // an error it keeps what it held before.
    std::string delta(const std::shared_ptr<NativeSession>& session, std::int64_t since, VaultDelta* out = nullptr) {
        return testing::outcome([&] {
            auto step = [session, since]() -> asio::awaitable<VaultDelta> {
                co_return co_await session->vaultDelta(vaultID('a'), since);
            };
            VaultDelta page = run(std::move(step));
            if (out != nullptr) {
                *out = std::move(page);
            }
        });
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty storage
    // and its first refresh asks from version 0.
    std::shared_ptr<InMemoryReplicaStorage> storage =
        std::make_shared<InMemoryReplicaStorage>([] { return std::int64_t{1'700'000'000}; });
};

// The map is ordered by id, so the result is ascending and can be compared with a list written in
// that order.
std::vector<std::string> itemIDs(const StoredReplicaVault& vault) {
    std::vector<std::string> out;
    for (const auto& [id, item] : vault.items) {
        out.push_back(id);
    }
    return out;
}

TEST_F(VaultSyncTest, AFullSyncThenADeltaSyncFromTheStoredVersion) {
    // One reader serves both refreshes below; the sign-in count at the end depends on that.
    const auto reader = makeReader();
    ASSERT_EQ(refresh(reader, storage), "ok");
    const std::string a = "/api/v2/vault/" + vaultID('a');
    const std::string b = "/api/v2/vault/" + vaultID('b');
    // Each request starts at the version the page before it reached: 0, then 2, then 4. The third
    // page is complete at 5, so nothing asks from 5 yet.
    EXPECT_EQ(targets(a), (std::vector<std::string>{a + "/0/items", a + "/2/items", a + "/4/items"}));
    EXPECT_EQ(targets(b), (std::vector<std::string>{b + "/0/items"}));
    // The item whose page entry had no details cost one request.
    EXPECT_EQ(targets("/api/v1/vault/"), (std::vector<std::string>{"/api/v1/vault/" + vaultID('b') + "/item/" + itemID(1)}));
    EXPECT_FALSE(storage->emptyListMarked()) << "the account lists vaults";

    const auto personal = storage->storedVault(vaultID('a'));
    ASSERT_TRUE(personal);
    // Five items put the vault at version 5, and the last page's version becomes the checkpoint.
    EXPECT_EQ(personal->checkpoint, 5);
    EXPECT_EQ(personal->summary, (schema::VaultSummary{vaultID('a'), "Personal", vault.accountUuid()}));
    EXPECT_EQ(itemIDs(*personal), (std::vector<std::string>{itemID(1), itemID(2), itemID(3), itemID(4), itemID(5)}));
    const ReplicaItem& first = personal->items.at(itemID(1));
    // Names are collected from "title" and then "name"; this overview has just a title, so there
    // is one entry.
    EXPECT_EQ(first.names, std::vector<std::string>{"Web Login"});
    EXPECT_EQ(first.createdAt, "2024-01-01T00:00:00Z");
    EXPECT_FALSE(first.updatedAt);
    EXPECT_EQ(std::string(fieldValue(first, "password").view()), "pw");
    EXPECT_EQ(personal->items.at(itemID(5)).state, "archived");
    // This password came through the separate details request, yet it is stored like those read
    // from a page.
    EXPECT_EQ(std::string(fieldValue(storage->storedVault(vaultID('b'))->items.at(itemID(1)), "password").view()), "pw");

    // Four changes: two pages from the stored version 5; the other vaults ask
    // from theirs and get nothing.
    vault.putItem(vaultID('a'), login(1, "Web Login 2", "new"));
    // The first of two ways to lose an item: here it is removed outright, while item 3 below stays
    // on the server with the mark "D". Both must vanish from the storage.
    vault.removeItem(vaultID('a'), itemUUID(2));
    FakeVaultItem trashed = login(3, "Bank");
    trashed.trashed = "D";
    vault.putItem(vaultID('a'), trashed);
    vault.putItem(vaultID('a'), login(6, "New"));
    ASSERT_EQ(refresh(reader, storage), "ok");
    // The list covers both refreshes. The four changes lead from version 5 to 9, two a page, so
    // the second run asks from 5 and from 7.
    EXPECT_EQ(targets(a), (std::vector<std::string>{a + "/0/items", a + "/2/items", a + "/4/items", a + "/5/items",
                                                    a + "/7/items"}));
    // The second request starts at 1, the version its single item had reached. The reply is
    // complete with nothing new, which is accepted at an unchanged version.
    EXPECT_EQ(targets(b), (std::vector<std::string>{b + "/0/items", b + "/1/items"}));
    EXPECT_EQ(signIns(), 1u);  // the session was kept

    const auto updated = storage->storedVault(vaultID('a'));
    EXPECT_EQ(updated->checkpoint, 9);
    // Items 2 and 3 are gone and 6 is new; item 1 was replaced in place, as its password shows.
    EXPECT_EQ(itemIDs(*updated), (std::vector<std::string>{itemID(1), itemID(4), itemID(5), itemID(6)}));
    EXPECT_EQ(std::string(fieldValue(updated->items.at(itemID(1)), "password").view()), "new");
}

// A storage that holds a vault the server no longer lists ("z"), and whose
// list recording can be made to fail.
class InventoryStorage final : public OnePasswordReplicaStorage {
public:
    // Stores the vault "z" that the server does not list.
    asio::awaitable<void> seed() {
        // A complete page at version 1 without changes. It is applied with 0 expected, which is
        // what a vault not yet stored counts as.
        VaultDelta empty{1, true, {}, {}};
        schema::VaultSummary old{vaultID('z'), "Old", std::nullopt};
        // Goes straight to the inner storage, so seeding adds nothing to `recorded`.
        co_await kept->apply(std::move(empty), std::move(old), 0);
    }

    asio::awaitable<std::int64_t> checkpoint(std::string vault) override { return kept->checkpoint(std::move(vault)); }
    asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) override {
        // Noted before the possible throw, so a failed attempt counts too, and before the list is
        // moved away.
        recorded.push_back(vaults.size());
        if (failRecording) {
            // Thrown before the inner storage is reached, so its vaults stay as they were.
            throw std::runtime_error("storage failure");
        }
        co_await kept->replaceVaults(std::move(vaults));
    }
    // Not a coroutine itself: it hands on the inner storage's awaitable, and a refusal there
    // reaches the sync unchanged.
    asio::awaitable<void> apply(VaultDelta delta, schema::VaultSummary vault, std::int64_t expected) override {
        return kept->apply(std::move(delta), std::move(vault), expected);
    }

    // Tests read the stored vaults from here, past the wrapper.
    std::shared_ptr<InMemoryReplicaStorage> kept =
        std::make_shared<InMemoryReplicaStorage>([] { return std::int64_t{1'700'000'000}; });
    std::vector<std::size_t> recorded;  // the length of each list recorded
    bool failRecording = false;
};

// The outcome of a refresh, the storage's own failure included.
std::string withStorageFailure(const std::function<std::string()>& refresh) {
    // The text of the storage's failure takes the place of the error name, so one string
    // comparison covers both kinds of result.
    try {
        return refresh();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// A fresh reader's refresh into an inventory storage.
class InventoryFixture : public testing::FakeServerTest {
protected:
    explicit InventoryFixture(FakeVault::Options options) : FakeServerTest(std::move(options)) {}

    std::shared_ptr<InventoryStorage> seededInventory() {
        auto inventory = std::make_shared<InventoryStorage>();
        auto step = [inventory]() -> asio::awaitable<void> { co_await inventory->seed(); };
        run(std::move(step));
        return inventory;
    }

    std::string refresh(std::shared_ptr<OnePasswordReplicaStorage> storage) {
        // A reader per call keeps a session rejected in one refresh from being carried into the
        // next.
        const auto reader = makeReader();
        auto step = [reader, storage]() -> asio::awaitable<void> { co_await reader->refresh(storage); };
        // The step runs to its end inside this statement, so capturing it by reference is enough.
        return withStorageFailure([&] { return testing::outcome([&] { run(std::move(step)); }); });
    }
};

// Four readable vaults, as the sync tests have them.
class SyncInventoryTest : public InventoryFixture {
protected:
    SyncInventoryTest() : InventoryFixture(syncOptions()) {}
};

// The list of vaults is recorded only when every listed vault's summary was
// read: a summary that cannot be read keeps every stored vault (also one the
// server no longer lists), while the other vaults still sync.
TEST_F(SyncInventoryTest, AnUnreadableSummaryRecordsNoListAndTheOtherVaultsStillSync) {
    auto inventory = seededInventory();
    // The fault hits the summary request of one vault, so three summaries stand against four
    // accesses.
    vault.addFault(VaultFault{.path = "/api/v3/vault/" + vaultID('c'), .status = 500});
    EXPECT_EQ(refresh(inventory), "invalidResponse");
    EXPECT_TRUE(inventory->recorded.empty());
    EXPECT_TRUE(inventory->kept->storedVault(vaultID('z'))) << "an incomplete list drops nothing";
    // Its summary failed before the first apply, so nothing of it was written.
    EXPECT_FALSE(inventory->kept->storedVault(vaultID('c')));
    for (char other : {'a', 'b', 'd'}) {
        EXPECT_TRUE(inventory->kept->storedVault(vaultID(other))) << other;
    }
    // All three pages of this vault were applied although a sibling failed.
    EXPECT_EQ(inventory->kept->storedVault(vaultID('a'))->items.size(), 5u);
}

// When the list could be recorded but the storage fails to, that failure is
// what the run throws, unless a vault saw its session rejected: the rejection
// wins, so that the reader drops the session.
TEST_F(SyncInventoryTest, AFailedListRecordingGivesWayOnlyToARejectedSession) {
    const struct {
        const char* name;
        int pageStatus;
        std::string expected;
    } cases[] = {
        {"a page refused as invalid", 500, "storage failure"},
        {"a page rejected with 401", 401, "sessionRejected"},
    };
    // Each round seeds its own inventory, so the recorded lists and stored vaults of one case do
    // not show up in the other.
    for (const auto& c : cases) {
        auto inventory = seededInventory();
        inventory->failRecording = true;
        // The fault hits an item page, after the summary was read. All four summaries are
        // therefore there and the list is offered to the storage, which fails: two errors compete
        // in each case.
        vault.addFault(VaultFault{.path = "/api/v2/vault/" + vaultID('b') + "/0/items", .status = c.pageStatus});
        EXPECT_EQ(refresh(inventory), c.expected) << c.name;
        // The braces make a vector with one element of value 4: a single recording of four vaults,
        // not four recordings.
        EXPECT_EQ(inventory->recorded, std::vector<std::size_t>{4}) << c.name;
        EXPECT_TRUE(inventory->kept->storedVault(vaultID('z'))) << c.name;
    }
}

// Calls the session directly with canned replies, so no storage takes part and a refusal comes
// from vaultDelta itself.
TEST_F(VaultSyncTest, PagesAreCheckedBeforeAnythingIsApplied) {
    const auto session = openTestSession();
    const auto page = [](const std::string& members) { return "{" + members + "}"; };
    const auto entry = [this](const FakeVaultItem& item) { return vault.itemEntryJSON(vaultID('a'), item); };
    // Builds a JSON array of 26-character identifiers by padding a number with "q": 12 becomes 24
    // times "q" and "12". Without `unique` the number stays 0 and the same id repeats.
    const auto ids = [](std::size_t count, bool unique) {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) {
            std::string id = std::to_string(unique ? i : 0);
            out += (i ? ",\"" : "\"") + std::string(26 - id.size(), 'q') + id + "\"";
        }
        return out + "]";
    };
    // Empty objects are enough, because the count is checked before any entry is read.
    std::string tenThousandOne = "[";
    for (std::size_t i = 0; i < kMaxPageItems + 1; ++i) {
        tenThousandOne += i ? ",{}" : "{}";
    }
    tenThousandOne += "]";
    // The same item as login(1) but with its uuid in lower case, to show that repeats are found
    // after lower-casing.
    FakeVaultItem lower = login(1, "One");
    lower.uuid = itemID(1);
    FakeVaultItem deletedMark = login(1, "One");
    deletedMark.trashed = "D";

    struct Case {
        const char* name;
        std::string reply;
        std::string expected;
    };
    // The requests ask from version 3, so 2 goes backwards, 3 stands still and 4 advances. An item
    // marked "D" that is also listed as deleted passes, since both say the same and the set keeps
    // one id. The entry without an overview ends in "json", as its envelope is missing and none of
    // the page checks covers that.
    const std::vector<Case> cases = {
        {"incomplete at the same version", page(R"("contentVersion":3,"batchComplete":false)"), "invalidResponse"},
        {"complete at the same version", page(R"("contentVersion":3,"batchComplete":true)"), "ok"},
        {"version going backwards", page(R"("contentVersion":2,"batchComplete":true)"), "invalidResponse"},
        {"version not an integer", page(R"("contentVersion":"4","batchComplete":true)"), "invalidResponse"},
        {"no batchComplete", page(R"("contentVersion":4)"), "invalidResponse"},
        {"items an object", page(R"("contentVersion":4,"batchComplete":true,"items":{})"), "invalidResponse"},
        {"items null", page(R"("contentVersion":4,"batchComplete":true,"items":null)"), "ok"},
        {"10,001 items", page(R"("contentVersion":4,"batchComplete":true,"items":)" + tenThousandOne),
         "invalidResponse"},
        {"10,000 deletions", page(R"("contentVersion":4,"batchComplete":true,"deletedItemUuids":)" + ids(10000, true)),
         "ok"},
        {"10,001 deletions", page(R"("contentVersion":4,"batchComplete":true,"deletedItemUuids":)" + ids(10001, true)),
         "invalidResponse"},
        {"a deleted id twice", page(R"("contentVersion":4,"batchComplete":true,"deletedItemUuids":)" + ids(2, false)),
         "invalidResponse"},
        {"deleted ids differing in case",
         page(R"("contentVersion":4,"batchComplete":true,"deletedItemUuids":[")" + itemUUID(1) + R"(",")" + itemID(1) +
              R"("])"),
         "invalidResponse"},
        {"a deleted id that is no identifier",
         page(R"("contentVersion":4,"batchComplete":true,"deletedItemUuids":["short"])"), "invalidResponse"},
        {"ids differing in case",
         page(R"("contentVersion":4,"batchComplete":true,"items":[)" + entry(login(1, "One")) + "," + entry(lower) + "]"),
         "invalidResponse"},
        {"changed and deleted",
         page(R"("contentVersion":4,"batchComplete":true,"items":[)" + entry(login(1, "One")) +
              R"(],"deletedItemUuids":[")" + itemID(1) + R"("])"),
         "invalidResponse"},
        {"trashed D and deleted",
         page(R"("contentVersion":4,"batchComplete":true,"items":[)" + entry(deletedMark) +
              R"(],"deletedItemUuids":[")" + itemID(1) + R"("])"),
         "ok"},
        {"an entry without an overview",
         page(R"("contentVersion":4,"batchComplete":true,"items":[{"uuid":")" + itemID(1) + R"("}])"), "json"},
    };
    for (const auto& c : cases) {
        // The path ends in /3/items and has to match the version that delta() asks from.
        vault.addFault({.path = "/api/v2/vault/" + vaultID('a') + "/3/items", .reply = c.reply});
        EXPECT_EQ(delta(session, 3), c.expected) << c.name;
    }
    // Refused before a request is sent, so it needs no canned reply.
    EXPECT_EQ(delta(session, -1), "invalidResponse");

    // Trashed states, and deletions sorted and lower-cased.
    FakeVaultItem archived = login(4, "Four");
    archived.trashed = "Y";
    // Any index above 0 makes the item a favorite.
    archived.faveIndex = 3;
    FakeVaultItem active = login(5, "Five");
    // A mark other than "D" or "Y" leaves the item active.
    active.trashed = "N";
    // Version 9 is above 3, so the page may be incomplete. It mixes three live items with one
    // marked "D", and lists one deletion in upper case and one in lower case.
    const std::string mixed =
        page(R"("contentVersion":9,"batchComplete":false,"items":[)" + entry(archived) + "," + entry(active) + "," +
             entry(login(6, "Six")) + "," + entry(deletedMark) + R"(],"deletedItemUuids":[")" + itemUUID(9) + R"(",")" +
             itemID(2) + R"("])");
    vault.addFault({.path = "/api/v2/vault/" + vaultID('a') + "/3/items", .reply = mixed});
    VaultDelta out;
    ASSERT_EQ(delta(session, 3, &out), "ok");
    EXPECT_EQ(out.contentVersion, 9);
    EXPECT_FALSE(out.batchComplete);
    // Four entries give three items, because the one marked "D" went to the deletions.
    ASSERT_EQ(out.items.size(), 3u);
    // Items keep the order of the page, so the indexes below follow the entries above.
    EXPECT_EQ(out.items[0].id, itemID(4));
    EXPECT_EQ(out.items[0].state, "archived");
    EXPECT_TRUE(out.items[0].favorite);
    EXPECT_EQ(out.items[1].state, "active");
    EXPECT_EQ(out.items[2].state, "active");
    EXPECT_FALSE(out.items[2].favorite);
    // Id 1 comes from the "D" mark, 2 and 9 from the deletion list. They are gathered in a set,
    // which sorts them.
    EXPECT_EQ(out.deletedIDs, (std::vector<std::string>{itemID(1), itemID(2), itemID(9)}));

    // An entry without details costs one request; when that finds the item
    // deleted, the page fails.
    FakeVaultItem bare = login(1, "Web Login");
    bare.detailsInPage = false;
    const std::string lacking = page(R"("contentVersion":9,"batchComplete":true,"items":[)" + entry(bare) + "]");
    vault.addFault({.path = "/api/v2/vault/" + vaultID('a') + "/3/items", .reply = lacking});
    // Earlier steps may have asked for details too, so the test compares counts instead of
    // expecting a total.
    const std::size_t before = targets("/api/v1/vault/").size();
    ASSERT_EQ(delta(session, 3, &out), "ok");
    EXPECT_EQ(targets("/api/v1/vault/").size(), before + 1);
    // The canned page holds no details; this password is from the server's own copy of item 1.
    EXPECT_EQ(std::string(fieldValue(out.items.at(0), "password").view()), "pw");
    FakeVaultItem gone = login(1, "Web Login");
    gone.trashed = "D";
    // Only the server's copy is deleted. The canned page still lists the item as live, as when an
    // item is deleted between the page and the details request.
    vault.putItem(vaultID('a'), gone);
    vault.addFault({.path = "/api/v2/vault/" + vaultID('a') + "/3/items", .reply = lacking});
    // The failed details request fails the whole page; the item is not skipped.
    EXPECT_EQ(delta(session, 3), "notFound");
}

TEST_F(VaultSyncTest, ReferencesResolveByNameAndItemDetailsRefuseOtherItems) {
    FakeVaultItem archived = login(7, "Archived");
    archived.trashed = "Y";
    FakeVaultItem deleted = login(8, "Deleted");
    deleted.trashed = "D";
    vault.putItem(vaultID('a'), archived);
    vault.putItem(vaultID('a'), deleted);
    // Item 2 already has this title, which makes the name ambiguous.
    vault.putItem(vaultID('a'), login(9, "Mail"));  // a second "Mail"
    const auto session = openTestSession();
    // Returns "vault/item" with the resolved ids, or the name of the error.
    const auto resolve = [&](std::string vaultText, std::string itemText) {
        std::string answer;
        const std::string result = testing::outcome([&] {
            auto step = [session, vaultText, itemText]() -> asio::awaitable<schema::RealmScope> {
                // The field has to come back exactly as given, with its percent escape not
                // decoded.
                schema::RealmScope scope{vaultText, itemText, "f%20x"};
                co_return co_await session->resolve(std::move(scope));
            };
            const auto scope = run(std::move(step));
            EXPECT_EQ(scope.field, "f%20x");
            answer = scope.vault + "/" + scope.item;
        });
        return result == "ok" ? answer : result;
    };
    const std::string a = vaultID('a');
    const std::size_t before = vault.requests().size();
    // Both texts have 26 characters and count as identifiers, so they are just lower-cased.
    EXPECT_EQ(resolve(std::string(26, 'A'), itemUUID(1)), a + "/" + itemID(1));
    EXPECT_EQ(vault.requests().size(), before);  // identifiers cost no request

    // Names match without regard to case, for the vault as well as for the item.
    EXPECT_EQ(resolve("personal", "web login"), a + "/" + itemID(1));
    EXPECT_EQ(resolve(a, "ARCHIVED"), a + "/" + itemID(7));  // trashed "Y" is still an item
    EXPECT_EQ(resolve(a, "Deleted"), "notFound");            // trashed "D" is not
    EXPECT_EQ(resolve(a, "Mail"), "ambiguousReference");
    // Two vaults bear this name. That one of them alone holds a "Router" does not settle it: the
    // vault is decided first.
    EXPECT_EQ(resolve("shared", "Router"), "ambiguousReference");
    EXPECT_EQ(resolve("Trailing", "x"), "notFound");
    EXPECT_EQ(resolve(a.substr(1), "x"), "notFound");  // 25 characters: a name

    // Item pages are read on until a complete one.
    vault.setPageSize(3);
    // Item 4 lies beyond the first page of three, so stopping after one page would miss it.
    EXPECT_EQ(resolve(a, "Shop"), a + "/" + itemID(4));

    // The value itself is dropped; these checks look at the outcome alone.
    const auto details = [&](std::string vaultText, std::string itemText) {
        return testing::outcome([&] {
            auto step = [session, vaultText, itemText]() -> asio::awaitable<NativeValue> {
                co_return co_await session->itemDetails(vaultText, itemText);
            };
            (void)run(std::move(step));
        });
    };
    EXPECT_EQ(details(a, itemID(1)), "ok");
    EXPECT_EQ(details(a, itemID(8)), "notFound");  // trashed "D"
    // The reply to a request for item 2 carries item 3, so the uuid in it does not match the one
    // asked for.
    vault.addFault({.path = "/api/v1/vault/" + a + "/item/" + itemID(2),
                    .reply = R"({"item":)" + vault.itemEntryJSON(a, login(3, "Bank")) + "}"});
    EXPECT_EQ(details(a, itemID(2)), "notFound");  // another item's reply
    EXPECT_EQ(details(a, itemUUID(2)), "notFound");  // not lower-cased: the reply's uuid differs
    // With 25 characters this is no identifier. itemDetails takes ids alone, while resolve above
    // treated the same text as a name.
    EXPECT_EQ(details(a.substr(1), itemID(2)), "invalidResponse");
}

// One vault whose only access entry is malformed (an invalid access) between
// two readable ones.
FakeVault::Options inventoryOptions() {
    FakeVault::Options options;
    options.deviceRegistered = true;
    const std::vector<FakeVaultAccess> access{FakeVaultAccess{.acl = 0x20, .keyset = 0}};
    // The malformed entry is the vault's sole access, so there is no other key to choose for it.
    const std::vector<FakeVaultAccess> malformed{FakeVaultAccess{.acl = 0x20, .keyset = 0, .malformed = true}};
    options.vaults = {
        {vaultID('a'), "Personal", access, {login(1, "Web Login")}},
        {vaultID('b'), "Broken", malformed, {login(2, "Hidden")}},
        {vaultID('c'), "Shared", access, {login(3, "Router")}},
    };
    return options;
}

class VaultInventoryTest : public InventoryFixture {
protected:
    VaultInventoryTest() : InventoryFixture(inventoryOptions()) {}
};

// An invalid access fails its vault with the error of its key choice; the
// list is not recorded and the readable vaults still sync.
TEST_F(VaultInventoryTest, AnInvalidAccessRecordsNoListAndTheOtherVaultsStillSync) {
    auto inventory = seededInventory();
    // The error travels inside the access as an InvalidVault and is rethrown when the vault's
    // summary is asked for.
    EXPECT_EQ(refresh(inventory), "invalidResponse");
    // Two summaries for three accesses: the list is incomplete, so "z" has to survive as well.
    EXPECT_TRUE(inventory->recorded.empty());
    EXPECT_TRUE(inventory->kept->storedVault(vaultID('z')));
    EXPECT_FALSE(inventory->kept->storedVault(vaultID('b')));
    EXPECT_TRUE(inventory->kept->storedVault(vaultID('a')));
    EXPECT_TRUE(inventory->kept->storedVault(vaultID('c')));
    // The child ended at the summary, before it could ask for a page.
    EXPECT_TRUE(targets("/api/v2/vault/" + vaultID('b')).empty());
}

// An account with no readable vault records the empty list: every stored
// vault goes and the storage knows the token reaches none.
TEST_F(VaultInventoryTest, NoReadableVaultRecordsTheEmptyList) {
    // An account reply without vaults gives no accesses, so no child task runs.
    vault.addFault(VaultFault{.path = "/api/v1/account", .reply = R"({"vaults":[]})"});
    auto inventory = seededInventory();
    EXPECT_EQ(refresh(inventory), "ok");
    // One element of value 0: the list was recorded once and was empty. That differs from an empty
    // `recorded`, which means no recording took place.
    EXPECT_EQ(inventory->recorded, std::vector<std::size_t>{0});
    EXPECT_FALSE(inventory->kept->storedVault(vaultID('z')));
    // The mark tells this storage apart from one that has not synced yet, though both hold no
    // vaults.
    EXPECT_TRUE(inventory->kept->emptyListMarked());
}

}  // namespace
}  // namespace velthor::core::vault
