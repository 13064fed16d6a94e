/*
 * Runs the decision coroutine against recording callbacks and compares the calls made and the way
 * it ended with a table. The local perform wraps the real one, turning its return or exception
 * into plain text, so that a row can state order and outcome together.
 */
#include "activity/activity_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/test_loop.hpp"
#include "schema/failures.hpp"

namespace velthor::activity {
namespace {
namespace activity_decision_test {

using Request = RealmActivityDecision::Request;
using schema::RealmDecisionFailure;
using schema::RealmDecisionFailureError;

// Builds a request with one access per entry; a null entry leaves that access without a display
// item, which is what makes an approval need an item choice in the table below.
Request requestWith(std::vector<std::optional<std::string>> displayItems) {
    Request request;
    request.operation = "access";
    for (auto& name : displayItems) {
        schema::RealmPresentationAccess access;
        access.access = schema::RealmAccess{"item", schema::RealmPermission::read, "vault"};
        access.displayItem = std::move(name);
        request.access.push_back(std::move(access));
    }
    return request;
}

// What the surface's action did: the calls made and how it ended.
struct SurfaceRun {
    std::vector<std::string> calls;
    std::string outcome;
};

// Each run has its own loop and record, so rows cannot affect one another. decideFails is the
// failure the fake decide throws; left out, decide succeeds.
SurfaceRun perform(std::optional<Request> matched, bool finalized, bool approve,
            std::optional<RealmDecisionFailure> decideFails = std::nullopt) {
    platform::async::TestLoop loop;
    SurfaceRun run;
    RealmActivityDecision::Review review = [&run](const Request&) -> boost::asio::awaitable<void> {
        run.calls.push_back("review");
        co_return;
    };
    RealmActivityDecision::Decide decide = [&run, decideFails](const Request&,
                                                               bool approving) -> boost::asio::awaitable<void> {
        // Recorded before the throw, so a refused decision still shows up as a call.
        run.calls.push_back(approving ? "approve" : "reject");
        if (decideFails) throw RealmDecisionFailureError(*decideFails);
        co_return;
    };
    try {
        loop.run(RealmActivityDecision::perform(std::move(matched), finalized, approve, review, decide));
        run.outcome = "done";
    } catch (const RealmDecisionFailureError& failure) {
        // A failure's raw value becomes the outcome, so itemNotFound and itemAmbiguous stay
        // distinguishable in the table.
        run.outcome = std::string(schema::rawValue(failure.failure()));
    } catch (const schema::RealmRequestError&) {
        run.outcome = "unavailable";
    }
    return run;
}

TEST(ActivityDecisionTest, PerformTable) {
    using Calls = std::vector<std::string>;
    const Request named = requestWith({"Database"});
    const Request unnamed = requestWith({std::nullopt});
    // Differs from named only in the pending flag, so the refusal in its row comes from that flag
    // alone.
    Request pending = named;
    pending.decisionPending = true;
    struct Case {
        const char* name;
        SurfaceRun run;
        Calls calls;
        std::string outcome;
    };
    // The runs happen while this table is built; the loop afterwards only compares. An empty call
    // list proves that neither callback was reached, and "approve" before "review" proves that the
    // review follows the refused decision.
    const std::vector<Case> cases{
        {"no request, not finalized", perform(std::nullopt, false, true), {}, "unavailable"},
        {"no request, finalized", perform(std::nullopt, true, true), {}, "done"},
        {"approve", perform(named, false, true), {"approve"}, "done"},
        {"reject", perform(named, false, false), {"reject"}, "done"},
        {"decision under way", perform(pending, false, false), {}, "other"},
        {"approve two accesses", perform(requestWith({"A", "B"}), false, true), {}, "other"},
        {"reject two accesses", perform(requestWith({"A", "B"}), false, false), {"reject"}, "done"},
        {"approve needing an item", perform(unnamed, false, true), {"review"}, "itemAmbiguous"},
        {"reject needing an item", perform(unnamed, false, false), {"reject"}, "done"},
        {"item not found on approve", perform(named, false, true, RealmDecisionFailure::itemNotFound),
         {"approve", "review"}, "itemNotFound"},
        {"item ambiguous on reject", perform(named, false, false, RealmDecisionFailure::itemAmbiguous), {"reject"},
         "itemAmbiguous"},
        {"expired", perform(named, false, true, RealmDecisionFailure::expired), {"approve"}, "expired"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run.calls, c.calls) << c.name;
        EXPECT_EQ(c.run.outcome, c.outcome) << c.name;
    }
}

}  // namespace activity_decision_test
}  // namespace
}  // namespace velthor::activity
