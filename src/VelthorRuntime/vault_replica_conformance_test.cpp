// The rules of RealmVaultReplica (vault_replica.hpp), held against both
// replicas the realm reads through: the encrypted one (EncryptedVaultReplica
// over the SQLCipher database) and the in-memory stand-in the other tests use.
// Each replica is filled through its storage side, as a sync fills it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VelthorOnePassword/errors.hpp"
#include "VelthorRuntime/encrypted_vault_replica.hpp"
#include "VelthorRuntime/testing/in_memory_vault_replica.hpp"
#include "persistence/replica_test_support.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::runtime {
namespace {
namespace vault_replica_conformance_test {

using onepassword::ReplicaItem;
using onepassword::VaultDelta;
using schema::RealmScope;
using schema::VaultSummary;

// Runs one set of expectations against two implementations of RealmVaultReplica, so a difference
// between them fails under the name of the replica that strays. SetUp() builds a new replica from
// the factory, lists four vaults and then applies one page of items to each. The tests read that
// content back through describe(), the listings and the sync snapshot. All coroutines run to
// completion on the fixture's loop, and expected values depend on the fixed clock and on the
// letters chosen for the ids.
const persistence::testing::TemporaryRootRemoval replicaRootRemoval;

// Both factories fix their clock here, so the time of a completed sync can be compared exactly.
constexpr std::int64_t kSyncedAt = 1'700'000'000;

// `make` is called again for each test, and a second time within one test that needs an unfilled
// replica, so it must hand out an independent replica on every call.
struct ReplicaFactory {
    std::string name;
    std::function<std::shared_ptr<RealmVaultReplica>()> make;  // an empty replica, its clock at kSyncedAt
};

std::string vaultID(char c) { return std::string(26, c); }
// Twenty-five letters and a digit: itemID('a', 5) is 25 times 'a' followed by '5'. `n` must be 0
// to 9, since a larger value would give a character that is not a digit.
std::string itemID(char c, int n) {
    std::string id(26, c);
    id[25] = static_cast<char>('0' + n);
    return id;
}

// A plain item with a password field and no key material. The defaults give an active one; only
// the archived cases pass a state.
ReplicaItem item(std::string id, std::vector<std::string> names, std::string state = "active") {
    ReplicaItem out;
    out.id = std::move(id);
    out.names = std::move(names);
    out.details = onepassword::readNativeValue(R"({"fields":[{"id":"password","value":"pw"}]})");
    out.overview = onepassword::readNativeValue("{}");
    out.state = std::move(state);
    out.templateID = "001";
    out.version = 1;
    return out;
}

// Starts from item() and replaces the template and the details, so state and names follow the same
// path for both sorts of item.
ReplicaItem sshItem(std::string id, std::vector<std::string> names, const std::string& publicKey,
                    std::string state = "active") {
    ReplicaItem out = item(std::move(id), std::move(names), std::move(state));
    out.templateID = "114";
    // The private key is derived from the public one, so a lookup that mixed up two items would
    // show: "ssh-ed25519 AAAAdeploy" pairs with "PRIVATE-ssh-ed25519 AAAAdeploy". The text is
    // spliced into the JSON unescaped and must hold no quote or backslash.
    out.details = onepassword::readNativeValue(R"({"fields":[{"t":"sshKey","a":{"sshKeyAttributes":{"privateKey":"PRIVATE-)" +
                                               publicKey + R"(","publicKey":")" + publicKey + R"("}}}]})");
    return out;
}

// resolve and displayScope go in opposite directions: the first answers with ids, the second with
// names.
enum class Lookup { readItem, resolve, displayScope, readSSH };

struct LookupCase {
    const char* name;
    Lookup lookup;
    std::string vault;
    std::string item;
    // Left empty for readItem, which has no use for it.
    std::string field;
    std::string expected;  // what describe() gives, or the error case
};

class RealmVaultReplicaConformance : public ::testing::TestWithParam<ReplicaFactory> {
protected:
    void SetUp() override {
        replica = GetParam().make();
        // The vault list goes in first, and the pages are then applied to vaults the replica
        // already knows.
        loop.run(replica->replaceVaults({work, twin, twinUpper, incomplete}));
        // The items are built to collide. "Server" is the second name of one item and the first of
        // another, and "Legacy" belongs to an archived and an active item. Two items have no name,
        // and two are archived, one of them with a key.
        page(work, {item(itemID('a', 1), {"Prod DB", "Server", "Third"}), item(itemID('a', 2), {"Server"}),
                    item(itemID('a', 3), {"Old", "Legacy"}, "archived"), item(itemID('a', 4), {"Legacy"}),
                    item(itemID('a', 5), {}), sshItem(itemID('a', 6), {"Deploy Key"}, "ssh-ed25519 AAAAdeploy"),
                    sshItem(itemID('a', 7), {"Retired Key"}, "ssh-ed25519 AAAAretired", "archived"),
                    sshItem(itemID('a', 8), {}, "ssh-ed25519 AAAAnameless")});
        // This vault and the next differ in name only by case and hold an item of the same name,
        // so only the vault id can tell them apart.
        page(twin, {item(itemID('b', 1), {"Same"})});
        page(twinUpper, {item(itemID('c', 1), {"Same"})});
        // The false marks the page as not the last one: its item can be read, but the vault gets
        // no sync time.
        page(incomplete, {item(itemID('d', 1), {"Partial"})}, false);
    }

    // Applies one page the way a sync does: it reads the vault's checkpoint, moves one past it and
    // hands over the old value as the starting point. For a vault without a page that is 0, so the
    // first page carries 1.
    void page(const VaultSummary& vault, std::vector<ReplicaItem> items, bool complete = true) {
        const std::int64_t from = loop.run(replica->checkpoint(vault.id));
        loop.run(replica->apply(VaultDelta{from + 1, complete, std::move(items), {}}, vault, from));
    }

    // The answer of one lookup as text: the scope "vault/item/field", the read
    // "vault name:item id", the SSH material "public|private"; or the
    // OnePasswordError case.
    std::string describe(const LookupCase& c) {
        try {
            switch (c.lookup) {
            case Lookup::readItem: {
                const ReplicaItemRead read = loop.run(replica->readItem(c.vault, c.item));
                return read.vault.name + ":" + read.item.id;
            }
            case Lookup::resolve:
            case Lookup::displayScope: {
                const RealmScope scope{c.vault, c.item, c.field};
                // Both calls take and return a scope, so one formatting line serves them. Whether
                // names or ids come back is what the cases check.
                const RealmScope found = loop.run(c.lookup == Lookup::resolve ? replica->resolve(scope)
                                                                              : replica->displayScope(scope));
                return found.vault + "/" + found.item + "/" + found.field;
            }
            case Lookup::readSSH: {
                const auto material = loop.run(replica->readSSH(RealmScope{c.vault, c.item, c.field}));
                return material.publicKey + "|" + std::string(material.privateKey.view());
            }
            }
        } catch (const onepassword::OnePasswordError& error) {
            // Only this error type becomes text. Another exception leaves describe() and fails the
            // test, so it cannot pass for an expected refusal.
            return std::string(onepassword::rawName(error.code()));
        }
        // Each enumerator returns inside the switch; this line only gives the function a value on
        // the path after it.
        return "unreachable";
    }

    platform::async::TestLoop loop;
    std::shared_ptr<RealmVaultReplica> replica;
    // The id letters matter: 't' sorts before 'u', which settles the order of Twin and TWIN in the
    // snapshot.
    const VaultSummary work{vaultID('w'), "Work", std::nullopt};
    const VaultSummary twin{vaultID('t'), "Twin", std::nullopt};
    const VaultSummary twinUpper{vaultID('u'), "TWIN", std::nullopt};
    const VaultSummary incomplete{vaultID('p'), "Pending", std::nullopt};
};

TEST_P(RealmVaultReplicaConformance, LookupsFollowTheReferenceRules) {
    const std::string a1 = itemID('a', 1);
    // Some rows rule out a second explanation. The vault "Nowhere" does not exist, so a lookup
    // would give "notFound"; the expected "invalidResponse" shows that the field is checked first.
    // "server" finds the second name of a1 and the first of a2 and is ambiguous, while "legacy"
    // finds only a4 because a3 is archived.
    const LookupCase cases[] = {
        {"vault and item by name", Lookup::readItem, "Work", "Prod DB", "", "Work:" + a1},
        {"names in any case", Lookup::readItem, "wORK", "prod db", "", "Work:" + a1},
        {"vault id in upper case", Lookup::readItem, std::string(26, 'W'), "PROD DB", "", "Work:" + a1},
        {"item id in upper case", Lookup::readItem, "Work", "AAAAAAAAAAAAAAAAAAAAAAAAA5", "", "Work:" + itemID('a', 5)},
        {"a second name counts", Lookup::readItem, "Work", "server", "", "ambiguousReference"},
        {"an archived namesake does not", Lookup::readItem, "Work", "legacy", "", "Work:" + itemID('a', 4)},
        {"third names are not looked at", Lookup::readItem, "Work", "Third", "", "notFound"},
        {"an archived item by id", Lookup::readItem, "Work", itemID('a', 3), "", "notFound"},
        {"unknown vault", Lookup::readItem, "Home", "Prod DB", "", "notFound"},
        {"an item of another vault", Lookup::readItem, "Work", "Same", "", "notFound"},
        {"two vaults of one lower-cased name", Lookup::readItem, "twin", "Same", "", "ambiguousReference"},
        {"one of them by id", Lookup::readItem, vaultID('u'), "Same", "", "TWIN:" + itemID('c', 1)},
        {"a vault whose page is not complete yet", Lookup::readItem, "Pending", "Partial", "", "Pending:" + itemID('d', 1)},
        {"resolve gives ids and keeps the field", Lookup::resolve, "WORK", "prod db", "password",
         vaultID('w') + "/" + a1 + "/password"},
        {"resolve refuses as the read does", Lookup::resolve, "Work", "Server", "password", "ambiguousReference"},
        {"display: names as received", Lookup::displayScope, vaultID('w'), a1, "f", "Work/Prod DB/f"},
        {"display: a nameless item by its id", Lookup::displayScope, "work", itemID('a', 5), "f",
         "Work/" + itemID('a', 5) + "/f"},
        {"SSH material of a key item", Lookup::readSSH, "Work", "Deploy Key", "private_key",
         "ssh-ed25519 AAAAdeploy|PRIVATE-ssh-ed25519 AAAAdeploy"},
        {"another field fails before any lookup", Lookup::readSSH, "Nowhere", "Deploy Key", "public_key",
         "invalidResponse"},
        {"an archived key", Lookup::readSSH, "Work", "Retired Key", "private_key", "notFound"},
        {"an item without a key", Lookup::readSSH, "Work", "Prod DB", "private_key", "notFound"},
    };
    for (const LookupCase& c : cases) {
        // The row's name is printed on failure, and the loop goes on to the remaining rows.
        EXPECT_EQ(describe(c), c.expected) << c.name;
    }
}

TEST_P(RealmVaultReplicaConformance, ListingsHoldTheActiveItems) {
    std::vector<ReplicaSSHKey> keys = loop.run(replica->sshKeys());
    // The replicas are not held to an order here, so the test sorts by item id, which is unique in
    // the fixture.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.item < b.item; });
    // Of the three key items the archived one is left out, and the nameless one carries its id as
    // the title.
    EXPECT_EQ(keys, (std::vector<ReplicaSSHKey>{
                        {itemID('a', 6), "ssh-ed25519 AAAAdeploy", "Deploy Key", vaultID('w')},
                        {itemID('a', 8), "ssh-ed25519 AAAAnameless", itemID('a', 8), vaultID('w')},
                    }));

    std::vector<schema::RealmItemCandidate> listed = loop.run(replica->candidates());
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.item < b.item; });
    std::vector<std::string> described;
    for (const auto& candidate : listed) {
        // substr(24) keeps the last two of the 26 characters, the letter and the digit, so
        // itemID('a', 1) shows as "a1".
        described.push_back(candidate.item.substr(24) + " " + candidate.templateID + " " + candidate.title + " @" +
                            candidate.vaultName);
    }
    // Eleven items were stored and nine are listed: a3 and a7 are archived. The item of the
    // incomplete vault is already among them.
    EXPECT_EQ(described, (std::vector<std::string>{
                             "a1 001 Prod DB @Work", "a2 001 Server @Work", "a4 001 Legacy @Work",
                             "a5 001 " + itemID('a', 5) + " @Work", "a6 114 Deploy Key @Work",
                             "a8 114 " + itemID('a', 8) + " @Work", "b1 001 Same @Twin", "c1 001 Same @TWIN",
                             "d1 001 Partial @Pending"}));
}

TEST_P(RealmVaultReplicaConformance, TheSnapshotAndTheVaultListFollowTheStorage) {
    // Keeps the order of the snapshot instead of sorting, because that order is itself under test.
    const auto order = [](const schema::VaultSyncSnapshot& snapshot) {
        std::vector<std::string> out;
        for (const auto& status : snapshot.vaults) {
            out.push_back(status.vault.name + "=" + std::to_string(status.itemCount) +
                          (status.lastSyncedAt ? "" : " unsynced"));
        }
        return out;
    };
    schema::VaultSyncSnapshot snapshot = loop.run(replica->syncSnapshot());
    // Names compared without case, ties by id ('t' < 'u'); archived items count;
    // a vault without a complete page has no sync time yet.
    EXPECT_EQ(order(snapshot), (std::vector<std::string>{"Pending=1 unsynced", "Twin=1", "TWIN=1", "Work=8"}));
    // Index 3 is Work in the order just checked.
    EXPECT_EQ(snapshot.vaults[3].lastSyncedAt, schema::Date::fromUnixSeconds(kSyncedAt));
    EXPECT_FALSE(snapshot.confirmedEmpty);

    // A vault no longer listed goes, with its items.
    loop.run(replica->replaceVaults({work}));
    // Work was in both lists and keeps its eight items; replacing the list does not empty a vault
    // that stays.
    EXPECT_EQ(order(loop.run(replica->syncSnapshot())), (std::vector<std::string>{"Work=8"}));
    // Looked up by vault id, so the clash of the two twin names cannot be the cause of the
    // failure.
    EXPECT_EQ(describe({"gone", Lookup::readItem, vaultID('t'), "Same", "", ""}), "notFound");

    // An empty list that was really received confirms the account as empty, unlike a replica that
    // has never been given a list.
    loop.run(replica->replaceVaults({}));
    snapshot = loop.run(replica->syncSnapshot());
    EXPECT_TRUE(snapshot.vaults.empty());
    EXPECT_TRUE(snapshot.confirmedEmpty);
}

TEST_P(RealmVaultReplicaConformance, AFreshReplicaIsNotConfirmedEmpty) {
    // A second replica straight from the factory, since SetUp() has already filled the fixture's
    // own.
    const std::shared_ptr<RealmVaultReplica> fresh = GetParam().make();
    const schema::VaultSyncSnapshot snapshot = loop.run(fresh->syncSnapshot());
    EXPECT_TRUE(snapshot.vaults.empty());
    EXPECT_FALSE(snapshot.confirmedEmpty);
    // Asking for the checkpoint of an unknown vault is no error; 0 is the value page() starts
    // from.
    EXPECT_EQ(loop.run(fresh->checkpoint(vaultID('w'))), 0);
}

ReplicaFactory encryptedFactory() {
    return {"Encrypted", [] {
                // The clock of this replica gives a schema::Date, while the in-memory one takes
                // plain seconds; both stand for the same moment.
                auto database = persistence::testing::emptyReplica([] { return schema::Date::fromUnixSeconds(kSyncedAt); });
                // An upcast to the interface, so the tests reach the replica through
                // RealmVaultReplica alone.
                return std::static_pointer_cast<RealmVaultReplica>(
                    std::make_shared<EncryptedVaultReplica>(std::move(database)));
            }};
}

ReplicaFactory inMemoryFactory() {
    return {"InMemory", [] {
                return std::static_pointer_cast<RealmVaultReplica>(
                    std::make_shared<testing::InMemoryVaultReplica>([] { return kSyncedAt; }));
            }};
}

// The factory's name becomes part of the test name, so it has to be unique and made of characters
// gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Replicas, RealmVaultReplicaConformance, ::testing::Values(encryptedFactory(), inMemoryFactory()),
                         [](const auto& info) { return info.param.name; });

}  // namespace vault_replica_conformance_test
}  // namespace
}  // namespace velthor::runtime
