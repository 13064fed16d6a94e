// The encrypted vault replica: the lookups and listings, the writes, the row
// mapping as it lies in the file, and the opening (file name and keys,
// permissions, wrong key, legacy removal). Every test but the opening ones
// uses the one shared database of replica_test_support.hpp.

#include "base/bytes.hpp"
#include "core/store/vault_replica.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/vault/errors.hpp"
#include "core/vault/replica_item.hpp"
#include "base/hex.hpp"
#include "core/store/replica_rows.hpp"
#include "core/store/replica_test_support.hpp"
#include "core/store/store_keys.hpp"
#include "core/store/test_support.hpp"
#include "platform/async/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secret_store.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::store {
namespace {

namespace fs = std::filesystem;
using core::vault::NativeValue;
using protocol::OnePasswordError;
using protocol::OnePasswordErrorCode;
using core::vault::ReplicaItem;
using core::vault::VaultDelta;
using schema::Date;
using schema::RealmScope;
using schema::VaultSummary;
using namespace testing;


// "ok", or the OnePasswordError case, or "cancelled".
template <class F>
std::string outcome(F&& body) {
    // Turns the expected failures into text so that a test can compare them like values. Any other
    // exception passes through and fails the test that called it.
    try {
        body();
        return "ok";
    } catch (const OnePasswordError& error) {
        return protocol::rawName(error.code());
    } catch (const platform::async::TaskCancelled&) {
        return "cancelled";
    }
}

}  // namespace
}  // namespace velthor::core::store

namespace velthor::core::store {
namespace {

// ---- lookups and listings ----

constexpr double kNow = 1'700'000'000.125;

// Twenty-six equal characters have the form of an id, so such a string is looked up as an id and
// not as a name.
std::string vaultID(char c) { return std::string(26, c); }
// Puts a two-digit number into the last two of 26 characters: itemID('a', 5) is 24 times 'a'
// followed by "05". Valid for n from 0 to 99; at 100 the tens place would leave the digits.
std::string itemID(char c, int n) {
    std::string id(26, c);
    id[24] = static_cast<char>('0' + n / 10);
    id[25] = static_cast<char>('0' + n % 10);
    return id;
}

// The smallest complete item: one password field, an empty overview and version 1. The defaults
// make it active, so a test names the state only when it wants an archived one.
ReplicaItem item(std::string id, std::vector<std::string> names, std::string state = "active",
                 std::string templateID = "001") {
    ReplicaItem out;
    out.id = std::move(id);
    out.names = std::move(names);
    out.details = NativeValue(NativeValue::Object{
        {"fields", NativeValue::Array{NativeValue(NativeValue::Object{{"id", "password"}, {"value", "pw"}})}}});
    out.overview = NativeValue(NativeValue::Object{});
    out.state = std::move(state);
    out.templateID = std::move(templateID);
    out.version = 1;
    return out;
}

// Starts from an ordinary item and replaces its details with an SSH key field. The private key is
// "PRIVATE-" plus the public key, which lets a test tell the two apart. The public key goes into
// the JSON text unescaped, so it must not contain quotes or backslashes.
ReplicaItem sshItem(std::string id, std::vector<std::string> names, std::string publicKey,
                    std::string state = "active") {
    ReplicaItem out = item(std::move(id), std::move(names), std::move(state), "114");
    out.details = core::vault::readNativeValue(
        R"({"fields":[{"t":"sshKey","a":{"sshKeyAttributes":{"privateKey":"PRIVATE-)" + publicKey +
        R"(","publicKey":")" + publicKey + R"("}}}]})");
    return out;
}

// Fills a replica with four vaults whose names and items collide on purpose, so that the tests can
// tell a unique match from none and from several. The tests read through the replica member
// directly or through lookUp, which turns a result or an error into one string.
class ReplicaLookups : public ::testing::Test {
protected:
    void SetUp() override {
        replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
        // Stores a whole vault as a single complete page from checkpoint 0 to 3. It works once per
        // vault: a second call would again start from 0, while 3 is stored, and be refused.
        const auto page = [&](char vault, std::string name, std::vector<ReplicaItem> items) {
            replica->applyPage(VaultDelta{3, true, std::move(items), {}}, VaultSummary{vaultID(vault), name, {}}, 0,
                               {});
        };
        // Items 1 and 2 share "server" as alias and first name, both active. Items 3 and 4 share
        // "legacy", but 3 is archived. Items 5 and 9 have no name, so their title is the id. Items
        // 6 and 8 are archived and must not be found; 7 and 9 are the active key items.
        page('w', "Work",
             {
                 item(itemID('a', 1), {"Prod DB", "Server", "Third"}),
                 item(itemID('a', 2), {"Server"}),
                 item(itemID('a', 3), {"Old", "Legacy"}, "archived"),
                 item(itemID('a', 4), {"Legacy"}),
                 item(itemID('a', 5), {}),
                 item(itemID('a', 6), {"Gone"}, "archived"),
                 sshItem(itemID('a', 7), {"Deploy Key"}, "ssh-ed25519 AAAAdeploy"),
                 sshItem(itemID('a', 8), {"Retired Key"}, "ssh-ed25519 AAAAretired", "archived"),
                 sshItem(itemID('a', 9), {}, "ssh-ed25519 AAAAnameless"),
             });
        // The two names differ in case only, so they are equal once lower-cased and a lookup by
        // that name is ambiguous.
        page('t', "Twin", {item(itemID('b', 1), {"Same"})});
        page('u', "TWIN", {item(itemID('c', 1), {"Same"})});
        // A vault whose name has the form of an id.
        page('n', "ZZZZZZZZZZZZZZZZZZZZZZZZZZ", {item(itemID('d', 1), {"Inside"})});
    }

    // Gives the id of the found item, or the name of the error case. The two cannot be confused,
    // as the ids used here are 26 characters ending in digits.
    std::string lookUp(std::string vault, std::string itemReference) {
        std::string found;
        const std::string result = outcome([&] { found = replica->readItemNow(vault, itemReference).item.id; });
        return result == "ok" ? found : result;
    }

    std::shared_ptr<VaultReplica> replica;
};

TEST_F(ReplicaLookups, ReferencesAreIdsOrCaseInsensitiveNamesAndOnlyActiveItemsCount) {
    struct Case {
        const char* name;
        std::string vault;
        std::string item;
        std::string expected;  // an item id or an error case
    };
    // Each row checks one rule of the reference lookup. The id in capitals is lower-cased first,
    // so "AAAA…05" becomes itemID('a', 5). The reference of 26 'Z' becomes an id that no vault
    // has, and the vault of that name is not tried, which gives notFound; by its real id the same
    // vault answers.
    const Case cases[] = {
        {"vault and item by name", "Work", "Prod DB", itemID('a', 1)},
        {"names in any case", "wORK", "prod db", itemID('a', 1)},
        {"vault by id", vaultID('w'), "PROD DB", itemID('a', 1)},
        {"vault id in upper case", std::string(26, 'W'), "Prod DB", itemID('a', 1)},
        {"item by id", "Work", itemID('a', 5), itemID('a', 5)},
        {"item id in upper case", "Work", "AAAAAAAAAAAAAAAAAAAAAAAA05", itemID('a', 5)},
        {"an alias and a first name, both active", "Work", "server", "ambiguousReference"},
        {"an alias and a first name, one archived", "Work", "Legacy", itemID('a', 4)},
        {"third names are not indexed", "Work", "Third", "notFound"},
        {"an archived item by id", "Work", itemID('a', 6), "notFound"},
        {"an archived item by name", "Work", "Gone", "notFound"},
        {"a nameless item by its id only", "Work", itemID('a', 5), itemID('a', 5)},
        {"unknown item", "Work", "Missing", "notFound"},
        {"unknown vault", "Home", "Prod DB", "notFound"},
        {"an item of another vault", "Work", "Same", "notFound"},
        {"two vaults of one lower-cased name", "twin", "Same", "ambiguousReference"},
        {"one of them by id", vaultID('t'), "Same", itemID('b', 1)},
        {"an id-shaped reference is always an id", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "Inside", "notFound"},
        {"that vault by its id", vaultID('n'), "Inside", itemID('d', 1)},
    };
    // The case's name is printed on a mismatch, as the loop's position alone would not tell which
    // rule broke.
    for (const Case& c : cases) {
        EXPECT_EQ(lookUp(c.vault, c.item), c.expected) << c.name;
    }
}

TEST_F(ReplicaLookups, ResolveDisplayAndReadAnswerFromTheFoundItem) {
    // A resolve fails like a read does when two active items match; it does not pick one of them.
    EXPECT_EQ(outcome([&] { replica->resolveNow(RealmScope{"work", "Server", "password"}); }),
              "ambiguousReference");
    // The field comes back as given, even though the references are in another case than the
    // stored names.
    EXPECT_EQ(replica->resolveNow(RealmScope{"WORK", "prod db", "password"}),
              (RealmScope{vaultID('w'), itemID('a', 1), "password"}));
    // The vault's name as received and the item's first name as written, or its id.
    EXPECT_EQ(replica->displayScopeNow(RealmScope{vaultID('w'), itemID('a', 1), "f"}),
              (RealmScope{"Work", "Prod DB", "f"}));
    EXPECT_EQ(replica->displayScopeNow(RealmScope{"work", itemID('a', 5), "f"}),
              (RealmScope{"Work", itemID('a', 5), "f"}));
    // Compares the whole item, not only its id, so this also covers the trip through the stored
    // payload. The vault's name has its original case.
    const ReplicaItemRead read = replica->readItemNow("Work", "prod db");
    EXPECT_EQ(read.vault, (VaultSummary{vaultID('w'), "Work", {}}));
    EXPECT_EQ(read.item, item(itemID('a', 1), {"Prod DB", "Server", "Third"}));
}

TEST_F(ReplicaLookups, SSHMaterialAndKeysComeFromActiveKeyItems) {
    // Both keys are checked, because the made-up private key differs from the public one by its
    // prefix and a mix-up would show.
    const auto material = replica->readSSHNow(RealmScope{"Work", "Deploy Key", "private_key"});
    EXPECT_EQ(material.publicKey, "ssh-ed25519 AAAAdeploy");
    EXPECT_EQ(std::string(material.privateKey.view()), "PRIVATE-ssh-ed25519 AAAAdeploy");
    // Another field fails before any lookup (the vault does not exist).
    EXPECT_EQ(outcome([&] { replica->readSSHNow(RealmScope{"Nowhere", "Deploy Key", "public_key"}); }),
              "invalidResponse");
    // An archived key item is skipped by the lookup itself. The next line reaches an active item
    // that holds no SSH key, and that is reported as notFound too.
    EXPECT_EQ(outcome([&] { replica->readSSHNow(RealmScope{"Work", "Retired Key", "private_key"}); }), "notFound");
    EXPECT_EQ(outcome([&] { replica->readSSHNow(RealmScope{"Work", "Prod DB", "private_key"}); }), "notFound");

    // The listing promises no particular order, so it is sorted before comparing. Item 8 is
    // missing because it is archived, and item 9 shows its id as the title because it has no name.
    std::vector<ReplicaSSHKey> keys = replica->sshKeysNow();
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.item < b.item; });
    EXPECT_EQ(keys, (std::vector<ReplicaSSHKey>{
                        {itemID('a', 7), "ssh-ed25519 AAAAdeploy", "Deploy Key", vaultID('w')},
                        {itemID('a', 9), "ssh-ed25519 AAAAnameless", itemID('a', 9), vaultID('w')},
                    }));
}

TEST_F(ReplicaLookups, CandidatesAreTheActiveItemsWithTheirVaultsName) {
    // Sorted by item id to make the comparison independent of row order; the indexes used below
    // rely on this.
    std::vector<schema::RealmItemCandidate> listed = replica->candidatesNow();
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.item < b.item; });
    std::vector<std::string> ids;
    for (const auto& candidate : listed) {
        ids.push_back(candidate.item);
    }
    // The archived items 3, 6 and 8 of the first vault are absent, which leaves six of its nine,
    // plus one from each of the other three vaults.
    EXPECT_EQ(ids, (std::vector<std::string>{itemID('a', 1), itemID('a', 2), itemID('a', 4), itemID('a', 5),
                                             itemID('a', 7), itemID('a', 9), itemID('b', 1), itemID('c', 1),
                                             itemID('d', 1)}));
    // After the gaps left by the archived items, index 3 is item 5 (nameless, so titled by its
    // id), index 4 is item 7 (a key item with its own template) and index 7 is the item of the
    // vault "TWIN".
    EXPECT_EQ(listed[0], (schema::RealmItemCandidate{itemID('a', 1), "001", "Prod DB", vaultID('w'), "Work"}));
    EXPECT_EQ(listed[3].title, itemID('a', 5));
    EXPECT_EQ(listed[4].templateID, "114");
    EXPECT_EQ(listed[7].vaultName, "TWIN");
}

TEST_F(ReplicaLookups, TheSnapshotCountsEveryItemInNameOrder) {
    // A fifth vault whose only page is not the last of its batch, so it has an item but no sync
    // time. Its name ends in a number and should sort after the plain "twin" names.
    replica->applyPage(VaultDelta{5, false, {item(itemID('e', 1), {"x"})}, {}}, VaultSummary{vaultID('p'), "twin 2", {}},
                       0, {});
    const schema::VaultSyncSnapshot snapshot = replica->syncSnapshotNow();
    EXPECT_FALSE(snapshot.confirmedEmpty);
    std::vector<std::string> order;
    for (const auto& status : snapshot.vaults) {
        // Name and count are joined into one string so that a single comparison covers both the
        // order and the counts.
        order.push_back(status.vault.name + "=" + std::to_string(status.itemCount));
    }
    // "Twin" and "TWIN" tie and go by id ('t' < 'u'); archived items count.
    EXPECT_EQ(order, (std::vector<std::string>{"Twin=1", "TWIN=1", "twin 2=1", "Work=9", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ=1"}));
    // Index 3 is "Work", whose page was complete and took the fixture's clock. Index 2 is "twin
    // 2".
    EXPECT_EQ(snapshot.vaults[3].lastSyncedAt, Date::fromUnixSeconds(kNow));
    EXPECT_FALSE(snapshot.vaults[2].lastSyncedAt);  // no complete page yet
}

// Checks that the coroutine forms give the same answers as the synchronous ones, which the other
// tests use directly.
TEST_F(ReplicaLookups, TheOperationsAnswerThroughTheirCoroutines) {
    EXPECT_EQ(run(replica->resolve(RealmScope{"work", "prod db", "f"})), replica->resolveNow(RealmScope{"work", "prod db", "f"}));
    EXPECT_EQ(run(replica->syncSnapshot()), replica->syncSnapshotNow());
}

// ---- writes ----

TEST(ReplicaWrites, TheVaultUpsertKeepsItsItemsAndTheInventoryCascades) {
    auto replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
    const VaultSummary work{vaultID('w'), "Work", "account"};
    // Two items go into the first vault and one into the second, three rows in all.
    replica->applyPage(VaultDelta{1, true, {item(itemID('a', 1), {"One"}), item(itemID('a', 2), {"Two"})}, {}}, work,
                       0, {});
    replica->applyPage(VaultDelta{1, true, {item(itemID('b', 1), {"Other"})}, {}}, VaultSummary{vaultID('o'), "O", {}},
                       0, {});
    // A page without items rewrites the vault row; an INSERT OR REPLACE would
    // have deleted the vault's items through the cascade.
    replica->applyPage(VaultDelta{2, false, {}, {}}, VaultSummary{vaultID('w'), "Renamed", "account"}, 1, {});
    EXPECT_EQ(replica->storedVault(vaultID('w'))->items.size(), 2u);
    // The name column is compared here, which holds the lower-cased form of "Renamed".
    EXPECT_EQ(replica->storedVault(vaultID('w'))->name, "renamed");

    // Counts the table's rows directly. Going through a vault would miss items left behind after
    // their vault row was deleted, which is just what the cascade must prevent.
    const auto itemRows = [&] {
        return replica->database()->read([](database::Connection& connection) {
            database::Statement count = connection.prepare("SELECT count(*) FROM replicaItems");
            count.step();
            return count.requiredInt64(0);
        });
    };
    EXPECT_EQ(itemRows(), 3);
    // Lists only the first vault, so the second goes with its one item: three rows become two. The
    // listed vault keeps its row and items as they are.
    replica->storeVaultList({work}, {});
    EXPECT_EQ(itemRows(), 2) << "the dropped vault's items went with it";
    EXPECT_FALSE(replica->syncSnapshotNow().confirmedEmpty);
    // An empty list removes the last vault as well and sets the marker, so the snapshot is
    // confirmed empty rather than merely empty.
    replica->storeVaultList({}, {});
    EXPECT_EQ(itemRows(), 0);
    EXPECT_EQ(replica->syncSnapshotNow(), (schema::VaultSyncSnapshot{{}, true}));
}

// A vault list that changes nothing (the same vaults, or no vaults again)
// commits nothing: the file and its log stay untouched. A list that changes
// something is written.
TEST(ReplicaWrites, AnUnchangedVaultListWritesNothing) {
    // Uses a database file of its own, because the test has to watch the size and time of the
    // files on disk.
    const fs::path directory = freshDirectory("unchanged-list");
    fs::create_directories(directory);
    auto replica = VaultReplica::openFile(directory / "replica.sqlite", key(0x43), [] { return Date::fromUnixSeconds(kNow); });
    const VaultSummary work{vaultID('w'), "Work", "account"};
    replica->applyPage(VaultDelta{1, true, {item(itemID('a', 1), {"One"})}, {}}, work, 0, {});
    // Takes the size and the modification time of the database and of its write-ahead log. A
    // commit normally lands in the log first, so watching the main file alone would miss it. A
    // missing file counts as size 0 with a default time.
    const auto files = [&] {
        std::vector<std::pair<std::uintmax_t, fs::file_time_type>> state;
        for (const char* name : {"replica.sqlite", "replica.sqlite-wal"}) {
            const fs::path file = directory / name;
            state.emplace_back(fs::exists(file) ? fs::file_size(file) : 0,
                               fs::exists(file) ? fs::last_write_time(file) : fs::file_time_type{});
        }
        return state;
    };
    struct Step {
        std::vector<VaultSummary> list;
        bool writes;
        bool confirmedEmpty;
    };
    // The steps build on each other: each starts from the state that the one before it left, so
    // they cannot be reordered or run alone.
    const std::vector<Step> steps{
        {{work}, false, false},  // the vault is there, no marker: nothing to change
        {{}, true, true},        // the vault goes, the marker comes
        {{}, false, true},       // no vaults again
        {{work}, true, false},   // the marker goes (the vault has no row until a page comes)
        {{work}, false, false},
    };
    // The file state is taken anew before each list, so a step is judged by its own write and not
    // by an earlier one.
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const auto before = files();
        replica->storeVaultList(steps[index].list, {});
        EXPECT_EQ(files() != before, steps[index].writes) << "step " << index;
        EXPECT_EQ(replica->syncSnapshotNow().confirmedEmpty, steps[index].confirmedEmpty) << "step " << index;
    }
}

// Without vaults and without a stored list the marker is absent, so the snapshot must not claim
// that the token reaches no vault. An unknown vault reads as checkpoint 0.
TEST(ReplicaWrites, AFreshReplicaIsNotConfirmedEmpty) {
    auto replica = emptyReplica(VaultReplica::systemNow());
    EXPECT_EQ(replica->syncSnapshotNow(), (schema::VaultSyncSnapshot{{}, false}));
    EXPECT_EQ(replica->checkpointNow(vaultID('a')), 0);
}

TEST(ReplicaWrites, ACancellationMidPageRollsTheWholePageBack) {
    auto replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
    const VaultSummary vault{vaultID('w'), "Work", {}};
    // The state that must survive: checkpoint 1, the name "Work" and a single item.
    replica->applyPage(VaultDelta{1, true, {item(itemID('a', 1), {"Kept"})}, {}}, vault, 0, {});
    std::vector<ReplicaItem> items;
    // Twenty-three letters and a number from 100 to 599 give 500 different ids of 26 characters.
    for (int n = 0; n < 500; ++n) {
        items.push_back(item(std::string(23, 'b') + std::to_string(100 + n), {"Item " + std::to_string(n)}));
    }
    int asked = 0;
    // The first question comes at the start of the transaction and one more before each item.
    // Questions 1 to 251 are answered with no, so 250 items are written; question 252, before item
    // 251, cancels.
    const VaultReplica::CancellationCheck cancelAtItem250 = [&] { return ++asked > 251; };  // start + 250 items
    EXPECT_EQ(outcome([&] {
                  // The page would also rename the vault, move the checkpoint to 2 and delete the
                  // kept item. The vault row and 250 items are already written when the
                  // cancellation comes, so the checks below show that the rollback covers them.
                  replica->applyPage(VaultDelta{2, true, items, {itemID('a', 1)}}, VaultSummary{vaultID('w'), "New", {}},
                                     1, cancelAtItem250);
              }),
              "cancelled");
    // Exactly 252 questions show that the write stopped at the cancelled item and did not go on
    // asking for the remaining ones.
    EXPECT_EQ(asked, 252);
    const auto stored = replica->storedVault(vaultID('w'));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->checkpoint, 1);
    EXPECT_EQ(stored->name, "work");
    EXPECT_EQ(stored->items.size(), 1u);
    EXPECT_TRUE(stored->items.contains(itemID('a', 1)));

    // A task cancelled before its write starts stores nothing either.
    asked = 0;
    // Cancels at the very first question. Without that check the empty list would delete the vault
    // that the next line still finds.
    EXPECT_EQ(outcome([&] { replica->storeVaultList({}, [&] { return ++asked == 1; }); }), "cancelled");
    EXPECT_TRUE(replica->storedVault(vaultID('w')));
}

TEST(ReplicaWrites, LongDeletionListsGoThroughTheTemporaryTable) {
    auto replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
    const VaultSummary vault{vaultID('w'), "Work", {}};
    std::vector<ReplicaItem> items;
    std::vector<std::string> deleted;
    // Builds 1500 ids of 26 characters: 22 letters and a number from 1000 to 2499. Every tenth
    // item is kept, so 1350 ids are deleted and 150 items remain.
    for (int n = 0; n < 1500; ++n) {
        // The first 22 characters are cut from before the two digits that itemID writes at the
        // end, so they are letters only.
        std::string id = itemID('a', 0).substr(0, 22) + std::to_string(1000 + n);
        items.push_back(item(id, {"n"}));
        if (n % 10 != 0) {
            deleted.push_back(std::move(id));
        }
    }
    replica->applyPage(VaultDelta{1, false, items, {}}, vault, 0, {});
    // The same item ids again in a second vault. This is possible because the key is the pair of
    // vault and item, and it shows below whether the deletion is limited to its own vault.
    replica->applyPage(VaultDelta{1, false, items, {}}, VaultSummary{vaultID('o'), "Other", {}}, 0, {});
    // The deletion page starts from checkpoint 1, where the first page of this vault ended, and
    // carries no items.
    replica->applyPage(VaultDelta{2, true, {}, deleted}, vault, 1, {});
    EXPECT_EQ(replica->storedVault(vaultID('w'))->items.size(), 150u);
    EXPECT_EQ(replica->storedVault(vaultID('o'))->items.size(), 1500u) << "only the page's vault loses items";
}

// ---- the rows as they lie in the file ----

TEST(ReplicaRows, ColumnsHoldLowerCasedNamesTheDateTextAndTheJsonPayloads) {
    auto replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
    // The items have three names, none and one, which covers a filled alias, two empty columns and
    // an empty alias. The slash in the vault's name shows how the JSON writer escapes it.
    replica->applyPage(VaultDelta{7, true,
                                  {item(itemID('a', 1), {"Prod DB", "Server", "Third"}), item(itemID('a', 2), {}),
                                   item(itemID('a', 3), {"Solo"})},
                                  {}},
                       VaultSummary{vaultID('w'), "Work/Home", {}}, 0, {});
    // Reads the columns themselves instead of going through the replica, whose decoding would hide
    // how the values lie in the file.
    const auto columns = replica->database()->read([](database::Connection& connection) {
        std::vector<std::string> out;
        database::Statement vault = connection.prepare("SELECT checkpoint, lastSyncedAt, name, payload FROM replicaVaults");
        vault.step();
        out.push_back(std::to_string(vault.int64(0)) + "|" + vault.text(1) + "|" + vault.text(2) + "|" + vault.text(3));
        // coalesce makes a NULL visible as text, so a missing name cannot pass for an empty
        // string.
        database::Statement items = connection.prepare(
            "SELECT item, coalesce(name, 'NULL'), coalesce(alias, 'NULL') FROM replicaItems ORDER BY item");
        while (items.step()) {
            // Only the last two characters of the id are kept, which is the number that itemID put
            // there.
            out.push_back(items.text(0).substr(24) + "|" + items.text(1) + "|" + items.text(2));
        }
        return out;
    });
    // The clock value 1700000000.125 is stored as UTC text with milliseconds. The first name goes
    // to the name column and the second to the alias, both lower-cased, while the third has no
    // column.
    EXPECT_EQ(columns, (std::vector<std::string>{
                           R"(7|2023-11-14 22:13:20.125|work/home|{"id":"wwwwwwwwwwwwwwwwwwwwwwwwww","name":"Work\/Home"})",
                           "01|prod db|server",
                           "02|NULL|NULL",
                           "03|solo|NULL",
                       }));
    // All three names stay in the payload.
    EXPECT_EQ(replica->storedVault(vaultID('w'))->items.at(itemID('a', 1)).names,
              (std::vector<std::string>{"Prod DB", "Server", "Third"}));
}

// The schema is the six statements as written, in their order, besides the
// migration facility's own bookkeeping.
TEST(ReplicaRows, TheSchemaIsTheSixStatementsInTheirOrder) {
    auto replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
    const auto schema = replica->database()->read([](database::Connection& connection) {
        std::vector<std::string> out;
        // The first filter drops SQLite's own entries, such as the automatic index behind a text
        // primary key; the second drops the migration's bookkeeping. Sorting by rowid gives the
        // order of creation in a fresh database.
        database::Statement rows = connection.prepare(
            "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'velthor%' "
            "ORDER BY rowid");
        while (rows.step()) {
            out.push_back(rows.requiredText(0) + " " + rows.requiredText(1) + ": " + rows.requiredText(2));
        }
        return out;
    });
    EXPECT_EQ(schema, (std::vector<std::string>{
                          "table replicaVaults: CREATE TABLE replicaVaults (\n"
                          "id TEXT PRIMARY KEY NOT NULL, checkpoint INTEGER NOT NULL,\n"
                          "lastSyncedAt TEXT, name TEXT NOT NULL, payload TEXT NOT NULL\n"
                          ") STRICT",
                          "index replicaVaultNames: CREATE INDEX replicaVaultNames ON replicaVaults(name)",
                          "table replicaItems: CREATE TABLE replicaItems (\n"
                          "vault TEXT NOT NULL REFERENCES replicaVaults(id) ON DELETE CASCADE,\n"
                          "item TEXT NOT NULL, alias TEXT, name TEXT, payload TEXT NOT NULL,\n"
                          "PRIMARY KEY (vault, item)\n"
                          ") STRICT",
                          "index replicaItemNames: CREATE INDEX replicaItemNames ON replicaItems(vault, name)",
                          "index replicaItemAliases: CREATE INDEX replicaItemAliases ON replicaItems(vault, alias)",
                          "table replicaInventories: CREATE TABLE replicaInventories (id INTEGER PRIMARY KEY NOT NULL) STRICT",
                      }));
}

// Writes texts into the rows that the replica itself would not produce, then checks which of them
// are accepted, which are repaired and which fail the read.
TEST(ReplicaRows, StoredTextsAreReadLeniently) {
    auto replica = emptyReplica([] { return Date::fromUnixSeconds(kNow); });
    replica->applyPage(VaultDelta{1, false, {item(itemID('a', 1), {"One"})}, {}}, VaultSummary{vaultID('w'), "W", {}}, 0,
                       {});
    // Changes both columns without a WHERE, which is enough as the replica holds one vault.
    const auto rewrite = [&](std::string_view lastSyncedAt, std::string_view payload) {
        replica->database()->write([&](database::Connection& connection) {
            connection.prepare("UPDATE replicaVaults SET lastSyncedAt = ?, payload = ?").bindAll(lastSyncedAt, payload).run();
        });
    };
    // A whole-second date, an extra payload key, no account, and a byte that is not UTF-8.
    rewrite("2024-02-29 12:00:01", "{\"id\":\"wwwwwwwwwwwwwwwwwwwwwwwwww\",\"name\":\"Caf\xff\",\"extra\":1}");
    schema::VaultSyncSnapshot snapshot = replica->syncSnapshotNow();
    ASSERT_EQ(snapshot.vaults.size(), 1u);
    // The byte 0xff cannot occur in UTF-8 and is read as U+FFFD, whose encoding is the three bytes
    // expected here. The extra key is ignored and the missing account stays empty.
    EXPECT_EQ(snapshot.vaults[0].vault, (VaultSummary{vaultID('w'), "Caf\xef\xbf\xbd", {}}));
    EXPECT_EQ(snapshot.vaults[0].lastSyncedAt, Date::fromUnixSeconds(1'709'208'001.0));

    // An item payload with a bad byte inside a string is repaired, not refused.
    replica->database()->write([&](database::Connection& connection) {
        // Starts from a payload written by the real encoder, so the damaged byte is the only
        // difference from a stored item.
        std::string payload(core::vault::writeStoredReplicaItem(item(itemID('a', 1), {"One"})).view());
        // 0xc3 announces a two-byte character, but the closing quote follows. The repair must
        // replace that one byte and keep the quote, or the JSON would no longer parse.
        payload.replace(payload.find("One"), 3, "O\xc3");
        connection.prepare("UPDATE replicaItems SET payload = ?").bindAll(payload).run();
    });
    // Looks the item up by id. The update changed the payload alone, so the name column still
    // holds the old name.
    EXPECT_EQ(replica->readItemNow(vaultID('w'), itemID('a', 1)).item.names,
              (std::vector<std::string>{"O\xef\xbf\xbd"}));

    // A date of another form, or a payload that does not decode, fails the read with its error.
    rewrite("2024-02-29T12:00:01Z", R"({"id":"wwwwwwwwwwwwwwwwwwwwwwwwww","name":"W"})");
    // The date uses the form with 'T' and 'Z' instead of the stored one with a space. Reaching the
    // line after the call means it was accepted, hence the explicit failure there.
    try {
        replica->syncSnapshotNow();
        ADD_FAILURE() << "an unparsable date was read";
    } catch (const database::DatabaseError& error) {
        EXPECT_EQ(error.code(), database::DatabaseErrorCode::decoding);
    }
    rewrite("2024-02-29 12:00:01", R"({"id":"wwwwwwwwwwwwwwwwwwwwwwwwww"})");
    // The payload lacks the vault's name, which is required, so this error comes from the JSON
    // decoding and not from the database.
    EXPECT_THROW(replica->syncSnapshotNow(), schema::JsonDecodingError);
    // applyPage loads the stored row before writing, so a row that does not decode blocks the page
    // too, even though the page would replace that payload.
    EXPECT_THROW(replica->applyPage(VaultDelta{2, true, {}, {}}, VaultSummary{vaultID('w'), "W", {}}, 1, {}),
                 schema::JsonDecodingError);
    // checkpointNow selects the checkpoint alone and so still works beside the broken payload. The
    // value 1 shows that the failed page left nothing behind.
    EXPECT_EQ(replica->checkpointNow(vaultID('w')), 1);
}

// ---- opening ----

// The storage key is bytes 0..31; the vectors come from
// /usr/bin/python3 -c '
// import hmac, hashlib, base64
// sk = bytes(range(32))
// def hkdf(salt, ikm, info, n=32):
//     prk = hmac.new(salt, ikm, hashlib.sha256).digest()
//     return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()[:n]
// ctx = b"[\"27nHJzgwMZ1kJ6QqK6nyNUcbLbWvT9kCtmtN7ikEG7z8b\",\"vJc2s7ER5cuTiQ6W3wdvkS8pCCMXSdtCQkDVD8uS7cDi\",\"replica-sqlcipher-1\"]"
// for tok in [b"ops_eyJzaWduSW5BZGRyZXNzIjoibXkuMXBhc3N3b3JkLmNvbSJ9", b"ops_other"]:
//     tag = hmac.new(sk, ctx + tok, hashlib.sha256).digest()
//     print(base64.urlsafe_b64encode(tag).rstrip(b"=").decode() + ".sqlite",
//           hkdf(tag, sk, b"velthor/v3/replica/sqlcipher").hex())'
constexpr std::string_view kRealm = "27nHJzgwMZ1kJ6QqK6nyNUcbLbWvT9kCtmtN7ikEG7z8b";
constexpr std::string_view kDeviceKey = "vJc2s7ER5cuTiQ6W3wdvkS8pCCMXSdtCQkDVD8uS7cDi";
constexpr std::string_view kToken = "ops_eyJzaWduSW5BZGRyZXNzIjoibXkuMXBhc3N3b3JkLmNvbSJ9";
// The 43 characters of a 32-byte tag in unpadded base64url, followed by the extension.
constexpr std::string_view kFileName = "N4jbVdQOGJxcDgDQH0dLkC8wvsyMEj4b7HuV_6HCaNI.sqlite";
// Written in hex, two digits a byte; it must decode to the 32 bytes that openFile demands.
constexpr std::string_view kDatabaseKey = "15591574b5ac73cb307467f46941891749eb8c298efa4a873cc1e811ba62e5a3";
constexpr std::string_view kOtherTokenFileName = "rOugsgz96gZ6KcusfmAD2Ntx1SOTiPB1Cj8HLJglqDE.sqlite";

// Stores the bytes 0 to 31, the same key that the script above used. The expected file names and
// the database key hold for this storage key only.
void storeCountingKey(platform::SecretStore& keychain) {
    base::SecretBytes storage(32);
    for (std::size_t i = 0; i < 32; ++i) {
        storage[i] = static_cast<std::uint8_t>(i);
    }
    keychain.write(storageKeyService, storageKeyAccount, storage);
}

// Follows one replica through its life: opening beside legacy files, writing, closing, reopening
// with the computed key and being refused with another. The later steps need the file and the item
// that the earlier ones left.
TEST(ReplicaOpening, TheFileIsNamedAndKeyedFromTheStorageKeyPrivateAndOpaque) {
    const fs::path support = freshDirectory("support");
    const fs::path legacy = support / "replicas";
    fs::create_directories(legacy);
    const std::string tag43(43, 'A');
    struct LegacyEntry {
        std::string name;
        bool removed;
    };
    // The kept entries each break one rule: a tag of 42 characters, a tag of 43 that contains '+',
    // an unknown suffix, the extension twice, and a name without the extension.
    const LegacyEntry entries[] = {
        {tag43 + ".sqlite", true},
        {"abc-_0123456789abcdefghijklmnopqrstuvwxyzAB.sqlite-wal", true},
        {tag43 + ".sqlite-shm", true},
        {tag43 + ".sqlite-journal", true},
        {std::string(42, 'A') + ".sqlite", false},
        {std::string(42, 'A') + "+.sqlite", false},
        {tag43 + ".sqlite-other", false},
        {tag43 + ".sqlite.sqlite", false},
        {"notes.txt", false},
    };
    for (const LegacyEntry& entry : entries) {
        // The stream is a temporary, so the file is written and closed at the end of the
        // statement, before the replica is opened.
        std::ofstream(legacy / entry.name) << "old";
    }

    platform::InMemorySecretStore keychain;
    storeCountingKey(keychain);
    auto replica = VaultReplica::open(support, keychain, kRealm, kDeviceKey, base::asBytes(kToken),
                                      [] { return Date::fromUnixSeconds(kNow); });
    for (const LegacyEntry& entry : entries) {
        EXPECT_EQ(fs::exists(legacy / entry.name), !entry.removed) << entry.name;
    }
    EXPECT_TRUE(fs::is_directory(legacy)) << "the legacy directory itself stays";

    const fs::path directory = support / "encrypted-replicas";
    const fs::path file = directory / kFileName;
    EXPECT_EQ(modeOf(directory), 0700u);
    ASSERT_TRUE(fs::exists(file));
    // Three entries: the database, its write-ahead log and the shared-memory file that goes with
    // the log.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 3)
        << "the file and its WAL companions only";

    // Secrets that must never reach the disk in the clear.
    const std::string title = "velthor-title-marker-7c1f";
    const std::string secret = "velthor-secret-marker-5e2a";
    // One marker is placed in the title and one in the details, so the scan covers both the name
    // column and the payload.
    ReplicaItem stored = item(itemID('a', 1), {title});
    stored.details = NativeValue(NativeValue::Object{{"password", secret}});
    replica->applyPage(VaultDelta{1, true, {stored}, {}}, VaultSummary{vaultID('w'), "Work", {}}, 0, {});
    // Checks each file that exists at that moment for its mode and for four texts. "SQLite format
    // 3" is how an unencrypted database file begins, so its absence shows that the header is
    // encrypted too.
    const auto scan = [&](std::string_view when) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
            const std::string bytes = fileBytes(entry.path());
            for (const std::string_view text : {std::string_view(title), std::string_view(secret), kToken,
                                                std::string_view("SQLite format 3")}) {
                EXPECT_EQ(bytes.find(text), std::string::npos) << entry.path() << " " << text << " " << when;
            }
        }
    };
    // Scanned twice because the data moves: while the replica is open a recent write can still lie
    // in the log, and after closing it has to be in the main file.
    scan("while open");
    replica.reset();
    scan("after close");

    // The key is the independently computed one; the rows are kept.
    const std::optional<database::Bytes> vectorKey = base::decodeHex(kDatabaseKey);
    ASSERT_TRUE(vectorKey);
    replica = VaultReplica::openFile(file, base::SecretBytes(*vectorKey));
    EXPECT_EQ(replica->storedVault(vaultID('w'))->items.at(itemID('a', 1)), stored);
    replica.reset();

    // Another token names another file (computed, not opened).
    const base::SecretBytes storage = storageKey(keychain);
    // Same storage key, realm and device key, with only the token changed, so the different name
    // comes from the token alone.
    EXPECT_EQ(replicaFileName(replicaTag(storage, replicaKeyContext(kRealm, kDeviceKey), base::asBytes("ops_other"))),
              kOtherTokenFileName);

    // A wrong key fails and leaves the file byte for byte as it was.
    const std::string before = fileBytes(file);
    try {
        VaultReplica::openFile(file, key(0x77));
        ADD_FAILURE() << "opened with another key";
    } catch (const database::DatabaseError& error) {
        EXPECT_EQ(error.code(), database::DatabaseErrorCode::notADatabase);
    }
    EXPECT_EQ(fileBytes(file), before);
}

TEST(ReplicaOpening, RefusalsBeforeTheFileIsTouched) {
    const fs::path support = freshDirectory("refusals");
    platform::InMemorySecretStore keychain;
    storeCountingKey(keychain);
    // The empty token must be refused before the support directory is made, which the next line
    // checks by its absence.
    EXPECT_EQ(outcome([&] { VaultReplica::open(support, keychain, kRealm, kDeviceKey, {}); }), "invalidToken");
    EXPECT_FALSE(fs::exists(support));

    // One byte too few and one too many. An unusable storage key is reported as locked, and the
    // entry must stay in the keychain as it was: replacing it would change the names and keys
    // derived from it.
    for (const std::size_t size : {31u, 33u}) {
        platform::InMemorySecretStore wrong;
        const base::SecretBytes stored(size);
        wrong.write(storageKeyService, storageKeyAccount, stored);
        EXPECT_EQ(outcome([&] { VaultReplica::open(support, wrong, kRealm, kDeviceKey, base::asBytes(kToken)); }), "locked")
            << size;
        EXPECT_EQ(*wrong.read(storageKeyService, storageKeyAccount), stored);
    }
    EXPECT_FALSE(fs::exists(support));

    // The directory has to exist for this part. Otherwise the missing database file at the end
    // could be due to the missing directory and would not prove that the key was refused first.
    fs::create_directories(support);
    // Length 0 is tested as well, since an empty key must not lead to a database without
    // encryption.
    for (const std::size_t size : {0u, 31u, 33u}) {
        EXPECT_EQ(outcome([&] { VaultReplica::openFile(support / "r.sqlite", base::SecretBytes(size)); }),
                  "invalidResponse");
    }
    EXPECT_FALSE(fs::exists(support / "r.sqlite"));
}

TEST(ReplicaOpening, ALegacyDirectoryThatCannotBeListedFailsTheStep) {
    const fs::path support = freshDirectory("legacy-failure");
    EXPECT_NO_THROW(VaultReplica::removeLegacyReplicas(support)) << "no legacy directory";
    fs::create_directories(support);
    // A regular file in the place of the directory makes the listing fail with an error other than
    // "no such file", and only that one is tolerated.
    std::ofstream(support / "replicas") << "not a directory";
    EXPECT_THROW(VaultReplica::removeLegacyReplicas(support), platform::FileError);
}

}  // namespace
}  // namespace velthor::core::store
