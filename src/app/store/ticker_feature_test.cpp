// Not a test: the shared test feature's reducer (see ticker_feature.hpp), in a
// unit of the test executable so that its coroutines are compiled once.
#include "app/store/testing/ticker_feature.hpp"

#include <chrono>

namespace velthor::app::store::test_feature {

namespace asio = boost::asio;

using namespace std::chrono_literals;

// The returned reducer shares ownership of the slot, so a test keeps its own pointer to read what
// the Remote effect stores there.
Reducer<State, Action> feature(std::shared_ptr<RemoteSlot> remote) {
    return [remote](State& state, const Action& action) -> Effect<Action> {
        if (const auto* start = std::get_if<StartTicker>(&action)) {
            return Effect<Action>::run([](Send<Action> send, const DependencyValues& values) -> asio::awaitable<void> {
                       auto clock = values.get<ContinuousClockKey>();
                       // The loop has no exit of its own. The ticker runs until it is cancelled,
                       // and a TestStore that finishes with it still on reports a running effect.
                       for (;;) {
                           // Sleeping before sending puts the first Tick at 1 s, not at the start.
                           co_await clock->sleepFor(1s);
                           send(Tick{});
                       }
                   })
                .cancellable(CancelID::ticker, start->cancelInFlight);
        }
        if (std::holds_alternative<Tick>(action)) {
            ++state.ticks;
            return Effect<Action>::none();
        }
        if (std::holds_alternative<StopTicker>(action)) {
            // Remote runs under CancelID::load too, so StopTicker ends it as well as a Load;
            // RemoteEffectTest cancels its effect this way.
            return Effect<Action>::merge(Effect<Action>::cancel(CancelID::ticker), Effect<Action>::cancel(CancelID::load));
        }
        if (std::holds_alternative<Load>(action)) {
            return Effect<Action>::run([](Send<Action> send, const DependencyValues& values) -> asio::awaitable<void> {
                       co_await values.get<ContinuousClockKey>()->sleepFor(5s);
                       send(Loaded{7});
                   })
                .cancellable(CancelID::load);
        }
        if (const auto* loaded = std::get_if<Loaded>(&action)) {
            state.loaded = loaded->value;
            return Effect<Action>::none();
        }
        if (const auto* log = std::get_if<Log>(&action)) {
            state.log.push_back(log->text);
            std::vector<Effect<Action>> sends;
            for (const auto& next : log->then) {
                // The follow-ups carry an empty list, so the chain stops after one level: Log{"a",
                // {"b", "c"}} leaves a, b, c in the log.
                sends.push_back(Effect<Action>::send(Log{next, {}}));
            }
            return Effect<Action>::merge(std::move(sends));
        }
        if (std::holds_alternative<Remote>(action)) {
            return Effect<Action>::run([remote](Send<Action> send, const DependencyValues& values) -> asio::awaitable<void> {
                       // Stored before the sleep, so the slot is filled once the loop is idle. The
                       // hour's sleep keeps the effect alive, because a Send used after its effect
                       // has ended is reported and dropped.
                       remote->send = send;
                       co_await values.get<ContinuousClockKey>()->sleepFor(1h);
                   })
                .cancellable(CancelID::load);
        }
        // The branches above cover every alternative of Action; one added without a branch would
        // end here and change nothing.
        return Effect<Action>::none();
    };
}

DependencyValues withClock(platform::async::TestLoop& loop) {
    DependencyValues values(DependencyContext::test);
    // The empty owner makes this a pointer that never deletes the clock, so the loop must outlive
    // every store built with these values.
    values.set<ContinuousClockKey>(std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock()));
    return values;
}

}  // namespace velthor::app::store::test_feature
