/*
 * Tests how the approver state turns unresolved references into chosen vault items. The fixture
 * tests drive one selected request through matching actions, then check the highlighted item, the
 * stored choices and the selections that approval would send. The row tests build their own states
 * and check which requests can be approved straight from a list, with choices either planted or
 * computed automatically. Wherever ranking matters, a scripted ranking with fixed scores takes the
 * place of the live one, so results do not depend on the scoring model.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/approver/approver_state.hpp"
#include "app/approver/testing/approver_fixtures.hpp"

namespace velthor::app::approver {
namespace {

namespace m = reference_matching;
using testing::accessRequest;
using testing::candidate;
using testing::resolved;
using testing::unresolved;
using Text = std::optional<std::string>;

// A selected request with three unresolved accesses (groups v/a, v/b, v/c) and
// a loaded catalog of three items that rank Alpha, Beta, Gamma.
struct MatchingFixture : ::testing::Test {
    // The score keys must equal the catalog item ids, or the scripted order would not apply. The
    // resolved access sits between the unresolved ones on purpose: the groups v/a, v/b and v/c
    // belong to access positions 0, 2 and 3, so code that confuses group index with access index
    // is caught.
    MatchingFixture() {
        ranking.scores = {{"v1/i1", 90}, {"v1/i2", 70}, {"v2/i3", 60}};
        const ApproverGrantDetail selected{
            accessRequest(1, {unresolved("v", "a"), resolved("v", "r", "Shown", "Vault"), unresolved("v", "b"),
                              unresolved("v", "c")})};
        state.setSelectedGrant(selected);
        state.setSelectedGrantID(selected.id());
        state.catalogItems = {
            catalog::CatalogItem{"v1/i1", schema::RealmItemCandidate{"i1", "t", "Alpha", "v1", "One"}},
            catalog::CatalogItem{"v1/i2", schema::RealmItemCandidate{"i2", "t", "Beta", "v1", "One"}},
            catalog::CatalogItem{"v2/i3", schema::RealmItemCandidate{"i3", "t", "Gamma", "v2", "Two"}},
        };
        state.candidatesLoaded = true;
    }
    // Reads by catalog position, not by rank: 0 is Alpha, 1 is Beta, 2 is Gamma. The optional is
    // dereferenced without a check, so this relies on the constructor having filled the catalog.
    ReferenceCandidate catalog(std::size_t index) const { return (*state.referenceCandidates())[index]; }

    // The declaration order matters. The scope refers to the ranking, and members are destroyed in
    // reverse order, so the state goes first, then the scope, and the ranking outlives both.
    testing::ScriptedRanking ranking;
    testing::RankingScope scope{ranking};
    ApproverState state;
};

// One action and the complete matching state expected after it. No editing group means that
// matching is idle, and no highlight means that there is nothing to choose.
struct Transition {
    const char* name;
    std::function<void(ApproverState&)> apply;
    Text editing;
    std::uint64_t revision;
    std::string query;
    Text highlighted;
};

std::function<void(ApproverState&)> act(ReferenceMatchingAction action) {
    // The action is captured by value because the function runs long after the argument passed to
    // act is gone.
    return [action](ApproverState& s) { s.applyReferenceMatching(action); };
}

TEST_F(MatchingFixture, KeyboardMatchingTransitions) {
    // Each step starts from the state left by the one before. The revision rises whenever another
    // group is opened for editing, here from 1 to 4, and stays put for moves, queries and an
    // unknown group. Choosing or cancelling resets the whole matching state, so the next edit
    // starts again at 1. Stepping through groups wraps around, whereas moving the highlight stops
    // at either end.
    const std::vector<Transition> table{
        {"idle, next back: last group", act(m::NextItem{-1}), "v/c", 1, "", "v1/i1"},
        {"next from the last wraps to the first", act(m::NextItem{+1}), "v/a", 2, "", "v1/i1"},
        {"back from the first wraps to the last", act(m::NextItem{-1}), "v/c", 3, "", "v1/i1"},
        {"edit a group", act(m::Edit{"v/b"}), "v/b", 4, "", "v1/i1"},
        {"edit an unknown group", act(m::Edit{"v/zz"}), "v/b", 4, "", "v1/i1"},
        {"move down", act(m::Move{+1}), "v/b", 4, "", "v1/i2"},
        {"move past the end stays on the last", act(m::Move{+5}), "v/b", 4, "", "v2/i3"},
        {"move up", act(m::Move{-1}), "v/b", 4, "", "v1/i2"},
        {"move above the first stays on the first", act(m::Move{-9}), "v/b", 4, "", "v1/i1"},
        {"unknown highlight counts from the first",
         [](ApproverState& s) {
             // Sets the highlight directly to an id that is not among the suggestions. It is
             // treated as position 0, so one step down lands on the second item, v1/i2.
             s.referenceMatching.highlightedID = "gone/x";
             s.applyReferenceMatching(m::Move{+1});
         },
         "v/b", 4, "", "v1/i2"},
        {"query highlights its first match", act(m::Query{"Gam"}), "v/b", 4, "Gam", "v2/i3"},
        {"a query without matches highlights nothing", act(m::Query{"zzz"}), "v/b", 4, "zzz", std::nullopt},
        {"choose without highlight changes nothing", act(m::Choose{}), "v/b", 4, "zzz", std::nullopt},
        {"query again", act(m::Query{"Be"}), "v/b", 4, "Be", "v1/i2"},
        {"choose ends editing", act(m::Choose{}), std::nullopt, 0, "", std::nullopt},
        {"idle move over no suggestions", act(m::Move{+1}), std::nullopt, 0, "", std::nullopt},
        {"idle choose", act(m::Choose{}), std::nullopt, 0, "", std::nullopt},
        {"idle query edits the first group", act(m::Query{"Al"}), "v/a", 1, "Al", "v1/i1"},
        {"cancel", act(m::Cancel{}), std::nullopt, 0, "", std::nullopt},
        {"editing a chosen group highlights its choice", act(m::Edit{"v/b"}), "v/b", 1, "", "v1/i2"},
        {"idle next forward: first group",
         [](ApproverState& s) {
             // The step before left v/b open, and from there NextItem would go on to v/c.
             // Cancelling first makes this a step from idle, which opens the first group.
             s.applyReferenceMatching(m::Cancel{});
             s.applyReferenceMatching(m::NextItem{+1});
         },
         "v/a", 1, "", "v1/i1"},
    };
    for (const auto& step : table) {
        // The state is carried over, so inserting, removing or reordering steps changes what the
        // later ones must expect.
        step.apply(state);
        const ReferenceMatchingState expected{step.editing, step.revision, step.query, step.highlighted};
        EXPECT_EQ(state.referenceMatching, expected) << step.name;
    }
    // Only the successful choose wrote a selection, for every reference of v/b.
    EXPECT_EQ(state.referenceSelections, (ApproverState::Selections{{"op://v/b", catalog(1)}}));
}

TEST_F(MatchingFixture, ChosenGroupsAndTheSelectionsApproveSends) {
    EXPECT_FALSE(state.canApproveReferences());
    // The result is nullopt while any group lacks a choice, which keeps "not ready" apart from an
    // empty list, meaning that there is nothing to send.
    EXPECT_EQ(state.selectedGrantSelections(), std::nullopt);
    state.select(catalog(0), "v/a");
    state.select(catalog(1), "v/b");
    // A choice for an unknown group must not count toward completeness: three calls have been made
    // by now, but v/c is still open.
    state.select(catalog(2), "v/zz");  // no such group
    EXPECT_FALSE(state.canApproveReferences());
    state.select(catalog(2), "v/c");
    EXPECT_TRUE(state.canApproveReferences());

    const auto selections = state.selectedGrantSelections();
    ASSERT_TRUE(selections.has_value());
    const auto& request = state.selectedGrant()->request;
    // One selection per unresolved access, in request order. The resolved access at position 1 is
    // skipped, because it needs no choice.
    EXPECT_EQ(*selections, (std::vector<schema::RealmItemSelection>{
                               {request.access[0].access, "i1", "v1"},
                               {request.access[2].access, "i2", "v1"},
                               {request.access[3].access, "i3", "v2"},
                           }));

    state.isLoadingReferenceCandidates = true;  // loading: never approvable
    EXPECT_FALSE(state.canApproveReferences());
    // Loading has to be switched off again, or the checks below that expect approval would fail
    // for this reason.
    state.isLoadingReferenceCandidates = false;

    // The edited group counts as chosen only while something is highlighted.
    state.applyReferenceMatching(m::Edit{"v/a"});
    // The choice stored earlier for v/a does not help here: the query matches no item, the
    // highlight is empty, and that blocks approval.
    state.applyReferenceMatching(m::Query{"nothing"});
    EXPECT_FALSE(state.canApproveReferences());
    // Clearing the query brings the highlight back to Alpha, and with it the ability to approve.
    // No new choice has to be made.
    state.applyReferenceMatching(m::Query{""});
    EXPECT_TRUE(state.canApproveReferences());
    EXPECT_EQ(state.highlightedReferenceCandidate(), catalog(0));

    // The ranking saw the row text and the path as context.
    ASSERT_FALSE(ranking.contexts.empty());
    EXPECT_EQ(ranking.contexts.back(), "Access items ");

    state.setSelectedGrant(std::nullopt);
    // Without a selected request the result is an empty list, not nullopt, and approval is
    // allowed, since no group is waiting for a choice.
    EXPECT_EQ(state.selectedGrantSelections(), std::vector<schema::RealmItemSelection>{});
    EXPECT_TRUE(state.canApproveReferences());
}

TEST_F(MatchingFixture, QueryWithoutGroupsOnlyRaisesTheRevision) {
    // Replaces the fixture's request with one whose single access is already resolved, so there is
    // no group to edit.
    state.setSelectedGrant(ApproverGrantDetail{accessRequest(2, {resolved("v", "r", "Shown", "Vault")})});
    state.applyReferenceMatching(m::Query{"x"});
    EXPECT_EQ(state.referenceMatching, (ReferenceMatchingState{std::nullopt, 1, "x", std::nullopt}));
    EXPECT_TRUE(state.matchingResults().empty());
    // With no group to step to, this leaves the revision at 1, unlike the query before it, which
    // raised it from 0.
    state.applyReferenceMatching(m::NextItem{+1});
    EXPECT_EQ(state.referenceMatching.editingRevision, 1U);
}

// The two empty outcomes differ: nullopt means that the row can't be approved, while an empty list
// means that it can and needs no item choices sent along.
struct RowCase {
    const char* name;
    schema::RealmPresentationRequest request;
    std::optional<std::vector<schema::RealmItemSelection>> expected;
};

TEST(RowSelectionsTest, RowsApproveOnlyWithEveryItemKnown) {
    ApproverState state;
    auto pendingDecision = accessRequest(1, {resolved("v", "i", "Item", "Vault")});
    pendingDecision.decisionPending = true;
    auto write = accessRequest(2, {resolved("v", "i", "Item", "Vault")});
    write.access.push_back(unresolved("v", "w", schema::RealmPermission::write));
    // This request has no accesses, which on its own would rule out approval, as the "no accesses"
    // case shows. The SSH operation together with its scope is what makes it approvable.
    auto sshScoped = accessRequest(3);
    sshScoped.operation = "ssh_sign";
    sshScoped.scope = schema::RealmScope{"v", "key", "private key"};
    // Copied once the operation and scope are set, so the two SSH requests differ in the scope
    // alone.
    auto sshUnscoped = sshScoped;
    sshUnscoped.scope.reset();
    const auto chosen = unresolved("Vault", "Item");
    const auto unchosen = unresolved("Vault", "Other");
    auto incomplete = accessRequest(12, {unresolved("Vault", "Item")});

    const ReferenceCandidate good = candidate("v1", "i1", "Item", "Vault");
    // The outer key is the request's detail id and the inner key the full reference. Request 10
    // has its only choice, request 11 has one of two, and request 12 has a choice whose vault name
    // is empty. Request 9 asks for the same item as request 10 but has no entry, which shows that
    // choices are not shared between rows.
    state.rowAutoSelections = {
        {ApproverGrantDetail{accessRequest(10, {chosen})}.id(), {{"op://Vault/Item", good}}},
        {ApproverGrantDetail{accessRequest(11, {chosen, unchosen})}.id(), {{"op://Vault/Item", good}}},
        {ApproverGrantDetail{incomplete}.id(), {{"op://Vault/Item", candidate("v1", "i1", "Item", "")}}},
    };
    const std::vector<RowCase> table{
        {"decision pending", pendingDecision, std::nullopt},
        {"write access", write, std::nullopt},
        {"SSH with a scope", sshScoped, std::vector<schema::RealmItemSelection>{}},
        {"SSH without a scope", sshUnscoped, std::nullopt},
        {"no accesses", accessRequest(4), std::nullopt},
        {"resolved", accessRequest(5, {resolved("v", "i", "Item", "Vault")}), std::vector<schema::RealmItemSelection>{}},
        {"empty display item", accessRequest(6, {resolved("v", "i", "", "Vault")}), std::nullopt},
        {"no display vault", accessRequest(7, {resolved("v", "i", "Item", std::nullopt)}), std::nullopt},
        {"empty display vault", accessRequest(8, {resolved("v", "i", "Item", "")}), std::nullopt},
        {"unresolved without choices", accessRequest(9, {chosen}), std::nullopt},
        {"unresolved with a choice", accessRequest(10, {chosen}),
         std::vector<schema::RealmItemSelection>{{chosen.access, "i1", "v1"}}},
        {"one access without a choice", accessRequest(11, {chosen, unchosen}), std::nullopt},
        {"choice with an empty vault name", incomplete, std::nullopt},
    };
    for (const auto& c : table) {
        // The detail is built anew from the request, so finding the planted choices depends on
        // equal requests giving equal ids.
        EXPECT_EQ(state.rowSelections(ApproverGrantDetail{c.request}), c.expected) << c.name;
    }
}

// Scores and field notes are keyed by candidate id, vault then item. An empty chosen means that no
// automatic choice may be stored at all.
struct AutoCase {
    const char* name;
    std::map<std::string, std::int64_t> scores;
    std::set<std::string> withFieldNote;
    Text chosen;  // candidate id
};

TEST(RowSelectionsTest, AutomaticChoicesTakeOnlyAClearWinner) {
    const std::vector<ReferenceCandidate> candidates{candidate("v", "1"), candidate("v", "2")};
    // A winner needs at least 40 points and must not be tied for first place: 39 against 10 is
    // refused, 40 against 10 is accepted. Candidates with a field note are removed before the
    // comparison, so in the fifth case v/1 drops out despite its 90 and v/2 wins with 45.
    const std::vector<AutoCase> table{
        {"clear winner", {{"v/1", 80}, {"v/2", 40}}, {}, "v/1"},
        {"tie at the top", {{"v/1", 80}, {"v/2", 80}}, {}, std::nullopt},
        {"winner below 40", {{"v/1", 39}, {"v/2", 10}}, {}, std::nullopt},
        {"exactly 40", {{"v/1", 10}, {"v/2", 40}}, {}, "v/2"},
        {"field notes are left out", {{"v/1", 90}, {"v/2", 45}}, {"v/1"}, "v/2"},
        {"only noted candidates", {{"v/1", 90}, {"v/2", 90}}, {"v/1", "v/2"}, std::nullopt},
    };
    for (const auto& c : table) {
        testing::ScriptedRanking ranking{c.scores, c.withFieldNote, {}};
        testing::RankingScope scope(ranking);
        ApproverState state;
        const ApproverGrantDetail needsChoice{accessRequest(1, {unresolved("v", "a"), unresolved("v", "b")})};
        // Has nothing to choose, so it must get no entry even when there is a clear winner. The
        // exact map comparison below would expose one.
        const ApproverGrantDetail resolvedOnly{accessRequest(2, {resolved("v", "r", "Item", "Vault")})};
        state.realmDetails = {needsChoice, resolvedOnly};
        // Runs once before there are any candidates, to show that refreshing then stores nothing
        // and does not fail.
        state.refreshRowAutoSelections();
        EXPECT_TRUE(state.rowAutoSelections.empty()) << c.name << ": no candidates loaded";
        state.rowReferenceCandidates = candidates;
        state.refreshRowAutoSelections();
        if (!c.chosen) {
            EXPECT_TRUE(state.rowAutoSelections.empty()) << c.name;
            // The remaining checks read the chosen id, which is empty in these cases.
            continue;
        }
        // The lookup result is dereferenced unchecked, so every chosen id in the table has to name
        // one of the two candidates.
        const auto winner = *ApproverState::candidate(candidates, *c.chosen);
        // Both references get the same winner because the scripted scores are the same for each
        // group.
        EXPECT_EQ(state.rowAutoSelections,
                  (std::map<std::string, ApproverState::Selections>{
                      {needsChoice.id(), {{"op://v/a", winner}, {"op://v/b", winner}}}}))
            << c.name;
        // The stored choices feed straight into row approval: each access is paired with the
        // winner's item id and vault id, in request order.
        EXPECT_EQ(state.rowSelections(needsChoice),
                  (std::vector<schema::RealmItemSelection>{
                      {needsChoice.request.access[0].access, winner.itemID, winner.vaultID},
                      {needsChoice.request.access[1].access, winner.itemID, winner.vaultID}}))
            << c.name;
    }
}

}  // namespace
}  // namespace velthor::app::approver
