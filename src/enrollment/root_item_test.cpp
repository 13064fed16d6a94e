#include "enrollment/root_item.hpp"

#include <gtest/gtest.h>

#include "enrollment/enrollment_error.hpp"
#include "enrollment/enrollment_test_support.hpp"
#include "enrollment/issuance.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using testing::expectEnrollmentError;

TEST(EnrollmentRootReference, Grammar) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> parts;  // vault, item, section or "-", field
    } cases[] = {
        {"op://Private/ROOT_KEYPAIR/root-private-key", {{"Private", "ROOT_KEYPAIR", "-", "root-private-key"}}},
        {"  op://Private/ROOT_KEYPAIR/root-private-key\n", {{"Private", "ROOT_KEYPAIR", "-", "root-private-key"}}},
        {"OP://My Vault/Item 2/sec/f.1", {{"My Vault", "Item 2", "sec", "f.1"}}},
        {"op://a/b", std::nullopt},
        {"op://a/b/c/d/e", std::nullopt},
        {"op://a//c", std::nullopt},
        {"op://a/../c", std::nullopt},
        {"op://a/./c", std::nullopt},
        {"op://a/ b/c", std::nullopt},
        {"op://a/b /c", std::nullopt},
        {"op://a/b?/c", std::nullopt},
        {"op://a/$VAR/c", std::nullopt},
        {"https://a/b/c", std::nullopt},
        {"op://a/b/" + std::string(4090, 'x'), std::nullopt},
    };
    for (const auto& [text, parts] : cases) {
        if (!parts) {
            expectEnrollmentError([&text = text] { EnrollmentRootReference{text}; }, Code::invalidRootReference, text);
            continue;
        }
        const EnrollmentRootReference reference(text);
        EXPECT_EQ(reference.vault(), (*parts)[0]);
        EXPECT_EQ(reference.item(), (*parts)[1]);
        EXPECT_EQ(reference.section().value_or("-"), (*parts)[2]);
        EXPECT_EQ(reference.field(), (*parts)[3]);
        EXPECT_EQ(reference.value().substr(0, 5), "op://");
    }
    EXPECT_EQ(EnrollmentRootReference::privateDefault(),
              EnrollmentRootReference(" op://Private/ROOT_KEYPAIR/root-private-key "));
    EXPECT_EQ(EnrollmentRootReference::production().vault(), "Velthor Production");
    EXPECT_EQ(EnrollmentRootReference("OP://v/i/s/root-private-key").value("root-public-key"),
              "op://v/i/s/root-public-key");
}

TEST(RealmVaultEnrollment, AcceptedVaultIdentifiersAndTitles) {
    using namespace RealmVaultEnrollment;
    EXPECT_TRUE(isAcceptedIdentifier(std::string(26, 'a')));
    EXPECT_FALSE(isAcceptedIdentifier(std::string(25, 'a')));
    EXPECT_FALSE(isAcceptedIdentifier(std::string(27, 'a')));
    EXPECT_FALSE(isAcceptedIdentifier(std::string(25, 'a') + "-"));
    EXPECT_EQ(acceptedTitle("  Velthor Root Key Pair\n", true), "Velthor Root Key Pair");
    EXPECT_EQ(acceptedTitle(std::string(255, 't'), true).size(), 255U);
    expectEnrollmentError([] { acceptedTitle(std::string(256, 't'), false); }, Code::invalidRequest);
    expectEnrollmentError([] { acceptedTitle("   ", false); }, Code::invalidRequest);
    expectEnrollmentError([] { acceptedTitle("a\tb", true); }, Code::invalidRequest);
    expectEnrollmentError([] { acceptedTitle("a\nb", true); }, Code::invalidRequest);
    EXPECT_EQ(acceptedTitle("a\tb", false), "a\tb");
    // The create path refuses every character of the control (Cc) and format
    // (Cf) categories, wherever it is encoded; other characters pass.
    struct {
        const char* title;
        bool refused;
    } const createPath[] = {
        {"a\x7f" "b", true},              // DEL
        {"a\xc2\x85" "b", true},          // U+0085 NEXT LINE (Cc)
        {"a\xc2\x9f" "b", true},          // U+009F (Cc)
        {"a\xc2\xad" "b", true},          // U+00AD SOFT HYPHEN (Cf)
        {"a\xe2\x80\x8b" "b", true},      // U+200B ZERO WIDTH SPACE (Cf)
        {"a\xe2\x80\xae" "b", true},      // U+202E RIGHT-TO-LEFT OVERRIDE (Cf)
        {"a\xef\xbb\xbf" "b", true},      // U+FEFF BYTE ORDER MARK (Cf)
        {"a\xf3\xa0\x80\x81" "b", true},  // U+E0001 LANGUAGE TAG (Cf)
        {"\xc3\x89quipe", false},         // É: a letter
        {"a\xc2\xa0" "b", false},          // U+00A0 NO-BREAK SPACE (Zs)
        {"a\xe2\x80\x94" "b", false},      // U+2014 EM DASH (Pd)
    };
    // White space at either end is every character of the White_Space
    // property, not only ASCII; inside a title it stays.
    struct {
        const char* title;
        const char* trimmed;
    } const ends[] = {
        {"Root\xc2\xa0", "Root"},                        // U+00A0 NO-BREAK SPACE
        {"\xe3\x80\x80Root", "Root"},                    // U+3000 IDEOGRAPHIC SPACE
        {"Root\xe2\x80\xa8", "Root"},                    // U+2028 LINE SEPARATOR
        {"\xc2\x85 Root \xe2\x80\x83\n", "Root"},        // U+0085, U+2003 EM SPACE
        {"a\xc2\xa0" "b\xc2\xa0", "a\xc2\xa0" "b"},
    };
    for (const auto& c : ends) {
        EXPECT_EQ(acceptedTitle(c.title, true), c.trimmed) << c.title;
        EXPECT_EQ(acceptedTitle(c.title, false), c.trimmed) << c.title;
    }
    expectEnrollmentError([] { acceptedTitle("\xc2\xa0\xe3\x80\x80", false); }, Code::invalidRequest);
    for (const auto& c : createPath) {
        if (c.refused) {
            expectEnrollmentError([&] { acceptedTitle(c.title, true); }, Code::invalidRequest, c.title);
            EXPECT_EQ(acceptedTitle(c.title, false), c.title);  // the lookup takes it
        } else {
            EXPECT_EQ(acceptedTitle(c.title, true), c.title);
        }
    }
}

// The lookups against a scripted `op`: what it prints for "item list", and the
// commands it was given.
struct ScriptedCLI {
    std::string listing;
    std::vector<std::vector<std::string>> commands;

    CLIRun run() {
        return [this](std::vector<std::string> arguments, Bytes) -> asio::awaitable<Bytes> {
            commands.push_back(arguments);
            co_return Bytes(listing.begin(), listing.end());
        };
    }
};

TEST(RealmVaultEnrollment, FindRootItem) {
    const std::string vault(26, 'v');
    const std::string id(26, 'i');
    struct Case {
        std::string listing;
        std::string title;
        std::optional<Code> failure;
    } cases[] = {
        {R"([{"id":")" + id + R"(","title":"Root","extra":1}])", " root ", std::nullopt},
        {R"([{"id":"a","title":"Other"}])", "Root", Code::rootItemNotFound},
        {R"([{"id":")" + id + R"(","title":"ROOT"},{"id":")" + id + R"(","title":"root"}])", "Root",
         Code::ambiguousRootItem},
        {R"([{"id":"short","title":"Root"}])", "Root", Code::invalidCredential},
        // Case ignored beyond ASCII: Unicode case folding.
        {R"([{"id":")" + id + R"(","title":"\u00e9quipe"}])", "\xc3\x89QUIPE", std::nullopt},
        {R"([{"id":")" + id + R"(","title":"\u00c9QUIPE"}])", "\xc3\xa9quipe", std::nullopt},
        {R"([{"id":")" + id + R"(","title":"Stra\u00dfe"}])", "STRASSE", std::nullopt},
        {R"([{"id":")" + id + R"(","title":"\u00e9quipe"},{"id":")" + id + R"(","title":"\u00c9quipe"}])",
         "Equipe", Code::rootItemNotFound},
        {R"([{"id":")" + id + R"(","title":"\u00e9quipe"},{"id":")" + id + R"(","title":"\u00c9QUIPE"}])",
         "\xc3\xa9quipe", Code::ambiguousRootItem},
        // Unicode white space at the ends of the title asked for.
        {R"([{"id":")" + id + R"(","title":"Root"}])", "Root\xc2\xa0", std::nullopt},
        {R"([{"id":")" + id + R"(","title":"Root"}])", "\xe3\x80\x80Root\xe2\x80\xa8", std::nullopt},
        // Composed and decomposed forms are one title.
        {R"([{"id":")" + id + R"(","title":"E\u0301quipe"}])", "\xc3\x89quipe", std::nullopt},
        {R"([{"id":")" + id + R"(","title":"\u00c9quipe"}])", "e\xcc\x81QUIPE", std::nullopt},
        {R"([{"id":")" + id + R"(","title":"E\u0301quipe"},{"id":")" + id + R"(","title":"\u00e9quipe"}])",
         "\xc3\x89quipe", Code::ambiguousRootItem},
    };
    for (const auto& [listing, title, failure] : cases) {
        ScriptedCLI cli{listing, {}};
        auto lookup = RealmVaultEnrollment::findRootItem(vault, title, cli.run());
        if (failure) {
            expectEnrollmentError([&] { testing::drive(std::move(lookup)); }, *failure, listing);
        } else {
            EXPECT_EQ(testing::drive(std::move(lookup)), id);
        }
        ASSERT_EQ(cli.commands.size(), 1U);
        EXPECT_EQ(cli.commands[0], (std::vector<std::string>{"item", "list", "--vault", vault, "--include-archive",
                                                              "--format", "json"}));
    }
    ScriptedCLI refused{"[]", {}};
    expectEnrollmentError([&] { testing::drive(RealmVaultEnrollment::findRootItem(vault + "x", "Root", refused.run())); },
                          Code::invalidRequest);
    EXPECT_TRUE(refused.commands.empty());
    // The create path matches the same way: an existing item whose title
    // differs only in (non-ASCII) case is found, so no second root item with
    // new keys is made.
    ScriptedCLI twoCases{R"([{"id":")" + id + R"(","title":"\u00e9quipe"},{"id":")" + id +
                             R"(","title":"\u00c9QUIPE"}])",
                         {}};
    const MacEnrollmentSettings settings;
    expectEnrollmentError(
        [&] {
            testing::drive(RealmVaultEnrollment::createOrReuseRootItem(settings, vault, "\xc3\x89quipe", true, "key",
                                                                       twoCases.run()));
        },
        Code::ambiguousRootItem);
    ASSERT_EQ(twoCases.commands.size(), 1U);
    EXPECT_EQ(twoCases.commands[0][1], "list");
    // So does a title with a no-break space at its end against a decomposed
    // and a composed one: both are found, none is created.
    ScriptedCLI twoForms{R"([{"id":")" + id + R"(","title":"E\u0301quipe"},{"id":")" + id +
                             R"(","title":"\u00e9quipe"}])",
                         {}};
    expectEnrollmentError(
        [&] {
            testing::drive(RealmVaultEnrollment::createOrReuseRootItem(settings, vault, "\xc3\x89QUIPE\xc2\xa0", true,
                                                                       "key", twoForms.run()));
        },
        Code::ambiguousRootItem);
    ASSERT_EQ(twoForms.commands.size(), 1U);
    EXPECT_EQ(twoForms.commands[0][1], "list");
    ScriptedCLI notJSON{R"([{"id":1}])", {}};
    EXPECT_THROW(testing::drive(RealmVaultEnrollment::findRootItem(vault, "Root", notJSON.run())),
                 schema::JsonDecodingError);
}

}  // namespace
}  // namespace velthor::enrollment
