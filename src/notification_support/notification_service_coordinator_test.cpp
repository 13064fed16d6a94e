// The coordinator in virtual time: one delivery per push within the budget, the
// best content at the deadline, removal permissions and expiry.

#include "notification_support/notification_service_coordinator.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "platform/async/test_loop.hpp"

namespace velthor::notification_support {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using Coordinator = RealmNotificationServiceCoordinator;

// Leaving `requestID` out leaves the "realm_request_id" key out of `userInfo` altogether; it does
// not store an empty value.
NotificationRequest push(const std::string& identifier, const std::string& title,
                         std::optional<std::string> requestID = std::nullopt) {
    NotificationRequest request;
    request.identifier = identifier;
    request.content.title = title;
    if (requestID) {
        request.content.userInfo["realm_request_id"] = *requestID;
    }
    return request;
}

// The suffix shows which content a push held when it was delivered: "Request" means the received
// one, "Request (rendered)" means rendering had finished.
NotificationContent renderedFrom(NotificationContent content) {
    content.title += " (rendered)";
    return content;
}

// Gives each test its own virtual-time loop, injected steps that log their calls, and handlers
// that log what was delivered and when. A test builds its coordinator with `make`, drives it
// through `loop`, then compares the logs.
class CoordinatorTest : public ::testing::Test {
protected:
    // How the injected steps behave.
    enum class Step { immediate, hangs, hangsIgnoringCancellation };

    std::shared_ptr<Coordinator> make(Step render, Step cleanup) {
        // A lambda coroutine's captures stay in the closure and are not copied into its frame. The
        // render step therefore reads `this` and `render` before it suspends, and afterwards uses
        // only its by-value parameter.
        Coordinator::Render renderStep = [this, render](NotificationContent content) -> asio::awaitable<NotificationContent> {
            ++renders;
            co_await wait(render);
            co_return renderedFrom(std::move(content));
        };
        Coordinator::Cleanup cleanupStep = [this, cleanup](std::optional<std::string> requestID, Coordinator::Instant deadline,
                                                           Coordinator::CleanupScope scope) -> asio::awaitable<void> {
            // Logged before any suspension, so a cleanup that hangs still counts as started and
            // its scope can be used by the test while it hangs.
            cleanups.push_back({requestID, deadline});
            scopes.push_back(scope);
            if (removeDuringCleanup) {
                co_await scope.removeNotifications([this] { ++removals; });
            }
            co_await wait(cleanup);
        };
        return Coordinator::make(loop.executor(), loop.clock(), Coordinator::deliveryBudget, std::move(renderStep),
                                 std::move(cleanupStep));
    }

    // `immediate` matches neither branch and finishes without suspending. The 24 h sleep far
    // exceeds the 2.5 s budget, so in these tests only cancellation ends it; the other hang lasts
    // until the test resumes the continuation stored in `held`.
    asio::awaitable<void> wait(Step step) {
        if (step == Step::hangs) {
            co_await loop.clock().sleepFor(24h);  // honours cancellation
        } else if (step == Step::hangsIgnoringCancellation) {
            co_await async::withContinuation<void>([this](async::Continuation<void> resume) { held.push_back(resume); });
        }
    }

    Coordinator::ContentHandler handler(const std::string& name) {
        return [this, name](NotificationContent content) {
            delivered.emplace_back(name, std::move(content.title));
            deliveredAt.push_back(loop.clock().now());
        };
    }

    // Declared first and so destroyed last: the logs and held continuations below go before the
    // loop, and a test's local coordinator goes before the whole fixture, which keeps the clock
    // alive for it.
    async::TestLoop loop;
    int renders = 0;
    std::vector<std::pair<std::optional<std::string>, Coordinator::Instant>> cleanups;
    std::vector<Coordinator::CleanupScope> scopes;
    // In the order the steps suspended, whichever step it was; a push whose render and cleanup
    // both hang adds two entries.
    std::vector<async::Continuation<void>> held;
    std::vector<std::pair<std::string, std::string>> delivered;  // handler, title
    std::vector<async::Clock::TimePoint> deliveredAt;
    // Read when the cleanup step runs, so a test must set it before running the loop.
    bool removeDuringCleanup = false;
    int removals = 0;
};

TEST_F(CoordinatorTest, QuickStepsDeliverTheRenderedContentAtOnce) {
    const auto start = loop.clock().now();
    auto coordinator = make(Step::immediate, Step::immediate);
    coordinator->didReceive(push("n", "Request", "abc"), handler("n"));
    EXPECT_TRUE(delivered.empty()) << "didReceive returns before any rendering";
    loop.runUntilIdle();
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::string>>{{"n", "Request (rendered)"}}));
    // Delivery happens without virtual time moving, so it came from the finished cleanup and not
    // from the time-out.
    EXPECT_EQ(deliveredAt.front(), start);
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_EQ(cleanups[0].first, "abc");
    EXPECT_EQ(cleanups[0].second, start + 2500ms);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "the timeout task was cancelled";
    // Goes well past the 2.5 s deadline, where a timeout task still alive would show up as a
    // second delivery.
    loop.advance(10s);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(CoordinatorTest, HangingRenderDeliversTheReceivedContentAtTheDeadline) {
    auto coordinator = make(Step::hangsIgnoringCancellation, Step::immediate);
    const auto start = loop.clock().now();
    NotificationRequest request = push("n", "Request", "abc");
    // A non-string entry makes the comparison cover more than the title and the request
    // identifier; the fixture's handler keeps only the title, hence the separate handler here.
    request.content.userInfo["extra"] = std::int64_t{7};
    coordinator->didReceive(request, [&](NotificationContent content) {
        EXPECT_EQ(content, request.content) << "exactly as received";
        delivered.emplace_back("n", content.title);
        deliveredAt.push_back(loop.clock().now());
    });
    loop.runUntilIdle();
    // 2499 ms is the last millisecond before the deadline; the further 1 ms reaches exactly 2500
    // ms, so the two steps pin the delivery to the deadline itself.
    loop.advance(2499ms);
    EXPECT_TRUE(delivered.empty());
    loop.advance(1ms);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(deliveredAt.front(), start + 2500ms);

    ASSERT_EQ(held.size(), 1u);
    held.front().resume();  // the render step returns late
    loop.runUntilIdle();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(cleanups.empty()) << "the cancelled worker does not go on to cleanup";
}

TEST_F(CoordinatorTest, CancellableRenderIsStoppedAtTheDeadline) {
    auto coordinator = make(Step::hangs, Step::immediate);
    coordinator->didReceive(push("n", "Request"), handler("n"));
    loop.runUntilIdle();
    // Both the timeout's sleep and the render step's 24 h sleep must be gone after this: the first
    // has elapsed, the second has to be cancelled by the delivery.
    loop.advance(2500ms);
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::string>>{{"n", "Request"}}));
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "the worker's sleep was cancelled";
    EXPECT_TRUE(cleanups.empty());
}

TEST_F(CoordinatorTest, HangingCleanupDeliversTheRenderedContentAtTheDeadline) {
    auto coordinator = make(Step::immediate, Step::hangsIgnoringCancellation);
    coordinator->didReceive(push("n", "Request"), handler("n"));
    loop.runUntilIdle();
    // Rendering alone does not deliver: the rendered content waits for cleanup to finish or for
    // the deadline.
    EXPECT_TRUE(delivered.empty());
    loop.advance(2500ms);
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::string>>{{"n", "Request (rendered)"}}));
    held.front().resume();  // cleanup returns late
    loop.runUntilIdle();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(CoordinatorTest, RemovalsRunOnlyWhileAllowed) {
    removeDuringCleanup = true;
    auto coordinator = make(Step::immediate, Step::hangsIgnoringCancellation);
    coordinator->didReceive(push("n", "Request"), handler("n"));
    loop.runUntilIdle();
    EXPECT_EQ(removals, 1) << "from the cleanup step of a rendered push, before the deadline";
    ASSERT_EQ(scopes.size(), 1u);
    // `loop.run` awaits this outside the worker, while the worker is still suspended in its
    // cleanup step.
    loop.run(scopes[0].removeNotifications([this] { ++removals; }));
    EXPECT_EQ(removals, 2) << "once per call, from any task that is not cancelled";

    loop.advance(2500ms);  // delivered by its timeout
    // Refused on two counts: the delivery has removed the push, and the clock now equals the
    // deadline, which no longer counts as before it.
    loop.run(scopes[0].removeNotifications([this] { ++removals; }));
    EXPECT_EQ(removals, 2) << "after the deadline and the delivery";
}

// The permission looks at the task that asks (a helper task of the cleanup step,
// say), not at the worker that runs the cleanup step.
TEST_F(CoordinatorTest, ARemovalFromACancelledTaskIsRefused) {
    auto coordinator = make(Step::immediate, Step::hangsIgnoringCancellation);
    coordinator->didReceive(push("n", "Request"), handler("n"));
    loop.runUntilIdle();
    ASSERT_EQ(scopes.size(), 1u);
    async::Continuation<void> go;
    auto helper = async::spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        // Parks the helper so that it can be cancelled before it asks. This wait does not end on
        // cancellation; once resumed, the helper goes on to the removal call as a cancelled task.
        co_await async::withContinuation<void>([&](async::Continuation<void> resume) { go = resume; });
        co_await scopes[0].removeNotifications([this] { ++removals; });
    });
    loop.runUntilIdle();
    helper.cancel();  // the helper is cancelled; the worker is not
    go.resume();
    loop.runUntilIdle();
    EXPECT_TRUE(helper.isFinished());
    EXPECT_EQ(removals, 0);
    EXPECT_TRUE(delivered.empty()) << "the push is still pending: the worker was not cancelled";
}

// An instance that no shared_ptr owns would never see its time-out fire (its tasks
// reach it weakly): make() is the only way to build one.
TEST_F(CoordinatorTest, OnlyMakeBuildsACoordinator) {
    // The argument list is the public constructor's without its `Passkey`. That type is private
    // and its constructor explicit, so outside code can neither name it nor pass `{}` in its
    // place.
    EXPECT_FALSE((std::is_constructible_v<Coordinator, asio::any_io_executor, async::Clock&, async::Clock::Duration,
                                          Coordinator::Render, Coordinator::Cleanup>));
    auto coordinator = make(Step::hangs, Step::immediate);
    coordinator->didReceive(push("n", "Request"), handler("n"));
    loop.runUntilIdle();
    loop.advance(Coordinator::deliveryBudget);
    EXPECT_EQ(delivered.size(), 1u) << "the time-out fires";
}

TEST_F(CoordinatorTest, ExpiryDeliversEveryPendingPushAtOnce) {
    auto coordinator = make(Step::hangsIgnoringCancellation, Step::hangsIgnoringCancellation);
    coordinator->serviceExtensionTimeWillExpire();
    EXPECT_TRUE(delivered.empty()) << "nothing pending, nothing happens";

    coordinator->didReceive(push("first", "One"), handler("first"));
    coordinator->didReceive(push("second", "Two"), handler("second"));
    loop.runUntilIdle();
    ASSERT_EQ(held.size(), 2u);
    // `held[0]` and `held[1]` are the two render steps in arrival order; the cleanup that starts
    // now adds `held[2]`. One push is thus unrendered and the other rendered when expiry comes.
    held[1].resume();  // the second push's render finishes; its cleanup then hangs
    loop.runUntilIdle();

    coordinator->serviceExtensionTimeWillExpire();
    // The loop has not run since the call, so the handlers must have been called inside it. The
    // size is checked before the map is built, because a map would hide a repeated handler name.
    ASSERT_EQ(delivered.size(), 2u) << "both at once, before any time passes";
    // Expiry delivers in the order of the identifiers' text, not of arrival, so the results are
    // looked up by handler name.
    std::map<std::string, std::string> byHandler(delivered.begin(), delivered.end());
    EXPECT_EQ(byHandler.at("first"), "One");
    EXPECT_EQ(byHandler.at("second"), "Two (rendered)");
    loop.runUntilIdle();
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "every timeout task was cancelled";
    loop.advance(10s);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(CoordinatorTest, PushesAreIndependent) {
    auto coordinator = make(Step::immediate, Step::hangsIgnoringCancellation);
    coordinator->didReceive(push("first", "One", "id-1"), handler("first"));
    // Staggers the deadlines: the first push is due at 2.5 s, the second at 1 s + 2.5 s = 3.5 s.
    loop.advance(1s);
    coordinator->didReceive(push("second", "Two", "id-2"), handler("second"));
    loop.runUntilIdle();
    ASSERT_EQ(held.size(), 2u);
    held[1].resume();  // the second cleanup finishes first
    loop.runUntilIdle();
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::string>>{{"second", "Two (rendered)"}}));
    // 1 s + 1.5 s = 2.5 s, when only the first push is still waiting.
    loop.advance(1500ms);  // the first push's deadline
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1], (std::pair<std::string, std::string>{"first", "One (rendered)"}));
    loop.advance(10s);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(renders, 2);
}

TEST_F(CoordinatorTest, ADestroyedCoordinatorCallsNoHandler) {
    auto coordinator = make(Step::hangsIgnoringCancellation, Step::immediate);
    coordinator->didReceive(push("n", "Request"), handler("n"));
    loop.runUntilIdle();
    // Drops the only strong reference while the render step hangs. The tasks' weak references do
    // not keep the coordinator alive, and its destruction does not cancel the worker.
    coordinator.reset();
    loop.advance(10s);
    held.front().resume();
    loop.runUntilIdle();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(cleanups.size(), 1u) << "a worker that was not cancelled still runs its cleanup";
}

}  // namespace
}  // namespace velthor::notification_support
