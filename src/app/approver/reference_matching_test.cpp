/*
 * Checks how an access becomes a reference text and a group. The first three tests use
 * hand-written cases: the encoded text and the group built from it, the identifier shape that
 * decides whether ids are filled in, and the choice and order of accesses. The last compares the
 * encoder with expected output read from a fixture under the source directory, so it needs
 * VELTHOR_SOURCE_DIR to point at the tree.
 */
#include "app/approver/reference_matching.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/approver/request_text.hpp"
#include "base/hex.hpp"

namespace velthor::app::approver {
namespace {

TEST(ReferenceTextTest, VaultAndItemArePercentEncodedApart) {
    // The members are item, permission, vault, so the vault comes last here but first in the
    // reference text.
    const schema::RealmAccess access{"a/b", schema::RealmPermission::write, "My Vault"};
    EXPECT_EQ(referenceText(access), "op://My%20Vault/a%2Fb");
    const auto group = ReferenceItemGroup::make(access);
    EXPECT_EQ(group.id, "My%20Vault/a%2Fb");
    ASSERT_EQ(group.references.size(), 1U);
    EXPECT_EQ(group.references[0], (RequestedReference{"op://My%20Vault/a%2Fb", schema::RealmPermission::write}));
    ASSERT_TRUE(group.source.has_value());
    EXPECT_EQ(group.source->reference, "op://My%20Vault/a%2Fb");
    EXPECT_EQ(group.source->vaultName, "My Vault");
    EXPECT_EQ(group.source->itemTitle, "a/b");
    EXPECT_EQ(group.source->vaultID, std::nullopt);
    EXPECT_EQ(group.source->itemID, std::nullopt);
    EXPECT_EQ(encodeReferenceComponent("AZaz09-._~ %/?#"), "AZaz09-._~%20%25%2F%3F%23");
}

TEST(ReferenceTextTest, IdentifierShapeIsTwentySixLowercaseLettersOrDigits) {
    const std::string id26 = "abcdefghijklmnopqrstuvwx12";
    ASSERT_EQ(id26.size(), 26U);
    // Length counts characters, not bytes: the row ending in U+00E9 has 26 characters in 27 bytes
    // and passes. The row ending in "-" also has 26, so it fails on the character alone.
    const std::vector<std::pair<std::string, bool>> table{
        {id26, true},
        {id26.substr(1), false},                     // 25
        {id26 + "3", false},                          // 27
        {"Abcdefghijklmnopqrstuvwx12", false},        // an upper-case letter
        {"abcdefghijklmnopqrstuvwx1\u00E9", true},    // a lowercase letter outside ASCII
        {"abcdefghijklmnopqrstuvwx1\u0663", true},    // an Arabic-Indic digit
        {"abcdefghijklmnopqrstuvwx1e\u0301", false},  // a combining mark is no letter
        {"abcdefghijklmnopqrstuvwx1-", false},
        {"", false},
    };
    for (const auto& [text, shaped] : table) {
        EXPECT_EQ(isIDShaped(text), shaped) << text;
        // The same text serves as item and vault, so each row checks both ids.
        const auto group = ReferenceItemGroup::make(schema::RealmAccess{text, schema::RealmPermission::read, text});
        EXPECT_EQ(group.source->vaultID.has_value(), shaped) << text;
        EXPECT_EQ(group.source->itemID.has_value(), shaped) << text;
        // The name and title are present in every row, even where the ids are absent.
        EXPECT_EQ(group.source->vaultName, text);
        EXPECT_EQ(group.source->itemTitle, text);
    }
    // An empty text has no offending character and still is not ID-shaped, so the two predicates
    // are not opposites.
    EXPECT_FALSE(containsNonIDCharacter(""));
    EXPECT_TRUE(containsNonIDCharacter("a b"));
}

TEST(ReferenceTextTest, GroupsAreMadeForUnresolvedAccessesInOrder) {
    ApproverGrantDetail grant;
    schema::RealmPresentationAccess first;
    first.access = {"one", schema::RealmPermission::read, "v"};
    schema::RealmPresentationAccess resolved = first;
    resolved.access.item = "two";
    resolved.displayItem = "";
    // Copied from first, not from resolved, so its displayItem stays absent.
    schema::RealmPresentationAccess third = first;
    third.access.item = "three";
    grant.request.access = {first, resolved, third};
    const auto groups = ReferenceItemGroup::groups(grant);
    ASSERT_EQ(groups.size(), 2U);
    EXPECT_EQ(groups[0].id, "v/one");
    EXPECT_EQ(groups[1].id, "v/three");
}

// The encoding agrees with urllib.parse.quote(s, safe="") of /usr/bin/python3
// over a committed fixture of random Unicode strings (testdata/, made by
// make_reference_quote_fixture.py).
TEST(ReferenceTextTest, EncodingAgreesWithPythonQuote) {
    std::ifstream fixture(VELTHOR_SOURCE_DIR "/src/app/approver/testdata/reference_quote_fixture.txt");
    ASSERT_TRUE(fixture.is_open());
    std::string line;
    std::size_t cases = 0;
    while (std::getline(fixture, line)) {
        // A line holds the text as hex, a tab, then the expected encoding; hex keeps tabs and line
        // breaks in the text from splitting the line.
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const auto bytes = base::decodeHex(line.substr(0, tab));
        ASSERT_TRUE(bytes.has_value()) << line;
        const std::string text(bytes->begin(), bytes->end());
        EXPECT_EQ(encodeReferenceComponent(text), line.substr(tab + 1)) << line;
        ++cases;
    }
    // Without this count, an empty or shortened fixture would pass with few or no comparisons.
    EXPECT_EQ(cases, 200U);
}

}  // namespace
}  // namespace velthor::app::approver
