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

#include "core/vault/errors.hpp"
#include "core/runtime/encrypted_vault_replica.hpp"
#include "core/runtime/testing/in_memory_vault_replica.hpp"
#include "core/store/replica_test_support.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::core::runtime {
namespace {
namespace vault_replica_conformance_test {

using core::vault::ReplicaItem;
using core::vault::VaultDelta;
using schema::RealmScope;
using schema::VaultSummary;

const core::store::testing::TemporaryRootRemoval replicaRootRemoval;

// Both factories give their replica this moment as its clock, and the snapshot answer compares
// against it, so a completed sync prints as "@now".
constexpr std::int64_t kSyncedAt = 1'700'000'000;

struct ReplicaFactory {
    std::string name;
    std::function<std::shared_ptr<RealmVaultReplica>()> make;  // an empty replica, its clock at kSyncedAt
};

std::string vaultID(char c) { return std::string(26, c); }
// The last place carries the number, so n must stay within 0 to 9: itemID('a', 3) is 25 letters a
// and then 3, while 10 would give a colon.
std::string itemID(char c, int n) {
    std::string id(26, c);
    id[25] = static_cast<char>('0' + n);
    return id;
}

// Everything but id, names and state is the same for each plain item; sshItem starts from this and
// replaces the template and the details.
ReplicaItem item(std::string id, std::vector<std::string> names, std::string state = "active") {
    ReplicaItem out;
    out.id = std::move(id);
    out.names = std::move(names);
    out.details = core::vault::readNativeValue(R"({"fields":[{"id":"password","value":"pw"}]})");
    out.overview = core::vault::readNativeValue("{}");
    out.state = std::move(state);
    out.templateID = "001";
    out.version = 1;
    return out;
}

ReplicaItem sshItem(std::string id, std::vector<std::string> names, const std::string& publicKey,
                    std::string state = "active") {
    ReplicaItem out = item(std::move(id), std::move(names), std::move(state));
    out.templateID = "114";
    // The private key is "PRIVATE-" plus the public one, so a reply shows whether the two halves
    // belong to one item. publicKey is pasted into the JSON unescaped and must hold no quote or
    // backslash.
    out.details = core::vault::readNativeValue(R"({"fields":[{"t":"sshKey","a":{"sshKeyAttributes":{"privateKey":"PRIVATE-)" +
                                               publicKey + R"(","publicKey":")" + publicKey + R"("}}}]})");
    return out;
}

// What a test asks a replica; answer() gives every reply as text.
enum class Ask { readItem, resolve, displayScope, readSSH, sshKeys, candidates, snapshot, checkpoint, replaceVaults, apply };

struct Question {
    Ask ask = Ask::snapshot;
    std::string vault;  // a reference; apply: the vault's id, looked up in `vaults`
    std::string item;
    std::string field;
    std::vector<VaultSummary> vaults;  // replaceVaults: the list; apply: the vault
    std::vector<ReplicaItem> items;    // apply: the page
    bool complete = true;              // apply
};

Question lookup(Ask ask, std::string vault = "", std::string item = "", std::string field = "") {
    Question question;
    question.ask = ask;
    question.vault = std::move(vault);
    question.item = std::move(item);
    question.field = std::move(field);
    return question;
}

Question vaultList(std::vector<VaultSummary> vaults) {
    Question question = lookup(Ask::replaceVaults);
    question.vaults = std::move(vaults);
    return question;
}

// Starts from vaultList to place the vault as the only entry, then turns the question into an
// apply, which takes its vault from there.
Question pageOf(const VaultSummary& vault, std::vector<ReplicaItem> items, bool complete) {
    Question question = vaultList({vault});
    question.ask = Ask::apply;
    question.items = std::move(items);
    question.complete = complete;
    return question;
}

// One coroutine for every question (one task type for the whole suite):
// read: "vault name:item id"; resolve / displayScope: "vault/item/field"; readSSH:
// "public|private"; sshKeys / candidates: one line each, sorted by item id;
// snapshot: "name=count@when" per vault then "confirmedEmpty" when set;
// checkpoint: the number; writes: "ok". A OnePasswordError: its case.
asio::awaitable<std::string> answer(std::shared_ptr<RealmVaultReplica> replica, Question q) {
    std::string out;
    try {
        switch (q.ask) {
        case Ask::readItem: {
            const ReplicaItemRead read = co_await replica->readItem(q.vault, q.item);
            out = read.vault.name + ":" + read.item.id;
            break;
        }
        case Ask::resolve:
        case Ask::displayScope: {
            RealmScope scope{q.vault, q.item, q.field};
            RealmScope found;
            if (q.ask == Ask::resolve) {
                found = co_await replica->resolve(std::move(scope));
            } else {
                found = co_await replica->displayScope(std::move(scope));
            }
            out = found.vault + "/" + found.item + "/" + found.field;
            break;
        }
        case Ask::readSSH: {
            RealmScope scope{q.vault, q.item, q.field};
            const auto material = co_await replica->readSSH(std::move(scope));
            out = material.publicKey + "|" + std::string(material.privateKey.view());
            break;
        }
        case Ask::sshKeys: {
            std::vector<std::string> lines;
            const std::vector<ReplicaSSHKey> keys = co_await replica->sshKeys();
            for (const ReplicaSSHKey& key : keys) {
                lines.push_back(key.item + " " + key.title + " @" + key.vault + " " + key.publicKey);
            }
            // Store order may differ between the replicas, so the lines are sorted to give one
            // expected text for both. The item id leads the line and decides the order.
            std::sort(lines.begin(), lines.end());
            for (const auto& line : lines) {
                out += line + "\n";
            }
            break;
        }
        case Ask::candidates: {
            std::vector<std::string> lines;
            const std::vector<schema::RealmItemCandidate> listed = co_await replica->candidates();
            for (const auto& candidate : listed) {
                lines.push_back(candidate.item + " " + candidate.templateID + " " + candidate.title + " @" +
                                candidate.vault + " " + candidate.vaultName);
            }
            std::sort(lines.begin(), lines.end());
            for (const auto& line : lines) {
                out += line + "\n";
            }
            break;
        }
        case Ask::snapshot: {
            const schema::VaultSyncSnapshot snapshot = co_await replica->syncSnapshot();
            for (const auto& status : snapshot.vaults) {
                // With no sync time the comparison is simply false, as an empty optional equals no
                // date; "@never" is picked below before this value is looked at.
                const bool now = status.lastSyncedAt == schema::Date::fromUnixSeconds(kSyncedAt);
                out += status.vault.name + "=" + std::to_string(status.itemCount) +
                       (!status.lastSyncedAt ? "@never" : now ? "@now" : "@other") + " ";
            }
            out += snapshot.confirmedEmpty ? "confirmedEmpty" : "";
            break;
        }
        case Ask::checkpoint:
            out = std::to_string(co_await replica->checkpoint(q.vault));
            break;
        case Ask::replaceVaults:
            co_await replica->replaceVaults(std::move(q.vaults));
            out = "ok";
            break;
        case Ask::apply: {
            // The page builds on the checkpoint held now. A vault without one gives 0, so its
            // first page carries 1 and is applied with 0 as its starting point. The vault is the
            // first entry of vaults, and at(0) throws if that list is empty.
            const std::int64_t from = co_await replica->checkpoint(q.vaults.at(0).id);
            VaultDelta page{from + 1, q.complete, std::move(q.items), {}};
            // Only items has been moved out of q, so the vault entry is still whole here.
            co_await replica->apply(std::move(page), q.vaults.at(0), from);
            out = "ok";
            break;
        }
        }
    } catch (const protocol::OnePasswordError& error) {
        // Refusals become text, which lets one table hold successes and failures alike. Any other
        // exception leaves the coroutine and fails the test.
        out = std::string(protocol::rawName(error.code()));
    }
    co_return out;
}

class RealmVaultReplicaConformance : public ::testing::TestWithParam<ReplicaFactory> {
protected:
    void SetUp() override {
        replica = GetParam().make();
        // The vaults are listed before their pages are applied. A fatal failure here makes
        // GoogleTest skip the test body, so no test runs on a replica that refused its vaults.
        ASSERT_EQ(ask(vaultList({work, twin, twinUpper, incomplete})), "ok");
        // Eight items, of which 3 and 7 are archived. "Server" is the second name of item 1 and
        // the first of item 2, hence ambiguous; "Legacy" belongs to archived item 3 and active
        // item 4, so it finds 4. Items 5 and 8 have no names and can be reached by id only.
        page(work, {item(itemID('a', 1), {"Prod DB", "Server", "Third"}), item(itemID('a', 2), {"Server"}),
                    item(itemID('a', 3), {"Old", "Legacy"}, "archived"), item(itemID('a', 4), {"Legacy"}),
                    item(itemID('a', 5), {}), sshItem(itemID('a', 6), {"Deploy Key"}, "ssh-ed25519 AAAAdeploy"),
                    sshItem(itemID('a', 7), {"Retired Key"}, "ssh-ed25519 AAAAretired", "archived"),
                    sshItem(itemID('a', 8), {}, "ssh-ed25519 AAAAnameless")});
        // Twin and TWIN are one name once lower-cased, and each holds an item called "Same", so a
        // lookup by vault name cannot choose while one by id can.
        page(twin, {item(itemID('b', 1), {"Same"})});
        page(twinUpper, {item(itemID('c', 1), {"Same"})});
        // The page is left incomplete: its item can be read and listed at once, but the vault gets
        // no sync time.
        page(incomplete, {item(itemID('d', 1), {"Partial"})}, false);
    }

    // Drives the loop until the answer is there, so questions are settled one at a time and a test
    // reads as a plain sequence.
    std::string ask(Question question) { return loop.run(answer(replica, std::move(question))); }
    void page(const VaultSummary& vault, std::vector<ReplicaItem> items, bool complete = true) {
        EXPECT_EQ(ask(pageOf(vault, std::move(items), complete)), "ok");
    }

    platform::async::TestLoop loop;
    std::shared_ptr<RealmVaultReplica> replica;
    const VaultSummary work{vaultID('w'), "Work", std::nullopt};
    const VaultSummary twin{vaultID('t'), "Twin", std::nullopt};
    const VaultSummary twinUpper{vaultID('u'), "TWIN", std::nullopt};
    const VaultSummary incomplete{vaultID('p'), "Pending", std::nullopt};
};

TEST_P(RealmVaultReplicaConformance, LookupsFollowTheReferenceRules) {
    const std::string a1 = itemID('a', 1);
    // A row that should fail expects the OnePasswordError case as text. Take "wORK" and "prod db":
    // neither has 26 characters, so both count as names; lower-cased they match the vault Work and
    // the first name of item 1, which gives "Work:" and that item's id.
    const struct {
        const char* name;
        Question question;
        std::string expected;
    } cases[] = {
        {"vault and item by name", lookup(Ask::readItem, "Work", "Prod DB"), "Work:" + a1},
        {"names in any case", lookup(Ask::readItem, "wORK", "prod db"), "Work:" + a1},
        {"vault id in upper case", lookup(Ask::readItem, std::string(26, 'W'), "PROD DB"), "Work:" + a1},
        {"item id in upper case", lookup(Ask::readItem, "Work", "AAAAAAAAAAAAAAAAAAAAAAAAA5"), "Work:" + itemID('a', 5)},
        {"a second name counts", lookup(Ask::readItem, "Work", "server"), "ambiguousReference"},
        {"an archived namesake does not", lookup(Ask::readItem, "Work", "legacy"), "Work:" + itemID('a', 4)},
        {"third names are not looked at", lookup(Ask::readItem, "Work", "Third"), "notFound"},
        {"an archived item by id", lookup(Ask::readItem, "Work", itemID('a', 3)), "notFound"},
        {"unknown vault", lookup(Ask::readItem, "Home", "Prod DB"), "notFound"},
        {"an item of another vault", lookup(Ask::readItem, "Work", "Same"), "notFound"},
        {"two vaults of one lower-cased name", lookup(Ask::readItem, "twin", "Same"), "ambiguousReference"},
        {"one of them by id", lookup(Ask::readItem, vaultID('u'), "Same"), "TWIN:" + itemID('c', 1)},
        {"a vault whose page is not complete yet", lookup(Ask::readItem, "Pending", "Partial"), "Pending:" + itemID('d', 1)},
        {"resolve gives ids and keeps the field", lookup(Ask::resolve, "WORK", "prod db", "password"),
         vaultID('w') + "/" + a1 + "/password"},
        {"resolve refuses as the read does", lookup(Ask::resolve, "Work", "Server", "password"), "ambiguousReference"},
        {"display: names as received", lookup(Ask::displayScope, vaultID('w'), a1, "f"), "Work/Prod DB/f"},
        {"display: a nameless item by its id", lookup(Ask::displayScope, "work", itemID('a', 5), "f"),
         "Work/" + itemID('a', 5) + "/f"},
        {"SSH material of a key item", lookup(Ask::readSSH, "Work", "Deploy Key", "private_key"),
         "ssh-ed25519 AAAAdeploy|PRIVATE-ssh-ed25519 AAAAdeploy"},
        {"another field fails before any lookup", lookup(Ask::readSSH, "Nowhere", "Deploy Key", "public_key"),
         "invalidResponse"},
        {"an archived key", lookup(Ask::readSSH, "Work", "Retired Key", "private_key"), "notFound"},
        {"an item without a key", lookup(Ask::readSSH, "Work", "Prod DB", "private_key"), "notFound"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.question), c.expected) << c.name;
    }
}

TEST_P(RealmVaultReplicaConformance, ListingsHoldTheActiveItems) {
    const std::string w = " @" + vaultID('w');
    // Item 7 is archived and missing; item 8 has no name, so its id appears twice, as the item and
    // as the title.
    EXPECT_EQ(ask(lookup(Ask::sshKeys)), itemID('a', 6) + " Deploy Key" + w + " ssh-ed25519 AAAAdeploy\n" +
                                              itemID('a', 8) + " " + itemID('a', 8) + w + " ssh-ed25519 AAAAnameless\n");
    // Nine lines: items 1, 2, 4, 5, 6 and 8 of Work and one from each of the other three vaults.
    // The vault with the incomplete page is included, and SSH keys are candidates too, told apart
    // by template 114.
    EXPECT_EQ(ask(lookup(Ask::candidates)),
              itemID('a', 1) + " 001 Prod DB" + w + " Work\n" + itemID('a', 2) + " 001 Server" + w + " Work\n" +
                  itemID('a', 4) + " 001 Legacy" + w + " Work\n" + itemID('a', 5) + " 001 " + itemID('a', 5) + w +
                  " Work\n" + itemID('a', 6) + " 114 Deploy Key" + w + " Work\n" + itemID('a', 8) + " 114 " +
                  itemID('a', 8) + w + " Work\n" + itemID('b', 1) + " 001 Same @" + vaultID('t') + " Twin\n" +
                  itemID('c', 1) + " 001 Same @" + vaultID('u') + " TWIN\n" + itemID('d', 1) + " 001 Partial @" +
                  vaultID('p') + " Pending\n");
}

TEST_P(RealmVaultReplicaConformance, TheSnapshotAndTheVaultListFollowTheStorage) {
    // Names compared without case, ties by id ('t' < 'u'); archived items count;
    // a vault without a complete page has no sync time yet.
    EXPECT_EQ(ask(lookup(Ask::snapshot)), "Pending=1@never Twin=1@now TWIN=1@now Work=8@now ");
    // A vault no longer listed goes, with its items.
    ASSERT_EQ(ask(vaultList({work})), "ok");
    // Work stays in the list and keeps its items and sync time; replacing the list does not reset
    // what remains.
    EXPECT_EQ(ask(lookup(Ask::snapshot)), "Work=8@now ");
    EXPECT_EQ(ask(lookup(Ask::readItem, vaultID('t'), "Same")), "notFound");
    // An empty list confirms an empty account.
    ASSERT_EQ(ask(vaultList({})), "ok");
    EXPECT_EQ(ask(lookup(Ask::snapshot)), "confirmedEmpty");
}

TEST_P(RealmVaultReplicaConformance, AFreshReplicaIsNotConfirmedEmpty) {
    // SetUp has already filled the fixture's replica, so a new one takes its place, in which no
    // vault list has been recorded.
    replica = GetParam().make();
    // The empty text means no vaults and no flag: knowing of none is not the same as having been
    // told there are none.
    EXPECT_EQ(ask(lookup(Ask::snapshot)), "");
    // A vault that is not known has checkpoint 0 and is no error; a first page starts from the
    // same number.
    EXPECT_EQ(ask(lookup(Ask::checkpoint, vaultID('w'), "")), "0");
}

ReplicaFactory encryptedFactory() {
    return {"Encrypted", [] {
                auto database = core::store::testing::emptyReplica([] { return schema::Date::fromUnixSeconds(kSyncedAt); });
                return std::static_pointer_cast<RealmVaultReplica>(
                    std::make_shared<EncryptedVaultReplica>(std::move(database)));
            }};
}

ReplicaFactory inMemoryFactory() {
    return {"InMemory", [] {
                // This clock gives plain seconds where the encrypted one gives a Date; both must
                // name kSyncedAt, or the same snapshot would print "@other" for one of them.
                return std::static_pointer_cast<RealmVaultReplica>(
                    std::make_shared<testing::InMemoryVaultReplica>([] { return kSyncedAt; }));
            }};
}

// Each test runs once per factory, under that factory's name. GoogleTest accepts only letters,
// digits and underscores there, and the names must differ. The factories are built at
// registration, the replicas not before SetUp.
INSTANTIATE_TEST_SUITE_P(Replicas, RealmVaultReplicaConformance, ::testing::Values(encryptedFactory(), inMemoryFactory()),
                         [](const auto& info) { return info.param.name; });

}  // namespace vault_replica_conformance_test
}  // namespace
}  // namespace velthor::core::runtime
