// The replica's column forms that need no database: the date text, the UTF-8
// repair, the lower-case mapping of names and the vault order of the snapshot.

#include "core/store/replica_rows.hpp"

#include <gtest/gtest.h>

#include "core/vault/service_token.hpp"
#include "core/store/vault_replica.hpp"

namespace velthor::core::store {
namespace {

using schema::Date;

// Each instant is written, compared, then read and written once more, which would expose a
// millisecond lost in the round trip.
TEST(ReplicaDateText, WritesUtcWithTruncatedMillisecondsAndReadsBothForms) {
    struct Case {
        double unixSeconds;
        const char* text;
    };
    // Besides plain times the table holds a leap day, the last writable second and -0.25, whose
    // floor is -1 and whose fraction is therefore .750 of the previous day's last second.
    const Case cases[] = {
        {978'307'200.0, "2001-01-01 00:00:00.000"},
        {1'700'000'000.0, "2023-11-14 22:13:20.000"},
        {1'700'000'000.123, "2023-11-14 22:13:20.123"},
        {1'700'000'000.9996, "2023-11-14 22:13:20.999"},  // truncated, never rounded into the next second
        {951'782'400.5, "2000-02-29 00:00:00.500"},
        {0.001, "1970-01-01 00:00:00.001"},
        {-0.25, "1969-12-31 23:59:59.750"},
        {253'402'300'799.0, "9999-12-31 23:59:59.000"},
    };
    for (const Case& c : cases) {
        const std::string text = replicaDateText(Date::fromUnixSeconds(c.unixSeconds));
        EXPECT_EQ(text, c.text) << c.unixSeconds;
        // What is read back writes the same text again.
        EXPECT_EQ(replicaDateText(parseReplicaDateText(text)), text);
    }
    // The short form reads as zero milliseconds. Both values here are exact in binary, so strict
    // equality holds.
    EXPECT_EQ(parseReplicaDateText("2023-11-14 22:13:20").unixSeconds(), 1'700'000'000.0);
    EXPECT_EQ(parseReplicaDateText("2023-11-14 22:13:20.250").unixSeconds(), 1'700'000'000.25);
    // One second past the last table entry, and the first instant to need a five-digit year.
    EXPECT_THROW(replicaDateText(Date::fromUnixSeconds(253'402'300'800.0)), database::DatabaseError);
    EXPECT_THROW(replicaDateText(Date{std::nan("")}), database::DatabaseError);
}

// The strings fail at different stages: wrong length, wrong separator, a non-digit, or a field out
// of range. "+023-..." and ".-12" have the right length and separators, so only the strict digit
// check stops them, where a lenient integer parser would accept the sign.
TEST(ReplicaDateText, RefusesEveryOtherForm) {
    for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20.12", "2023-11-14 22:13:20.1234",
                            "2023-11-14 22:13:20Z", "2023-02-30 00:00:00", "2023-13-01 00:00:00",
                            "2023-11-14 24:00:00", "2023-11-14 22:60:00", "2023-11-14 22:13:60", "2023-11-14 22:13:2x",
                            "+023-11-14 22:13:20", "2023-11-14 22:13:20.-12"}) {
        // Caught by hand instead of with EXPECT_THROW so that the error code can be checked too.
        // ADD_FAILURE records an accepted string and lets the loop go on.
        try {
            parseReplicaDateText(bad);
            ADD_FAILURE() << bad;
        } catch (const database::DatabaseError& error) {
            EXPECT_EQ(error.code(), database::DatabaseErrorCode::decoding) << bad;
        }
    }
}

TEST(ReplicaUtf8Repair, EachMaximalIllFormedSubpartBecomesOneReplacement) {
    // U+FFFD in UTF-8, three bytes long.
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    };
    // Some literals are split, as in "\xff" "b", because a hex escape would otherwise take the
    // following b as another digit. In the surrogate and above-range cases the second byte is not
    // allowed after its lead, so the lead is replaced alone and each continuation byte after it
    // separately.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xe2\x82", r},                               // a truncated three-byte sequence is one subpart
        {"\xe2\x82" "x", r + "x"},
        {"\xf0\x9f\x94", r},                           // truncated four-byte
        {"\xc0\xaf", r + r},                           // overlong: neither byte starts a subpart
        {"\xed\xa0\x80", r + r + r},                   // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
        {"\x80\x80", r + r},
        {"ok\xe2", "ok" + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repairedUtf8(c.in), c.out);
        // The secret variant measures and writes in two passes, so comparing the whole view also
        // checks that the measured size is right.
        EXPECT_EQ(std::string(repairedSecretUtf8(c.in).view()), c.out);
    }
}

// This mapping fills the lower-case name columns, so a change in it would make new rows differ
// from those already stored.
TEST(ReplicaNames, LowerCaseIsUnicodeAndLocaleIndependent) {
    EXPECT_EQ(core::vault::lowercased("Prod DB"), "prod db");
    // The sigma starts its word, so it becomes the ordinary small sigma and not the word-final
    // form.
    EXPECT_EQ(core::vault::lowercased("\xc3\x84RGER \xce\xa3OFIA"), "\xc3\xa4rger \xcf\x83ofia");  // ÄRGER ΣOFIA
    EXPECT_EQ(core::vault::lowercased("I"), "i");  // not the Turkish dotless i
}

TEST(ReplicaSnapshotOrder, NamesCompareCaseInsensitivelyWithNumbersAsNumbers) {
    const auto status = [](std::string id, std::string name) {
        return schema::VaultSyncStatus{schema::VaultSummary{std::move(id), std::move(name), std::nullopt}, 0, {}};
    };
    // "Alpha" (v2) stands before "alpha" (v1) on purpose: a stable sort by name alone would leave
    // them so, and only the id comparison puts v1 first. A plain byte comparison would instead
    // place "vault 10" before "vault 9".
    std::vector<schema::VaultSyncStatus> statuses = {
        status("v5", "vault 10"), status("v4", "Vault 9"), status("v3", "beta"), status("v2", "Alpha"),
        status("v1", "alpha"),    status("v6", "Vault 10"), status("v7", "\xc3\xa9t\xc3\xa9"), status("v8", "ete"),
    };
    sortByVaultName(statuses);
    std::vector<std::string> ids;
    // Collecting every id lets one comparison cover the full order and show that no entry was lost
    // or repeated.
    for (const auto& entry : statuses) {
        ids.push_back(entry.vault.id);
    }
    // Equal names ("Alpha"/"alpha", "vault 10"/"Vault 10") by id; accents count.
    EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2", "v3", "v8", "v7", "v4", "v5", "v6"}));
}

}  // namespace
}  // namespace velthor::core::store
