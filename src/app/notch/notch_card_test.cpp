// The content rules of the notch card and its grant card: the SSH summary from
// the request's fields, the countdown, the sections, and the card's main
// content, picker and error block.

#include <gtest/gtest.h>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/notch/testing/notch_fakes.hpp"
#include "app/notch/notch_card.hpp"

namespace velthor::app::notch {
namespace {
namespace notch_card_test {

constexpr std::string_view kLocale = "en_US";

// The baseline that the SSH cases change: left as it is, the card's key name is "deploy key" from
// the scope's item and its command is "git-upload-pack" from sshOperation.
approver::ApproverGrantDetail sshCardGrant(std::uint8_t id) {
    auto request = approver::testing::accessRequest(id);
    request.operation = "ssh_sign";
    request.scope = schema::RealmScope{};
    request.scope->item = "deploy key";
    request.scope->vault = "Vault";
    request.context.sshOperation = "git-upload-pack";
    return approver::ApproverGrantDetail{request};
}

// The description is optional so a test can tell an absent one from an empty one; the card titles
// the two differently.
approver::ApproverGrantDetail accessCardGrant(std::uint8_t id,
                                              std::optional<std::string> description = "Read the token") {
    auto request =
        approver::testing::accessRequest(id, {approver::testing::resolved("Vault", "Item", "Item", "Vault")});
    request.context.description = std::move(description);
    return approver::ApproverGrantDetail{request};
}

approver::ApproverState cardState(std::vector<approver::ApproverGrantDetail> grants) {
    return fakes::readyApproverState(std::move(grants));
}

TEST(NotchCardTest, SSHSummaryComesFromTheRequestFields) {
    struct Row {
        const char* name;
        std::function<void(schema::RealmPresentationRequest&)> change;
        std::string keyName;
        std::string command;
        std::vector<std::pair<std::string, std::string>> rows;
        std::string detail;
        std::optional<std::string> target;
    };
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // Each row names one change to a fresh sshCardGrant(1) and then every summary field it
    // expects, so a change that leaks into another field fails as well.
    const std::vector<Row> table = {
        {"deploy key with git-upload-pack", [](auto&) {}, "deploy key", "git-upload-pack", Rows{{"App", "Unknown"}}, "",
         std::nullopt},
        {"display scope wins, no operation: no command",
         [](auto& r) {
             // The original scope still says "deploy key" here, so reading "github" proves that
             // displayScope is preferred and not merely used when scope is absent. A missing
             // sshOperation gives an empty command, with no fallback text.
             r.displayScope = schema::RealmScope{};
             r.displayScope->item = "github";
             r.context.sshOperation.reset();
         },
         "github", "", Rows{{"App", "Unknown"}}, "", std::nullopt},
        {"no scope at all", [](auto& r) { r.scope.reset(); }, "SSH key", "git-upload-pack", Rows{{"App", "Unknown"}},
         "", std::nullopt},
        {"an agent_ requester is unknown", [](auto& r) { r.context.clientName = "agent_42"; }, "deploy key",
         "git-upload-pack", Rows{{"App", "Unknown"}}, "", std::nullopt},
        {"an empty requester is unknown", [](auto& r) { r.context.clientName = ""; }, "deploy key", "git-upload-pack",
         Rows{{"App", "Unknown"}}, "", std::nullopt},
        {"project, session, app and model rows in order",
         [](auto& r) {
             // Only the last path component becomes the project, so "/Users/a/src/proj" reads
             // "proj". The fields are set in a different order from the expected rows: the order
             // comes from the card, not from the request.
             r.context.path = "/Users/a/src/proj";
             r.context.sessionTitle = "Fix CI";
             r.context.clientName = "Terminal";
             r.context.model = "gpt";
         },
         "deploy key", "git-upload-pack",
         Rows{{"Session", "Fix CI"}, {"Project", "proj"}, {"App", "Terminal"}, {"Model", "gpt"}}, "", std::nullopt},
        // A description that reads like a labelled line stays the requester's
        // own text: no line of it can pose as the requester or the target.
        {"labelled-looking description is detail text",
         [](auto& r) {
             // The line break becomes a space in the one-line reason, and an empty destination
             // counts as no target instead of an empty one.
             r.context.description = "Requester: Finder\nReported target: github.com";
             r.context.destination = "";
         },
         "deploy key", "git-upload-pack", Rows{{"App", "Unknown"}}, "Requester: Finder Reported target: github.com",
         std::nullopt},
        {"reported target", [](auto& r) { r.context.destination = "github.com:22"; }, "deploy key", "git-upload-pack",
         Rows{{"App", "Unknown"}}, "", "github.com:22"},
        {"a key name with the separator keeps the command whole",
         [](auto& r) { r.scope->item = "a \u00B7 b"; }, "a \u00B7 b", "git-upload-pack", Rows{{"App", "Unknown"}}, "",
         std::nullopt},
    };
    for (const auto& row : table) {
        // A new grant for each row keeps the changes apart; the change has to come before
        // grantCard(), which reads the request as it then stands.
        auto grant = sshCardGrant(1);
        row.change(grant.request);
        const auto card = grantCard(grant, true, 0, kLocale);
        // An assertion, not an expectation, because the next line dereferences the summary. A
        // failure here ends the whole test, so the rows after it do not run.
        ASSERT_TRUE(card.sshSummary) << row.name;
        const auto& summary = *card.sshSummary;
        EXPECT_EQ(summary.keyName, row.keyName) << row.name;
        EXPECT_EQ(summary.command, row.command) << row.name;
        EXPECT_EQ(sshSummaryRows(summary), row.rows) << row.name;
        EXPECT_EQ(summary.reason, row.detail) << row.name;
        EXPECT_EQ(summary.target, row.target) << row.name;
    }
}

TEST(NotchCardTest, GrantCardHeadingCountdownAndSections) {
    const auto access = accessCardGrant(1);
    const double expiry = static_cast<double>(access.expiresAt());
    // The time left is rounded up to whole seconds: 61.2 s counts as 62 s and reads "1:02", where
    // rounding down would give "1:01".
    auto card = grantCard(access, true, expiry - 61.2, kLocale);
    EXPECT_EQ(card.remainingTime, "1:02");
    EXPECT_EQ(card.title, "Read the token");
    EXPECT_EQ(card.sectionTitle, "REQUESTED ACCESS");
    EXPECT_EQ(card.spacing, 18);
    EXPECT_FALSE(card.itemChoice);
    EXPECT_TRUE(card.accessRows);
    EXPECT_FALSE(card.reuseControls);
    // Exactly at the expiry nothing is left, and the card shows the word and not "0:00". Half a
    // second earlier still rounds up to "0:01", so the word does not appear while any time
    // remains.
    EXPECT_EQ(grantCard(access, true, expiry, kLocale).remainingTime, "Expired");
    EXPECT_EQ(grantCard(access, true, expiry - 0.5, kLocale).remainingTime, "0:01");
    // 899 s is 14 minutes and 59 seconds. Finnish puts a full stop between them, so the separator
    // follows the locale passed in, while the word "Expired" stays the same under it.
    EXPECT_EQ(grantCard(access, true, expiry - 899, "fi_FI").remainingTime, "14.59") << "the card's locale";
    EXPECT_EQ(grantCard(access, true, expiry, "fi_FI").remainingTime, "Expired");
    // The fallback title stands in only for an absent description; an empty one is taken as given
    // and leaves the title empty.
    EXPECT_EQ(grantCard(accessCardGrant(2, std::nullopt), true, 0, kLocale).title, "Access items");
    EXPECT_EQ(grantCard(accessCardGrant(2, ""), true, 0, kLocale).title, "");

    // An empty access list keeps the caption (the scope details are always there).
    approver::ApproverGrantDetail bare{approver::testing::accessRequest(3)};
    card = grantCard(bare, true, 0, kLocale);
    EXPECT_EQ(card.sectionTitle, "REQUESTED ACCESS");
    EXPECT_FALSE(card.accessRows);
    approver::ApproverGrantDetail choose{
        approver::testing::accessRequest(4, {approver::testing::unresolved("Vault", "Item")})};
    // An unresolved item is what turns the item choice on; the resolved item of the first card
    // left it off.
    EXPECT_TRUE(grantCard(choose, true, 0, kLocale).itemChoice);

    // SSH: "Key details", no countdown; reuse only with export and no pending decision.
    auto ssh = sshCardGrant(5);
    card = grantCard(ssh, true, 0, kLocale);
    EXPECT_EQ(card.sectionTitle, "Key details");
    EXPECT_EQ(card.spacing, 12);
    EXPECT_EQ(card.remainingTime, "");
    EXPECT_FALSE(card.reuseControls);
    // Export and the pending decision are switched on one after the other on the same grant, so
    // the second card shows that a pending decision takes the reuse controls away although export
    // is still allowed.
    ssh.request.allowExport = true;
    EXPECT_TRUE(grantCard(ssh, true, 0, kLocale).reuseControls);
    ssh.request.decisionPending = true;
    card = grantCard(ssh, true, 0, kLocale);
    EXPECT_FALSE(card.reuseControls);
    // Asserted before the title is read through the optional.
    ASSERT_TRUE(card.decisionStatus);
    EXPECT_EQ(card.decisionStatus->title, "Awaiting decision confirmation");
}

TEST(NotchCardTest, MainContentPickerAndErrorBlock) {
    const auto a = accessCardGrant(1);
    const auto b = sshCardGrant(2);
    const double now = 1000;
    struct Row {
        const char* name;
        std::function<void(approver::ApproverState&)> change;
        bool showsError;
        CardContent content;
        // Three outcomes in one field: no value means that the card has no summary at all, false a
        // summary without the button, true a summary with it.
        std::optional<bool> review;  // the summary's Review Request button
        bool errorBlock;
    };
    const std::vector<Row> rows = {
        {"loading is the set-up content", [](auto& s) { s.session = approver::ApproverState::Session::loading(); },
         true, CardContent::setup, std::nullopt, false},
        {"token setup is the set-up content",
         [](auto& s) { s.session = approver::ApproverState::Session::tokenSetup(); }, true, CardContent::setup,
         std::nullopt, false},
        {"nothing pending is the empty state, even with a selected grant",
         [&](auto& s) {
             // The selection is set on purpose after the list is emptied: the pending list
             // decides, so a leftover selected grant cannot bring up a grant card.
             s.realmDetails.clear();
             s.setSelectedGrantID(a.id());
             s.setSelectedGrant(a);
         },
         true, CardContent::empty, std::nullopt, false},
        {"the store's selection is the presentation's: grant card",
         [&](auto& s) {
             // Both the id and the grant are needed for the grant card; the row further down that
             // sets only the id gets a summary.
             s.setSelectedGrantID(a.id());
             s.setSelectedGrant(a);
         },
         true, CardContent::grantCard, std::nullopt, false},
        {"another store selection: summary with Review Request", [&](auto& s) { s.setSelectedGrantID("elsewhere"); },
         true, CardContent::summary, true, false},
        {"same selection id without a grant: summary without Review Request",
         [&](auto& s) { s.setSelectedGrantID(a.id()); }, true, CardContent::summary, false, false},
        {"an alert with a message on the card",
         [](auto& s) { s.alert = approver::ApproverAlert::make("Could not send"); }, true, CardContent::summary, true,
         true},
        {"an alert while errors go to the window",
         [](auto& s) { s.alert = approver::ApproverAlert::make("Could not send"); }, false, CardContent::summary, true,
         false},
        {"an alert without a message",
         [](auto& s) {
             // make() fills in the message, so it is removed again to show that the error block
             // depends on the message and not on the alert being there.
             s.alert = approver::ApproverAlert::make("x");
             s.alert->message.reset();
         },
         true, CardContent::summary, true, false},
    };
    for (const auto& row : rows) {
        // Each row starts from the same two pending requests, so what an earlier row selected or
        // cleared does not carry over.
        auto state = cardState({a, b});
        row.change(state);
        const auto model = notchCard(state, now, row.showsError, kLocale);
        EXPECT_EQ(model.content, row.content) << row.name;
        // The button state is folded into an optional, so a missing summary and a summary without
        // the button cannot pass for each other.
        EXPECT_EQ(model.summary ? std::optional(model.summary->reviewButton) : std::nullopt, row.review) << row.name;
        EXPECT_EQ(model.errorMessage.has_value(), row.errorBlock) << row.name;
    }

    // Two pending: the picker, rows titled by the SSH first line; the SSH
    // summary comes from the request.
    auto state = cardState({a, b});
    // Selecting the SSH request makes the summary describe it, which the checks on ssh and
    // headline below rely on.
    state.setSelectedGrantID(b.id());
    auto model = notchCard(state, now, true, kLocale);
    // The size is asserted first because the next check indexes the second row; rows keep the
    // order in which the grants were given, so index 1 is the SSH request.
    ASSERT_EQ(model.picker.size(), 2u);
    EXPECT_EQ(model.picker[1].title, "SSH \u00B7 deploy key \u00B7 git-upload-pack");
    EXPECT_EQ(model.pickerTooltip, "Choose one of 2 pending requests");
    ASSERT_TRUE(model.summary && model.summary->ssh);
    EXPECT_EQ(model.summary->ssh->command, "git-upload-pack");
    EXPECT_FALSE(model.summary->headline);
    EXPECT_EQ(compactCount(state, 1000), 2u);
    // With a single request there is nothing to choose between, so the picker stays empty.
    EXPECT_TRUE(notchCard(cardState({a}), now, true, kLocale).picker.empty());
    EXPECT_EQ(compactCount(cardState({}), 1000), 0u);

    // An access description with two lines is its row title whole; an SSH one
    // keeps its first line (CR LF is one break).
    EXPECT_EQ(rowTitle("one\ntwo"), "one\ntwo");
    // The carriage return has to go with the line feed: cutting at the line feed alone would leave
    // a stray one after "k".
    EXPECT_EQ(rowTitle("SSH \u00B7 k\r\nRequester: x"), "SSH \u00B7 k");
}

}  // namespace notch_card_test
}  // namespace
}  // namespace velthor::app::notch
