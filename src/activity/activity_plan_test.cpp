/*
 * Checks the activity plan against small hand-built inputs around a fixed time. The helpers make
 * requests, the content that shows them, and running activities, so a test can place a stale date
 * or an expiry just before, at or after now and read the effect from the plan. The tests go from
 * an empty surface through the fate of the kept activity, broker counts and expiry to the ranking
 * order.
 */
#include "activity/activity_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace velthor::activity {
namespace {
namespace activity_plan_test {

using Plan = RealmActivityPlan;
using Running = RealmActivityPlan::Running;
using Request = schema::RealmPresentationRequest;

constexpr std::int64_t kNow = 1'000;

// A digest of 0 stands for the default, id + 100, so request 1 gets 101. Passing another digest
// gives a request with the same id that must not match.
Request pendingRequest(std::uint8_t id, std::int64_t expiresAt, std::uint8_t digest = 0) {
    Request request;
    request.operation = "access";
    request.requestID = base::Bytes{id};
    request.digest = base::Bytes{static_cast<std::uint8_t>(digest == 0 ? id + 100 : digest)};
    request.expiresAt = expiresAt;
    return request;
}

// Equals what the plan builds for a matched request when no broker count is held, so it serves
// both as shown content and as expected update.
RealmActivityContent showing(const Request& request, std::int64_t count = 1) {
    return RealmActivityContent{std::nullopt, count, RealmActivitySummary::make(request, true), false};
}

// Passes only the whole stale date, leaving the constructor to derive the fractional one.
Running running(std::string id, RealmActivityContent content, std::optional<std::int64_t> staleDate = {},
                bool isStale = false) {
    return Running(std::move(content), std::move(id), isStale, staleDate, std::nullopt);
}

std::string idText(const Request& request) { return base::encodeBase64URL(request.requestID); }

TEST(ActivityPlanTest, NothingRunning) {
    EXPECT_EQ(Plan::plan({}, {}, {}, {}, kNow), Plan{});
    const std::vector<Request> three{pendingRequest(1, 1'100), pendingRequest(2, 1'200), pendingRequest(3, 1'300)};
    // The token belongs to an activity that is not running, so the plan must not pick it up.
    const Plan plan = Plan::plan({}, three, {}, {{"a", base::Bytes{1}}}, kNow);
    ASSERT_TRUE(plan.start.has_value());
    EXPECT_EQ(plan.start->pendingCount, 3);
    EXPECT_EQ(plan.start->summary, RealmActivitySummary::make(three[0], true));
    EXPECT_EQ(plan.expiry, 1'100);
    EXPECT_EQ(plan.token, std::nullopt);
    EXPECT_EQ(plan.keptID, std::nullopt);
}

TEST(ActivityPlanTest, KeptActivityOutcomes) {
    const Request first = pendingRequest(1, 1'100);
    const Request second = pendingRequest(2, 1'200);
    const Request gone = pendingRequest(9, 1'500);
    const Plan::Tokens tokens{{"k", base::Bytes{7}}};
    const Running other = running("z", showing(second));

    {  // Fresh, its request live but not pending: kept unchanged, the other ended.
        // The shown request runs until 1500 and is not finalized, so it stays although only
        // request 1 is pending. Of the candidates 1100, 1400 and 1500, the pending expiry comes
        // first.
        const Plan plan = Plan::plan({running("k", showing(gone), 1'400), other}, {first}, {}, tokens, kNow);
        EXPECT_EQ(plan.endingIDs(), std::vector<std::string>{"z"});
        EXPECT_EQ(plan.keptID, "k");
        EXPECT_EQ(plan.update, std::nullopt);
        EXPECT_EQ(plan.token, base::Bytes{7});
        EXPECT_EQ(plan.expiry, 1'100);
    }
    {  // Stale (stale date equal to now), nothing pending: the others, then it, ended.
        const Plan plan = Plan::plan({running("k", showing(first), kNow), other}, {}, {}, tokens, kNow);
        EXPECT_EQ(plan.endingIDs(), (std::vector<std::string>{"z", "k"}));
        EXPECT_EQ(plan.keptID, std::nullopt);
        EXPECT_EQ(plan.expiry, std::nullopt);
        EXPECT_EQ(plan.token, std::nullopt);
    }
    {  // Stale with requests pending: always updated, even to the same content.
        // No stale date is given, so the stale mark alone must force the update; the update in
        // turn carries no stale date.
        const Plan plan = Plan::plan({running("k", showing(first), std::nullopt, true)}, {first}, {}, tokens, kNow);
        EXPECT_EQ(plan.update, showing(first));
        EXPECT_EQ(plan.updating->id(), "k");
        EXPECT_EQ(plan.updateStaleDate, std::nullopt);
    }
    {  // Matched and equal: no update, expiry from the stale date and the shown summary.
        const Plan plan = Plan::plan({running("k", showing(first), 1'050)}, {first}, {}, {}, kNow);
        EXPECT_EQ(plan.keptID, "k");
        EXPECT_EQ(plan.update, std::nullopt);
        EXPECT_EQ(plan.updateStaleDate, std::nullopt);
        // The candidates are 1100 from the pending request, 1050 from the stale date and 1100 from
        // the summary.
        EXPECT_EQ(plan.expiry, 1'050);
        EXPECT_EQ(plan.token, std::nullopt) << "no token for the kept id";
    }
    {  // Matched with a new count: updated, keeping the stale date.
        const Plan plan = Plan::plan({running("k", showing(first), 1'050)}, {first, second}, {}, {}, kNow);
        // Only the count differs, 1 shown against 2 pending, which is enough for an update.
        EXPECT_EQ(plan.update, showing(first, 2));
        EXPECT_EQ(plan.updateStaleDate, 1'050);
    }
    {  // Same id, another digest: no match; kept while live, replaced when finalized or expired.
        const Request forged = pendingRequest(1, 1'100, 55);
        // The shown request is still live until 1100, so the digest mismatch alone does not
        // replace it.
        EXPECT_EQ(Plan::plan({running("k", showing(forged))}, {first}, {}, {}, kNow).update, std::nullopt);
        // Finalized ids are compared without the digest, so the id of request 1 also finishes the
        // shown one.
        EXPECT_EQ(Plan::plan({running("k", showing(forged))}, {first}, {idText(first)}, {}, kNow).update,
                  showing(first));
        const Request expired = pendingRequest(1, kNow, 55);
        // The time test is now < expiresAt, and 1000 < 1000 fails.
        EXPECT_EQ(Plan::plan({running("k", showing(expired))}, {first}, {}, {}, kNow).update, showing(first))
            << "an expiry equal to now counts as expired";
        EXPECT_EQ(Plan::plan({running("k", showing(expired))}, {}, {}, {}, kNow).endingIDs(),
                  std::vector<std::string>{"k"});
    }
}

TEST(ActivityPlanTest, BrokerCountsAndPackets) {
    const std::vector<Request> two{pendingRequest(1, 1'100), pendingRequest(2, 1'200)};
    RealmActivityContent broker = showing(two[0], 5);
    broker.packet = "cGFja2V0";
    const Plan raised = Plan::plan({running("k", broker)}, two, {}, {}, kNow);
    // The summary already matches request 1, yet there must be an update, because the packet is
    // dropped and the retain flag is set.
    ASSERT_TRUE(raised.update.has_value());
    EXPECT_EQ(raised.update->packet, std::nullopt);
    EXPECT_EQ(raised.update->pendingCount, 5);
    EXPECT_TRUE(raised.update->retainsBrokerCount);

    std::vector<Request> five = two;
    for (std::uint8_t id = 3; id <= 5; ++id) five.push_back(pendingRequest(id, 1'300));
    // Five requests are pending against a broker count of 5, so nothing has to be held and the
    // flag stays clear.
    const Plan counted = Plan::plan({running("k", broker)}, five, {}, {}, kNow);
    EXPECT_EQ(counted.update->pendingCount, 5);
    EXPECT_FALSE(counted.update->retainsBrokerCount);

    // The same counts as in the first plan, 5 shown and 2 pending, but with neither packet nor
    // retain flag the shown count may fall.
    const Plan local = Plan::plan({running("k", showing(two[0], 5))}, two, {}, {}, kNow);
    EXPECT_EQ(local.update->pendingCount, 2) << "not broker-counted: the pending count";
    EXPECT_FALSE(local.update->retainsBrokerCount);

    // A packet without a summary has no request to match or keep alive, so it is replaced when
    // something is pending and ended when nothing is.
    const RealmActivityContent unopened{"cGFja2V0", 3, std::nullopt, false};
    EXPECT_EQ(Plan::plan({running("k", unopened)}, two, {}, {}, kNow).update,
              RealmActivityContent::fromPendingRequests(two));
    EXPECT_EQ(Plan::plan({running("k", unopened)}, {}, {}, {}, kNow).endingIDs(), std::vector<std::string>{"k"});
}

TEST(ActivityPlanTest, ExpiryIgnoresPastCandidates) {
    const Request late = pendingRequest(1, 2'000);
    // Stale date in the past does not count; the live summary and the first pending do.
    const Plan plan = Plan::plan({running("k", showing(pendingRequest(8, 1'500)), 999)}, {}, {}, {}, 998);
    // With now at 998 the stale date 999 is still ahead and comes before the summary's 1500.
    EXPECT_EQ(plan.expiry, 999);
    const Plan later = Plan::plan({running("k", showing(pendingRequest(8, 1'500)), 999)}, {late}, {}, {}, 998);
    // The new pending expiry of 2000 is later than 999, so the result does not move.
    EXPECT_EQ(later.expiry, 999);
    // At 2500 the activity is stale, but plan does not filter pending itself, so the request of
    // 2000 still keeps it. Both candidates are 2000, and neither lies after now.
    const Plan past = Plan::plan({running("k", showing(late), 900)}, {late}, {}, {}, 2'500);
    EXPECT_EQ(past.keptID, "k");
    EXPECT_EQ(past.expiry, std::nullopt) << "every candidate is past";
}

TEST(ActivityPlanTest, RunningOrderAndStaleDates) {
    const Plan::Tokens tokens{{"b", base::Bytes{1}}, {"c", base::Bytes{2}}, {"stale", base::Bytes{3}}};
    const Request r = pendingRequest(1, 1'100);
    const Running freshNoToken = running("a", showing(r));
    const Running staleWithToken = running("stale", showing(r), std::nullopt, true);
    const Running b = running("b", showing(r));
    const Running c = running("c", showing(r));
    const Running noSummary = running("n", RealmActivityContent::empty());
    const Running noSummary2 = running("m", RealmActivityContent::empty());
    EXPECT_TRUE(Plan::precedes(freshNoToken, staleWithToken, kNow, tokens));
    EXPECT_FALSE(Plan::precedes(staleWithToken, freshNoToken, kNow, tokens));
    EXPECT_TRUE(Plan::precedes(b, c, kNow, tokens)) << "equal expiries rank by id";
    EXPECT_TRUE(Plan::precedes(noSummary2, noSummary, kNow, {})) << "no summaries: by id";
    // An activity must not precede itself, as the sort needs a strict order.
    EXPECT_FALSE(Plan::precedes(b, b, kNow, tokens));
    const auto order = Plan::ordered({staleWithToken, noSummary, c, freshNoToken, b}, tokens, kNow);
    std::vector<std::string> ids;
    for (const auto& each : order) ids.push_back(each.id());
    // b and c have tokens and tie down to the id, a has a summary but no token, and n has neither.
    // The stale one comes last despite its token, because freshness is compared first.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "n", "stale"}));

    // The whole date 5 is ignored in favour of the fractional one, which rounds up to 1001.
    const Running fractional(RealmActivityContent::empty(), "x", false, 5, 1'000.2);
    EXPECT_EQ(fractional.staleDate(), 1'001);
    const Running whole(RealmActivityContent::empty(), "x", false, 1'000, std::nullopt);
    EXPECT_EQ(whole.contentStaleDate(), 1'000.0);
    EXPECT_EQ(whole.staleDate(), 1'000);
    const Running none(RealmActivityContent::empty(), "x", false, std::nullopt, std::nullopt);
    EXPECT_EQ(none.staleDate(), std::nullopt);
    EXPECT_EQ(none.contentStaleDate(), std::nullopt);
    EXPECT_TRUE(whole.matches(RealmActivityContent::empty(), 1'000.0));
    // Matching compares the fractional date exactly, so half a second is already a difference.
    EXPECT_FALSE(whole.matches(RealmActivityContent::empty(), 1'000.5));
}

}  // namespace activity_plan_test
}  // namespace
}  // namespace velthor::activity
