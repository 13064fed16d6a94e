// The app's core start as the live RealmAppIO sees it: the first snapshot load
// waits for the lifecycle's start, and a start that fails reaches the load as
// the core's unavailable error, with nothing sent to the core.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/realm_app_client.hpp"
#include "app/shell/core_start.hpp"
#include "protocol/mac_core_identity.hpp"
#include "protocol/realm_reply.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/user_defaults.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::shell {
namespace {
namespace core_start_test {

using namespace std::chrono_literals;
using platform::async::TestLoop;

// A lifecycle over a service that registers at once and an identity that
// takes five seconds of the loop's clock; the live RealmAppIO with a core
// that answers one snapshot page.
struct CoreStartBench {
    TestLoop loop;
    bool hasExecutable = true;
    int registrations = 0;
    std::vector<std::string> diagnostics{};
    int requests = 0;
    int status = 0;  // notRegistered
    std::shared_ptr<lifecycle::MacCoreLifecycle> lifecycle = lifecycle::MacCoreLifecycle::make(
        loop.executor(),
        lifecycle::MacCoreLifecycleDependencies{
            .agent =
                [this] {
                    return lifecycle::MacCoreAgent{.status = [this] { return status; },
                                        .registerAgent =
                                            [this] {
                                                ++registrations;
                                                status = 1;  // enabled
                                            },
                                        .unregisterAgent = []() -> asio::awaitable<void> { co_return; }};
                },
            .bundleRoot = "/opt/velthor",
            .executable = [this]() -> std::optional<std::filesystem::path> {
                if (!hasExecutable) return std::nullopt;
                return std::filesystem::path("/opt/velthor/bin/Velthor");
            },
            .identity = [this](lifecycle::MacCoreArtifact) -> asio::awaitable<std::string> {
                co_await loop.clock().sleepFor(5s);
                co_return "sha256:" + std::string(64, 'c');
            },
            .defaults = std::make_shared<platform::InMemoryUserDefaults>(),
            .diagnostic = [this](const std::string& line) { diagnostics.push_back(line); },
        });

    CoreStartBench() { installLifecycleCoreStart(lifecycle); }
    ~CoreStartBench() { installLifecycleCoreStart(nullptr); }

    clients::RealmAppIO io() {
        clients::RealmAppIO io = clients::RealmAppIO::live();
        io.clock = std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock());
        io.perform = [this](base::Bytes, std::optional<platform::async::Clock::Duration>,
                            protocol::MacCoreClientRole) -> asio::awaitable<base::Bytes> {
            ++requests;
            schema::RealmSnapshot snapshot;
            snapshot.enabled = true;
            snapshot.realm = "realm-one";
            protocol::MacRealmSnapshotPage page;
            page.payload = schema::encodeJsonData(snapshot);
            co_return schema::encodeJsonData(page);
        };
        return io;
    }
};

TEST(CoreStartTest, TheFirstSnapshotLoadWaitsForTheCoreToStart) {
    CoreStartBench bench;
    const clients::RealmAppIO io = bench.io();
    auto load = platform::async::spawn(bench.loop.executor(), io.loadRealmSnapshot());
    bench.loop.runUntilIdle();
    EXPECT_EQ(bench.requests, 0) << "nothing reaches the core before it started";
    bench.loop.advance(4s);
    EXPECT_EQ(bench.requests, 0);
    EXPECT_FALSE(load.isFinished());
    bench.loop.advance(1s);
    ASSERT_TRUE(load.isFinished());
    EXPECT_EQ(load.takeResult().realm, "realm-one");
    EXPECT_EQ(bench.registrations, 1);
    EXPECT_EQ(bench.requests, 1);
    // Started once: a later load goes straight to the core.
    auto again = platform::async::spawn(bench.loop.executor(), io.loadRealmSnapshot());
    bench.loop.runUntilIdle();
    ASSERT_TRUE(again.isFinished());
    EXPECT_EQ(bench.registrations, 1);
    EXPECT_EQ(bench.requests, 2);
}

TEST(CoreStartTest, AFailedStartReportsTheCoresUnavailableErrorAndIsRetriedByTheNextLoad) {
    CoreStartBench bench;
    bench.hasExecutable = false;
    const clients::RealmAppIO io = bench.io();
    auto load = platform::async::spawn(bench.loop.executor(), io.loadRealmSnapshot());
    bench.loop.runUntilIdle();
    ASSERT_TRUE(load.isFinished());
    try {
        load.takeResult();
        ADD_FAILURE() << "the load succeeded without a core";
    } catch (const protocol::MacCoreIPCError& error) {
        EXPECT_EQ(error.code(), protocol::MacCoreIPCErrorCode::unavailable);
    }
    EXPECT_EQ(bench.requests, 0);
    // The executable is back: the next load starts the core and is served.
    bench.hasExecutable = true;
    auto next = platform::async::spawn(bench.loop.executor(), io.loadRealmSnapshot());
    bench.loop.advance(5s);
    ASSERT_TRUE(next.isFinished());
    EXPECT_NO_THROW(next.takeResult());
    EXPECT_EQ(bench.registrations, 1);
    EXPECT_EQ(bench.requests, 1);
}

}  // namespace core_start_test
}  // namespace
}  // namespace velthor::app::shell
