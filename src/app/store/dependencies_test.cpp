#include "app/store/dependencies.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/store/checked_continuation.hpp"
#include "app/store/reducer.hpp"
#include "app/store/store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::store {
namespace {

using namespace std::chrono_literals;
using platform::async::TestLoop;

enum class Environment { production, sandbox };

// A client in the shape the app's clients have: endpoints as std::function,
// unimplemented unless given, its own dependency key.
struct EnvironmentClient {
    using Value = EnvironmentClient;
    static constexpr std::string_view name = "environment";

    std::function<Environment()> current = unimplemented<Environment()>("EnvironmentClient.current");
    std::function<Environment()> preferred =
        unimplemented<Environment()>("EnvironmentClient.preferred", Environment::sandbox);
    std::function<asio::awaitable<int>(int)> load = unimplemented<asio::awaitable<int>(int)>("EnvironmentClient.load");
    std::function<asio::awaitable<int>(int)> count =
        unimplemented<asio::awaitable<int>(int)>("EnvironmentClient.count", 0);

    static EnvironmentClient liveValue() {
        return EnvironmentClient{[] { return Environment::production; }, [] { return Environment::production; }, {}, {}};
    }
    static EnvironmentClient testValue() { return EnvironmentClient{}; }
};

struct LiveOnly {
    using Value = int;
    static constexpr std::string_view name = "liveOnly";
    static int liveValue() { return 41; }
};

// An endpoint built without an implementation reports exactly
// "Unimplemented: '<Client>.<endpoint>'" on every call and then fails with an
// error naming the endpoint, or answers its fallback.
TEST(DependenciesTest, UnimplementedEndpointsReportTheirName) {
    testing::IssueCapture issues;
    const EnvironmentClient client;
    for (int call = 0; call < 2; ++call) {
        issues.expect("Unimplemented: 'EnvironmentClient.current'");
        try {
            client.current();
            ADD_FAILURE() << "no failure";
        } catch (const UnimplementedEndpoint& failure) {
            EXPECT_EQ(failure.endpoint(), "current");
        }
    }
    issues.expect("Unimplemented: 'EnvironmentClient.preferred'");
    EXPECT_EQ(client.preferred(), Environment::sandbox);

    TestLoop loop;
    issues.expect("Unimplemented: 'EnvironmentClient.load'");
    EXPECT_THROW(loop.run([&]() -> asio::awaitable<int> { co_return co_await client.load(1); }), UnimplementedEndpoint);
    issues.expect("Unimplemented: 'EnvironmentClient.count'");
    EXPECT_EQ(loop.run([&]() -> asio::awaitable<int> { co_return co_await client.count(1); }), 0);
    const auto reported = issues.reported();
    ASSERT_EQ(reported.size(), 5u);
    EXPECT_EQ(reported.front(), "Unimplemented: 'EnvironmentClient.current'");
}

// An issue nobody announced fails the running test.
TEST(DependenciesTest, AnUnexpectedIssueFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            testing::IssueCapture capture;
            reportIssue("Unimplemented: 'EnvironmentClient.current'");
        },
        "Issue: Unimplemented: 'EnvironmentClient.current'");
    EXPECT_NONFATAL_FAILURE(
        {
            testing::IssueCapture capture;
            capture.expect("never comes");
        },
        "Expected issue was not reported: never comes");
}

// Defaults follow the container's context and are made once per container:
// every reader of a key (two features, an effect) gets the same installed value.
// Overrides change one copy; a scope changes what reducers and the effects they
// make see, fixed when the effect is made.
TEST(DependenciesTest, ContextDefaultsOverridesAndCapture) {
    testing::IssueCapture issues;
    DependencyValues live;
    DependencyValues test(DependencyContext::test);
    EXPECT_EQ(live.get<EnvironmentClient>().current(), Environment::production);
    issues.expect("Unimplemented: 'EnvironmentClient.preferred'");
    EXPECT_EQ(test.get<EnvironmentClient>().preferred(), Environment::sandbox);
    issues.expect("Dependency 'liveOnly' has no test value");
    EXPECT_EQ(test.get<LiveOnly>(), 41);
    EXPECT_EQ(test.get<LiveOnly>(), 41) << "made once: reported once";

    DependencyValues copy = test;
    EXPECT_EQ(&copy.get<EnvironmentClient>(), &test.get<EnvironmentClient>());
    copy.set<EnvironmentClient>(EnvironmentClient::liveValue());
    EXPECT_EQ(copy.get<EnvironmentClient>().current(), Environment::production);
    EXPECT_NE(&copy.get<EnvironmentClient>(), &test.get<EnvironmentClient>());

    // Two features reading the same key in one store, one of them scoped with
    // an override; and an effect made under the override.
    struct Seen {
        std::vector<const void*> clients;
        std::vector<Environment> inEffect;
        bool operator==(const Seen&) const = default;
    };
    struct Go {
        bool operator==(const Go&) const = default;
    };
    using Act = std::variant<Go>;
    Dependency<EnvironmentClient> environment;
    Reducer<Seen, Act> reader = [environment](Seen& seen, const Act&) {
        seen.clients.push_back(&*environment);
        return Effect<Act>::none();
    };
    Reducer<Seen, Act> effectful = [](Seen& seen, const Act&) {
        return Effect<Act>::run([&seen](Send<Act>, const DependencyValues& values) -> asio::awaitable<void> {
            seen.inEffect.push_back(values.get<EnvironmentClient>().current());
            co_return;
        });
    };
    auto sandbox = [](DependencyValues& values) {
        EnvironmentClient client;
        client.current = [] { return Environment::sandbox; };
        values.set<EnvironmentClient>(client);
    };
    TestLoop loop;
    DependencyValues values(DependencyContext::test);
    values.set<EnvironmentClient>(EnvironmentClient::liveValue());
    auto body = combine<Seen, Act>(reader, reader, overridingDependencies(combine<Seen, Act>(reader, effectful), sandbox));
    Store<Seen, Act> store(loop.executor(), Seen{}, body, values);
    store.send(Go{});
    store.dependencies();  // values stay with the store
    loop.runUntilIdle();
    const auto& seen = store.state();
    ASSERT_EQ(seen.clients.size(), 3u);
    EXPECT_EQ(seen.clients[0], seen.clients[1]);
    EXPECT_NE(seen.clients[0], seen.clients[2]);
    EXPECT_EQ(seen.inEffect, (std::vector<Environment>{Environment::sandbox}));
}

// The generators that tests install count.
TEST(DependenciesTest, CountingGenerators) {
    const auto uuids = UuidGenerator::incrementing();
    EXPECT_EQ(uuids().text(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(uuids().text(), "00000000-0000-0000-0000-000000000001");
    for (int i = 2; i < 256; ++i) {
        uuids();
    }
    EXPECT_EQ(uuids().text(), "00000000-0000-0000-0000-000000000100");

    const DateGenerator::TimePoint start(std::chrono::seconds(1'700'000'000));
    const auto dates = DateGenerator::counting(start);
    EXPECT_EQ(dates.nowSeconds(), 1'700'000'000);
    EXPECT_EQ(dates.nowSeconds(), 1'700'000'001);
    EXPECT_EQ(DateGenerator::constant(start)(), start);

    testing::IssueCapture issues;
    DependencyValues test(DependencyContext::test);
    issues.expect("Unimplemented: 'uuid'");
    test.get<UuidGenerator>()();
    issues.expect("Unimplemented: 'date.now'");
    test.get<DateGenerator>()();
    issues.expect("Unimplemented: 'continuousClock.now'");
    test.get<ContinuousClockKey>()->now();
}

// A one-shot completion: the first resume wins; a second one, from any thread,
// is reported with the label and changes nothing; one released unresumed is
// reported and fails the waiter.
TEST(CheckedContinuationTest, MisuseIsReportedWithTheLabel) {
    testing::IssueCapture issues;
    TestLoop loop;
    const std::string label = "submitDecision(_:approve:reuseSeconds:selections:)";
    std::optional<CheckedContinuation<int>> kept;
    auto waiter = platform::async::spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        co_return co_await withCheckedContinuation<int>(label, [&](CheckedContinuation<int> done) { kept = done; });
    });
    loop.runUntilIdle();
    ASSERT_TRUE(kept.has_value());
    std::thread([&] { EXPECT_TRUE(kept->resume(1)); }).join();
    issues.expect("Continuation 'submitDecision(_:approve:reuseSeconds:selections:)' was resumed more than once");
    std::thread([&] { EXPECT_FALSE(kept->resume(2)); }).join();
    EXPECT_EQ(loop.finish(waiter), 1);
    kept.reset();

    auto dropped = platform::async::spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        co_await withCheckedContinuation<void>("dropped", [](CheckedContinuation<void>) {});
    });
    issues.expect("Continuation 'dropped' was released without being resumed");
    loop.runUntilIdle();
    ASSERT_TRUE(dropped.isFinished());
    EXPECT_THROW(dropped.result(), platform::async::ContinuationAbandoned);
}

}  // namespace
}  // namespace velthor::app::store
