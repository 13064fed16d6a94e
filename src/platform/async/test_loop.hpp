#pragma once
// A deterministic executor for tests: one io_context run by the test's own thread
// until nothing is ready, and a ManualClock whose advance() runs it after every
// wake-up. No real time passes; the order of steps is fully reproducible.
//
//   TestLoop loop;
//   auto task = spawn(loop.executor(), work(loop.clock()));
//   loop.runUntilIdle();            // every task runs until it waits
//   loop.advance(5s);               // sleepers due within 5 s wake, in order
//   int v = loop.run(compute());    // spawn, run until idle, answer (or throw)
//   loop.run(valueAfter(loop.clock(), 1s, 7)) throws: it still sleeps
//   auto t = spawn(loop.executor(), valueAfter(loop.clock(), 1s, 7));
//   loop.finish(t) == 7             // advances through the sleeps until t ends

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace velthor::platform::async {

// An operation that answers `value` after sleeping `delay` on `clock`.
template <class T>
asio::awaitable<T> valueAfter(Clock& clock, Clock::Duration delay, T value) {
    co_await clock.sleepFor(delay);
    co_return value;
}

class TestLoop {
public:
    // The manual clock starts at `start` (a plausible wall-clock time by default,
    // so that it can stand in for every clock).
    explicit TestLoop(Clock::TimePoint start = Clock::TimePoint(std::chrono::seconds(1'700'000'000)));
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;
    ~TestLoop();

    asio::io_context& context() noexcept { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    ManualClock& clock() noexcept { return clock_; }

    // Runs ready handlers until none is left; answers how many ran.
    std::size_t runUntilIdle();
    void advance(Clock::Duration by) { clock_.advance(by); }

    // Spawns `operation`, runs until idle and answers its outcome. Throws
    // std::logic_error when it is still waiting (for time or for another task).
    template <class T>
    T run(asio::awaitable<T> operation) {
        return run(detail::asBody(std::move(operation)));
    }
    template <detail::Body F>
    detail::BodyResult<F> run(F body) {
        auto task = spawn(executor(), std::move(body));
        runUntilIdle();
        if (!task.isFinished()) {
            throw std::logic_error("TestLoop::run: the operation is still suspended");
        }
        return task.takeResult();
    }

    // Runs the loop until `task` has finished, advancing the clock from one sleeper's
    // deadline to the next while the task waits, and answers its outcome (its value
    // moved out, or its error rethrown). Throws std::logic_error when the task waits
    // with nobody asleep (for another task or an outside event that never comes).
    template <class T>
    T finish(const Task<T>& task) {
        runUntilIdle();
        while (!task.isFinished()) {
            if (clock_.sleeperCount() == 0) {
                throw std::logic_error("TestLoop::finish: the task waits and nobody sleeps");
            }
            clock_.advanceTo(clock_.nextDeadline());
        }
        return task.takeResult();
    }

private:
    asio::io_context context_;
    ManualClock clock_;  // declared after the context: its sleepers go first
};

}  // namespace velthor::platform::async
