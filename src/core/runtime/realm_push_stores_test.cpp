/*
 * Exercises the push journal, the pending retirements and the root item over in-memory user
 * defaults, an in-memory keychain and temporary directories, and deliveredItemsMatch over literal
 * reply texts. A journal test puts a legacy value into the defaults first and then calls load,
 * because the migration happens inside the first load of a key that has no file. The tests then
 * look at both sides, the answer and what is left in the store, since several of these loads also
 * delete or move data.
 */
#include "core/runtime/realm_push_stores.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime/delivered_items.hpp"
#include "base/base64.hpp"
#include "platform/atomic_file.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/failures.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_push_stores_test {

// The device key is 33 bytes, `first` followed by 0 to 31, so another `first` gives a different
// key with the same realm and origin. The digest expected in the first test is computed from these
// defaults; changing one of them changes that file name.
JournalKey storesKey(std::string realm = "realm-a", std::uint8_t first = 2) {
    Bytes device{first};
    for (std::uint8_t i = 0; i < 32; ++i) device.push_back(i);
    return JournalKey{std::move(realm), "https://broker.velthor.test/a", device};
}

// Goes through setDefaultsData so that the value is stored as base64 text. Plain JSON text in the
// defaults would not count as held bytes, and a test would then see an unreadable value instead of
// the JSON it meant to store.
void setLegacy(platform::UserDefaults& defaults, std::string_view key, std::string_view json) {
    setDefaultsData(defaults, key, base::asBytes(json));
}

// The journal keeps a pointer to `defaults`, so `defaults` is declared before it and is destroyed
// after it.
struct JournalFixture : ::testing::Test {
    platform::testing::TempDirectory directory;
    platform::InMemoryUserDefaults defaults;
    RealmPushJournal journal{core::approval::PushJournalFolder(directory / "push-registration"), defaults};
};

// /usr/bin/python3 -c '
//   import json,hashlib,base64
//   k={"realm":"realm-a","origin":"https://broker.velthor.test/a",
//      "devicePublicKey":base64.b64encode(bytes([2])+bytes(range(32))).decode()}
//   t=json.dumps(k,sort_keys=True,separators=(",",":")).replace("/","\\/")
//   print(hashlib.sha256(t.encode()).hexdigest())'
TEST_F(JournalFixture, MigratedJournalLandsInTheFileNamedByTheEscapedKeyDigest) {
    setLegacy(defaults, RealmPushJournal::legacyJournalKey,
              R"({"environment":"sandbox","issuedAt":77,"pendingUnregister":true})");
    // No file exists for this key yet, so this load is what runs the migration and writes the file
    // checked below.
    const auto loaded = journal.load(storesKey());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (Journal{"sandbox", 77, true}));
    // The name is a literal worked out by the script above, not by the code under test. A change
    // in the key's encoding, such as member order, separators or "/" no longer written as "\/",
    // fails here; in use it would leave existing journal files unfound.
    const auto file = directory / "push-registration" /
                      "435d6f02e5b892b76f7131e851c6975d1f726e72d55daff3b761af9c90644566.json";
    EXPECT_EQ(journal.fileURL(storesKey()), file);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(defaults.get(RealmPushJournal::legacyJournalKey));
    EXPECT_FALSE(defaults.get(RealmPushJournal::legacyTokenKey));
    // The legacy value moved into the first key's file; another key finds nothing.
    EXPECT_FALSE(journal.load(storesKey("realm-b")));
    // Keys differing only in the device key have their own files.
    EXPECT_NE(journal.fileURL(storesKey()), journal.fileURL(storesKey("realm-a", 3)));
}

// Each row states the journal that load must answer for one pair of legacy values; the same
// expectation also decides whether a file must exist.
TEST_F(JournalFixture, LegacyValuesTable) {
    struct Case {
        const char* name;
        std::optional<std::string> journalValue;
        std::optional<std::string> tokenValue;
        std::optional<Journal> expected;
    };
    // A token carries only an environment, so its journal gets issuedAt 0 and pendingUnregister
    // false. A journal that does not decode ("{") falls through to the token instead of failing.
    // In the last row the environment is a number and the token an array, so nothing is migrated.
    const std::vector<Case> cases{
        {"none", std::nullopt, std::nullopt, std::nullopt},
        {"token only", std::nullopt, R"({"environment":"production"})", Journal{"production", 0, false}},
        {"journal wins", R"({"environment":"sandbox","issuedAt":5,"pendingUnregister":false})",
         R"({"environment":"production"})", Journal{"sandbox", 5, false}},
        {"bad journal, token migrated", "{", R"({"environment":"production"})", Journal{"production", 0, false}},
        {"neither decodes", R"({"environment":1})", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses the same key, so each needs its own folder: a file left by an earlier row
        // would be loaded and the legacy values never looked at.
        platform::testing::TempDirectory fresh;
        platform::InMemoryUserDefaults store;
        RealmPushJournal subject(core::approval::PushJournalFolder(fresh / "j"), store);
        if (c.journalValue) setLegacy(store, RealmPushJournal::legacyJournalKey, *c.journalValue);
        if (c.tokenValue) setLegacy(store, RealmPushJournal::legacyTokenKey, *c.tokenValue);
        EXPECT_EQ(subject.load(storesKey()), c.expected);
        // Holds for every row, also when neither value decodes: unreadable legacy values are
        // dropped, not kept for another try.
        EXPECT_FALSE(store.get(RealmPushJournal::legacyJournalKey));
        EXPECT_FALSE(store.get(RealmPushJournal::legacyTokenKey));
        EXPECT_EQ(std::filesystem::exists(subject.fileURL(storesKey())), c.expected.has_value());
    }
}

TEST_F(JournalFixture, DamagedJournalFailsInsteadOfReadingAsAbsent) {
    journal.save(storesKey(), Journal{"production", 9, false});
    EXPECT_EQ(journal.load(storesKey()), (Journal{"production", 9, false}));
    // Cuts the JSON off after the first member name, so the file still exists and reads but does
    // not decode.
    platform::writeFileAtomically(journal.fileURL(storesKey()), std::string_view("{\"environment\":"));
    // Gives a wrong fallback something to find: if the damaged file counted as absent, load would
    // answer a sandbox journal and remove this token.
    setLegacy(defaults, RealmPushJournal::legacyTokenKey, R"({"environment":"sandbox"})");
    EXPECT_THROW(journal.load(storesKey()), schema::JsonDecodingError);
    // The legacy value was not touched by the failing load.
    EXPECT_TRUE(defaults.get(RealmPushJournal::legacyTokenKey));
}

TEST(RealmPushRetirementsStore, BadRecordIsDeletedAndTheOthersAnswered) {
    platform::InMemorySecretStore keychain;
    auto retirements = RealmPushRetirements::keychain(keychain);
    const auto first = RealmPushRetirement::make(100, storesKey("realm-a"), Bytes{1, 2, 3});
    const auto second = RealmPushRetirement::make(200, storesKey("realm-b"), Bytes{4});
    retirements.save(first);
    retirements.save(second);
    // The account is derived from the key alone, so the new time and bytes land in the item of
    // `second`.
    retirements.save(RealmPushRetirement::make(300, storesKey("realm-b"), Bytes{5}));  // replaces
    // Valid JSON without a record's members, written past `save` under an account that is no
    // digest.
    keychain.write(RealmPushRetirements::keychainService, "broken", base::asBytes(std::string_view("{\"x\":1}")));
    auto all = retirements.all();
    ASSERT_EQ(all.size(), 2u);
    // Three items were stored before `all` ran; two are left because it deleted the broken one,
    // not merely skipped it.
    EXPECT_EQ(keychain.listAccounts(RealmPushRetirements::keychainService).size(), 2u);
    EXPECT_TRUE(std::find(all.begin(), all.end(), first) != all.end());
    // Searched for, not indexed, because the records come in the order of their key digests, not
    // of their saving. Finding 300 among two records shows that 200 was replaced.
    EXPECT_TRUE(std::find_if(all.begin(), all.end(), [](const auto& r) { return r.issuedAt == 300; }) != all.end());
    // A SHA-256 digest in hex has 64 characters.
    EXPECT_EQ(keychain.listAccounts(RealmPushRetirements::keychainService)[0].size(), 64u);
    retirements.remove(first.key);
    retirements.remove(first.key);  // absent: no error
    EXPECT_EQ(retirements.all().size(), 1u);
}

TEST(RealmRootItemStore, RealmRuleTable) {
    platform::InMemoryUserDefaults defaults;
    EXPECT_FALSE(RealmRootItem::load(defaults, "r1"));
    RealmRootItem{"Root", "r1", "vault"}.save(defaults);
    EXPECT_EQ(RealmRootItem::load(defaults, "r1"), (RealmRootItem{"Root", "r1", "vault"}));
    EXPECT_FALSE(RealmRootItem::load(defaults, "r2"));
    // Replaces the item of r1, as there is one defaults key for all realms. Without a realm the
    // item is answered for r2 as well.
    RealmRootItem{"Any", std::nullopt, "v2"}.save(defaults);
    EXPECT_EQ(RealmRootItem::load(defaults, "r2"), (RealmRootItem{"Any", std::nullopt, "v2"}));
    const auto stored = defaultsData(defaults, RealmRootItem::defaultsKey);
    ASSERT_TRUE(stored);
    // Pins the stored bytes: an absent realm is left out, not written as null.
    EXPECT_EQ(std::string(stored->begin(), stored->end()), R"({"itemTitle":"Any","vaultID":"v2"})");
    // Valid base64 around text that is not JSON, so the decoding step is the one that must answer
    // none.
    setLegacy(defaults, RealmRootItem::defaultsKey, "not json");
    EXPECT_FALSE(RealmRootItem::load(defaults, "r1"));
    RealmRootItem::remove(defaults);
    EXPECT_FALSE(defaults.get(RealmRootItem::defaultsKey));
}

TEST(DeliveredItemsMatch, Cases) {
    // These values line up with a reply entry as item id "a", requested item "r", requested vault
    // "v" and vault id "b"; the reply has no counterpart for the permission.
    const schema::RealmResolvedAccess a{"a", schema::RealmPermission::read, "r", "v", "b"};
    const schema::RealmResolvedAccess c{"c", schema::RealmPermission::read, "r2", "v2", "d"};
    // The extra members "x" and "name" must not disturb the match.
    const std::string one = R"([{"item":{"id":"a","x":1},"requested":{"item":"r","vault":"v"},"vault":{"id":"b","name":"N"}}])";
    const std::string two =
        R"([{"item":{"id":"a"},"requested":{"item":"r","vault":"v"},"vault":{"id":"b"}},)"
        R"({"item":{"id":"c"},"requested":{"item":"r2","vault":"v2"},"vault":{"id":"d"}}])";
    auto written = a;
    written.permission = schema::RealmPermission::write;
    // "é" precomposed (NFC) in the reply, decomposed (NFD) in the resolved access.
    const std::string nfc = "caf\xC3\xA9";
    // The same word in 6 bytes instead of 5: "e" followed by the combining accent. A plain byte
    // comparison would refuse the pair.
    const std::string nfd = "cafe\xCC\x81";
    const std::string nfcReply =
        R"([{"item":{"id":")" + nfc + R"("},"requested":{"item":"r","vault":"v"},"vault":{"id":"b"}}])";
    auto decomposed = a;
    decomposed.item = nfd;
    struct Case {
        const char* name;
        std::string items;
        std::vector<schema::RealmResolvedAccess> resolved;
        bool expected;
    };
    // Entries are compared by position, so swapping two correct accesses fails, and the counts
    // must agree. A reply that does not parse or lacks "requested" answers false; it does not
    // throw.
    const std::vector<Case> cases{
        {"one matching entry", one, {a}, true},
        {"permission differs", one, {written}, true},
        {"two in order", two, {a, c}, true},
        {"two swapped", two, {c, a}, false},
        {"length differs", one, {a, c}, false},
        {"both empty", "[]", {}, true},
        {"requested missing", R"([{"item":{"id":"a"},"vault":{"id":"b"}}])", {a}, false},
        {"vault id differs", one, {schema::RealmResolvedAccess{"a", schema::RealmPermission::read, "r", "v", "x"}}, false},
        {"not json", "[", {a}, false},
        {"NFC reply, NFD access", nfcReply, {decomposed}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliveredItemsMatch(base::asBytes(c.items), c.resolved), c.expected);
    }
}

}  // namespace realm_push_stores_test
}  // namespace
}  // namespace velthor::core::runtime
