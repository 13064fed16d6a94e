#pragma once
// A store for tests that checks every step: the exact state after each action
// sent, and the exact actions that effects send back, with their states.
//
//   TestLoop loop;
//   TestStore<State, Action> store(loop, State{}, reducer, [&](DependencyValues& d) {
//       d.set<UuidGenerator>(UuidGenerator::incrementing());
//   });
//   store.send(Action{Task{}}, [](State& s) { s.ticking = true; });
//   store.advance(1s);
//   store.receive(Action{Tick{}}, [](State& s) { s.ticks = 1; });
//   store.send(Action{Stop{}}, [](State& s) { s.ticking = false; });
//   store.finish();   // also run by the destructor
//
// - Dependencies are in the test context (clients give their test values) with
//   the loop's ManualClock as the continuous clock; `prepare` sets the rest.
// - send(action, expect): fails when actions received from effects were not
//   asserted yet; runs the reducer; the state must equal the state before it
//   changed by `expect` (no `expect`: unchanged).
// - receive(action, expect): runs the loop until idle; the oldest action that
//   effects sent must equal `action`, and the state right after it must equal
//   the previous expected state changed by `expect`.
// - outsideSender(): sends like a source outside the test (an observation);
//   what it sends is received.
// - finish(): runs the loop until idle; fails on actions not received and on
//   effects still running (then cancels them).
// - Every failure is reported as an issue (testing/issue_capture.hpp turns them
//   into test failures). State and Action need ==; they are printed in failures
//   when they can be written to an std::ostream.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include "base/source_location.hpp"
#include <sstream>
#include <string>
#include <utility>

#include "app/store/dependencies.hpp"
#include "app/store/issue_reporting.hpp"
#include "app/store/store.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::store {

namespace detail {
template <class T>
std::string describeForTest(const T& value) {
    if constexpr (requires(std::ostream& out) { out << value; }) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "(not printable)";
    }
}
}  // namespace detail

template <class State, class Action>
class TestStore {
public:
    using Expect = std::function<void(State&)>;

    TestStore(platform::async::TestLoop& loop, State initial, Reducer<State, Action> reducer,
              const std::function<void(DependencyValues&)>& prepare = {})
        : loop_(loop),
          expected_(initial),
          received_(std::make_shared<std::deque<Received>>()),
          store_(loop.executor(), std::move(initial), recording(std::move(reducer)), testDependencies(loop, prepare)) {}

    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;
    ~TestStore() {
        if (!finished_) {
            finish();
        }
    }

    StoreTask send(Action action, const Expect& expect = {},
                   base::SourceLocation location = base::SourceLocation::current()) {
        if (!received_->empty()) {
            reportIssue("Must handle " + std::to_string(received_->size()) +
                            " received action(s) before sending an action; the first: " +
                            detail::describeForTest(received_->front().action),
                        location);
        }
        *fromTest_ = true;
        auto task = store_.send(std::move(action));
        // The state right after this action: actions that its effects send at
        // once are handled before store_.send returns and are checked by receive.
        check(*afterSend_ ? **afterSend_ : store_.state(), expect, "sending", location);
        afterSend_->reset();
        return task;
    }

    void receive(const Action& action, const Expect& expect = {},
                 base::SourceLocation location = base::SourceLocation::current()) {
        loop_.runUntilIdle();
        if (received_->empty()) {
            reportIssue("Expected to receive " + detail::describeForTest(action) + ", but received none", location);
            return;
        }
        Received next = std::move(received_->front());
        received_->pop_front();
        if (!(next.action == action)) {
            reportIssue("Received " + detail::describeForTest(next.action) + " instead of " +
                            detail::describeForTest(action),
                        location);
        }
        check(next.state, expect, "receiving", location);
    }

    // What sends from outside the test and the effects (an observation of a
    // database, say): each action is handled by the store and recorded as
    // received, to be checked with receive. Does nothing once the test store
    // is gone.
    std::function<void(Action)> outsideSender() {
        return [this, alive = std::weak_ptr<void>(alive_)](Action action) {
            if (!alive.expired()) {
                store_.send(std::move(action));
            }
        };
    }

    void advance(platform::async::Clock::Duration by) { loop_.advance(by); }
    void runUntilIdle() { loop_.runUntilIdle(); }

    void finish(base::SourceLocation location = base::SourceLocation::current()) {
        finished_ = true;
        loop_.runUntilIdle();
        if (!received_->empty()) {
            std::string names;
            for (const auto& each : *received_) {
                names += " " + detail::describeForTest(each.action);
            }
            reportIssue("The store received " + std::to_string(received_->size()) +
                            " unexpected action(s):" + names,
                        location);
            received_->clear();
        }
        if (const auto running = store_.runningEffects(); running > 0) {
            reportIssue(std::to_string(running) + " effect(s) still running at the end of the test", location);
        }
        skipInFlightEffects();
    }

    // Cancels running effects without failing (a test that means to leave
    // long-lived effects behind says so).
    void skipInFlightEffects() {
        store_.cancelAllEffects();
        loop_.runUntilIdle();
    }

    const State& state() const { return store_.state(); }
    const Store<State, Action>& store() const { return store_; }
    std::size_t pendingReceived() const { return received_->size(); }

private:
    struct Received {
        Action action;
        State state;
    };

    class Inner : public Store<State, Action> {
    public:
        using Store<State, Action>::Store;
        void cancelAllEffects() { this->runtime_->cancelAll(); }
    };

    Reducer<State, Action> recording(Reducer<State, Action> reducer) {
        return [reducer = std::move(reducer), received = received_, fromTest = fromTest_, afterSend = afterSend_](
                   State& state, const Action& action) {
            auto effect = reducer(state, action);
            if (*fromTest) {
                *fromTest = false;
                *afterSend = state;
            } else {
                received->push_back(Received{action, state});
            }
            return effect;
        };
    }

    static DependencyValues testDependencies(platform::async::TestLoop& loop,
                                             const std::function<void(DependencyValues&)>& prepare) {
        DependencyValues values(DependencyContext::test);
        // The loop outlives the store: the clock is shared without ownership.
        values.set<ContinuousClockKey>(
            std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock()));
        if (prepare) {
            prepare(values);
        }
        return values;
    }

    void check(const State& actual, const Expect& expect, const char* step, const base::SourceLocation& location) {
        State expected = expected_;
        if (expect) {
            expect(expected);
        }
        if (!(expected == actual)) {
            reportIssue(std::string("State after ") + step + " differs from the expectation: expected " +
                            detail::describeForTest(expected) + ", actual " + detail::describeForTest(actual),
                        location);
        }
        expected_ = actual;
    }

    platform::async::TestLoop& loop_;
    State expected_;
    std::shared_ptr<std::deque<Received>> received_;
    std::shared_ptr<bool> fromTest_ = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<State>> afterSend_ = std::make_shared<std::optional<State>>();
    bool finished_ = false;
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
    Inner store_;
};

}  // namespace velthor::app::store
