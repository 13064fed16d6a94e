// The view models of the approval surfaces, as tables over their edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/surfaces/notch_presentation.hpp"
#include "app/surfaces/surface_model.hpp"

namespace velthor::app::surfaces {
namespace {
namespace surface_model_test {

using schema::RealmPermission;
using schema::RealmRequestHistoryStatus;
using Sections = std::vector<DetailSection>;

// Nearly every case starts from this state. The session must be ready, because any other session
// makes approverLoadingTitle give a title and makes ErrorPlacement choose the window, which would
// mask the rule under test.
approver::ApproverState readyState() {
    approver::ApproverState state;
    state.session = approver::ApproverState::Session::ready("realm");
    return state;
}

// Model and path are filled in on purpose: the ssh cases below expect no model or path row, so
// they show that the operation suppresses the rows and not that the values are missing. The id
// keeps the requests of one test apart.
schema::RealmPresentationRequest sshRequest(std::uint8_t id, bool allowExport) {
    auto request = approver::testing::accessRequest(id);
    request.operation = "ssh_sign";
    request.allowExport = allowExport;
    request.context.model = "gpt";
    request.context.path = "/src";
    return request;
}

// Each request is a copy of a base request with one aspect changed, so a failing row of the table
// points at the single input that differs from "resolved read".
TEST(SurfaceModelTest, GrantDetailSectionsFollowTheRequest) {
    auto resolvedRead = approver::testing::accessRequest(1, {approver::testing::resolved("v", "i", "Item", "Vault")});
    auto withModel = resolvedRead;
    withModel.context.model = "gpt";
    withModel.context.path = "/repo";
    auto unresolvedRead = approver::testing::accessRequest(2, {approver::testing::unresolved("Vault", "Item")});
    auto write = approver::testing::accessRequest(3, {approver::testing::resolved("v", "i", "Item", "Vault")});
    write.access[0].access.permission = RealmPermission::write;
    auto writePending = write;
    writePending.decisionPending = true;
    // The model is present here but empty, unlike in withModel. The row must stay away for an
    // empty string too, or the detail would show a "Model" title with nothing beside it.
    auto emptyModel = resolvedRead;
    emptyModel.context.model = "";
    // The request of this entry still has an unresolved item, so the history case can show that an
    // ended request no longer lists items to choose. The 1000 comes back as endedAt further down.
    const schema::RealmRequestHistoryEntry ended{unresolvedRead, RealmRequestHistoryStatus::resolved, 1000};

    using S = DetailSection;
    // An empty optional means that the row or status must be absent, while an empty accessTitle
    // goes with the cases that have no accessScope section.
    struct Case {
        const char* name;
        schema::RealmPresentationRequest request;
        std::optional<schema::RealmRequestHistoryEntry> history;
        Sections sections;
        std::optional<std::string> status;
        std::optional<std::string> modelRow;
        std::optional<std::string> pathRow;
        std::string accessTitle;
        bool decisionBar;
        bool allowsDecisions;
    };
    // Two rows show that the flags are independent: a pending decision keeps the bar but refuses
    // decisions, and a history entry removes the bar while allowsDecisions stays true. The pending
    // write row also fixes the precedence of the status texts: the confirmation text replaces the
    // one about write approvals.
    const Case cases[] = {
        {"resolved read", resolvedRead, {}, {S::heading, S::request, S::accessScope}, {}, {}, {}, "Exact access scope", true, true},
        {"model and path rows", withModel, {}, {S::heading, S::request, S::accessScope}, {}, "gpt", "/repo", "Exact access scope", true, true},
        {"empty model: no row", emptyModel, {}, {S::heading, S::request, S::accessScope}, {}, {}, {}, "Exact access scope", true, true},
        {"unresolved item", unresolvedRead, {}, {S::heading, S::request, S::requestedItems, S::accessScope}, {}, {}, {}, "Requested access", true, true},
        {"ssh with export", sshRequest(4, true), {}, {S::heading, S::request, S::sshReuse}, {}, {}, {}, "", true, true},
        {"ssh without export", sshRequest(5, false), {}, {S::heading, S::request}, {}, {}, {}, "", true, true},
        {"write", write, {}, {S::heading, S::request, S::accessScope}, "Write approvals are unavailable", {}, {}, "Exact access scope", true, true},
        {"write, decision pending", writePending, {}, {S::heading, S::request, S::accessScope}, "Awaiting decision confirmation", {}, {}, "Exact access scope", true, false},
        {"history of an item choice", unresolvedRead, ended, {S::heading, S::request, S::accessScope, S::result}, {}, {}, {}, "Requested access", false, true},
    };
    // The detail shows the selected grant; its unresolved group has no choice yet.
    auto state = readyState();
    // Only unresolvedRead is selected, though the loop passes other requests as well. Their titles
    // must therefore follow from the request itself and not from the selection.
    state.setSelectedGrantID(approver::requestKey(unresolvedRead));
    state.setSelectedGrant(approver::ApproverGrantDetail{unresolvedRead});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decision actions are enabled for the whole table, so a false allowsDecisions can only
        // come from the request, as in the row with the pending decision.
        const auto model = grantDetail(approver::ApproverGrantDetail{c.request}, c.history, true, state);
        EXPECT_EQ(model.sections, c.sections);
        // The label is reduced to its title, still as an optional, so that an absent status
        // compares equal to the empty status of a case.
        EXPECT_EQ(model.decisionStatus ? std::optional(model.decisionStatus->title) : std::nullopt, c.status);
        EXPECT_EQ(model.modelRow, c.modelRow);
        EXPECT_EQ(model.pathRow, c.pathRow);
        EXPECT_EQ(model.accessTitle, c.accessTitle);
        EXPECT_EQ(model.decisionBar, c.decisionBar);
        EXPECT_EQ(model.allowsDecisions, c.allowsDecisions);
    }

    // An ssh request with pending decision loses its reuse section.
    auto sshPending = sshRequest(6, true);
    // allowExport is still true, and the table has shown that this alone gives the sshReuse
    // section, so the pending decision is what removes it here.
    sshPending.decisionPending = true;
    EXPECT_EQ(grantDetail(approver::ApproverGrantDetail{sshPending}, {}, true, state).sections,
              (Sections{S::heading, S::request}));
    // History: result label, ended time, no decision status.
    const auto history = grantDetail(approver::ApproverGrantDetail{unresolvedRead}, ended, true, state);
    EXPECT_EQ(history.result->title, "Resolved on another device");
    EXPECT_EQ(history.endedAt, 1000);
    EXPECT_FALSE(history.decisionStatus);
    // decisionActionsEnabled false keeps every block but refuses decisions.
    const auto disabled = grantDetail(approver::ApproverGrantDetail{resolvedRead}, {}, false, state);
    EXPECT_TRUE(disabled.decisionBar);
    EXPECT_FALSE(disabled.allowsDecisions);
}

// The title is followed through one state as it changes: with 0 and 1 of 2 groups chosen the
// access is still only requested, with 2 of 2 it is exact, and then history or a running candidate
// load each take it back to requested.
TEST(SurfaceModelTest, AccessTitleTurnsExactOnceEveryGroupIsChosen) {
    const auto request = approver::testing::accessRequest(
        1, {approver::testing::unresolved("Vault", "One"), approver::testing::unresolved("Vault", "Two")});
    const approver::ApproverGrantDetail grant{request};
    auto state = readyState();
    state.setSelectedGrantID(grant.id());
    state.setSelectedGrant(grant);
    EXPECT_EQ(accessSectionTitle(grant, false, state), "Requested access");
    state.referenceSelections["op://Vault/One"] = approver::testing::candidate("v", "1");
    EXPECT_EQ(accessSectionTitle(grant, false, state), "Requested access");
    state.referenceSelections["op://Vault/Two"] = approver::testing::candidate("v", "2");
    EXPECT_EQ(accessSectionTitle(grant, false, state), "Exact access scope");
    // Both choices are still stored, so only the history flag differs from the line before: an
    // ended request is not described by choices made in the current state.
    EXPECT_EQ(accessSectionTitle(grant, true, state), "Requested access");
    // The two choices stay in the map while candidates load, yet they do not count as exact until
    // the load is over.
    state.isLoadingReferenceCandidates = true;
    EXPECT_EQ(accessSectionTitle(grant, false, state), "Requested access");
}

TEST(SurfaceModelTest, RowsAndHeadings) {
    auto request = approver::testing::accessRequest(9);
    request.context.model = "gpt";
    // The third member, the end time, is left empty, so the summary has to be made without it.
    const schema::RealmRequestHistoryEntry rejected{request, RealmRequestHistoryStatus::rejected, {}};
    const auto summary = historySummary(rejected);
    EXPECT_EQ(summary.description, "Access items");
    EXPECT_EQ(summary.grantID, approver::requestKey(request));
    EXPECT_EQ(summary.state, approver::GrantState::denied);
    EXPECT_EQ(summary.model, "gpt");
    // The request sets a model but no path. The summary holds plain strings, so a missing path
    // becomes an empty one.
    EXPECT_EQ(summary.path, "");

    // One status is checked against two results: the state that historySummary derives, and the
    // label that a row shows for the history entry.
    struct StatusCase {
        RealmRequestHistoryStatus status;
        approver::GrantState state;
        const char* title;
        const char* symbol;
    };
    // The last row is why the label cannot be taken from the state: a resolved request gets the
    // state cancelled, but reads "Resolved on another device" with the same checkmark as an
    // approval.
    const StatusCase statuses[] = {
        {RealmRequestHistoryStatus::approved, approver::GrantState::approved, "Approved", "checkmark.circle"},
        {RealmRequestHistoryStatus::rejected, approver::GrantState::denied, "Denied", "xmark.circle"},
        {RealmRequestHistoryStatus::expired, approver::GrantState::expired, "Expired", "clock.badge.xmark"},
        {RealmRequestHistoryStatus::resolved, approver::GrantState::cancelled, "Resolved on another device",
         "checkmark.circle"},
    };
    for (const auto& c : statuses) {
        const schema::RealmRequestHistoryEntry entry{request, c.status, {}};
        EXPECT_EQ(historySummary(entry).state, c.state);
        // A history row shows the history status, never the summary state's label.
        const auto row = grantRow(approver::GrantSummary{}, entry);
        EXPECT_EQ(row.status, (StatusLabel{c.title, c.symbol}));
    }
    // The same rejected request without its history entry: the label now comes from the summary's
    // state, denied, and happens to have the same text as the history label.
    EXPECT_EQ(grantRow(summary, std::nullopt).status, (StatusLabel{"Denied", "xmark.circle"}));

    // The context carries a description of its own, but the row of an ssh request must still begin
    // with "SSH · ". That prefix is what requestHeading looks for when it decides whether to
    // present an ssh summary.
    auto ssh = sshRequest(3, false);
    ssh.context.description = "plain words";
    EXPECT_TRUE(historySummary({ssh, RealmRequestHistoryStatus::approved, {}}).description.starts_with("SSH \u00B7 "));

    // The description has a second line, as an ssh description with a requester does, and the
    // prefix alone is enough for the summary to be present.
    EXPECT_TRUE(requestHeading("SSH \u00B7 key\nRequester: A", approver::GrantState::pending, "", "", std::nullopt,
                               std::nullopt)
                    .ssh);
    // The marker stands after "Run " here, so this fails if the prefix test is ever turned into a
    // search through the whole text.
    const auto plain =
        requestHeading("Run SSH \u00B7 key", approver::GrantState::pending, "", "", std::nullopt, std::nullopt);
    EXPECT_FALSE(plain.ssh);
    EXPECT_EQ(plain.status, (StatusLabel{"Pending", "clock"}));
}

TEST(SurfaceModelTest, GrantScopeRows) {
    using Rows = std::vector<RequestValueRow>;
    // The fixture's request has no client, session, device or scope, so it shows the fallbacks:
    // "Unknown" for the app, no Session row at all, and "Unnamed device".
    auto bare = approver::testing::accessRequest(1);
    auto session = bare;
    session.context.clientName = "Claude";
    session.context.sessionTitle = "Fix";
    session.context.deviceName = "laptop";
    auto displayOnly = bare;
    // The members are vault, item and field, but the row puts the item first: "Deploy key ·
    // Personal". The field "f" appears in none of the expected values.
    displayOnly.displayScope = schema::RealmScope{"Personal", "Deploy key", "f"};
    auto scopeOnly = bare;
    scopeOnly.scope = schema::RealmScope{"vid", "iid", "f"};
    // With both scopes present each has its own part: the Key row takes the display names, and the
    // identifiers take the exact scope. Mixing them up would show names where identifiers are
    // expected.
    auto both = displayOnly;
    both.scope = scopeOnly.scope;
    struct Case {
        const char* name;
        schema::RealmPresentationRequest request;
        Rows rows;
        std::optional<Rows> identifiers;
        std::string device;
    };
    // A scope of either kind replaces the App row with a Key row. Without an exact scope the
    // identifiers are absent altogether, not an empty list, and their values are the only
    // monospaced ones.
    const Case cases[] = {
        {"no scope", bare, {{"App", "Unknown", false}}, {}, "Requesting device: Unnamed device"},
        {"app and session", session, {{"App", "Claude", false}, {"Session", "Fix", false}}, {}, "Requesting device: laptop"},
        {"display scope only", displayOnly, {{"Key", "Deploy key \u00B7 Personal", false}}, {}, "Requesting device: Unnamed device"},
        {"scope only", scopeOnly, {{"Key", "iid \u00B7 vid", false}}, Rows{{"Vault", "vid", true}, {"Item", "iid", true}}, "Requesting device: Unnamed device"},
        {"both", both, {{"Key", "Deploy key \u00B7 Personal", false}}, Rows{{"Vault", "vid", true}, {"Item", "iid", true}}, "Requesting device: Unnamed device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = grantScope(c.request);
        EXPECT_EQ(model.rows, c.rows);
        EXPECT_EQ(model.identifiers, c.identifiers);
        EXPECT_EQ(model.deviceTitle, c.device);
    }
}

TEST(SurfaceModelTest, AccessEntriesShowTheItemTheApprovalUses) {
    // Title and identifiers get different texts, so a check can tell whether a label came from the
    // title or from an identifier.
    auto withIDs = approver::testing::resolved("Vault", "Item", "Shown", "Shown vault");
    withIDs.vaultID = "vid";
    withIDs.itemID = "iid";
    // This differs from withIDs by the account alone. It shows that vault and item identifiers are
    // not enough for a link: without the account the entry keeps the copy button.
    auto withAccount = withIDs;
    withAccount.accountID = "acc";
    auto write = approver::testing::unresolved("Other", "Thing", RealmPermission::write);
    // The checks below use this order: 0 is unresolved, 1 is resolved without an account, 2 is
    // resolved with one, and 3 asks for write access.
    const auto request = approver::testing::accessRequest(
        1, {approver::testing::unresolved("Vault", "Item"), withIDs, withAccount, write});
    const approver::ApproverGrantDetail grant{request};
    auto state = readyState();
    // The choice is stored while nothing is selected. The first round of checks must still see
    // "Read Item", since a stored choice belongs to the selected grant only.
    state.referenceSelections["op://Vault/Item"] = approver::testing::candidate("cv", "ci", "Chosen", "Chosen vault");
    state.referenceCopyMessage = "Copied";

    // Not the selected grant: the entries' own texts.
    auto model = accessScope(request, grant, state, {});
    // The size is asserted and not just expected, because the lines below index the vector up to
    // 3.
    ASSERT_EQ(model.entries.size(), 4u);
    EXPECT_EQ(model.entries[0].label, "Read Item");
    EXPECT_EQ(model.entries[0].subtitle, "Vault");
    EXPECT_EQ(model.entries[0].reference, "op://Vault/Item");
    EXPECT_FALSE(model.entries[0].identifiers);
    EXPECT_FALSE(model.entries[0].link);
    EXPECT_EQ(model.entries[1].label, "Read Shown");
    EXPECT_EQ(model.entries[1].identifiers, std::make_pair(std::string("vid"), std::string("iid")));
    EXPECT_FALSE(model.entries[1].link);  // copy button
    // The account goes into a, the vault into v and the item into i. None of these values holds a
    // character that percent-encoding would change, so the encoding itself is not exercised here.
    EXPECT_EQ(model.entries[2].link, "onepassword://view-item?a=acc&v=vid&i=iid");
    EXPECT_EQ(model.entries[3].label, "Write Thing");
    EXPECT_EQ(model.entries[3].symbol, "pencil");
    EXPECT_EQ(model.entries[0].symbol, "doc.text");
    EXPECT_EQ(model.copyMessage, "Copied");

    // Selected: the stored choice; a resolved entry never shows a candidate.
    state.setSelectedGrantID(grant.id());
    state.setSelectedGrant(grant);
    // The choice is stored again after the selection, so the check does not depend on whether
    // selecting a grant keeps earlier choices.
    state.referenceSelections["op://Vault/Item"] = approver::testing::candidate("cv", "ci", "Chosen", "Chosen vault");
    model = accessScope(request, grant, state, {});
    EXPECT_EQ(model.entries[0].label, "Read Chosen");
    EXPECT_EQ(model.entries[0].subtitle, "Chosen vault");
    EXPECT_EQ(model.entries[0].identifiers, std::make_pair(std::string("cv"), std::string("ci")));
    EXPECT_EQ(model.entries[1].label, "Read Shown");

    // Editing the entry's group: the highlighted suggestion, or its own texts.
    state.referenceMatching.editingGroupID = "Vault/Item";
    const std::vector<approver::ReferenceSuggestion> suggestions{
        {approver::testing::candidate("hv", "hi", "Lit", "Lit vault"), 50, "", {}}};
    // Nothing is highlighted yet, so the entry falls back to its own texts, "Read Item", and not
    // to the stored choice, "Read Chosen": while a group is edited, its stored choice is not what
    // the entry shows.
    EXPECT_EQ(accessScope(request, grant, state, suggestions).entries[0].label, "Read Item");
    // A highlight is the candidate's vault and item identifiers joined by a slash, so "hv/hi"
    // picks the only suggestion.
    state.referenceMatching.highlightedID = "hv/hi";
    EXPECT_EQ(accessScope(request, grant, state, suggestions).entries[0].label, "Read Lit");
}

TEST(SurfaceModelTest, ReferenceMatchingRowsPanelAndButtons) {
    auto named = approver::testing::unresolved("Vault", "abcdefghijklmnopqrstuvwxyz");  // an identifier-shaped item
    const auto request = approver::testing::accessRequest(1, {approver::testing::unresolved("Vault", "Item"), named});
    const approver::ApproverGrantDetail grant{request};
    auto state = readyState();
    EXPECT_TRUE(referenceMatching(state, {}).groups.empty());  // no selection: no rows
    // No candidates are loaded yet, but the grant is not the selected one, which is enough to stop
    // the load. Once it is selected, the same call answers true.
    EXPECT_FALSE(loadsReferenceCandidates(state, grant));

    state.setSelectedGrantID(grant.id());
    state.setSelectedGrant(grant);
    EXPECT_TRUE(loadsReferenceCandidates(state, grant));
    auto model = referenceMatching(state, {});
    ASSERT_EQ(model.groups.size(), 2u);
    EXPECT_EQ(model.groups[0].buttonTitle, "Choose item");
    EXPECT_EQ(model.groups[0].buttonHint, "Tab");
    EXPECT_EQ(model.groups[0].objectName, "reference.change.Vault/Item");
    // The action carries the group's identifier, the same one that ends the objectName, so
    // pressing the button edits the group it stands in.
    EXPECT_EQ(model.groups[0].buttonAction,
              approver::ReferenceMatchingAction{approver::reference_matching::Edit{"Vault/Item"}});
    EXPECT_EQ(model.groups[0].permissionLine, "Read");
    EXPECT_FALSE(model.refresh);  // candidates absent and nothing edited

    // Choosing the very item the request names: no "For" line; another item shows it.
    state.referenceSelections["op://Vault/abcdefghijklmnopqrstuvwxyz"] =
        approver::testing::candidate("vv", "abcdefghijklmnopqrstuvwxyz", "Named");
    state.referenceSelections["op://Vault/Item"] = approver::testing::candidate("vv", "other", "Other");
    model = referenceMatching(state, {});
    EXPECT_EQ(model.groups[0].buttonTitle, "Change");
    EXPECT_EQ(model.groups[0].title, "Other");
    EXPECT_EQ(model.groups[0].forLine, "For Item in Vault");
    EXPECT_FALSE(model.groups[1].forLine);

    // Editing with two groups: heading, cancel button, suggestions, approve line.
    state.referenceMatching.editingGroupID = "Vault/Item";
    state.referenceMatching.query = "ot";
    // "v/2" is the second suggestion below, not the first, so a panel that simply takes the top
    // row as highlighted would fail.
    state.referenceMatching.highlightedID = "v/2";
    // Only the second suggestion has a field note. Its hint becomes "Choose this item. " followed
    // by the note, while the first keeps the bare sentence without a trailing full stop.
    const std::vector<approver::ReferenceSuggestion> suggestions{
        {approver::testing::candidate("v", "1", "First", "V"), 60, "", {}},
        {approver::testing::candidate("v", "2", "Second", "V"), 50, "", std::string("Missing field: otp")}};
    model = referenceMatching(state, suggestions);
    EXPECT_EQ(model.groups[0].buttonTitle, "Cancel");
    EXPECT_EQ(model.groups[0].buttonHint, "Esc");
    EXPECT_EQ(model.groups[0].buttonAction, approver::ReferenceMatchingAction{approver::reference_matching::Cancel{}});
    ASSERT_TRUE(model.panel);
    // The heading names the item the request asks for, although "Other" is already chosen for this
    // group and is its row title at this point.
    EXPECT_EQ(model.panel->heading, "Choose for Item");
    EXPECT_EQ(model.panel->query, "ot");
    ASSERT_EQ(model.panel->suggestions.size(), 2u);
    EXPECT_FALSE(model.panel->suggestions[0].highlighted);
    EXPECT_TRUE(model.panel->suggestions[1].highlighted);
    EXPECT_EQ(model.panel->suggestions[1].accessibilityHint, "Choose this item. Missing field: otp");
    EXPECT_EQ(model.panel->suggestions[0].accessibilityHint, "Choose this item");
    EXPECT_EQ(model.panel->suggestions[0].accessibilityLabel, "First, V");
    // The approve line follows the highlight and not the stored choice: "Second", and not "Other".
    EXPECT_EQ(model.panel->approveUses, "Approve uses Second in V.");
    EXPECT_FALSE(model.panel->emptyText);
    // Candidates are still not loaded here, so the open edit alone makes the refresh button
    // appear.
    ASSERT_TRUE(model.refresh);
    EXPECT_EQ(*model.refresh, (RefreshButtonModel{"Refresh Items", true}));

    // A row click can name a panel whose group is no longer edited. The answer must then be empty,
    // or the choice would be made for the wrong reference. The second call uses a group that does
    // exist in the grant but is not being edited.
    EXPECT_EQ(suggestionReference(state, "Vault/Item"), "op://Vault/Item");
    EXPECT_FALSE(suggestionReference(state, "Vault/abcdefghijklmnopqrstuvwxyz"));  // not the edited group

    // Empty suggestions while not loading; refreshing disables the button.
    state.isRefreshing = true;
    // Refreshing is not the same as loading candidates, so the text for an empty result still
    // shows while the button is disabled.
    model = referenceMatching(state, {});
    EXPECT_EQ(model.panel->emptyText, "No items match your search.");
    EXPECT_EQ(*model.refresh, (RefreshButtonModel{"Refreshing\u2026", false}));

    // A single group has no heading; present but empty candidates show the
    // refresh button even when nothing is edited, and the task loads no more.
    const auto single = approver::testing::accessRequest(2, {approver::testing::unresolved("Vault", "Item")});
    // The new request has the same group identifier, "Vault/Item", so the edit opened above still
    // fits it. The heading check needs that panel, and the only change that matters is the number
    // of groups.
    state.setSelectedGrantID(approver::ApproverGrantDetail{single}.id());
    state.setSelectedGrant(approver::ApproverGrantDetail{single});
    state.isRefreshing = false;
    EXPECT_FALSE(referenceMatching(state, {}).panel->heading);
    // Resetting the matching state closes the panel, so the button in the next check can only come
    // from the loaded candidates.
    state.referenceMatching = {};
    state.candidatesLoaded = true;
    EXPECT_TRUE(referenceMatching(state, {}).refresh);
    EXPECT_FALSE(loadsReferenceCandidates(state, approver::ApproverGrantDetail{single}));

    // A decision in flight disables the whole view.
    state.beginDecision(approver::ApprovalDecision::approve, approver::ApproverGrantDetail{single});
    EXPECT_FALSE(referenceMatching(state, {}).enabled);
    EXPECT_FALSE(referenceMatching(state, {}).refresh->enabled);
}

TEST(SurfaceModelTest, ApproverListAndTheSixWayDetail) {
    const auto a = approver::testing::accessRequest(1);
    const auto b = approver::testing::accessRequest(2);
    const approver::ApproverGrantDetail grantA{a};
    auto state = readyState();
    EXPECT_FALSE(approverLoadingTitle(state));
    // Both unready sessions give the same title. Each round changes a copy, so the ready state
    // stays intact for the rest of the test.
    for (auto session : {approver::ApproverState::Session::loading(), approver::ApproverState::Session::tokenSetup()}) {
        auto loading = state;
        loading.session = session;
        EXPECT_EQ(approverLoadingTitle(loading), "Loading Velthor identity\u2026");
    }

    // Empty: overlay only.
    auto side = sidebar(state);
    EXPECT_FALSE(side.hasContent);
    EXPECT_EQ(side.overlayEmpty->title, "No approval requests");
    // The list is still empty, so refreshing swaps the empty overlay for the loading one.
    state.isRefreshing = true;
    EXPECT_EQ(sidebar(state).overlayLoading, "Loading requests\u2026");
    state.isRefreshing = false;

    // History only: "Pending · 0" with the label.
    state.history = {{b, RealmRequestHistoryStatus::approved, {}}};
    side = sidebar(state);
    EXPECT_TRUE(side.hasContent);
    EXPECT_EQ(side.pendingHeader, "Pending \u00B7 0");
    EXPECT_TRUE(side.noPendingLabel);
    ASSERT_EQ(side.history.size(), 1u);
    EXPECT_EQ(side.history[0].summary.grantID, approver::requestKey(b));

    // Dismissed on this Mac: hidden unless the selection holds a newer value.
    state.realmDetails = {grantA};
    state.macDismissedGrants.insert(grantA);
    EXPECT_TRUE(visiblePendingGrants(state).empty());
    auto newer = a;
    // The identifier and the row texts do not change with the digest, so a comparison of summaries
    // alone would still hide the row. It appears only because the selected value differs from the
    // dismissed one.
    newer.digest = base::Bytes(32, 9);  // same row texts, another value
    state.setSelectedGrantID(grantA.id());
    state.setSelectedGrant(approver::ApproverGrantDetail{newer});
    EXPECT_EQ(visiblePendingGrants(state).size(), 1u);
    auto expiresLater = a;
    // The expiry is part of the row's summary, so one more unit is enough for the row to stop
    // matching the dismissed grant.
    expiresLater.expiresAt += 1;
    auto other = state;
    other.realmDetails = {approver::ApproverGrantDetail{expiresLater}};
    // The selection is cleared so that the row cannot be shown thanks to the newer selected value.
    // Only the changed expiry is left as a reason.
    other.setSelectedGrant(std::nullopt);
    EXPECT_EQ(visiblePendingGrants(other).size(), 1u);  // the summary no longer matches

    struct Case {
        const char* name;
        std::optional<approver::ApproverGrantDetail> selected;
        std::optional<std::string> selectedID;
        std::optional<std::string> awaiting;
        DetailKind kind;
        std::optional<std::string> title;
    };
    const std::string idB = approver::requestKey(b);
    // "pending" and "dismissed" have the same inputs and differ only in the dismissed set, which
    // the loop clears for the first. "zz" matches neither a pending grant nor a history entry, so
    // the awaited identifier alone decides between loading a result and loading an approval.
    const Case cases[] = {
        {"pending", grantA, grantA.id(), {}, DetailKind::pendingDetail, {}},
        {"dismissed", grantA, grantA.id(), {}, DetailKind::dismissed, "Dismissed on this computer"},
        {"history", {}, idB, {}, DetailKind::historyDetail, {}},
        {"awaiting result", {}, "zz", "zz", DetailKind::loadingResult, "Loading result\u2026"},
        {"loading approval", {}, "zz", {}, DetailKind::loadingApproval, "Loading approval\u2026"},
        {"nothing", {}, {}, {}, DetailKind::nothingSelected, "Select a request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = state;
        if (c.kind == DetailKind::pendingDetail) {
            s.macDismissedGrants.clear();
        }
        // The shared state still selects the newer form of grant a, so both the identifier and the
        // grant are overwritten for each case, including with empty values.
        s.setSelectedGrantID(c.selectedID);
        s.setSelectedGrant(c.selected);
        s.macSelectionAwaitingResult = c.awaiting;
        const auto choice = detailChoice(s);
        EXPECT_EQ(choice.kind, c.kind);
        // The expected text can sit in two places: loading kinds carry a loadingTitle, and the
        // dismissed and empty kinds an empty view. Taking whichever is present lets one column
        // cover them, and neither may be there for the two detail kinds.
        const auto title = choice.loadingTitle ? choice.loadingTitle : (choice.empty ? std::optional(choice.empty->title) : std::nullopt);
        EXPECT_EQ(title, c.title);
        if (c.kind == DetailKind::historyDetail) {
            // The case selects only an identifier, so the grant shown must be built from the
            // request inside the history entry.
            EXPECT_EQ(choice.grant, approver::ApproverGrantDetail{b});
            EXPECT_EQ(choice.history, state.history[0]);
        }
    }
}

TEST(SurfaceModelTest, ErrorPlacementTable) {
    // Minimised and closed both become windowShown = false when update is called. They are listed
    // separately to pin down that a minimised window is no place for an alert.
    enum class Window { visible, minimised, closed };
    struct Case {
        const char* name;
        bool ready;
        Window window;
        bool cardPending;
        Surface preferred;
        std::optional<Surface> placedBefore;  // same alert already placed there
        std::optional<Surface> expected;
    };
    using enum Surface;
    // The rows follow the order of the rules in update. An unready session wins over a pending
    // card with the card preferred, and an empty card wins over an earlier placement: the last row
    // moves from hud to window although hud is preferred.
    const Case cases[] = {
        {"loading, window closed", false, Window::closed, false, window, {}, window},
        {"loading, card pending", false, Window::minimised, true, hud, {}, window},
        {"nothing pending, window visible", true, Window::visible, false, hud, {}, window},
        {"nothing pending, minimised", true, Window::minimised, false, window, {}, std::nullopt},
        {"nothing pending, closed", true, Window::closed, false, window, {}, std::nullopt},
        {"pending, window closed", true, Window::closed, true, window, {}, hud},
        {"pending, minimised", true, Window::minimised, true, window, {}, hud},
        {"pending, visible, window preferred", true, Window::visible, true, window, {}, window},
        {"pending, visible, card preferred", true, Window::visible, true, hud, {}, hud},
        {"same alert stays on the window", true, Window::visible, true, hud, window, window},
        {"same alert stays on the card", true, Window::visible, true, window, hud, hud},
        {"same alert moves to the shown window when the card empties", true, Window::visible, false, hud, hud, window},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        approver::ApproverState state = readyState();
        if (!c.ready) {
            state.session = approver::ApproverState::Session::loading();
        }
        if (c.cardPending) {
            state.realmDetails = {approver::ApproverGrantDetail{approver::testing::accessRequest(1)}};
        }
        state.alert = approver::ApproverAlert::make("Velthor could not complete the request. Please try again.");
        ErrorPlacement placement;
        if (c.placedBefore) {
            // Place the alert first under conditions that lead to placedBefore.
            auto first = readyState();
            first.realmDetails = {approver::ApproverGrantDetail{approver::testing::accessRequest(1)}};
            // The alert is copied, not made again, since placement is kept only for an equal
            // alert. An alert made separately could count as new and would be placed afresh.
            first.alert = state.alert;
            // With a request on the card and the window shown, the preference is what decides, so
            // preferring placedBefore leads there. This is asserted because the case proves
            // nothing from another starting point.
            placement.setPreferredSurface(*c.placedBefore);
            placement.update(first, 0, {.windowShown = true});
            ASSERT_EQ(placement.surface(), c.placedBefore);
        }
        // The preference changes after the first placement, so the "same alert stays" rows show
        // that a placed alert does not follow it.
        placement.setPreferredSurface(c.preferred);
        placement.update(state, 0, {.windowShown = c.window == Window::visible});
        EXPECT_EQ(placement.surface(), c.expected);
    }

    // A new alert is placed afresh; no alert is nowhere; expired requests are
    // not on the card.
    ErrorPlacement placement;
    auto state = readyState();
    state.realmDetails = {approver::ApproverGrantDetail{approver::testing::accessRequest(1)}};
    state.alert = approver::ApproverAlert::make("first");
    // True, because the surface goes from nowhere to the window. The second call answers false:
    // the alert is the same, so the new preference for the card does not move it.
    EXPECT_TRUE(placement.update(state, 0, {.windowShown = true}));
    EXPECT_EQ(placement.surface(), Surface::window);
    placement.setPreferredSurface(Surface::hud);
    EXPECT_FALSE(placement.update(state, 0, {.windowShown = true}));
    // Another text makes this a new alert, which starts unplaced, so the preference for the card
    // set above takes effect now.
    state.alert = approver::ApproverAlert::make("second");
    placement.update(state, 0, {.windowShown = true});
    EXPECT_EQ(placement.surface(), Surface::hud);
    // The same text raised again (a fresh identifier) is a new alert, placed afresh.
    placement.setPreferredSurface(Surface::window);
    const auto again = *schema::Uuid::fromText("00000000-0000-0000-0000-000000000001");
    state.alert = approver::ApproverAlert::make("second", again);
    // Only the identifier differs from the alert before. If alerts were compared by text, this one
    // would stay on the card and update would answer false.
    EXPECT_TRUE(placement.update(state, 0, {.windowShown = true}));
    EXPECT_EQ(placement.surface(), Surface::window);
    placement.setPreferredSurface(Surface::hud);
    // The time is far past the fixture's expiry, so the card has nothing to show. With the window
    // hidden as well, the alert has no place, even though the card is preferred.
    placement.update(state, 4'000'000'000, {.windowShown = false});
    EXPECT_EQ(placement.surface(), std::nullopt);
    // The window is shown again, so only the missing alert can explain the empty surface.
    state.alert.reset();
    placement.update(state, 0, {.windowShown = true});
    EXPECT_EQ(placement.surface(), std::nullopt);
}

// The alert goes where the card's own presentation says requests are: a request
// dismissed on this computer in another form (same row texts, another digest)
// is not on the card, so it never holds the alert there.
TEST(SurfaceModelTest, ErrorPlacementFollowsTheCardPresentation) {
    auto dismissedForm = approver::testing::accessRequest(1);
    auto shownForm = dismissedForm;
    shownForm.digest = base::Bytes(32, 9);
    auto state = readyState();
    state.realmDetails = {approver::ApproverGrantDetail{shownForm}};
    // The dismissed set gets the older form while the pending list holds the newer one, so the two
    // are not equal as values. An exact comparison would wrongly count the request as being on the
    // card.
    state.macDismissedGrants.insert(approver::ApproverGrantDetail{dismissedForm});
    state.alert = approver::ApproverAlert::make("Velthor could not complete the request. Please try again.");
    // The premise of the test is asserted first: if the card did show the request, the placements
    // below would follow a different rule.
    ASSERT_TRUE(MacNotchPresentation::make(state, 0, true).pending.empty());

    ErrorPlacement placement;
    placement.setPreferredSurface(Surface::hud);
    placement.update(state, 0, {.windowShown = false});
    EXPECT_EQ(placement.surface(), std::nullopt);
    // The same alert has been seen but not placed, so it can still move to the window as soon as
    // that is shown.
    placement.update(state, 0, {.windowShown = true});
    EXPECT_EQ(placement.surface(), Surface::window);

    // Selecting that newer form shows it on the card again: a new alert goes there.
    state.setSelectedGrantID(approver::ApproverGrantDetail{shownForm}.id());
    state.setSelectedGrant(approver::ApproverGrantDetail{shownForm});
    // A new alert is needed here because the first one is already on the window, and with a
    // request on the card a placed alert stays where it is.
    state.alert = approver::ApproverAlert::make("second");
    ASSERT_EQ(MacNotchPresentation::make(state, 0, true).pending.size(), 1u);
    placement.update(state, 0, {.windowShown = false});
    EXPECT_EQ(placement.surface(), Surface::hud);
}

TEST(SurfaceModelTest, SharedViewsHUDGeometryAndWindowKey) {
    // A tint is given but nothing is loading, so the result must equal the default model. The tint
    // is filled in only while the spinner shows.
    EXPECT_EQ(loadingLabel(false, false, true, "blue", std::nullopt), LoadingLabelModel{});
    const LoadingLabelModel running{true, 0, std::nullopt, "Working"};
    EXPECT_EQ(loadingLabel(false, true, true, std::nullopt, std::nullopt), running);
    // The three tint checks cover the choice: a disabled button without a disabled tint falls back
    // to "blue", one with it gets "grey", and an enabled button keeps "blue" even though "grey" is
    // given.
    EXPECT_EQ(loadingLabel(true, false, false, "blue", std::nullopt).spinnerTint, "blue");
    EXPECT_EQ(loadingLabel(true, false, false, "blue", "grey").spinnerTint, "grey");
    EXPECT_EQ(loadingLabel(true, false, true, "blue", "grey").spinnerTint, "blue");
    EXPECT_EQ(approvalScrollHeight(300, std::nullopt), 300);
    EXPECT_EQ(approvalScrollHeight(300, 120), 120);
    EXPECT_FALSE(approvalScrollBounces(300, 120));
    EXPECT_EQ(approvalScrollHeight(300, 500), 300);
    EXPECT_TRUE(approvalScrollBounces(300, 500));

    // The width is rounded up before the margins are added: 300.2 becomes 301, plus 2 x 40 is 381.
    // The height is already whole: 150 + 80 = 230.
    EXPECT_EQ(hudPanelSize(300.2, 150.0), (SizeD{381, 230}));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    // Each pair has one bad side and one good one, so checking only one side would not pass. NaN
    // needs care because every ordered comparison with it is false, so a test for "zero or less"
    // lets it through.
    for (auto [w, h] : {std::pair{0.0, 10.0}, {10.0, 0.0}, {-1.0, 10.0}, {nan, 10.0}, {10.0, inf}, {-inf, 10.0}}) {
        EXPECT_FALSE(hudPanelSize(w, h)) << w << " x " << h;
    }
    // Across: 100 + (1000 - 400) / 2 = 400. Down: the card's top is at 30 + 12 = 42, and the
    // panel's margin of 40 puts its own top at 2.
    const auto origin = hudPanelOrigin(RectD{100, 30, 1000, 700}, SizeD{400, 200});
    EXPECT_EQ(origin, std::make_pair(400.0, 2.0));  // y = top - 28

    // Inside the margins the card spans 40 to 341 across and 40 to 190 down. Its top left corner
    // is an arc of radius 22 around (62, 62). The point (41, 41) is about 29.7 away from that
    // centre and so outside, while (62, 41) is 21 away and inside.
    const SizeD panel{381, 230};
    EXPECT_TRUE(hudCardContains(panel, 190, 115));
    EXPECT_FALSE(hudCardContains(panel, 20, 115));   // margin
    EXPECT_FALSE(hudCardContains(panel, 41, 41));    // just outside the rounded corner
    EXPECT_TRUE(hudCardContains(panel, 62, 41));     // on the straight edge beyond the corner
    EXPECT_FALSE(hudCardContains(panel, 345, 115));  // right margin

    struct KeyCase {
        KeyModifiers modifiers;
        char32_t key;
        bool sheet;
        bool closes;
    };
    // The upper case "W" with Ctrl alone still closes, as caps lock would give it, but Shift as a
    // modifier does not. The exact match on modifiers keeps combinations such as Ctrl+Shift+W
    // free.
    const KeyCase keys[] = {
        {{.control = true}, U'w', false, true},
        {{.control = true}, U'W', false, true},
        {{.control = true}, U'w', true, false},
        {{.shift = true, .control = true}, U'w', false, false},
        {{.control = true, .alt = true}, U'w', false, false},
        {{}, U'w', false, false},
        {{.control = true}, U'q', false, false},
    };
    for (const auto& k : keys) {
        EXPECT_EQ(closesApproverWindow(k.modifiers, k.key, k.sheet), k.closes);
    }
}

}  // namespace surface_model_test
}  // namespace
}  // namespace velthor::app::surfaces
