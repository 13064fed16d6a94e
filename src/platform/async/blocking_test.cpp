/*
 * Runs blocking bodies on their real threads and checks what comes back to the awaiting task: a
 * value, an error, or the outcome after a cancellation. The io_context is pumped in short slices,
 * because the answer arrives from another thread in real time. A shared Gate holds a body blocked
 * until the test or the stop callback opens it.
 */
#include "platform/async/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async/task.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

// Runs the context until `task` has finished (the body's thread answers in real time).
template <class T>
void runUntilFinished(asio::io_context& context, const Task<T>& task) {
    // The deadline turns a body that never answers into a failed assertion instead of a hung test
    // run.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!task.isFinished() && std::chrono::steady_clock::now() < giveUp) {
        context.run_for(5ms);
        // A context that ran out of work stays stopped, and the next run_for would return at once
        // without this.
        context.restart();
    }
    ASSERT_TRUE(task.isFinished());
}

TEST(RunBlocking, HandsOverTheValueOrTheErrorOfTheBody) {
    asio::io_context context;
    auto value = spawn(context.get_executor(), runBlocking<std::string>([] { return std::string("done"); }));
    auto error = spawn(context.get_executor(),
                       runBlocking<int>([]() -> int { throw std::invalid_argument("refused"); }));
    auto nothing = spawn(context.get_executor(), runBlocking<void>([] {}));
    runUntilFinished(context, value);
    runUntilFinished(context, error);
    runUntilFinished(context, nothing);
    EXPECT_EQ(value.result(), "done");
    EXPECT_THROW(error.result(), std::invalid_argument);
    EXPECT_NO_THROW(nothing.result());
}

// A body that blocks until stopped, then fails with the cancellation.
struct Gate {
    // Must stay declared before `open`, whose initialiser takes the future from it.
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<int> stops{0};
    std::atomic<bool> entered{false};
};

TEST(RunBlocking, CancellationStopsTheBodyOnceAndWaitsForItsOutcome) {
    asio::io_context context;
    auto gate = std::make_shared<Gate>();
    auto body = [gate]() -> int {
        gate->entered = true;
        gate->open.wait();
        throw TaskCancelled();
    };
    auto stop = [gate] {
        // Setting the promise twice would throw, so only the first call opens the gate; a surplus
        // call shows up in the count.
        if (gate->stops++ == 0) {
            gate->opened.set_value();
        }
    };
    auto task = spawn(context.get_executor(), runBlocking<int>(std::move(body), std::move(stop)));
    // Pumping until the body has entered ensures that the cancellation meets a running body.
    while (!gate->entered) {
        context.run_for(1ms);
        context.restart();
    }
    task.cancel();
    task.cancel();
    runUntilFinished(context, task);
    // This is the exception the body threw itself after the gate opened, handed over as its
    // outcome.
    EXPECT_THROW(task.result(), TaskCancelled);
    EXPECT_EQ(gate->stops.load(), 1);
}

TEST(RunBlocking, TheContextMayGoAwayWhileTheBodyStillRuns) {
    // The thread finishes after its waiter and the whole context are gone; it
    // must touch nothing of them (ASan reports any use after free).
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::promise<void>>();
    auto ended = finished->get_future();
    {
        asio::io_context context;
        auto body = [gate, finished]() -> int {
            gate->entered = true;
            gate->open.wait();
            finished->set_value();
            return 1;
        };
        // No stop callback is given, so the body stays blocked while the task and then the context
        // are destroyed at the end of the block.
        auto task = spawn(context.get_executor(), runBlocking<int>(std::move(body)));
        while (!gate->entered) {
            context.run_for(1ms);
            context.restart();
        }
    }
    gate->opened.set_value();
    // The promise is set inside the body, before the thread stores its outcome and raises the
    // signal, hence the short sleep afterwards.
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // let the thread run to its end
}

}  // namespace
}  // namespace velthor::platform::async
