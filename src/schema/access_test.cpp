/*
 * Pins down the JSON form, equality and hashing of the access values. Most cases either send a
 * value through expectRoundTrip with its expected JSON or decode a faulty text and look at the
 * error that decodeError returns. Where the place of the fault matters, the test also compares the
 * coding path, so renaming a key breaks these tests on purpose. The last two tests cover rules
 * shared by several types: unknown keys and use in hash sets.
 */
#include "schema/access.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "schema/test_support.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;
using testing::expectRoundTrip;
using testing::json;

TEST(RealmPermissionTest, RawValuesMatchExactly) {
    EXPECT_EQ(rawValue(RealmPermission::read), "read");
    EXPECT_EQ(rawValue(RealmPermission::write), "write");
    EXPECT_EQ(fromRawValue<RealmPermission>("read"), RealmPermission::read);
    EXPECT_EQ(fromRawValue<RealmPermission>("write"), RealmPermission::write);
    // Matching is exact: other case, surrounding spaces, an empty text and a longer word that
    // begins with a valid one all yield no value.
    for (const char* text : {"Read", "READ", " read", "read ", "", "writes"}) {
        EXPECT_FALSE(fromRawValue<RealmPermission>(text).has_value()) << text;
    }
}

TEST(RealmAccessTest, JsonRoundTripAndPermissionCase) {
    expectRoundTrip(RealmAccess{"Login", RealmPermission::write, "Personal"},
                    R"({"item":"Login","permission":"write","vault":"Personal"})");
    // The key is present and holds a text, but no case matches "Write", so the error is
    // dataCorrupted at that key and not a missing key.
    const auto error = decodeError<RealmAccess>(R"({"item":"Login","permission":"Write","vault":"Personal"})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JsonDecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error->codingPath(), "permission");
}

TEST(RealmAccessTest, EveryKeyIsRequired) {
    // The first three texts each leave out one key; the last two keep all keys but give item a
    // null and a number.
    for (const char* text : {R"({"permission":"read","vault":"v"})", R"({"item":"i","vault":"v"})",
                             R"({"item":"i","permission":"read"})", R"({"item":null,"permission":"read","vault":"v"})",
                             R"({"item":1,"permission":"read","vault":"v"})"}) {
        EXPECT_TRUE(decodeError<RealmAccess>(text).has_value()) << text;
    }
}

TEST(RealmContextTest, OnlyPresentFieldsAreWritten) {
    RealmContext onlyModel;
    onlyModel.model = "gpt";
    expectRoundTrip(onlyModel, R"({"model":"gpt"})");
    expectRoundTrip(RealmContext{}, "{}");

    // Initialised by position, so this relies on the declaration order of the struct. Each text is
    // different, so two swapped fields would show up in the JSON.
    RealmContext all{"client", "why", "dest", "device", "model", "/p", "session", "ssh op"};
    expectRoundTrip(all, R"({"clientName":"client","description":"why","destination":"dest","deviceName":"device",
                            "model":"model","path":"/p","sessionTitle":"session","sshOperation":"ssh op"})");
}

TEST(RealmContextTest, MissingAndNullAreAbsentButEmptyTextIsNot) {
    const auto fromEmpty = decodeJsonText<RealmContext>("{}");
    const auto fromNull = decodeJsonText<RealmContext>(R"({"model":null})");
    EXPECT_EQ(fromEmpty, RealmContext{});
    // An explicit null decodes to the same value as a missing key.
    EXPECT_EQ(fromEmpty, fromNull);

    RealmContext emptyPath;
    // An empty text is a present value: it differs from the default context and is written out
    // again.
    emptyPath.path = "";
    EXPECT_NE(emptyPath, RealmContext{});
    expectRoundTrip(emptyPath, R"({"path":""})");

    // Optional fields do not make decoding lenient: a value that is not an object and a number in
    // place of a text are still errors.
    EXPECT_TRUE(decodeError<RealmContext>("[]").has_value());
    EXPECT_TRUE(decodeError<RealmContext>(R"({"model":5})").has_value());
}

TEST(RealmResolvedAccessTest, JsonAndEqualityCoverEveryField) {
    // The resolved ids and the requested names are different texts, so mixing up item with
    // requestedItem would be noticed.
    const RealmResolvedAccess resolved{"item-id", RealmPermission::read, "Login", "Personal", "vault-id"};
    expectRoundTrip(resolved, R"({"item":"item-id","permission":"read","requestedItem":"Login",
                                 "requestedVault":"Personal","vault":"vault-id"})");
    // Changes just one field of a copy, so the inequality can come only from requestedVault.
    RealmResolvedAccess otherVault = resolved;
    otherVault.requestedVault = "Work";
    EXPECT_NE(resolved, otherVault);
    // This text lacks requestedVault, which is required like the other keys.
    EXPECT_TRUE(decodeError<RealmResolvedAccess>(
                    R"({"item":"i","permission":"read","requestedItem":"r","vault":"v"})")
                    .has_value());
}

TEST(RealmItemSelectionTest, NestedAccessIsRequiredWhole) {
    const RealmItemSelection selection{{"Login", RealmPermission::read, "Personal"}, "item-id", "vault-id"};
    expectRoundTrip(selection, R"({"access":{"item":"Login","permission":"read","vault":"Personal"},
                                  "item":"item-id","vault":"vault-id"})");

    // With the whole nested object missing, the path stops at the outer key.
    const auto missingAccess = decodeError<RealmItemSelection>(R"({"item":"i","vault":"v"})");
    ASSERT_TRUE(missingAccess.has_value());
    EXPECT_EQ(missingAccess->codingPath(), "access");

    // Here the object exists but lacks its vault. The outer item and vault are present and do not
    // stand in for it, and the path joins both levels with a dot.
    const auto missingNestedVault =
        decodeError<RealmItemSelection>(R"({"access":{"item":"Login","permission":"read"},"item":"i","vault":"v"})");
    ASSERT_TRUE(missingNestedVault.has_value());
    EXPECT_EQ(missingNestedVault->codingPath(), "access.vault");
}

TEST(RealmItemCandidateTest, EmptyTemplateIsAcceptedMissingTemplateIsNot) {
    // An empty templateID is a legal value; the second text shows that leaving the key out is not.
    const auto candidate =
        decodeJsonText<RealmItemCandidate>(R"({"item":"i","templateID":"","title":"t","vault":"v","vaultName":"n"})");
    EXPECT_EQ(candidate, (RealmItemCandidate{"i", "", "t", "v", "n"}));
    EXPECT_TRUE(
        decodeError<RealmItemCandidate>(R"({"item":"i","title":"t","vault":"v","vaultName":"n"})").has_value());
}

TEST(AccessValuesTest, UnknownKeysAreIgnoredAndNotWrittenAgain) {
    const auto access =
        decodeJsonText<RealmAccess>(R"({"item":"i","permission":"read","vault":"v","extra":{"x":[1]}})");
    EXPECT_EQ(encodeJson(access), json(R"({"item":"i","permission":"read","vault":"v"})"));

    // Unknown keys are placed at both levels, "n" inside the access and "z" beside it, and both
    // are gone after encoding again.
    const auto selection = decodeJsonText<RealmItemSelection>(
        R"({"access":{"item":"i","permission":"read","vault":"v","n":1},"item":"c","vault":"w","z":null})");
    EXPECT_EQ(encodeJson(selection),
              json(R"({"access":{"item":"i","permission":"read","vault":"v"},"item":"c","vault":"w"})"));

    const auto context = decodeJsonText<RealmContext>(R"({"model":"m","unknown":"u"})");
    EXPECT_EQ(encodeJson(context), json(R"({"model":"m"})"));
}

TEST(AccessValuesTest, HashableTypesHashEqualValuesAlike) {
    const RealmAccess access{"i", RealmPermission::read, "v"};
    // Two equal values and one with another permission leave two entries. This needs equal hashes
    // for equal values; the differing one is kept apart by operator==, so the count does not prove
    // that its hash differs.
    std::unordered_set<RealmAccess> accesses{access, access, {"i", RealmPermission::write, "v"}};
    EXPECT_EQ(accesses.size(), 2u);

    const RealmResolvedAccess resolved{"i", RealmPermission::read, "r", "rv", "v"};
    std::unordered_set<RealmResolvedAccess> resolvedSet{resolved, resolved};
    EXPECT_EQ(resolvedSet.size(), 1u);

    const RealmItemSelection selection{access, "c", "w"};
    // The third selection differs only in its vault, "x" against "w", so it stays a separate
    // entry.
    std::unordered_set<RealmItemSelection> selections{selection, selection, {access, "c", "x"}};
    EXPECT_EQ(selections.size(), 2u);
}

}  // namespace
}  // namespace velthor::schema
