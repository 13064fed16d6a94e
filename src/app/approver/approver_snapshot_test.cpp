// The approver's snapshots, selection and refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/approver/testing/approver_harness.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "protocol/mac_core_identity.hpp"

namespace velthor::app::approver {
namespace {
namespace approver_snapshot_test {

using namespace std::chrono_literals;
namespace act = approver_action;
using schema::RealmPresentationRequest;
using schema::RealmRequestHistoryEntry;
using testing::accessRequest;
using testing::ApproverHarness;
using testing::unresolved;
using Strings = std::vector<std::string>;
using Session = ApproverState::Session;

ApproverGrantDetail grantOf(const RealmPresentationRequest& request) { return ApproverGrantDetail{request}; }

RealmRequestHistoryEntry ended(const RealmPresentationRequest& request) {
    return RealmRequestHistoryEntry{request, schema::RealmRequestHistoryStatus::approved, 900};
}

// Goes through the setters because each one that changes its field also resets the reuse controls
// and raises sshApprovalInteractionRevision, which takes part in state equality. Moving from no
// selection to a grant therefore raises the revision by two.
void selectOnly(ApproverState& s, const ApproverGrantDetail& grant) {
    s.setSelectedGrantID(grant.id());
    s.setSelectedGrant(grant);
}

TEST(ApproverSnapshotTest, PendingRequestsDropExpiredDuplicateAndEndedOnes) {
    ApproverHarness h;  // now = 1000
    auto expiring = accessRequest(1);
    // Expiry is exclusive: at now = 1000 a request with expiresAt 1000 is already gone, while 1001
    // below still has one second left.
    expiring.expiresAt = 1000;
    auto kept = accessRequest(2);
    kept.expiresAt = 1001;
    auto secondCopy = kept;
    // The copy keeps the request id of kept and differs only in its text, so the test shows that
    // duplicates are matched by id and that the first one in the list wins.
    secondCopy.context.description = "second copy";
    const auto endedRequest = accessRequest(3);
    auto store = h.store();
    // The fields are loaded, ready, the requests, the history and the vault sync revision. Of the
    // four requests only kept survives: one is expired, one repeats an id and one is already in
    // the history.
    store->send(act::RealmSnapshot{true, true, {expiring, kept, secondCopy, endedRequest}, {ended(endedRequest)}, 0},
                [&](ApproverState& s) {
                    s.session = Session::ready("realm");
                    s.history = {ended(endedRequest)};
                    s.realmDetails = {grantOf(kept)};
                    selectOnly(s, grantOf(kept));
                });
}

TEST(ApproverSnapshotTest, ADeviceThatCannotApproveShowsNothing) {
    struct Row {
        bool loaded;
        Session session;
    };
    // With ready false, loaded alone picks the session: false gives loading, true gives
    // tokenSetup.
    const Row rows[] = {{false, Session::loading()}, {true, Session::tokenSetup()}};
    for (const auto& row : rows) {
        ApproverHarness h;
        const auto request = accessRequest(1);
        auto initial = h.readyWith({request});
        // The row candidate fields are filled in first so that their clearing shows up as a
        // change.
        initial.rowReferenceCandidates = std::vector<ReferenceCandidate>{};
        initial.rowReferenceCandidateLoadID = testing::loadID(7);
        initial.isLoadingRowReferenceCandidates = true;
        initial.beginDecision(ApprovalDecision::deny, grantOf(request));
        auto store = h.store(initial);
        // Both a request and a history entry are sent although the device is not ready. Neither
        // may reach the state, so the expectation clears realmDetails and adds nothing to history.
        store->send(act::RealmSnapshot{row.loaded, false, {request}, {ended(accessRequest(2))}, 0},
                    [&](ApproverState& s) {
                        s.session = row.session;
                        s.rowReferenceCandidates.reset();
                        s.rowReferenceCandidateLoadID.reset();
                        s.isLoadingRowReferenceCandidates = false;
                        s.realmDetails.clear();
                        s.setSelectedGrantID(std::nullopt);  // the decision in flight keeps its entry
                        s.setSelectedGrant(std::nullopt);
                    });
    }
}

TEST(ApproverSnapshotTest, SelectionMovesToTheFirstPendingRequestWhenItsRequestIsGone) {
    ApproverHarness h;
    const auto one = accessRequest(1);
    const auto two = accessRequest(2);
    const auto three = accessRequest(3);
    auto store = h.store();
    store->send(act::RealmSnapshot{true, true, {one, two, three}, {}, 0}, [&](ApproverState& s) {
        s.session = Session::ready("realm");
        s.realmDetails = {grantOf(one), grantOf(two), grantOf(three)};
        selectOnly(s, grantOf(one));
    });
    // Selecting two, which is not first in the list, makes the later fallback to one visible.
    store->send(act::GrantSelected{grantOf(two).id()}, [&](ApproverState& s) { selectOnly(s, grantOf(two)); });
    // The same lists again change nothing, the selection included.
    store->send(act::RealmSnapshot{true, true, {one, two, three}, {}, 0});
    // Request two left the list without a history entry and without a decision in flight, so no
    // key holds the selection and it goes to the front of the list.
    store->send(act::RealmSnapshot{true, true, {one, three}, {}, 0}, [&](ApproverState& s) {
        s.realmDetails = {grantOf(one), grantOf(three)};
        selectOnly(s, grantOf(one));
    });
    store->send(act::GrantSelected{std::nullopt}, [](ApproverState& s) {
        s.setSelectedGrantID(std::nullopt);
        s.setSelectedGrant(std::nullopt);
    });
}

TEST(ApproverSnapshotTest, ACompletedApprovalKeepsTheSelectionUntilTheHistoryShowsIt) {
    ApproverHarness h;
    const auto one = accessRequest(1);
    const auto two = accessRequest(2);
    const auto id = grantOf(one).id();
    auto store = h.store(h.readyWith({one, two}));
    store->send(act::DecisionTapped{ApprovalDecision::approve, grantOf(one)},
                [&](ApproverState& s) { s.beginDecision(ApprovalDecision::approve, grantOf(one)); });
    store->advance(1s);
    // The finished decision leaves the decisions map, and its id moves to
    // macSelectionAwaitingResult. That id is what lets the next snapshot hold the selection
    // instead of jumping to two.
    store->receive(act::RealmDecisionFinished{one, clients::DecisionOutcome::completed()}, [&](ApproverState& s) {
        s.clearDecision(grantOf(one));
        s.macSelectionAwaitingResult = id;
    });
    // Gone from the pending list, not yet in the history: the id stays selected.
    store->send(act::RealmSnapshot{true, true, {two}, {}, 0}, [&](ApproverState& s) {
        s.realmDetails = {grantOf(two)};
        // Only the grant is cleared: selectedGrantID already equals the awaited id, so the
        // interaction revision goes up once, not twice.
        s.setSelectedGrant(std::nullopt);
    });
    // In the history now: a history selection, nothing awaited.
    store->send(act::RealmSnapshot{true, true, {two}, {ended(one)}, 0}, [&](ApproverState& s) {
        s.history = {ended(one)};
        // The history entry now supports the selected id by itself, so the awaited id is dropped
        // while selectedGrantID stays the same.
        s.macSelectionAwaitingResult.reset();
    });
    EXPECT_EQ(store->state().selectedGrantID(), id);
    ASSERT_TRUE(store->state().selectedHistoryEntry().has_value());
}

TEST(ApproverSnapshotTest, ANewVaultSyncRevisionReloadsBothCandidateLists) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const auto grant = grantOf(request);
    h.candidateAnswers = {std::vector<schema::RealmItemCandidate>{}};
    auto store = h.store(h.readyWith({request}));
    store->send(act::RealmSnapshot{true, true, {request}, {}, 0});  // same revision: nothing
    store->send(act::RealmSnapshot{true, true, {request}, {}, 4}, [](ApproverState& s) { s.vaultSyncRevision = 4; });
    store->receive(act::LoadReferenceCandidates{}, [](ApproverState& s) {
        // loadID(0) is the first identifier drawn in this test, and the answer received below
        // carries the same one so that it matches the running load.
        s.referenceCandidateLoadID = testing::loadID(0);
        s.isLoadingReferenceCandidates = true;
    });
    store->receive(act::ReloadRowReferenceCandidates{});  // never loaded: it only cancels
    store->advance(1s);
    testing::receiveCatalogRows(*store, {});
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grant.id(), std::vector<ReferenceCandidate>{}},
                   [](ApproverState& s) {
                       s.referenceCandidateLoadID.reset();
                       s.isLoadingReferenceCandidates = false;
                       // An empty answer still counts as loaded, so referenceCandidates() yields
                       // an empty list rather than an absent one.
                       s.candidatesLoaded = true;
                       s.referenceMessage = "No items available. Sync Now to look again.";
                   });
    // One call in total: the snapshot with an unchanged revision and the row reload made none.
    EXPECT_EQ(*h.calls, Strings{"candidates"});
}

TEST(ApproverSnapshotTest, ARefreshSyncsFirstThenAsksTheParentAndReloadsAndDropsASecondRefresh) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    h.candidateAnswers = {std::vector<schema::RealmItemCandidate>{}};
    auto store = h.store(h.readyWith({request}));
    store->send(act::RefreshRequested{}, [](ApproverState& s) { s.isRefreshing = true; });
    // isRefreshing is up, so this request and the repeated one below are expected to change
    // nothing; the single sync in the recorded calls confirms it.
    store->send(act::MacManualRefreshRequested{});
    store->send(act::RefreshRequested{});
    store->advance(1s);
    // The parent is asked after the sync has answered, and the candidates are loaded only after
    // RealmRefreshFinished, so the load follows the sync.
    store->receive(act::DelegateRefreshRequested{});
    store->receive(act::RealmRefreshFinished{std::nullopt, true}, [](ApproverState& s) { s.isRefreshing = false; });
    store->receive(act::LoadReferenceCandidates{}, [](ApproverState& s) {
        s.referenceCandidateLoadID = testing::loadID(0);
        s.isLoadingReferenceCandidates = true;
    });
    store->advance(1s);
    testing::receiveCatalogRows(*store, {});
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grantOf(request).id(),
                                                  std::vector<ReferenceCandidate>{}},
                   [](ApproverState& s) {
                       s.referenceCandidateLoadID.reset();
                       s.isLoadingReferenceCandidates = false;
                       s.candidatesLoaded = true;
                       s.referenceMessage = "No items available. Sync Now to look again.";
                   });
    EXPECT_EQ(*h.calls, (Strings{"sync", "candidates"}));
}

TEST(ApproverSnapshotTest, SyncFailuresAreShownAfterTheRefreshAndWithoutAChoiceNothingSyncs) {
    using Answer = std::variant<schema::VaultSyncResult, std::exception_ptr>;
    // Shared by two rows: in one it must surface as a message, in the other it must never be
    // reached.
    const protocol::MacCoreIPCError deadline(protocol::MacCoreIPCErrorCode::deadline);
    struct Row {
        const char* name;
        bool needsChoice;
        Answer answer;
        std::optional<std::string> message;
    };
    // The last row carries a failing answer too: with nothing to choose, an absent message and an
    // empty call list show that no sync ran.
    const std::vector<Row> rows{
        {"failed sync", true, schema::VaultSyncResult::failed(schema::VaultSyncFailure::invalidToken),
         std::string(clients::userMessage(schema::VaultSyncFailure::invalidToken))},
        {"sync past its deadline", true, std::make_exception_ptr(deadline),
         std::string(clients::vaultSyncErrorMessage(deadline))},
        {"nothing to choose", false, std::make_exception_ptr(deadline), std::nullopt},
    };
    for (const auto& row : rows) {
        ApproverHarness h;
        h.syncAnswer = row.answer;
        // An unresolved reference is what makes the request need an item choice, and the refresh
        // syncs only in that case.
        const auto request = row.needsChoice ? accessRequest(1, {unresolved("v", "a")}) : accessRequest(1);
        h.candidateAnswers = {std::vector<schema::RealmItemCandidate>{}};
        auto store = h.store(h.readyWith({request}));
        store->send(act::MacManualRefreshRequested{}, [](ApproverState& s) { s.isRefreshing = true; });
        store->advance(1s);
        store->receive(act::DelegateRefreshRequested{});
        store->receive(act::RealmRefreshFinished{row.message, row.needsChoice}, [&](ApproverState& s) {
            s.isRefreshing = false;
            if (row.message) {
                s.alert = ApproverAlert::make(*row.message, testing::loadID(0));
            }
        });
        if (row.needsChoice) {
            // The alert took the first identifier.
            store->receive(act::LoadReferenceCandidates{}, [&](ApproverState& s) {
                // Alerts and loads draw from one identifier sequence. The alert takes loadID(0),
                // so the load that follows gets loadID(1); without a message it would get
                // loadID(0).
                s.referenceCandidateLoadID = testing::loadID(row.message ? 1 : 0);
                s.isLoadingReferenceCandidates = true;
            });
            store->skipInFlightEffects();
        }
        // A failed sync does not stop the reload: sync is still followed by candidates.
        EXPECT_EQ(*h.calls, row.needsChoice ? (Strings{"sync", "candidates"}) : Strings{}) << row.name;
    }
}

}  // namespace approver_snapshot_test
}  // namespace
}  // namespace velthor::app::approver
