/*
 * Tests the summary from its text fitting up to its JSON form and expiry text. Small builders make
 * requests with fixed identifiers, and the tests change single fields before calling
 * RealmActivitySummary::make and comparing the result. Fitting and approval use tables of cases,
 * with the case name printed on failure. Expected texts are written out in full, so a changed
 * budget, separator or fallback title shows up here.
 */
#include "activity/activity_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/json_codec.hpp"

namespace velthor::activity {
namespace {
namespace activity_summary_test {

using schema::RealmAccess;
using schema::RealmPermission;
using schema::RealmPresentationAccess;
using schema::RealmPresentationRequest;
using schema::RealmScope;

// Builds a write access too when the last argument says so, despite the name. Leaving out the
// display names makes the summary fall back to the stored item and vault.
RealmPresentationAccess readAccess(std::string item, std::string vault, std::optional<std::string> displayItem = {},
                                   std::optional<std::string> displayVault = {},
                                   RealmPermission permission = RealmPermission::read) {
    RealmPresentationAccess entry;
    entry.access = RealmAccess{std::move(item), permission, std::move(vault)};
    entry.displayItem = std::move(displayItem);
    entry.displayVault = std::move(displayVault);
    return entry;
}

// The identifier bytes encode to "-_8B" and the digest to "_-4". Both contain the two characters
// in which base64url differs from plain base64, and the digest's length would need padding there.
RealmPresentationRequest accessRequest(std::vector<RealmPresentationAccess> access) {
    RealmPresentationRequest request;
    request.access = std::move(access);
    request.operation = "access";
    request.requestID = base::Bytes{0xfb, 0xff, 0x01};
    request.digest = base::Bytes{0xff, 0xee};
    request.expiresAt = 1'700'000'900;
    return request;
}

// Differs from an access request without entries only in the operation, which is what switches
// make to its SSH branch.
RealmPresentationRequest sshRequest() {
    RealmPresentationRequest request = accessRequest({});
    request.operation = "ssh_sign";
    return request;
}

// Covers both sides of the budget limit, the scalars that cost two bytes, and texts that are empty
// or become so after cleaning.
TEST(ActivitySummaryFitTest, BudgetsCountJsonBytes) {
    const std::string ellipsis = "\u2026";
    struct Case {
        const char* name;
        std::string text;
        std::size_t budget;
        std::optional<std::string> expected;
    };
    const std::string euro = "\u20AC";  // three UTF-8 bytes
    // In the quotes and backslashes case, ten scalars cost 20 against 19. The ellipsis leaves 16:
    // five quotes take 10, three backslashes take 6, and the result costs exactly 19.
    const std::vector<Case> cases{
        {"exactly the budget", std::string(156, 'a'), 156, std::string(156, 'a')},
        {"one byte over", std::string(157, 'a'), 156, std::string(153, 'a') + ellipsis},
        {"solidi cost two", std::string(78, '/'), 156, std::string(78, '/')},
        {"79 solidi", std::string(79, '/'), 156, std::string(76, '/') + ellipsis},
        {"quotes and backslashes", std::string(5, '"') + std::string(5, '\\'), 19,
         std::string(5, '"') + std::string(3, '\\') + ellipsis},
        // 19 bytes in a budget of 18: the allowance of 15 takes one euro, the
        // second would cross it and is dropped whole.
        {"multi-byte scalar dropped whole", std::string(10, 'a') + euro + euro + euro, 18,
         std::string(10, 'a') + euro + ellipsis},
        {"multi-byte scalars within the budget", std::string(10, 'a') + euro + euro + euro, 19,
         std::string(10, 'a') + euro + euro + euro},
        {"only control and format characters", "\u200D\n\t\u202E", 156, std::nullopt},
        {"joiners removed from emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 156,
         "\U0001F468\U0001F469\U0001F467"},
        {"empty", "", 10, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit(c.text, c.budget), c.expected) << c.name;
        // Checks the table itself: an expected text above its own budget would be a mistake in the
        // case.
        if (c.expected) {
            EXPECT_LE(jsonByteCount(*c.expected), c.budget) << c.name;
        }
    }
    EXPECT_EQ(fit(std::nullopt, 10), std::nullopt);
}

TEST(ActivitySummaryTest, AccessRequests) {
    RealmPresentationRequest one = accessRequest({readAccess("db", "prod", "Database", "Production")});
    // One byte over the title budget of 156, so 153 letters and the three-byte ellipsis remain.
    one.context.description = std::string(157, 'd');
    one.context.path = "/srv/app/";
    one.context.model = "gpt";
    one.context.deviceName = "laptop";
    const auto summary = RealmActivitySummary::make(one, true);
    EXPECT_EQ(summary.requestID, "-_8B");
    EXPECT_EQ(summary.requestDigest, "_-4");
    EXPECT_EQ(summary.expiresAt, 1'700'000'900);
    EXPECT_FALSE(summary.isSSH);
    EXPECT_EQ(summary.title, std::string(153, 'd') + "\u2026");
    // The trailing separator survives, unlike in the SSH test, where only the last component is
    // shown.
    EXPECT_EQ(summary.project, "/srv/app/") << "the whole path";
    EXPECT_EQ(summary.model, "gpt");
    EXPECT_EQ(summary.scope, "Read Database \u00B7 Production");
    EXPECT_EQ(summary.approval, RealmActivitySummary::Approval::direct);
    EXPECT_EQ(summary.reason, std::nullopt);
    EXPECT_EQ(summary.app, std::nullopt);

    // The second entry has no display names, so its part of the scope shows the stored "key" and
    // "ops".
    RealmPresentationRequest two = accessRequest(
        {readAccess("db", "prod", "Database", "Production"),
         readAccess("key", "ops", std::nullopt, std::nullopt, RealmPermission::read)});
    // Nothing is left of this description after cleaning, so the title falls back as if there were
    // none.
    two.context.description = "\u200D\n";
    const auto both = RealmActivitySummary::make(two, true);
    EXPECT_EQ(both.title, "Access items");
    EXPECT_EQ(both.scope, "Read Database \u00B7 Production, Read key \u00B7 ops");
    // Two reads are enough for review, whether or not either needs an item choice.
    EXPECT_EQ(both.approval, RealmActivitySummary::Approval::review);
    // An empty access list gives an absent scope, not an empty string.
    EXPECT_EQ(RealmActivitySummary::make(accessRequest({}), true).scope, std::nullopt);
}

// Each case isolates one rule or the precedence between two of them.
TEST(ActivitySummaryTest, ApprovalRules) {
    using Approval = RealmActivitySummary::Approval;
    const auto write = readAccess("db", "prod", "Database", "Production", RealmPermission::write);
    // Without display names the item still needs choosing, so the same access gives review or
    // direct depending on the flag alone.
    const auto unnamed = readAccess("db", "prod");
    struct Case {
        const char* name;
        std::vector<RealmPresentationAccess> access;
        bool pending;
        bool considersItemChoice;
        Approval expected;
    };
    // The last case has the item choice switched off, so its review can only come from the number
    // of accesses.
    const std::vector<Case> cases{
        {"write", {write}, false, true, Approval::unavailable},
        {"pending beats write", {write}, true, true, Approval::finishing},
        {"item choice considered", {unnamed}, false, true, Approval::review},
        {"item choice not considered", {unnamed}, false, false, Approval::direct},
        {"two accesses", {unnamed, unnamed}, false, false, Approval::review},
    };
    for (const Case& c : cases) {
        RealmPresentationRequest request = accessRequest(c.access);
        if (c.pending) request.decisionPending = true;
        EXPECT_EQ(RealmActivitySummary::make(request, c.considersItemChoice).approval, c.expected) << c.name;
    }
}

// Starts without any scope to get the default title, then adds the plain scope and the display
// scope in turn to show which one wins.
TEST(ActivitySummaryTest, SSHRequests) {
    RealmPresentationRequest request = sshRequest();
    request.context.path = "/home/me/project/";
    request.context.description = "deploy";
    request.context.sshOperation = "git push";
    request.context.sessionTitle = "Session";
    // 60 letters exceed the budget of 48; 45 of them plus the three-byte ellipsis fill it exactly.
    request.context.clientName = std::string(60, 'c');
    auto summary = RealmActivitySummary::make(request, true);
    EXPECT_TRUE(summary.isSSH);
    EXPECT_EQ(summary.title, "SSH key");
    EXPECT_EQ(summary.project, "project");
    EXPECT_EQ(summary.reason, "deploy");
    EXPECT_EQ(summary.command, "git push");
    EXPECT_EQ(summary.session, "Session");
    EXPECT_EQ(summary.app, std::string(45, 'c') + "\u2026");
    EXPECT_EQ(summary.scope, std::nullopt);

    request.scope = RealmScope{"vault", "Deploy key", "private key"};
    EXPECT_EQ(RealmActivitySummary::make(request, true).title, "Deploy key");
    // The plain scope is still set here, so the new title proves that the display scope takes
    // precedence.
    request.displayScope = RealmScope{"Vault", "Shown key", "private key"};
    EXPECT_EQ(RealmActivitySummary::make(request, true).title, "Shown key");
}

// Encodes and decodes a summary, then feeds the decoder objects that lack a field or hold a wrong
// value.
TEST(ActivitySummaryTest, JsonFormAndItsFailures) {
    RealmPresentationRequest request = accessRequest({readAccess("db", "prod", "Database", "Production")});
    request.context.model = "m";
    const auto summary = RealmActivitySummary::make(request, true);
    const std::string text = schema::encodeJsonText(summary);
    EXPECT_EQ(text.find("\"reason\""), std::string::npos) << "absent optionals are left out";
    EXPECT_EQ(schema::decodeJsonText<RealmActivitySummary>(text), summary);
    // The decoded copy is a separate object, so equal hashes show that the hash depends on the
    // field values alone.
    EXPECT_EQ(hashValue(schema::decodeJsonText<RealmActivitySummary>(text)), hashValue(summary));

    // Leaves out approval and isSSH, so that each object below can supply, spoil or omit them.
    const std::string base = R"("requestID":"a","requestDigest":"b","title":"t","expiresAt":1)";
    // A null model is accepted like a missing one, and the other optional texts are missing
    // altogether.
    EXPECT_NO_THROW(schema::decodeJsonText<RealmActivitySummary>(
        "{" + base + R"(,"approval":"review","isSSH":false,"model":null})"));
    // In order: an approval name outside the enum's cases, a missing isSSH, a string where a
    // boolean belongs, and a missing requestDigest.
    for (const std::string& bad : {"{" + base + R"(,"approval":"later","isSSH":false})",
                                   "{" + base + R"(,"approval":"direct"})",
                                   "{" + base + R"(,"approval":"direct","isSSH":"no"})",
                                   std::string(R"({"requestID":"a","title":"t","expiresAt":1,"approval":"direct","isSSH":true})")}) {
        EXPECT_THROW(schema::decodeJsonText<RealmActivitySummary>(bad), schema::JsonDecodingError) << bad;
    }
}

// Formats the same instant in two zones. Only parts of the text are compared, because details such
// as the space before PM depend on ICU's locale data.
TEST(ActivitySummaryTest, ExpiryTextInTheViewersZone) {
    const std::string utc = formattedExpiry(0, "en_US", "gregorian", "UTC");
    EXPECT_NE(utc.find("Jan 1, 1970"), std::string::npos) << utc;
    // New York is five hours behind UTC in January, so second 0 falls on the evening before, at
    // 7:00:00.
    const std::string west = formattedExpiry(0, "en_US", "gregorian", "America/New_York");
    EXPECT_NE(west.find("Dec 31, 1969"), std::string::npos) << west;
    EXPECT_NE(west.find("7:00:00"), std::string::npos) << west;
}

}  // namespace activity_summary_test
}  // namespace
}  // namespace velthor::activity
