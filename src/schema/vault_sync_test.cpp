/*
 * Pins the JSON form and the equality rules of the vault replica types, and of RealmScope. Most
 * tests send a value to JSON and back, then decode damaged texts and look at the resulting error.
 * For results they also fix the error's kind, its description and the path at which it is
 * reported, so a change in the decoder's wording or path format shows up here.
 */
#include "schema/vault_sync.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "schema/scope.hpp"
#include "schema/test_support.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;
using testing::expectRoundTrip;
using testing::json;

// Derives the name from the id, so status("a", 1) has the vault name "a name", which the JSON
// texts below spell out. The account stays empty and its key is therefore missing from those
// texts.
VaultSyncStatus status(std::string id, std::int64_t count, std::optional<Date> date = std::nullopt) {
    return VaultSyncStatus{VaultSummary{id, id + " name", std::nullopt}, count, date};
}

TEST(RealmScopeTest, JsonAndEquality) {
    expectRoundTrip(RealmScope{"v", "i", "f"}, R"({"vault":"v","item":"i","field":"f"})");
    EXPECT_NE((RealmScope{"v", "i", "f"}), (RealmScope{"v", "i", "g"}));
    EXPECT_TRUE(decodeError<RealmScope>(R"({"vault":"v","item":"i"})").has_value());
}

TEST(VaultSummaryTest, AccountIDIsOptional) {
    expectRoundTrip(VaultSummary{"id", "Name", std::nullopt}, R"({"id":"id","name":"Name"})");
    expectRoundTrip(VaultSummary{"id", "Name", "acct"}, R"({"id":"id","name":"Name","accountID":"acct"})");
    // Encoding leaves an absent account out, but decoding must also accept null for it.
    EXPECT_EQ(decodeJsonText<VaultSummary>(R"({"id":"id","name":"Name","accountID":null})"),
              (VaultSummary{"id", "Name", std::nullopt}));
    // An empty account text is a value of its own and must not be equal to an absent one.
    EXPECT_NE((VaultSummary{"id", "Name", std::nullopt}), (VaultSummary{"id", "Name", ""}));
    EXPECT_TRUE(decodeError<VaultSummary>(R"({"id":"id"})").has_value());
}

TEST(VaultSyncStatusTest, DateIsSecondsSince2001) {
    // JSON counts from the start of 2001, which is Unix second 978307200, so 1700000000.5 becomes
    // 1700000000.5 - 978307200 = 721692800.5. Half a second is exact in binary, so the comparison
    // needs no tolerance.
    const auto withDate = status("v1", 12, Date::fromUnixSeconds(1700000000.5));
    expectRoundTrip(withDate, R"({"vault":{"id":"v1","name":"v1 name"},"itemCount":12,"lastSyncedAt":721692800.5})");
    EXPECT_EQ(withDate.id(), "v1");

    const auto withoutDate = status("v1", 0);
    expectRoundTrip(withoutDate, R"({"vault":{"id":"v1","name":"v1 name"},"itemCount":0})");
    EXPECT_NE(withDate, withoutDate);
    EXPECT_EQ(decodeJsonText<VaultSyncStatus>(R"({"vault":{"id":"v1","name":"v1 name"},"itemCount":0,
                                                  "lastSyncedAt":null})"),
              withoutDate);
    // Zero is a real date, the reference moment itself, and must not be taken for a missing one.
    EXPECT_EQ(decodeJsonText<VaultSyncStatus>(R"({"vault":{"id":"v","name":"n"},"itemCount":1,"lastSyncedAt":0})")
                  .lastSyncedAt->unixSeconds(),
              978307200.0);
    // itemCount has a default of 0 in the struct, yet decoding must not fall back on it when the
    // key is missing.
    EXPECT_TRUE(decodeError<VaultSyncStatus>(R"({"vault":{"id":"v","name":"n"}})").has_value());
}

TEST(VaultSyncSnapshotTest, OrderMattersAndBothKeysAreRequired) {
    const VaultSyncSnapshot ab{{status("a", 1), status("b", 2)}, false};
    const VaultSyncSnapshot ba{{status("b", 2), status("a", 1)}, false};
    EXPECT_NE(ab, ba);
    // The same vaults with the other flag are a different snapshot.
    EXPECT_NE(ab, (VaultSyncSnapshot{ab.vaults, true}));
    expectRoundTrip(VaultSyncSnapshot{{}, true}, R"({"vaults":[],"confirmedEmpty":true})");
    // A missing confirmedEmpty is an error even beside an empty list: an empty list alone does not
    // say that the emptiness was confirmed.
    EXPECT_TRUE(decodeError<VaultSyncSnapshot>(R"({"vaults":[]})").has_value());
    EXPECT_TRUE(decodeError<VaultSyncSnapshot>(R"({"confirmedEmpty":false})").has_value());
}

TEST(VaultSyncResultTest, CasesAreOneKeyObjectsWithPayloadUnderUnderscoreZero) {
    expectRoundTrip(VaultSyncResult::failed(VaultSyncFailure::networkUnavailable),
                    R"({"failed":{"_0":"networkUnavailable"}})");
    // Date{1.25} takes seconds since 2001 directly, so the same number appears in the JSON without
    // conversion.
    const VaultSyncSnapshot snapshot{{status("a", 3, Date{1.25})}, false};
    expectRoundTrip(VaultSyncResult::completed(snapshot),
                    R"({"completed":{"_0":{"vaults":[{"vault":{"id":"a","name":"a name"},"itemCount":3,
                        "lastSyncedAt":1.25}],"confirmedEmpty":false}}})");

    const auto result = VaultSyncResult::completed(snapshot);
    EXPECT_EQ(result.kind(), VaultSyncResult::Case::completed);
    // Stops the test on null, because the next line dereferences the pointer.
    ASSERT_NE(result.snapshot(), nullptr);
    EXPECT_EQ(*result.snapshot(), snapshot);
    EXPECT_FALSE(result.failure().has_value());
    EXPECT_NE(result, VaultSyncResult::failed(VaultSyncFailure::other));
    EXPECT_NE(VaultSyncResult::failed(VaultSyncFailure::other), VaultSyncResult::failed(VaultSyncFailure::interrupted));
}

TEST(VaultSyncResultTest, ExactlyOneRecognisedCaseKey) {
    struct Case {
        const char* text;
        const char* codingPath;
    };
    // Recognised keys are counted: none in the first two texts, two in the third. "other" is the
    // name of a failure, not of a case, so it does not count.
    const Case wrongCount[] = {
        {R"({})", ""},
        {R"({"other":{"_0":"x"}})", ""},
        {R"({"failed":{"_0":"other"},"completed":{"_0":{"vaults":[],"confirmedEmpty":true}}})", ""},
    };
    for (const auto& c : wrongCount) {
        SCOPED_TRACE(c.text);
        const auto error = decodeError<VaultSyncResult>(c.text);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), JsonDecodingError::Kind::typeMismatch);
        EXPECT_EQ(error->description(), "Invalid number of keys found, expected one.");
        EXPECT_EQ(error->codingPath(), c.codingPath);
    }

    // Nested: the error is reported at the result object's own path.
    const auto nested = decodeError<std::vector<VaultSyncResult>>(R"([{"failed":{"_0":"other"}},{}])");
    // The first element decodes normally, so the error must come from the empty object at index 1.
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->codingPath(), "[1]");
    EXPECT_EQ(nested->description(), "Invalid number of keys found, expected one.");

    // The unknown key "progress" is ignored, which leaves one recognised key, and decoding
    // succeeds.
    EXPECT_EQ(decodeJsonText<VaultSyncResult>(
                  R"({"completed":{"_0":{"vaults":[],"confirmedEmpty":true}},"progress":{"_0":1}})"),
              VaultSyncResult::completed(VaultSyncSnapshot{{}, true}));
}

TEST(VaultSyncResultTest, PayloadErrorsAreOrdinaryDecodingErrors) {
    struct Case {
        const char* text;
        JsonDecodingError::Kind kind;
        const char* codingPath;
    };
    // The path shows how far decoding got. A missing "_0" is reported at the path the key would
    // have had, while a payload holder that is not an object stops at "failed". A misspelt failure
    // name is a string of the right type with bad content, so it is dataCorrupted, whereas the
    // number 3 is a typeMismatch. A bare string at the top has an empty path.
    const Case cases[] = {
        {R"({"failed":{}})", JsonDecodingError::Kind::keyNotFound, "failed._0"},
        {R"({"failed":{"_0":"NetworkUnavailable"}})", JsonDecodingError::Kind::dataCorrupted, "failed._0"},
        {R"({"failed":{"_0":3}})", JsonDecodingError::Kind::typeMismatch, "failed._0"},
        {R"({"failed":"networkUnavailable"})", JsonDecodingError::Kind::typeMismatch, "failed"},
        {R"({"completed":{"_0":{"vaults":[]}}})", JsonDecodingError::Kind::keyNotFound, "completed._0.confirmedEmpty"},
        {R"("completed")", JsonDecodingError::Kind::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto error = decodeError<VaultSyncResult>(c.text);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->codingPath(), c.codingPath);
    }
}

// These texts are written out by hand and not taken from EnumTraits, so that renaming a case there
// breaks the test. A new failure case has to be added to this list as well.
TEST(VaultSyncFailureTest, TextsAreTheCaseNamesExactly) {
    const char* names[] = {"missingToken",       "invalidToken",     "tokenStorageUnavailable", "authenticationRejected",
                           "networkUnavailable", "incompatibleData", "accessUnavailable",       "setupUnavailable",
                           "replicaUnavailable", "interrupted",      "other"};
    std::unordered_set<VaultSyncFailure> seen;
    for (const char* name : names) {
        const auto failure = fromRawValue<VaultSyncFailure>(name);
        ASSERT_TRUE(failure.has_value()) << name;
        EXPECT_EQ(rawValue(*failure), name);
        EXPECT_EQ(encodeJson(*failure), Json(name));
        seen.insert(*failure);
    }
    // Eleven names must give eleven different values; two names mapped to one value would make the
    // set smaller.
    EXPECT_EQ(seen.size(), std::size(names));
    EXPECT_FALSE(fromRawValue<VaultSyncFailure>("MissingToken").has_value());
    EXPECT_FALSE(fromRawValue<VaultSyncFailure>("missingtoken").has_value());
    EXPECT_TRUE(decodeError<VaultSyncFailure>(R"("Other")").has_value());
}

}  // namespace
}  // namespace velthor::schema
