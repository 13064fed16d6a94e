/*
 * Runs a store on a real Qt event loop and compares the threads its reducer and effect ran on with
 * the loop's own. Start launches an effect that waits for a worker thread, then for a short sleep,
 * and sends Done. The observer of the done flag then ends the loop, and the recorded threads are
 * checked.
 */
#include "app/store/qt/qt_executor.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "app/store/store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::app::store::qt {
namespace {

using namespace std::chrono_literals;

struct Start {};
struct FromWorker {};
struct Done {};
using Action = std::variant<Start, FromWorker, Done>;

struct State {
    std::vector<std::thread::id> reducerThreads;
    bool done = false;
};

// The store and its effect run on the GUI thread: the reducer, the effect's
// first step, its step after a continuation resumed by a worker thread, its step
// after a sleep on the continuous clock, and an action the worker sends.
TEST(QtExecutorTest, StoreAndEffectsRunOnTheGuiThread) {
    store::testing::IssueCapture issues;
    int argc = 1;
    char name[] = "qt_executor_test";
    // QCoreApplication refers to argc and argv for its whole life, so both are declared before it.
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const auto gui = std::this_thread::get_id();
    std::vector<std::thread::id> effectThreads;
    std::optional<std::thread> worker;

    store::Reducer<State, Action> reducer = [&](State& state, const Action& action) -> store::Effect<Action> {
        state.reducerThreads.push_back(std::this_thread::get_id());
        if (std::holds_alternative<Done>(action)) {
            state.done = true;
            return store::Effect<Action>::none();
        }
        if (!std::holds_alternative<Start>(action)) {
            return store::Effect<Action>::none();
        }
        // The body runs after the reducer has returned, so it may use the test's locals by
        // reference but not state or action.
        return store::Effect<Action>::run([&](store::Send<Action> send) -> asio::awaitable<void> {
            effectThreads.push_back(std::this_thread::get_id());
            co_await platform::async::withContinuation<void>([&](platform::async::Continuation<void> resume) {
                worker.emplace([resume, send] {
                    // Sent before the resume, so that FromWorker is on its way before the effect
                    // can go on to Done.
                    send(FromWorker{});
                    resume.resume();
                });
            });
            effectThreads.push_back(std::this_thread::get_id());
            platform::async::ContinuousClock clock;
            co_await clock.sleepFor(1ms);
            effectThreads.push_back(std::this_thread::get_id());
            send(Done{});
        });
    };

    {
        // Locals die in reverse order: the store goes before its context, and both before app.
        QtExecutionContext context(&app);
        store::Store<State, Action> store(context.get_executor(), State{}, reducer);
        auto quit = store.observe([](const State& s) { return s.done; }, [](bool) { QCoreApplication::quit(); });
        QTimer::singleShot(10s, [] { QCoreApplication::exit(1); });  // a hang fails instead of blocking
        store.send(Start{});
        EXPECT_EQ(app.exec(), 0);
        ASSERT_TRUE(store.state().done);
        // Start, FromWorker and Done make one entry each, hence three.
        EXPECT_EQ(store.state().reducerThreads, (std::vector<std::thread::id>(3, gui)));
        EXPECT_EQ(effectThreads, (std::vector<std::thread::id>(3, gui)));
        EXPECT_EQ(store.runningEffects(), 0u);
    }
    // Empty if the effect never got as far as the worker; destroying a thread still joinable would
    // terminate the process.
    if (worker) {
        worker->join();
    }
}

}  // namespace
}  // namespace velthor::app::store::qt
