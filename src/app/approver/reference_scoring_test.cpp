// The reference matching model: tokens, segments, group texts, field notes,
// scoring tiers and bonuses, query tiers, order, automatic suggestions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/approver/reference_matching.hpp"
#include "app/approver/reference_ranking.hpp"

namespace velthor::app::approver {
namespace {
namespace reference_scoring_test {

using schema::RealmPermission;
using Strings = std::vector<std::string>;
using Fields = std::vector<ReferenceField>;

// Builds a group with the fixed id "g" from bare references. Permissions pair with references by
// position: a reference beyond the end of the permission list gets read, and surplus permissions
// are ignored.
ReferenceItemGroup referenceGroup(Strings references, std::optional<ReferenceSourceMetadata> source = std::nullopt,
                                  std::vector<RealmPermission> permissions = {}) {
    ReferenceItemGroup group{.id = "g", .references = {}, .source = std::move(source)};
    for (std::size_t i = 0; i < references.size(); ++i) {
        group.references.push_back(RequestedReference{
            references[i], i < permissions.size() ? permissions[i] : RealmPermission::read});
    }
    return group;
}

// Leaves tags unset, so a test that needs them assigns them afterwards. The fields argument has
// two distinct empty forms: nullopt means that no field list is known and yields no field note,
// while an empty Fields is a known list in which every named field is missing.
ReferenceCandidate scoredCandidate(std::string vaultID, std::string vaultName, std::string itemID, std::string title,
                                   std::optional<Fields> fields = std::nullopt,
                                   std::optional<std::string> templateID = std::nullopt) {
    return ReferenceCandidate{.vaultID = std::move(vaultID),
                              .vaultName = std::move(vaultName),
                              .itemID = std::move(itemID),
                              .itemTitle = std::move(title),
                              .fields = std::move(fields),
                              .tags = std::nullopt,
                              .templateID = std::move(templateID)};
}

// The section label is derived from the section id, so "net" becomes the label "net label" and the
// two are never equal.
ReferenceField field(std::string id, std::string label, std::optional<std::string> section = std::nullopt) {
    ReferenceField out{.id = std::move(id), .label = std::move(label), .nativeType = "STRING", .section = std::nullopt};
    if (section) {
        out.section = ReferenceField::Section{.id = *section, .label = *section + " label"};
    }
    return out;
}

TEST(MatchTextTest, TokensFoldCaseAndDiacriticsAndSplitOutsideAlphanumerics) {
    // The expected lists are sorted and free of duplicates, whatever the order in the text:
    // "Prod-DB Password" gives db, password, prod, and "a_b.c/d  a" gives its second "a" only
    // once. The Roman numeral U+2160 is lowercased to U+2170 but not turned into the letter i, so
    // folding does not replace compatibility characters with plain letters.
    const struct {
        std::string text;
        Strings tokens;
    } cases[] = {
        {"Prod-DB Password", {"db", "password", "prod"}},
        {"Caf\u00E9 Cr\u00E8me", {"cafe", "creme"}},
        {"cafe\u0301", {"cafe"}},                  // decomposed accent
        {"Stra\u00DFe STRASSE", {"strasse"}},      // full case folding
        {"\u00C9COLE \u00E9cole", {"ecole"}},
        {"a_b.c/d  a", {"a", "b", "c", "d"}},
        {"x\u0663y \u2160", {"x\u0663y", "\u2170"}},  // numbers of other scripts stay in tokens
        {"", {}},
        {"!?--//", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchTokens(c.text), c.tokens) << c.text;
    }
    // The key is the sorted, distinct tokens joined by single spaces. Two texts therefore share a
    // key when they differ only in word order, case, punctuation or repeated words.
    EXPECT_EQ(matchKey("Beta alpha BETA"), "alpha beta");
    EXPECT_EQ(matchKey("Alpha-Beta"), matchKey("beta, ALPHA"));
}

TEST(MatchTextTest, PercentDecodingAndSegments) {
    // Hex digits are accepted in both cases, and the decoded bytes are read as UTF-8: C3 A9
    // together form one accented letter.
    EXPECT_EQ(percentDecoded("My%20Item"), std::optional<std::string>("My Item"));
    EXPECT_EQ(percentDecoded("%C3%a9"), std::optional<std::string>("\u00E9"));
    EXPECT_EQ(percentDecoded("plain"), std::optional<std::string>("plain"));
    // Decoding is all or nothing, so one bad escape gives nullopt for the whole text. The list
    // covers escapes cut short, digits that are not hex, and bytes that are not valid UTF-8: FF
    // can't occur in it at all, and C3 needs a second byte after it.
    for (const char* bad : {"%", "%4", "%zz", "a%2", "%FF", "%C3"}) {
        EXPECT_EQ(percentDecoded(bad), std::nullopt) << bad;
    }

    // Splitting comes before decoding, which is why "a%2Fb" stays one segment holding a slash
    // instead of becoming two. A segment that can't be decoded is kept as written, empty segments
    // keep their place, and the list has at least one entry even for an empty reference.
    const struct {
        std::string reference;
        Strings segments;
    } cases[] = {
        {"op://V/I/f", {"V", "I", "f"}},
        {"op://V/I/s/f?attribute=otp", {"V", "I", "s", "f"}},
        {"op://a%2Fb/My%20Item/%zz", {"a/b", "My Item", "%zz"}},
        {"op://V//f", {"V", "", "f"}},
        {"?op://V/I/f", {"V", "I", "f"}},  // nothing before "?": the text after it
        {"?", {""}},
        {"", {""}},
        {"op:", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(referenceSegments(c.reference), c.segments) << c.reference;
    }

    // Both helpers return decoded text, and like the segment list they fall back to the raw
    // segment when an escape is malformed.
    EXPECT_EQ(referenceVaultSegment("op://My%20Vault/My%20Item/password"), "My Vault");
    EXPECT_EQ(referenceItemSegment("op://My%20Vault/My%20Item/password"), "My Item");
    EXPECT_EQ(referenceItemSegment("op://V/%zz/f"), "%zz");
    // With fewer than three segments there is no telling vault, item and field apart, so both
    // helpers return the reference untouched. That includes its prefix: "op:" comes back as "op:",
    // although its segment list holds just an empty string.
    for (const char* whole : {"op://Vault/Item", "op:", ""}) {
        EXPECT_EQ(referenceVaultSegment(whole), whole);
        EXPECT_EQ(referenceItemSegment(whole), whole);
    }
}

TEST(MatchGroupTest, TitlesPermissionsAndRequestedFieldNames) {
    // A group without references still has to be displayable, so each text has a fallback, and the
    // permission falls back to the weaker "Read".
    const auto bare = referenceGroup({});
    EXPECT_EQ(bare.title(), "Unknown item");
    EXPECT_EQ(bare.vaultTitle(), "Unknown vault");
    EXPECT_EQ(bare.permissionLabel(), "Read");
    EXPECT_TRUE(bare.requestedFieldNames().empty());

    // Two pieces only: the whole reference is the expected name; no field.
    const auto twoPieces = referenceGroup({"op://Vault/Item"});
    EXPECT_EQ(twoPieces.title(), "op://Vault/Item");
    EXPECT_EQ(twoPieces.vaultTitle(), "op://Vault/Item");
    EXPECT_TRUE(twoPieces.requestedFieldNames().empty());
    // The known but empty field list matters here: had the reference named a field, it would be
    // reported as missing. The absent note thus shows that a two-piece reference names none.
    EXPECT_EQ(twoPieces.fieldNote(scoredCandidate("v", "V", "i", "I", Fields{})), std::nullopt);

    // An identifier-like item segment is no name; one with a capital is.
    EXPECT_EQ(referenceGroup({"op://Vault/abcdefghijklmnopqrstuvwxy0/password"}).title(), "Unknown item");
    EXPECT_EQ(referenceGroup({"op://Vault/Abcdefghijklmnopqrstuvwxy0/password"}).title(),
              "Abcdefghijklmnopqrstuvwxy0");
    // The vault segment goes through the same identifier check, independently of the item segment,
    // which is an ordinary name here.
    EXPECT_EQ(referenceGroup({"op://abcdefghijklmnopqrstuvwxy0/Item/password"}).vaultTitle(), "Unknown vault");

    ReferenceSourceMetadata source;
    source.reference = "op://V/I/x";
    source.itemTitle = "Source title";
    source.vaultName = "Source vault";
    source.fields = Fields{field("pw", "Password"), field("host", "Server")};
    // The titles come from the source metadata, not from the "V" and "I" in the references. Each
    // requested field is shown by its label where the source knows it: "pw" is found by id and
    // becomes Password, "Server" is found by label, and "port" is unknown and stays as written.
    // The fourth reference adds no new entry to the list.
    const auto described = referenceGroup({"op://V/I/pw", "op://V/I/Server", "op://V/I/port", "op://V/I/s/pw"},
                                          source, {RealmPermission::read, RealmPermission::write});
    EXPECT_EQ(described.title(), "Source title");
    EXPECT_EQ(described.vaultTitle(), "Source vault");
    EXPECT_EQ(described.requestedFieldNames(), (Strings{"Password", "Server", "port"}));

    using enum RealmPermission;
    // The label depends on which permissions occur, not on how often or in what order: write
    // followed by read still gives "Read & write".
    const struct {
        std::vector<RealmPermission> permissions;
        std::string label;
    } labels[] = {{{read}, "Read"}, {{read, read}, "Read"}, {{write, write}, "Write"}, {{write, read}, "Read & write"}};
    for (const auto& c : labels) {
        // There is exactly one reference per permission, because referenceGroup would fill any
        // surplus reference with read and turn a pure write case into a mixed one.
        const auto group = referenceGroup(Strings(c.permissions.size(), "op://V/I/f"), std::nullopt, c.permissions);
        EXPECT_EQ(group.permissionLabel(), c.label);
    }
}

TEST(MatchGroupTest, FieldNotes) {
    // The names overlap on purpose. "password" is the id of one field and the label of another,
    // and "user" is the id of a field in one section and the label of a field in another, so a
    // lookup that merged ids and labels would find two matches where one is expected.
    const auto fields = Fields{field("username", "login", "login"), field("user", "User", "login"),
                               field("u2", "user", "other"), field("password", "Secret"), field("x", "password")};
    // A nullopt note means that every named field was found exactly once. Missing names appear in
    // request order and once each, so host, port, host gives "host, port". A name with a section
    // is reported in the form section/field, and the wording changes between one and several
    // fields.
    const struct {
        Strings references;
        std::optional<std::string> note;
    } cases[] = {
        {{"op://V/I/password"}, std::nullopt},           // the id wins over a label
        {{"op://V/I/PASSWORD"}, std::nullopt},           // ignoring case
        {{"op://V/I/secret"}, std::nullopt},             // by label when no id matches
        {{"op://V/I/host", "op://V/I/port", "op://V/I/host"}, "Missing fields: host, port"},
        {{"op://V/I/login/user"}, std::nullopt},         // only the section's fields are eligible
        {{"op://V/I/nosuch/user"}, "Missing field: nosuch/user"},
        {{"op://V/I/user"}, std::nullopt},               // id "user" once: labels are not consulted
        {{"op://V/I/host", "op://V/I/port", "op://V/I/login/login"}, "Missing fields: host, port"},
        {{"op://V/I"}, std::nullopt},                    // names no field
    };
    for (const auto& c : cases) {
        const auto group = referenceGroup(c.references);
        EXPECT_EQ(group.fieldNote(scoredCandidate("v", "V", "i", "I", fields)), c.note) << c.references.front();
        // The same references against a candidate whose field list is unknown: nothing can be
        // called missing, so even the host and port case stays without a note.
        EXPECT_EQ(group.fieldNote(scoredCandidate("v", "V", "i", "I")), std::nullopt);
    }
    // Neither id is "login" but both labels in that section are, so the label lookup finds two
    // fields and can't decide. In the case table above only one field fits the same reference.
    // Missing fields are listed before ambiguous ones.
    const auto both = Fields{field("a", "login", "login"), field("b", "login", "login")};
    EXPECT_EQ(referenceGroup({"op://V/I/host", "op://V/I/port", "op://V/I/login/login"})
                  .fieldNote(scoredCandidate("v", "V", "i", "I", both)),
              std::optional<std::string>("Missing fields: host, port; Ambiguous field: login/login"));
}

struct Scored {
    std::int64_t score;
    std::string reason;
};

// Sends one candidate through the full suggestion path, so filtering is exercised along with
// scoring. A candidate that is filtered out comes back as -1,000,000, far below the lowest genuine
// score expected in these tables, which is -60.
Scored scoreOf(const ReferenceItemGroup& group, const ReferenceCandidate& candidate, std::string_view request = "",
               std::string_view query = "") {
    const auto suggestions = group.suggestions({candidate}, request, query);
    if (suggestions.size() != 1) {
        return {-1'000'000, "filtered"};
    }
    return {suggestions.front().score, suggestions.front().reason};
}

TEST(MatchScoringTest, TiersAndBonuses) {
    const auto group = referenceGroup({"op://Prod/Database/password"});
    ReferenceSourceMetadata withTemplate;
    // The reference is the same as in the plain group, so any difference in score between the two
    // comes from the template alone.
    withTemplate.reference = "op://Prod/Database/password";
    withTemplate.templateID = "001";
    const auto templated = referenceGroup({"op://Prod/Database/password"}, withTemplate);
    // The base tiers are 1000 for the item id, 100 for an equal title, 60 or 55 for a partly
    // shared title and 45 for request words. A matching vault adds 25 and a matching template 5,
    // but only on top of a base above zero: 45 + 25 = 70, while a vault match alone stays at 0.
    // The environment applies even to a zero base, as +20 or -60, so scores can be negative.
    const struct {
        const char* name;
        const ReferenceItemGroup& group;
        ReferenceCandidate candidate;
        std::string request;
        std::int64_t score;
        std::string reason;
    } cases[] = {
        {"item id ignoring case", group, scoredCandidate("v", "X", "DATABASE", "Other"), "", 1000, "Requested item"},
        {"item and vault id", group, scoredCandidate("PROD", "X", "database", "Other"), "", 1025, "Requested item"},
        {"same title", group, scoredCandidate("v", "X", "i", "database"), "", 100, "Same item name"},
        {"same title, vault name", group, scoredCandidate("v", "prod", "i", "DATABASE"), "", 125, "Same item name"},
        {"similar 1 of 2", group, scoredCandidate("v", "X", "i", "Database Backup"), "", 60, "Similar item name"},
        {"similar 1 of 3", group, scoredCandidate("v", "X", "i", "Old Database Backup"), "", 55, "Similar item name"},
        {"nothing shared", group, scoredCandidate("v", "X", "i", "Other"), "", 0, "Available item"},
        {"vault without score", group, scoredCandidate("prod", "Prod", "i", "Other"), "", 0, "Available item"},
        {"template", templated, scoredCandidate("v", "X", "i", "database", std::nullopt, "001"), "", 105,
         "Same item name"},
        {"other template", templated, scoredCandidate("v", "X", "i", "database", std::nullopt, "002"), "", 100,
         "Same item name"},
        {"template without score", templated, scoredCandidate("v", "X", "i", "Other", std::nullopt, "001"), "", 0,
         "Available item"},
        {"request words", group, scoredCandidate("v", "X", "i", "Billing API Key"), "deploy billing now", 45,
         "Matches the request"},
        {"only generic words", group, scoredCandidate("v", "X", "i", "API Key"), "api key", 0, "Available item"},
        {"request then vault", group, scoredCandidate("v", "Prod", "i", "Billing"), "billing", 70,
         "Matches the request"},
        {"other environment", group, scoredCandidate("v", "Staging", "i", "Other"), "ship to production", -60,
         "Available item"},
        {"same environment", group, scoredCandidate("v", "Production", "i", "Other"), "ship to production", 20,
         "Matches the request"},
        {"environment in title", group, scoredCandidate("v", "X", "i", "Database staging"), "production", 0,
         "Similar item name"},  // 60 - 60: the reason is taken before the query only
        {"no environment asked", group, scoredCandidate("v", "Staging", "i", "Other"), "ship it", 0,
         "Available item"},
    };
    for (const auto& c : cases) {
        // The query is left empty, so these totals contain no query tier.
        const Scored scored = scoreOf(c.group, c.candidate, c.request);
        EXPECT_EQ(scored.score, c.score) << c.name;
        EXPECT_EQ(scored.reason, c.reason) << c.name;
    }
}

TEST(MatchScoringTest, QueryTiersAndFilter) {
    const auto group = referenceGroup({"op://Prod/Database/password"});
    // The title and vault share nothing with the query, which leaves the tag as the only place
    // where "bill" can match.
    auto tagged = scoredCandidate("v", "X", "i", "Other");
    tagged.tags = Strings{"Billing"};
    // The query tier is added to the base score: 30000 for an equal title key plus 100 for the
    // requested title gives 30100. The tiers lie 10000 apart, well above the largest base score of
    // 1025 tested above, so a better query match outranks a better base score. Each query token
    // must be found somewhere, so "data zzz" drops the candidate, while a query without tokens
    // counts as no query and leaves the 100.
    const struct {
        const char* name;
        ReferenceCandidate candidate;
        std::string query;
        std::int64_t score;
    } cases[] = {
        {"title key equals query", scoredCandidate("v", "X", "i", "Database"), "DATABASE!", 30100},
        {"query inside title tokens", scoredCandidate("v", "X", "i", "Production DB"), "prod", 20000},
        {"query in the vault only", scoredCandidate("v", "Production", "i", "Other"), "prod", 10000},
        {"query in a tag", tagged, "bill", 10000},
        {"query in a field label", scoredCandidate("v", "X", "i", "Other", Fields{field("f", "Hostname", "net")}),
         "host", 10000},
        {"query in a section label", scoredCandidate("v", "X", "i", "Other", Fields{field("f", "x", "net")}),
         "net", 10000},
        {"query nowhere", scoredCandidate("v", "X", "i", "Database"), "zzz", -1'000'000},
        {"one query token nowhere", scoredCandidate("v", "X", "i", "Database"), "data zzz", -1'000'000},
        {"punctuation only", scoredCandidate("v", "X", "i", "Database"), "-- !?", 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scoreOf(group, c.candidate, "", c.query).score, c.score) << c.name;
    }
}

// Reduces suggestions to ids of the form vault id, slash, item id, so that a failed order check
// prints something readable.
Strings orderOf(const std::vector<ReferenceSuggestion>& suggestions) {
    Strings ids;
    for (const auto& suggestion : suggestions) {
        ids.push_back(suggestion.id());
    }
    return ids;
}

TEST(MatchScoringTest, OrderAndAutomaticSuggestions) {
    const auto group = referenceGroup({"op://Prod/Database/password"});
    // The three "Other" items all score 0 and differ only in vault name and identity, which
    // exercises each tie-break in turn: c/3 leads because Alpha precedes Beta, then a/1 precedes
    // b/2 within Beta. Item d/4 has the best score, 100, yet its note puts it last when there is
    // no query.
    const std::vector<ReferenceCandidate> candidates{
        scoredCandidate("b", "Beta", "2", "Other"),
        scoredCandidate("a", "Beta", "1", "Other"),
        scoredCandidate("c", "Alpha", "3", "Other"),
        scoredCandidate("d", "Zed", "4", "database", Fields{}),  // noted: password missing
        scoredCandidate("e", "Zed", "5", "Database Backup"),
        scoredCandidate("f", "Zed", "6", "\u00C9t\u00E9"),  // sorts after every ASCII title
        scoredCandidate("g", "Zed", "7", "Zulu"),
    };
    // Without a query: the noted one last whatever its score; ties by title,
    // vault name, identity.
    EXPECT_EQ(orderOf(group.suggestions(candidates, "", "")),
              (Strings{"e/5", "c/3", "a/1", "b/2", "g/7", "f/6", "d/4"}));
    // Automatic suggestions keep the same order but leave out the noted d/4. Candidates with a
    // score of 0 are still included, so a caller that wants only strong matches has to check the
    // score itself.
    EXPECT_EQ(orderOf(group.automaticSuggestions(candidates, "")),
              (Strings{"e/5", "c/3", "a/1", "b/2", "g/7", "f/6"}));
    // With a query the note no longer orders.
    EXPECT_EQ(orderOf(group.suggestions(candidates, "", "data")), (Strings{"d/4", "e/5"}));
    // A copy is taken, since the list it comes from is a temporary that ends with this statement.
    const auto noted = group.suggestions(candidates, "", "data").front();
    EXPECT_EQ(noted.fieldNote, std::optional<std::string>("Missing field: password"));
    // The 20000 for a query found inside the title plus 100 for the equal title. The note takes
    // nothing off the score; it affects only the order without a query and the automatic list.
    EXPECT_EQ(noted.score, 20100);

    // The only plausible candidate lacks the field: nothing automatic.
    EXPECT_TRUE(group.automaticSuggestions({candidates[3]}, "").empty());
}

TEST(MatchScoringTest, LiveRankingIsTheModel) {
    const auto group = referenceGroup({"op://Prod/Database/password"});
    // The weaker candidate comes first, so returning the input order unchanged would fail the
    // check.
    const std::vector<ReferenceCandidate> candidates{scoredCandidate("v", "X", "i", "Other"),
                                                     scoredCandidate("v", "X", "j", "Database")};
    const auto ranked = ReferenceRanking::liveValue().searchResults(group, candidates, "", "");
    // This has to stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked.front().id(), "v/j");
}

}  // namespace reference_scoring_test
}  // namespace
}  // namespace velthor::app::approver
