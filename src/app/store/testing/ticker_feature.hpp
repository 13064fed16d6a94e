#pragma once
// A small feature shared by the store tests: a ticker, a loader and a few plain
// actions (its reducer is compiled once, in ticker_feature_test.cpp).

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/store/store.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::store::test_feature {

// A small feature: a ticker, a loader and a few plain actions.
enum class CancelID { ticker, load };

struct StartTicker {
    bool cancelInFlight = true;
    bool operator==(const StartTicker&) const = default;
};
struct Tick {
    bool operator==(const Tick&) const = default;
};
struct StopTicker {
    bool operator==(const StopTicker&) const = default;
};
struct Load {
    bool operator==(const Load&) const = default;
};
struct Loaded {
    int value = 0;
    bool operator==(const Loaded&) const = default;
};
struct Log {
    std::string text;
    std::vector<std::string> then;  // sent, in this order, as effects
    bool operator==(const Log&) const = default;
};
struct Remote {
    bool operator==(const Remote&) const = default;
};

using Action = std::variant<StartTicker, Tick, StopTicker, Load, Loaded, Log, Remote>;

struct State {
    int ticks = 0;
    int loaded = 0;
    std::vector<std::string> log;
    bool operator==(const State&) const = default;
};

// Where the Remote effect leaves its Send, so that a test can call it from
// another thread.
struct RemoteSlot {
    std::optional<Send<Action>> send;
};

Reducer<State, Action> feature(std::shared_ptr<RemoteSlot> remote = std::make_shared<RemoteSlot>());

// Test dependencies with the loop's clock as the continuous clock.
DependencyValues withClock(platform::async::TestLoop& loop);

}  // namespace velthor::app::store::test_feature
