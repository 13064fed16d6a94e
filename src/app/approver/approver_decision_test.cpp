// The approver's decision path: guards, the decide call and its result.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/approver/testing/approver_harness.hpp"

namespace velthor::app::approver {
namespace {
namespace approver_decision_test {

using namespace std::chrono_literals;
namespace act = approver_action;
namespace m = reference_matching;
using testing::accessRequest;
using testing::ApproverHarness;
using testing::decideCall;
using testing::unresolved;
using Strings = std::vector<std::string>;

// An access request turned into an SSH one. `allowExport` stays true by default because the reuse
// controls ignore an SSH request without it.
schema::RealmPresentationRequest sshRequest(std::uint8_t id, bool allowExport = true) {
    auto request = accessRequest(id);
    request.operation = "ssh_sign";
    request.allowExport = allowExport;
    return request;
}

schema::RealmItemCandidate item(std::string vault, std::string id, std::string title) {
    return schema::RealmItemCandidate{std::move(id), "t", std::move(title), std::move(vault), "Vault " + vault};
}

// The first row is the baseline that is allowed. Each later row departs from it in the clock, the
// state or the value asked about, so a refusal points to that one guard.
TEST(ApproverDecisionTest, InteractionIsRefusedByEachGuardInTurn) {
    const auto request = accessRequest(1);
    const ApproverGrantDetail grant{request};
    auto otherValue = grant;
    // Only the description changes, so the id still matches the selected grant. The guard has to
    // compare the whole value to refuse it.
    otherValue.request.context.description = "changed";
    // The expiry is exclusive: `expiry - 1` is allowed, while `expiry` itself is already refused.
    const std::int64_t expiry = request.expiresAt;
    // `change` adjusts the state after the snapshot and may be empty. `asked` is the grant passed
    // to the guard, which need not be the selected one.
    struct Row {
        const char* name;
        std::function<void(ApproverState&)> change;
        ApproverGrantDetail asked;
        std::int64_t now;
        bool allowed;
    };
    const std::vector<Row> rows{
        {"ready and selected, one second before expiry", {}, grant, expiry - 1, true},
        {"at the expiry second", {}, grant, expiry, false},
        {"after expiry", {}, grant, expiry + 1, false},
        {"still loading", [](ApproverState& s) { s.session = ApproverState::Session::loading(); }, grant, 0, false},
        {"token setup", [](ApproverState& s) { s.session = ApproverState::Session::tokenSetup(); }, grant, 0, false},
        {"decision in flight", [&](ApproverState& s) { s.beginDecision(ApprovalDecision::deny, grant); }, grant, 0,
         false},
        {"another request selected", [](ApproverState& s) { s.setSelectedGrantID("other"); }, grant, 0, false},
        {"same id, another value", {}, otherValue, 0, false},
    };
    for (const auto& row : rows) {
        ApproverState state;
        // This snapshot alone makes the state ready with the request selected, since the first row
        // passes with no further change.
        state.applySnapshot(true, true, {request}, {}, 0);
        // Rows written with `{}` hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (row.change) {
            row.change(state);
        }
        EXPECT_EQ(state.allowsInteraction(row.asked, row.now), row.allowed) << row.name;
    }
}

// sshApprovalReuseToggled is guarded by allowsInteraction: one second before
// the expiry it acts, at the expiry second and after it nothing changes.
TEST(ApproverDecisionTest, ReuseToggleAtTheExpiryBoundary) {
    // A new harness for each offset keeps the toggle switched on at -1 from carrying over into 0
    // and 1.
    for (const std::int64_t offset : {-1, 0, 1}) {
        ApproverHarness h;
        const auto request = sshRequest(1);
        auto store = h.store(h.readyWith({request}));
        *h.now = request.expiresAt + offset;
        // Offset -1 expects true. Offsets 0 and 1 write false, the value the flag already has, so
        // they expect an unchanged state.
        store->send(act::SSHApprovalReuseToggled{ApproverGrantDetail{request}}, [&](ApproverState& s) {
            s.sshApprovalReuseEnabled = offset < 0;
        });
    }
}

TEST(ApproverDecisionTest, ASecondTapWhileADecisionIsInFlightDoesNothing) {
    ApproverHarness h;
    const auto request = accessRequest(1);
    const ApproverGrantDetail grant{request};
    auto store = h.store(h.readyWith({request}));
    store->send(act::DecisionTapped{ApprovalDecision::approve, grant},
                [&](ApproverState& s) { s.beginDecision(ApprovalDecision::approve, grant); });
    // A send without an expectation means that the state must stay as it is. The opposite
    // decision, the same decision and a retry are all tried, because each could otherwise start a
    // second call.
    store->send(act::DecisionTapped{ApprovalDecision::deny, grant});
    store->send(act::DecisionTapped{ApprovalDecision::approve, grant});
    store->send(act::RetryTapped{request});
    // The clock moves only after the extra taps, so the first decision is still in flight when
    // they arrive.
    store->advance(1s);
    // Completion ends the decision but keeps the grant's id as awaiting its result.
    store->receive(act::RealmDecisionFinished{request, clients::DecisionOutcome::completed()}, [&](ApproverState& s) {
        s.clearDecision(grant);
        s.macSelectionAwaitingResult = grant.id();
    });
    // Four actions were sent, yet only the first approval reached the client.
    EXPECT_EQ(*h.calls, Strings{decideCall(true, request)});
}

TEST(ApproverDecisionTest, ApprovingWithoutSelectionsAsksForCandidatesOnlyWhenNoneAreLoaded) {
    ApproverHarness h;
    // The unresolved reference is what stops a plain approval here: an item has to be chosen
    // before the decision can begin.
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    const std::vector<schema::RealmItemCandidate> items{item("v1", "i1", "Alpha")};
    h.ranking.scores = {{"v1/i1", 39}};  // below the automatic pick
    h.candidateAnswers = {items};
    auto store = h.store(h.readyWith({request}));
    const std::string message = "Choose an accessible item for each reference, then tap Approve.";

    // The tap sets the message and also queues a candidate load, which is received next. No
    // decision begins.
    store->send(act::DecisionTapped{ApprovalDecision::approve, grant},
                [&](ApproverState& s) { s.referenceMessage = message; });
    // Starting the load clears the message just shown and records the load's id, which the loaded
    // action further down has to carry.
    store->receive(act::LoadReferenceCandidates{}, [&](ApproverState& s) {
        s.referenceCandidateLoadID = testing::loadID(0);
        s.isLoadingReferenceCandidates = true;
        s.referenceMessage.reset();
    });
    store->advance(1s);
    const auto candidates = referenceCandidatesFrom(items);
    // The rows come as an action of their own, ahead of the one that ends the load, so they must
    // be received in this order.
    testing::receiveCatalogRows(*store, candidates);
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grant.id(), candidates}, [&](ApproverState& s) {
        s.referenceCandidateLoadID.reset();
        s.isLoadingReferenceCandidates = false;
        s.candidatesLoaded = true;
    });
    // Loaded now: the message again, and no second load.
    store->send(act::DecisionTapped{ApprovalDecision::approve, grant},
                [&](ApproverState& s) { s.referenceMessage = message; });
    store->finish();
    // Approve was tapped twice, but the candidates were asked for once.
    EXPECT_EQ(*h.calls, Strings{"candidates"});
}

// One tap both assigns the highlighted candidate and starts the decision, with no separate step to
// confirm the choice.
TEST(ApproverDecisionTest, AHighlightedCandidateIsAssignedOnApproveAndCompletesTheSelections) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    auto initial = h.readyWith({request});
    // The candidates are seeded and marked as loaded, so approving has no reason to start a load
    // and the call list holds just the decision.
    initial.catalogItems = catalogItemsFrom(referenceCandidatesFrom({item("v1", "i1", "Alpha"), item("v1", "i2", "Beta")}));
    initial.candidatesLoaded = true;
    // Beta scores 90 against Alpha's 20, so i2 is highlighted although it was seeded second. An
    // implementation that took the first candidate would fail this test.
    h.ranking.scores = {{"v1/i1", 20}, {"v1/i2", 90}};
    auto store = h.store(initial);

    store->send(act::ReferenceMatching{m::Edit{"v/a"}, grant}, [](ApproverState& s) {
        s.referenceMatching = ReferenceMatchingState{"v/a", 1, "", "v1/i2"};
    });
    store->send(act::DecisionTapped{ApprovalDecision::approve, grant}, [&](ApproverState& s) {
        s.referenceSelections = {{"op://v/a", (*s.referenceCandidates())[1]}};  // the matching state stays
        s.beginDecision(ApprovalDecision::approve, grant);
    });
    store->advance(1s);
    store->receive(act::RealmDecisionFinished{request, clients::DecisionOutcome::completed()}, [&](ApproverState& s) {
        s.clearDecision(grant);
        s.macSelectionAwaitingResult = grant.id();
    });
    // The chosen item travels with the call as i2. There is no reuse time, as this isn't an SSH
    // approval.
    EXPECT_EQ(*h.calls, Strings{decideCall(true, request, std::nullopt, {"i2"})});
}

TEST(ApproverDecisionTest, SSHReuseTimeFollowsTheToggleAndTheDuration) {
    // `sent` is the reuse time in seconds expected in the decide call, or nullopt when none may be
    // sent. With the toggle on and no duration picked it is 300; fifteen minutes gives 15 * 60 =
    // 900 and an hour gives 3600. A denial sends none, even with the toggle on and an hour chosen.
    struct Row {
        bool toggle;
        std::optional<SSHApprovalReuseDuration> duration;
        ApprovalDecision decision;
        std::optional<std::int64_t> sent;
    };
    const Row rows[] = {
        {false, std::nullopt, ApprovalDecision::approve, std::nullopt},
        {true, std::nullopt, ApprovalDecision::approve, 300},
        {true, SSHApprovalReuseDuration::fifteenMinutes, ApprovalDecision::approve, 900},
        {true, SSHApprovalReuseDuration::oneHour, ApprovalDecision::approve, 3600},
        {true, SSHApprovalReuseDuration::oneHour, ApprovalDecision::deny, std::nullopt},
    };
    for (const auto& row : rows) {
        ApproverHarness h;
        const auto request = sshRequest(1);
        const ApproverGrantDetail grant{request};
        auto store = h.store(h.readyWith({request}));
        // The toggle goes first because a duration is ignored while reuse is off. No row sets a
        // duration without the toggle.
        if (row.toggle) {
            store->send(act::SSHApprovalReuseToggled{grant}, [](ApproverState& s) { s.sshApprovalReuseEnabled = true; });
        }
        if (row.duration) {
            store->send(act::SSHApprovalReuseDurationSelected{*row.duration, grant},
                        [&](ApproverState& s) { s.sshApprovalReuseDuration = *row.duration; });
        }
        store->send(act::DecisionTapped{row.decision, grant},
                    [&](ApproverState& s) { s.beginDecision(row.decision, grant); });
        store->advance(1s);
        store->receive(act::RealmDecisionFinished{request, clients::DecisionOutcome::completed()},
                       [&](ApproverState& s) {
                           s.clearDecision(grant);
                           s.macSelectionAwaitingResult = grant.id();
                       });
        // The first argument is true for an approval and false for a denial, so the last row
        // checks both the flag and the missing time.
        EXPECT_EQ(*h.calls, Strings{decideCall(row.decision == ApprovalDecision::approve, request, row.sent)});
    }
    // The reverse lookup accepts exact values only: 900 seconds is one of the durations, whereas
    // 600 matches none and gives nullopt instead of the nearest.
    EXPECT_EQ(sshApprovalReuseDuration(900), SSHApprovalReuseDuration::fifteenMinutes);
    EXPECT_EQ(sshApprovalReuseDuration(600), std::nullopt);
}

TEST(ApproverDecisionTest, ReuseControlsIgnoreGrantsWithoutReuseAndADurationWhileOff) {
    ApproverHarness h;
    // An SSH request that doesn't allow export, so it offers no reuse despite its operation.
    const auto noExport = sshRequest(1, false);
    auto store = h.store(h.readyWith({noExport, accessRequest(2)}));
    store->send(act::SSHApprovalReuseToggled{ApproverGrantDetail{noExport}});
    store->send(act::SSHApprovalReuseDurationSelected{SSHApprovalReuseDuration::oneHour, ApproverGrantDetail{noExport}});
    // The second grant is selected before its toggle is sent. Otherwise the selection guard would
    // refuse the toggle, and the test would say nothing about requests that aren't SSH.
    store->send(act::GrantSelected{ApproverGrantDetail{accessRequest(2)}.id()},
                [&](ApproverState& s) { s.selectGrant(ApproverGrantDetail{accessRequest(2)}, std::nullopt); });
    store->send(act::SSHApprovalReuseToggled{ApproverGrantDetail{accessRequest(2)}});
}

// Approving from a row sends the selections the row was showing. They must equal the current
// automatic ones, so an outdated row can't approve another item.
TEST(ApproverDecisionTest, ARowApprovalMustCarryTheCurrentAutoSelection) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    const auto candidates = referenceCandidatesFrom({item("v1", "i1", "Alpha")});
    h.candidateAnswers = {std::vector<schema::RealmItemCandidate>{item("v1", "i1", "Alpha")}};
    auto store = h.store(h.readyWith({request}));
    // Row candidates have a load id and a loading flag of their own, separate from those of the
    // selected grant's candidates.
    store->send(act::LoadRowReferenceCandidates{}, [](ApproverState& s) {
        s.rowReferenceCandidateLoadID = testing::loadID(0);
        s.isLoadingRowReferenceCandidates = true;
    });
    store->advance(1s);
    store->receive(act::RowReferenceCandidatesLoaded{testing::loadID(0), candidates}, [&](ApproverState& s) {
        s.rowReferenceCandidateLoadID.reset();
        s.isLoadingRowReferenceCandidates = false;
        s.rowReferenceCandidates = candidates;
        // The automatic picks are worked out when the load finishes, keyed first by grant id and
        // then by reference.
        s.rowAutoSelections = {{grant.id(), {{"op://v/a", candidates[0]}}}};
    });
    // This is the same pick in the form the tap carries: the requested access, then item i1 and
    // its vault v1.
    const schema::RealmItemSelection current{request.access[0].access, "i1", "v1"};
    auto stale = current;
    stale.item = "i0";
    // The wrong item i0 and the empty list are both refused. Neither may begin a decision, or the
    // valid tap that follows would be blocked as a second one.
    store->send(act::RowApproveTapped{grant, {stale}});
    store->send(act::RowApproveTapped{grant, {}});
    store->send(act::RowApproveTapped{grant, {current}},
                [&](ApproverState& s) { s.beginDecision(ApprovalDecision::approve, grant); });
    store->advance(1s);
    store->receive(act::RealmDecisionFinished{request, clients::DecisionOutcome::completed()}, [&](ApproverState& s) {
        s.clearDecision(grant);
        s.macSelectionAwaitingResult = grant.id();
    });
    // The order matters: the candidates are loaded first, then one decision is sent with i1.
    EXPECT_EQ(*h.calls, (Strings{"candidates", decideCall(true, request, std::nullopt, {"i1"})}));
}

TEST(ApproverDecisionTest, AStaleDecisionResultChangesNothing) {
    ApproverHarness h;
    const auto request = accessRequest(1);
    const ApproverGrantDetail grant{request};
    auto otherValue = request;
    otherValue.context.description = "another version";
    h.decideOutcome = clients::DecisionOutcome::failed(schema::RealmDecisionFailure::other);
    auto store = h.store(h.readyWith({request}));
    // No decision is in flight yet, so this result belongs to nothing and must not raise the
    // expiry alert.
    store->send(
        act::RealmDecisionFinished{request, clients::DecisionOutcome::failed(schema::RealmDecisionFailure::expired)});
    store->send(act::DecisionTapped{ApprovalDecision::deny, grant},
                [&](ApproverState& s) { s.beginDecision(ApprovalDecision::deny, grant); });
    // Now a denial is running, but the result carries a request with the same id and another
    // description. It is ignored, and the decision stays in flight.
    store->send(act::RealmDecisionFinished{otherValue, clients::DecisionOutcome::completed()});
    store->advance(1s);
    // The result with the matching request still ends the decision and shows its alert, so the
    // stale ones left it intact.
    store->receive(act::RealmDecisionFinished{request, h.decideOutcome}, [&](ApproverState& s) {
        s.clearDecision(grant);
        s.alert = ApproverAlert::make("The request could not be completed. Retry while it is still valid.");
    });
}

TEST(ApproverDecisionTest, EachOutcomeShowsItsFixedText) {
    using F = schema::RealmDecisionFailure;
    // `alert` is nullopt for an outcome that ends the decision without telling the user anything.
    struct Row {
        clients::DecisionOutcome outcome;
        std::optional<std::string> alert;
    };
    const Row rows[] = {
        {clients::DecisionOutcome::failed(F::expired), "This request expired."},
        {clients::DecisionOutcome::failed(F::unsupportedWrite),
         "Velthor V3 supports read and SSH approvals. Item writes are unavailable."},
        {clients::DecisionOutcome::failed(F::itemAmbiguous),
         "More than one item matches. Choose the item, then approve."},
        {clients::DecisionOutcome::failed(F::itemNotFound),
         "This device's 1Password copy has no matching item. Sync Now in Settings, choose another item, or approve on "
         "another device."},
        {clients::DecisionOutcome::failed(F::onePasswordUnavailable),
         "1Password did not accept this device's service account token. Import the token again in Settings."},
        {clients::DecisionOutcome::failed(F::other),
         "The request could not be completed. Retry while it is still valid."},
        {clients::DecisionOutcome::unavailable(), std::nullopt},
    };
    // Each row gets its own harness, so the alert identifiers start again from loadID(0).
    for (const auto& row : rows) {
        ApproverHarness h;
        h.decideOutcome = row.outcome;
        const auto request = accessRequest(1);
        const ApproverGrantDetail grant{request};
        auto store = h.store(h.readyWith({request}));
        // Twice: the same text raised again is another alert, with a fresh identifier.
        for (int n = 0; n < 2; ++n) {
            store->send(act::DecisionTapped{ApprovalDecision::deny, grant}, [&](ApproverState& s) {
                s.beginDecision(ApprovalDecision::deny, grant);
                // A new decision clears the alert left by the previous one. On the first pass
                // there is none, so this matters only on the second.
                s.alert.reset();
            });
            store->advance(1s);
            store->receive(act::RealmDecisionFinished{request, row.outcome}, [&](ApproverState& s) {
                s.clearDecision(grant);
                if (row.alert) {
                    // Pass 0 expects loadID(0) and pass 1 expects loadID(1). Reusing the first
                    // alert would fail the comparison even though the text is equal.
                    s.alert = ApproverAlert::make(*row.alert, testing::loadID(n));
                }
            });
        }
        // The unavailable row never raised an alert, so there is nothing to dismiss.
        if (row.alert) {
            store->send(act::AlertDismissed{}, [](ApproverState& s) { s.alert.reset(); });
        }
    }
}

TEST(ApproverDecisionTest, AFailureOfARequestNoLongerShownOrPendingShowsNoAlert) {
    ApproverHarness h;
    h.decideOutcome = clients::DecisionOutcome::failed(schema::RealmDecisionFailure::expired);
    const auto request = accessRequest(1);
    const ApproverGrantDetail grant{request};
    auto store = h.store(h.readyWith({request}));
    store->send(act::DecisionTapped{ApprovalDecision::deny, grant},
                [&](ApproverState& s) { s.beginDecision(ApprovalDecision::deny, grant); });
    // The request leaves the pending list while its decision runs: the selection
    // stays on its id, awaiting the result, without the grant.
    store->send(act::RealmSnapshot{true, true, {}, {}, 0}, [&](ApproverState& s) {
        // The emptied snapshot drops the details and the selected grant, but the decision itself
        // stays in flight until its result arrives.
        s.realmDetails.clear();
        s.macSelectionAwaitingResult = grant.id();
        s.setSelectedGrant(std::nullopt);
    });
    store->advance(1s);
    // The same expired failure raises an alert while its request is shown. Here it only clears the
    // decision.
    store->receive(act::RealmDecisionFinished{request, h.decideOutcome},
                   [&](ApproverState& s) { s.clearDecision(grant); });
}

// A retry begins an approval and then ends as unavailable, so the state passes through in flight
// and back without a decide call.
TEST(ApproverDecisionTest, RetryPassesThroughTheInFlightStateWithoutTheCore) {
    ApproverHarness h;
    const auto request = accessRequest(1);
    const ApproverGrantDetail grant{request};
    auto store = h.store(h.readyWith({request}));
    store->send(act::RetryTapped{request}, [&](ApproverState& s) { s.beginDecision(ApprovalDecision::approve, grant); });
    // The result is received without advancing the clock, unlike the results of real decide calls.
    // Being unavailable, it shows no alert.
    store->receive(act::RealmDecisionFinished{request, clients::DecisionOutcome::unavailable()},
                   [&](ApproverState& s) { s.clearDecision(grant); });
    // A failure from outside the decision path uses the same alert field, with a text chosen for
    // that error.
    store->send(act::OperationFailed{ApproverFailure::from(MacHUDShortcutError())}, [](ApproverState& s) {
        s.alert = ApproverAlert::make("This computer could not register the HUD shortcuts. Use Approve or Reject, then close "
                                      "another app using those shortcuts and reopen the card.");
    });
    // The empty list proves that the retry never reached the client.
    EXPECT_TRUE(h.calls->empty());
}

}  // namespace approver_decision_test
}  // namespace
}  // namespace velthor::app::approver
