/*
 * Drives ApproverState through its setters and through plain field writes, then reads back what it
 * stores and derives. The central rule is a revision counter: a setter that really changes the
 * selection or a decision raises it by one and switches SSH approval reuse off, with the period
 * back at five minutes, while an equal value leaves all three alone. The later tests fill the
 * grant list, history and catalog directly and check the lookups computed from them. Some of these
 * match by key and ignore the other fields, others compare the whole value.
 */
#include "app/approver/approver_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/approver/testing/approver_fixtures.hpp"

namespace velthor::app::approver {
namespace {

using testing::accessRequest;
using testing::unresolved;
using Decision = ApproverState::DecisionProgress;

// Calls with the same id give equal grants, so a test can rebuild grant(1) as an expected value.
ApproverGrantDetail grant(std::uint8_t id) { return ApproverGrantDetail{accessRequest(id)}; }

TEST(ApproverStateTest, StartsEmpty) {
    const ApproverState state;
    EXPECT_EQ(state.session, ApproverState::Session::loading());
    EXPECT_EQ(state.sshApprovalReuseDuration, SSHApprovalReuseDuration::fiveMinutes);
    EXPECT_FALSE(state.sshApprovalReuseEnabled || state.isRefreshing || state.candidatesLoaded ||
                 state.isLoadingReferenceCandidates || state.isLoadingRowReferenceCandidates);
    EXPECT_EQ(state.sshApprovalInteractionRevision, 0U);
    EXPECT_EQ(state.rowCatalogGeneration, 0U);
    EXPECT_TRUE(state.decisions().empty() && state.history.empty() && state.realmDetails.empty() &&
                state.macDismissedGrants.empty() && state.referenceSelections.empty());
    EXPECT_FALSE(state.selectedGrant() || state.selectedGrantID() || state.rowReferenceCandidates || state.alert);
    EXPECT_EQ(state.referenceMatching, ReferenceMatchingState{});
}

// Each step: what it does to the state, then the revision, reuse flag and
// period expected after it.
TEST(ApproverStateTest, ChangeRulesFollowTheDecisionsAndTheSelection) {
    // One state runs through the whole table, so the revisions add up and a row depends on those
    // before it: inserting a step that counts shifts the number in every later row.
    ApproverState state;
    const auto a = grant(1);
    auto aChanged = a;
    aChanged.request.expiresAt += 1;  // same key, another value
    struct Step {
        const char* name;
        std::function<void(ApproverState&)> apply;
        std::uint64_t revision;
        // False also stands for a period back at five minutes; the loop checks the period only for
        // such rows.
        bool reuseAfter;
    };
    const std::vector<Step> steps{
        {"turn reuse on", [](ApproverState& s) {
             // Plain field writes pass through no setter, so the revision stays 0 and nothing is
             // reset; they give the next row something to switch off.
             s.sshApprovalReuseEnabled = true;
             s.sshApprovalReuseDuration = SSHApprovalReuseDuration::oneHour;
         }, 0, true},
        {"select a grant", [&](ApproverState& s) { s.setSelectedGrant(a); }, 1, false},
        {"reuse on again", [](ApproverState& s) {
             s.sshApprovalReuseEnabled = true;
             // A period other than the default makes a reset visible. Selecting the equal grant
             // next keeps revision 1 and reuse on; selecting the key after it moves to 2 and must
             // bring back five minutes.
             s.sshApprovalReuseDuration = SSHApprovalReuseDuration::fifteenMinutes;
         }, 1, true},
        {"select the same grant", [&](ApproverState& s) { s.setSelectedGrant(a); }, 1, true},
        {"select its key", [&](ApproverState& s) { s.setSelectedGrantID(a.id()); }, 2, false},
        {"same key again", [&](ApproverState& s) { s.setSelectedGrantID(a.id()); }, 2, false},
        {"another value of the same request", [&](ApproverState& s) { s.setSelectedGrant(aChanged); }, 3, false},
        {"begin a decision", [&](ApproverState& s) { s.beginDecision(ApprovalDecision::approve, a); }, 4, false},
        {"begin the equal decision", [&](ApproverState& s) { s.beginDecision(ApprovalDecision::approve, a); }, 4,
         false},
        {"replace it", [&](ApproverState& s) { s.beginDecision(ApprovalDecision::deny, a); }, 5, false},
        {"clear with another value of the request", [&](ApproverState& s) { s.clearDecision(aChanged); }, 5, false},
        {"clear it", [&](ApproverState& s) { s.clearDecision(a); }, 6, false},
        {"keyed setter removing nothing", [&](ApproverState& s) { s.setDecision("none", std::nullopt); }, 6, false},
        {"deselect", [](ApproverState& s) {
             // The selected grant and the selected key are separate values and both are set here,
             // so clearing them counts twice: 6 to 7, then 7 to 8.
             s.setSelectedGrant(std::nullopt);
             s.setSelectedGrantID(std::nullopt);
         }, 8, false},
    };
    for (const auto& step : steps) {
        step.apply(state);
        EXPECT_EQ(state.sshApprovalInteractionRevision, step.revision) << step.name;
        EXPECT_EQ(state.sshApprovalReuseEnabled, step.reuseAfter) << step.name;
        if (!step.reuseAfter) {
            EXPECT_EQ(state.sshApprovalReuseDuration, SSHApprovalReuseDuration::fiveMinutes) << step.name;
        }
    }
    // The counter is unsigned and wraps: one change of key at UINT64_MAX gives 0. A smaller
    // revision is therefore not proof of an older state.
    state.sshApprovalInteractionRevision = UINT64_MAX;
    state.setSelectedGrantID("wraps");
    EXPECT_EQ(state.sshApprovalInteractionRevision, 0U);
}

TEST(ApproverStateTest, DerivedValuesFollowTheSelectedKey) {
    ApproverState state;
    const auto a = grant(1);
    const auto b = grant(2);
    state.beginDecision(ApprovalDecision::deny, a);
    state.beginDecision(ApprovalDecision::approve, b);
    EXPECT_EQ(state.selectedDecision(), std::nullopt);  // no key selected
    state.setSelectedGrant(b);                          // the grant alone does not count
    EXPECT_FALSE(state.isDeciding());
    // The key now names a while the selected grant is still b; the derived decision goes by the
    // key alone and yields a's deny.
    state.setSelectedGrantID(a.id());
    EXPECT_EQ(state.selectedDecision(), (Decision{a, ApprovalDecision::deny}));
    EXPECT_TRUE(state.isDeciding(ApprovalDecision::deny, a));
    EXPECT_FALSE(state.isDeciding(ApprovalDecision::approve, a));
    EXPECT_FALSE(state.isDeciding(ApprovalDecision::approve, b));  // in flight but not selected

    // A request that moved to the history is still found under its key.
    state.history = {schema::RealmRequestHistoryEntry{b.request, schema::RealmRequestHistoryStatus::approved, 5},
                     schema::RealmRequestHistoryEntry{a.request, schema::RealmRequestHistoryStatus::rejected, 6}};
    ASSERT_TRUE(state.selectedHistoryEntry().has_value());
    // The entry for b comes first in the list, so a lookup that took the first entry would give
    // approved here.
    EXPECT_EQ(state.selectedHistoryEntry()->status, schema::RealmRequestHistoryStatus::rejected);
    EXPECT_EQ(state.historyEntry(std::nullopt), std::nullopt);
    EXPECT_EQ(state.historyEntry(b.id())->endedAt, 5);
}

TEST(ApproverStateTest, PendingRowsAndCatalogCandidates) {
    ApproverState state;
    auto ssh = accessRequest(3);
    ssh.operation = "ssh_sign";
    ssh.context.model = "m";
    state.realmDetails = {grant(1), ApproverGrantDetail{ssh}};
    const auto rows = state.pending();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].description, "Access items");
    EXPECT_EQ(rows[0].model, "");
    EXPECT_EQ(rows[1].description, "SSH · SSH key");
    EXPECT_EQ(rows[1].model, "m");
    EXPECT_EQ(rows[1].grantID, ApproverGrantDetail{ssh}.id());
    EXPECT_EQ(rows[1].state, GrantState::pending);

    state.catalogItems = {catalog::CatalogItem{"v/i", schema::RealmItemCandidate{"i", "", "Title", "v", "Vault"}}};
    // The catalog already holds an item, but the list stays absent until candidatesLoaded is set;
    // items alone do not count as a load.
    EXPECT_EQ(state.referenceCandidates(), std::nullopt);  // before a successful load
    state.candidatesLoaded = true;
    const auto candidates = state.referenceCandidates();
    ASSERT_TRUE(candidates.has_value());
    ASSERT_EQ(candidates->size(), 1U);
    EXPECT_EQ((*candidates)[0].id(), "v/i");
    EXPECT_EQ((*candidates)[0].templateID, std::optional<std::string>(""));  // present even when empty
    state.catalogItems.clear();
    // Loaded and empty gives an empty list rather than no list, so a caller can tell a catalog
    // without items from one not loaded yet.
    EXPECT_EQ(state.referenceCandidates(), std::vector<ReferenceCandidate>{});
}

TEST(ApproverStateTest, Lookups) {
    ApproverState state;
    auto needs = accessRequest(2, {unresolved("v", "i")});
    state.realmDetails = {grant(1), ApproverGrantDetail{needs}};
    EXPECT_TRUE(state.anyPendingNeedsItemChoice());
    EXPECT_FALSE(state.containsPending(std::nullopt));
    EXPECT_TRUE(state.containsPending(grant(1)));
    auto other = grant(1);
    // Only the expiry differs, so the id stays that of grant(1). containsPending compares the
    // whole value and says no; pendingGrant goes by the id and returns the stored grant, not the
    // one passed in.
    other.request.expiresAt = 1;
    EXPECT_FALSE(state.containsPending(other));
    EXPECT_EQ(state.pendingGrant(other), grant(1));
    EXPECT_EQ(state.pendingGrant(grant(9)), std::nullopt);

    const auto groups = ReferenceItemGroup::groups(ApproverGrantDetail{needs});
    EXPECT_EQ(ApproverState::group(groups, "op://v/i")->id, "v/i");
    EXPECT_EQ(ApproverState::group(groups, "op://v/x"), std::nullopt);
    EXPECT_TRUE(ApproverState::presentationAccess(needs.access, needs.access[0].access).has_value());
    auto written = needs.access[0].access;
    // The permission is part of the match: the same reference asked for with write is not the
    // access the request lists.
    written.permission = schema::RealmPermission::write;
    EXPECT_FALSE(ApproverState::presentationAccess(needs.access, written).has_value());
    const std::vector<ReferenceCandidate> candidates{testing::candidate("v", "1"), testing::candidate("v", "2")};
    EXPECT_EQ(ApproverState::candidate(candidates, "v/2")->itemID, "2");
    EXPECT_EQ(ApproverState::candidate(candidates, "v/3"), std::nullopt);
}

TEST(ApproverFailureTest, MessagesOfFailedOperations) {
    EXPECT_EQ(ApproverFailure::from(MacHUDShortcutError()).message,
              "This computer could not register the HUD shortcuts. Use Approve or Reject, then close another app using those "
              "shortcuts and reopen the card.");
    // The exception's own text, x, does not appear in the message; a plain runtime_error gets the
    // general sentence.
    EXPECT_EQ(ApproverFailure::from(std::runtime_error("x")).message,
              "Velthor could not complete the request. Please try again.");
}

}  // namespace
}  // namespace velthor::app::approver
