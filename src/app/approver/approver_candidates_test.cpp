// The approver's item candidates, automatic picks and the 1Password hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/approver/testing/approver_harness.hpp"
#include "app/catalog/presentation_catalog.hpp"

namespace velthor::app::approver {
namespace {
namespace approver_candidates_test {

using namespace std::chrono_literals;
namespace act = approver_action;
namespace m = reference_matching;
using schema::RealmItemCandidate;
using testing::accessRequest;
using testing::ApproverHarness;
using testing::resolved;
using testing::unresolved;
using Strings = std::vector<std::string>;
using Items = std::vector<RealmItemCandidate>;

// The vault id is fixed at "v1", so a candidate's key (vault id "/" item id) is "v1/" plus the
// item given: catalogItem("i1", "Alpha") goes by "v1/i1" in the ranking scores and in
// ReferenceCandidateSelected.
RealmItemCandidate catalogItem(std::string item, std::string title) {
    return RealmItemCandidate{std::move(item), "t", std::move(title), "v1", "One"};
}

// The state after a successful detail load of `items` as a test writes it (the
// catalog's rows arrived before, testing::receiveCatalogRows).
void loaded(ApproverState& s, const Items& items) {
    // The identifier and the flag are cleared together: the identifier is what lets a result in,
    // the flag is what refuses an overlapping load. Automatic picks and the highlighted suggestion
    // are left out here, so a test that expects them adds them after this call.
    s.referenceCandidateLoadID.reset();
    s.isLoadingReferenceCandidates = false;
    s.candidatesLoaded = true;
    s.referenceMessage = items.empty() ? std::optional<std::string>("No items available. Sync Now to look again.")
                                       : std::nullopt;
}

// `id` is the position in the harness's run of identifiers, from 0. Detail and row loads draw from
// the same run, so a detail load that follows a row load expects 1. A refused load draws none,
// because the reducer checks its conditions before it asks for an identifier.
void loading(ApproverState& s, int id) {
    s.referenceCandidateLoadID = testing::loadID(id);
    s.isLoadingReferenceCandidates = true;
    s.referenceMessage.reset();
}

// An automatic pick needs a score of at least 40, a lead over the other candidate and no field
// note. Each row gets a fresh harness, so neither picks nor load identifiers carry over.
TEST(ApproverCandidatesTest, TheBestSuggestionIsPickedFromScore40AndNeverOnATie) {
    struct Row {
        const char* name;
        std::map<std::string, std::int64_t> scores;  // by item id; i1 and i2 are loaded
        std::set<std::string> withFieldNote;
        std::optional<std::string> picked;  // item id
    };
    // In the last row i1 leads with 90 but has a field note, so i2 is picked with 45, which still
    // reaches 40. With 70 against 71 a lead of one point is enough; with 70 against 70 there is no
    // best one.
    const std::vector<Row> rows{
        {"39 is below the threshold", {{"v1/i1", 39}, {"v1/i2", 10}}, {}, std::nullopt},
        {"40 is picked", {{"v1/i1", 40}, {"v1/i2", 10}}, {}, "i1"},
        {"a tie picks nothing", {{"v1/i1", 70}, {"v1/i2", 70}}, {}, std::nullopt},
        {"one point apart", {{"v1/i1", 70}, {"v1/i2", 71}}, {}, "i2"},
        {"a field note rules the best out", {{"v1/i1", 90}, {"v1/i2", 45}}, {"v1/i1"}, "i2"},
    };
    const Items items{catalogItem("i1", "Alpha"), catalogItem("i2", "Beta")};
    for (const auto& row : rows) {
        ApproverHarness h;
        h.ranking.scores = row.scores;
        h.ranking.withFieldNote = row.withFieldNote;
        h.candidateAnswers = {items};
        const auto request = accessRequest(1, {unresolved("v", "a"), resolved("v", "r", "Shown", "Vault")});
        const ApproverGrantDetail grant{request};
        auto store = h.store(h.readyWith({request}));
        store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 0); });
        store->advance(1s);
        const auto candidates = referenceCandidatesFrom(items);
        // The rows come before the load's result because the load writes the catalog before it
        // answers. The reducer takes the list from these rows and uses the result for the
        // automatic picks and the message.
        testing::receiveCatalogRows(*store, candidates);
        store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grant.id(), candidates},
                       [&](ApproverState& s) {
                           loaded(s, items);
                           // candidates keeps the order of items, so index 0 is i1 and index 1 is
                           // i2. Without a pick the selections must stay as they were, empty.
                           if (row.picked) {
                               s.referenceSelections = {{"op://v/a", candidates[*row.picked == "i1" ? 0 : 1]}};
                           }
                       });
        EXPECT_EQ(store->state().referenceSelections.size(), row.picked ? 1U : 0U) << row.name;
    }
}

// The detail load writes the catalog and reads it back as one job on the
// catalog's queue (off the thread that draws, in the app); the row load does
// not touch the catalog.
TEST(ApproverCandidatesTest, TheDetailLoadDoesItsCatalogWorkOnTheCatalogQueue) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    const Items items{catalogItem("i1", "Alpha")};
    // One answer for each of the two loads below, the row load first and the detail load second.
    h.candidateAnswers = {items, items};
    auto store = h.store(h.readyWith({request}));
    store->send(act::LoadRowReferenceCandidates{}, [](ApproverState& s) {
        s.rowReferenceCandidateLoadID = testing::loadID(0);
        s.isLoadingRowReferenceCandidates = true;
    });
    store->advance(1s);
    const auto candidates = referenceCandidatesFrom(items);
    // Unlike a detail load, the row load keeps its candidates in the state itself, so no catalog
    // rows arrive before this result.
    store->receive(act::RowReferenceCandidatesLoaded{testing::loadID(0), candidates}, [&](ApproverState& s) {
        s.rowReferenceCandidateLoadID.reset();
        s.isLoadingRowReferenceCandidates = false;
        s.rowReferenceCandidates = candidates;
        // The row picks are computed by the state's own method, as the reducer does, and after the
        // candidates are set, since they are derived from them. Their content is not spelled out
        // in this test.
        s.refreshRowAutoSelections();
    });
    // Checked before the detail load starts, so that the one job counted at the end can only be
    // the detail load's.
    EXPECT_EQ(*h.catalogJobs, 0);
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 1); });
    store->advance(1s);
    testing::receiveCatalogRows(*store, candidates);
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(1), grant.id(), candidates}, [&](ApproverState& s) {
        loaded(s, items);
        // No scores are set in this test and the lone item is still picked. A test that wants no
        // automatic pick has to give a low score itself.
        s.referenceSelections = {{"op://v/a", candidates[0]}};
    });
    EXPECT_EQ(*h.catalogJobs, 1);
}

TEST(ApproverCandidatesTest, AUserPickSurvivesAReloadAndAFailedLoadAsksToTryAgain) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a"), unresolved("v", "b")});
    const ApproverGrantDetail grant{request};
    const Items items{catalogItem("i1", "Alpha")};
    // i9 is not among the items loaded below, so if the reload replaced the user's pick with a
    // loaded candidate, the expected state would no longer match.
    const auto mine = referenceCandidatesFrom({catalogItem("i9", "Mine")})[0];
    h.ranking.scores = {{"v1/i1", 90}};
    // Answers are used in order, and an exception among them makes that call fail: the first load
    // ends in a failure, the second returns the items.
    h.candidateAnswers = {std::make_exception_ptr(std::runtime_error("core gone")), items};
    auto initial = h.readyWith({request});
    initial.referenceSelections = {{"op://v/a", mine}};
    auto store = h.store(initial);
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 0); });
    store->send(act::LoadReferenceCandidates{});  // one load at a time
    store->advance(1s);
    // The text of the exception does not reach the action, which carries a general failure. The
    // reducer does not show that text either, but sets its own message about loading items.
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grant.id(),
                                                  ApproverFailure{"Velthor could not complete the request. Please "
                                                                  "try again."}},
                   [](ApproverState& s) {
                       s.referenceCandidateLoadID.reset();
                       s.isLoadingReferenceCandidates = false;
                       s.referenceMessage = "Could not load items. Try again.";
                   });
    // The failure cleared the running load, so this one is accepted, and starting it removes the
    // failure message. It has identifier 1, not 2, because the refused send above drew none.
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 1); });
    store->advance(1s);
    const auto candidates = referenceCandidatesFrom(items);
    testing::receiveCatalogRows(*store, candidates);
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(1), grant.id(), candidates}, [&](ApproverState& s) {
        loaded(s, items);
        s.referenceSelections["op://v/b"] = candidates[0];  // the untouched group only
    });
    // Two calls for three sends: the overlapping one did not reach the client.
    EXPECT_EQ(*h.calls, (Strings{"candidates", "candidates"}));
}

TEST(ApproverCandidatesTest, AResultForAnEarlierSelectionIsDropped) {
    ApproverHarness h;
    const auto one = accessRequest(1, {unresolved("v", "a")});
    const auto two = accessRequest(2, {unresolved("v", "b")});
    h.candidateAnswers = {Items{}};
    auto store = h.store(h.readyWith({one, two}));
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 0); });
    // Selecting another grant forgets the running load at once. If the flag stayed set, the load
    // for the second grant below would be refused as overlapping.
    store->send(act::GrantSelected{ApproverGrantDetail{two}.id()}, [&](ApproverState& s) {
        s.referenceCandidateLoadID.reset();
        s.isLoadingReferenceCandidates = false;
        s.setSelectedGrantID(ApproverGrantDetail{two}.id());
        s.setSelectedGrant(ApproverGrantDetail{two});
    });
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 1); });
    // The first load was replaced (cancelled in flight): only the second answers.
    store->advance(1s);
    testing::receiveCatalogRows(*store, {});
    // The result names the grant as well as the load, and the reducer drops it unless both match
    // the current state. Here the list is empty, so the message that suggests a sync is expected.
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(1), ApproverGrantDetail{two}.id(),
                                                  std::vector<ReferenceCandidate>{}},
                   [](ApproverState& s) { loaded(s, {}); });
    // A late result under the old identifier changes nothing.
    store->send(act::ReferenceCandidatesLoaded{testing::loadID(0), ApproverGrantDetail{one}.id(),
                                               std::vector<ReferenceCandidate>{}});
    // One call for two accepted loads: the first was replaced before the store ran its effect.
    EXPECT_EQ(*h.calls, Strings{"candidates"});
}

// The owner of a running load letting it go (its view went away) ends it
// without a result: the effect is cancelled mid-call and answers nothing, and
// the next load is not refused as overlapping. A cancellation naming another
// load, or one that has ended, changes nothing.
TEST(ApproverCandidatesTest, ACancelledLoadEndsWithoutAResultAndTheNextLoadRuns) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    h.candidateAnswers = {Items{}};
    auto store = h.store(h.readyWith({request}));
    // The task is kept so that the test can check below that the effect itself has ended, which
    // the state alone would not show.
    const store::StoreTask first = store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 0); });
    store->runUntilIdle();  // the core call is under way
    // An assertion that stops the test, because the cancellation below is only mid-call if the
    // call has really started.
    ASSERT_EQ(*h.calls, Strings{"candidates"});
    store->send(act::ReferenceCandidatesLoadCancelled{testing::loadID(7)});
    store->send(act::ReferenceCandidatesLoadCancelled{testing::loadID(0)}, [](ApproverState& s) {
        s.referenceCandidateLoadID.reset();
        s.isLoadingReferenceCandidates = false;
    });
    store->runUntilIdle();
    EXPECT_TRUE(first.isFinished());
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 1); });
    store->advance(1s);
    testing::receiveCatalogRows(*store, {});
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(1), grant.id(), std::vector<ReferenceCandidate>{}},
                   [](ApproverState& s) { loaded(s, {}); });
    // The finished load left no identifier in the state, so even the right name of an ended load
    // matches nothing.
    store->send(act::ReferenceCandidatesLoadCancelled{testing::loadID(1)});
    EXPECT_EQ(*h.calls, (Strings{"candidates", "candidates"}));
}

// Follows one pick from start to end: refused before the load, asked for by the matching, refused
// for unknown keys and references, then accepted.
TEST(ApproverCandidatesTest, PicksByKeyAndKeyboardMatchingNeedLoadedCandidates) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    h.candidateAnswers = {Items{catalogItem("i1", "Alpha")}};
    // A score of 10 is below the threshold of 40, so the load enters no pick and the selection at
    // the end can only come from the user's action.
    h.ranking.scores = {{"v1/i1", 10}};
    auto store = h.store(h.readyWith({request}));
    store->send(act::ReferenceCandidateSelected{"op://v/a", "v1/i1", grant});  // nothing loaded
    store->send(act::ReferenceMatching{m::Edit{"v/a"}, grant},
                [](ApproverState& s) { s.referenceMatching = ReferenceMatchingState{"v/a", 1, "", std::nullopt}; });
    store->receive(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 0); });
    store->advance(1s);
    const auto candidates = referenceCandidatesFrom({catalogItem("i1", "Alpha")});
    testing::receiveCatalogRows(*store, candidates);
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grant.id(), candidates}, [&](ApproverState& s) {
        loaded(s, {catalogItem("i1", "Alpha")});
        // The group was being edited when the load ended, so its first suggestion is highlighted.
        // A score too low for an automatic pick does not keep an item from being suggested.
        s.referenceMatching.highlightedID = "v1/i1";
    });
    store->send(act::ReferenceCandidateSelected{"op://v/a", "v1/i7", grant});  // no such candidate
    store->send(act::ReferenceCandidateSelected{"op://v/zz", "v1/i1", grant});  // no such reference
    // The accepted pick also resets the matching, so the keyboard editing ends with it.
    store->send(act::ReferenceCandidateSelected{"op://v/a", "v1/i1", grant}, [&](ApproverState& s) {
        s.referenceSelections = {{"op://v/a", candidates[0]}};
        s.referenceMatching = ReferenceMatchingState{};
    });
}

// The loaded candidates are the catalog's rows as they stand: an item written
// to the catalog after the load reaches them with no second load.
TEST(ApproverCandidatesTest, AnItemAddedToTheCatalogAfterALoadReachesTheCandidatesWithoutANewLoad) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const ApproverGrantDetail grant{request};
    const Items first{catalogItem("i1", "Alpha")};
    h.candidateAnswers = {first};
    auto store = h.store(h.readyWith({request}));
    store->send(act::LoadReferenceCandidates{}, [](ApproverState& s) { loading(s, 0); });
    store->advance(1s);
    testing::receiveCatalogRows(*store, referenceCandidatesFrom(first));
    store->receive(act::ReferenceCandidatesLoaded{testing::loadID(0), grant.id(), referenceCandidatesFrom(first)},
                   [&](ApproverState& s) {
                       loaded(s, first);
                       s.referenceSelections = {{"op://v/a", referenceCandidatesFrom(first)[0]}};
                   });

    const Items both{catalogItem("i1", "Alpha"), catalogItem("i2", "Beta")};
    // Written straight to the database, past the store: the change can reach the state only
    // through the observation of the table.
    h.catalog->writeWithoutTransaction(
        [&](database::Connection& connection) { catalog::replaceCatalogItems(both, connection); });
    testing::receiveCatalogRows(*store, referenceCandidatesFrom(both));
    // The earlier pick of i1 stays as it was. New rows replace the list and do not run the
    // automatic picks again, which happens only when a load's result arrives.
    EXPECT_EQ(store->state().referenceCandidates(), referenceCandidatesFrom(both));
    store->finish();
    EXPECT_EQ(*h.calls, Strings{"candidates"});
}

TEST(ApproverCandidatesTest, CatalogInvalidationClearsPicksCancelsLoadsAndBumpsTheGeneration) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    const auto candidate = referenceCandidatesFrom({catalogItem("i1", "Alpha")})[0];
    // Answers are at hand, so a row load that outlived its cancellation would have something to
    // deliver and the test would notice it.
    h.candidateAnswers = {Items{}, Items{}};
    // Starts with both lists loaded, a pick made and a matching under way, so that each field the
    // invalidation resets has something to lose.
    auto initial = h.readyWith({request});
    initial.catalogItems = catalogItemsFrom({candidate});
    initial.candidatesLoaded = true;
    initial.referenceSelections = {{"op://v/a", candidate}};
    initial.referenceMatching = ReferenceMatchingState{"v/a", 2, "Al", "v1/i1"};
    initial.rowReferenceCandidates = std::vector<ReferenceCandidate>{candidate};
    initial.refreshRowAutoSelections();
    auto store = h.store(initial);
    // A row reload starts a load, which the invalidation cancels.
    store->send(act::ReloadRowReferenceCandidates{}, [](ApproverState& s) {
        s.rowReferenceCandidates.reset();
        s.rowAutoSelections.clear();
        s.rowReferenceCandidateLoadID = testing::loadID(0);
        s.isLoadingRowReferenceCandidates = true;
    });
    // catalogItems is not in this list: the invalidation leaves the observed rows in place and
    // clears candidatesLoaded instead. The row candidates are missing too, because the reload
    // above had already dropped them.
    store->send(act::CatalogInvalidated{}, [](ApproverState& s) {
        s.candidatesLoaded = false;
        s.referenceSelections.clear();
        s.referenceMatching = ReferenceMatchingState{};
        s.rowReferenceCandidateLoadID.reset();
        s.isLoadingRowReferenceCandidates = false;
        s.rowCatalogGeneration = 1;
    });
    // Gives a load that was still running the time to answer, as this step does in the other
    // tests; otherwise the check that nothing was received would prove little.
    store->advance(1s);
    store->finish();  // nothing received, nothing running
    // Never loaded and not loading: a reload only cancels.
    EXPECT_EQ(store->state().rowReferenceCandidates, std::nullopt);
}

// Covers the two refusals, a device that is not ready and a load already running, and then a
// failure, which sets neither a message nor an alert.
TEST(ApproverCandidatesTest, RowLoadsAreOncePerListAndAFailureIsSilent) {
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    h.candidateAnswers = {std::make_exception_ptr(std::runtime_error("core gone"))};
    ApproverState notReady;
    // The snapshot is loaded but not ready, and its request does need an item choice, so readiness
    // is the one condition that fails.
    notReady.applySnapshot(true, false, {request}, {}, *h.now);
    {
        auto store = h.store(notReady);
        store->send(act::LoadRowReferenceCandidates{});  // token setup: nothing
    }
    auto store = h.store(h.readyWith({request}));
    // The identifier is still 0, although the other store used the same harness: its refused load
    // drew none.
    store->send(act::LoadRowReferenceCandidates{}, [](ApproverState& s) {
        s.rowReferenceCandidateLoadID = testing::loadID(0);
        s.isLoadingRowReferenceCandidates = true;
    });
    store->send(act::LoadRowReferenceCandidates{});
    store->advance(1s);
    // The row candidates stay unset rather than becoming an empty list. An empty list would count
    // as loaded and refuse the next row load.
    store->receive(act::RowReferenceCandidatesLoaded{testing::loadID(0),
                                                     ApproverFailure{"Velthor could not complete the request. Please "
                                                                     "try again."}},
                   [](ApproverState& s) {
                       s.rowReferenceCandidateLoadID.reset();
                       s.isLoadingRowReferenceCandidates = false;
                   });
    store->send(act::RowReferenceCandidatesLoaded{testing::loadID(0), std::vector<ReferenceCandidate>{}});  // stale
}

TEST(ApproverCandidatesTest, ALoadAbortedByAsioIsACancellationNotAFailure) {
    // A socket or timer operation cut short by its task's cancellation reports
    // Asio's operation_aborted: the load ends without a word, as a cancelled one does.
    ApproverHarness h;
    const auto request = accessRequest(1, {unresolved("v", "a")});
    // The same kind of answer as the failing calls above, an exception, but with the error code of
    // an aborted operation. The code is what separates a silent end from a reported failure.
    h.candidateAnswers = {std::make_exception_ptr(
        boost::system::system_error(make_error_code(boost::asio::error::operation_aborted)))};
    auto store = h.store(h.readyWith({request}));
    store->send(act::LoadRowReferenceCandidates{}, [](ApproverState& s) {
        s.rowReferenceCandidateLoadID = testing::loadID(0);
        s.isLoadingRowReferenceCandidates = true;
    });
    store->advance(1s);
    // No action comes back, so the reducer hears nothing of the end. Whoever cancels a load clears
    // its identifier and flag itself, as the invalidation and the reload do before they cancel.
    store->finish();  // nothing received: no "could not complete" answer
}

// A resolved entry copies the name shown to the user, "Shown Name" and not "raw". An unresolved
// one has just the requested name, so "raw" is copied and the message adds the step of bringing
// the item into an accessible vault.
TEST(ApproverCandidatesTest, CopyingAnItemNameTellsWhereToLookThenOpens1Password) {
    struct Row {
        const char* name;
        schema::RealmPresentationAccess entry;
        std::string copied;
        std::string message;
    };
    const std::vector<Row> rows{
        {"resolved item", resolved("v", "raw", "Shown Name", "Vault"), "Shown Name",
         "Item name copied. Search for it in 1Password."},
        {"unresolved item", unresolved("v", "raw"), "raw",
         "Item name copied. Find it in 1Password, copy it into an accessible vault, then return to Velthor."},
    };
    for (const auto& row : rows) {
        ApproverHarness h;
        const auto request = accessRequest(1, {row.entry});
        const ApproverGrantDetail grant{request};
        auto store = h.store(h.readyWith({request, accessRequest(2)}));
        auto unknown = row.entry.access;
        unknown.item = "other";
        // Two taps that must do nothing: an access the selected grant does not contain, and a
        // grant other than the selected one.
        store->send(act::CopyReferenceTapped{unknown, grant});
        store->send(act::CopyReferenceTapped{row.entry.access, ApproverGrantDetail{accessRequest(2)}});
        store->send(act::CopyReferenceTapped{row.entry.access, grant},
                    [&](ApproverState& s) { s.referenceCopyMessage = row.message; });
        store->finish();
        // The order matters: the name is on the clipboard before 1Password opens. The exact list
        // also shows that the two ignored taps neither copied nor opened anything.
        EXPECT_EQ(*h.calls, (Strings{"clipboard:" + row.copied, "open:onepassword://"})) << row.name;
    }
}

// The answer of the opener can come after the user has moved on. It carries the grant it was
// started for, and the alert is raised only if that grant is still the selected one.
TEST(ApproverCandidatesTest, AnOpenerThatFailsAlertsOnlyWhileTheGrantIsShown) {
    const std::string alert = "Could not open 1Password. The item name is still on your clipboard.";
    for (const bool moveAway : {false, true}) {
        ApproverHarness h;
        h.opens = false;
        const auto request = accessRequest(1, {unresolved("v", "a")});
        const ApproverGrantDetail grant{request};
        const auto other = ApproverGrantDetail{accessRequest(2)};
        auto store = h.store(h.readyWith({request, other.request}));
        store->send(act::CopyReferenceTapped{request.access[0].access, grant}, [](ApproverState& s) {
            s.referenceCopyMessage =
                "Item name copied. Find it in 1Password, copy it into an accessible vault, then return to Velthor.";
        });
        if (moveAway) {
            // Sent before the store has delivered the opener's answer. Moving away clears the copy
            // message, which belonged to the first grant, but does not cancel the hand-over.
            store->send(act::GrantSelected{other.id()}, [&](ApproverState& s) {
                s.referenceCopyMessage.reset();
                s.setSelectedGrantID(other.id());
                s.setSelectedGrant(other);
            });
        }
        // The action arrives in both runs; after moving away it must leave the state unchanged.
        store->receive(act::OnePasswordCouldNotOpen{grant}, [&](ApproverState& s) {
            if (!moveAway) {
                s.alert = ApproverAlert::make(alert);
            }
        });
        EXPECT_EQ(*h.calls, (Strings{"clipboard:a", "open:onepassword://"}));
    }
}

}  // namespace approver_candidates_test
}  // namespace
}  // namespace velthor::app::approver
