/*
 * Exercises the actor through a small ledger whose log and balance show the order in which its
 * calls ran. Most tests drive everything from one TestLoop, where time moves only when the test
 * advances it, so the interleaving is repeatable. The last test uses a real thread pool to put the
 * strand under contention.
 */
#include "platform/async/actor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

class Ledger : public Actor {
public:
    Ledger(const asio::any_io_executor& executor, Clock& clock) : Actor(executor), clock_(clock) {}

    // Suspends in the middle: other calls run meanwhile.
    asio::awaitable<void> slowAudit() {
        // The balance is read afresh after the sleep, so the two log entries differ when deposits
        // run in between.
        return onActor([this]() -> asio::awaitable<void> {
            log_.push_back("audit starts, balance " + std::to_string(balance_));
            co_await clock_.sleepFor(1s);
            log_.push_back("audit ends, balance " + std::to_string(balance_));
        });
    }
    // One step that cannot suspend.
    asio::awaitable<int> deposit(int amount) {
        return isolated([this, amount] {
            // The balance is read first and written last, so overlapping deposits would lose
            // money: two deposits of 1 that both read 3 would both write 4 instead of reaching 5.
            const int before = balance_;
            log_.push_back("deposit " + std::to_string(amount));
            balance_ = before + amount;
            return balance_;
        });
    }
    asio::awaitable<bool> onStrand() {
        return isolated([this] { return isCurrent(); });
    }

    // This and balance() read the state without a hop to the strand, so call them only when no
    // task of the ledger can be running.
    const std::vector<std::string>& log() const { return log_; }
    int balance() const { return balance_; }

private:
    Clock& clock_;
    int balance_ = 0;
    std::vector<std::string> log_;
};

TEST(ActorTest, CallsInterleaveAtSuspensionsAndStretchesStayWhole) {
    TestLoop loop;
    Ledger ledger(loop.executor(), loop.clock());
    auto audit = spawn(loop.executor(), ledger.slowAudit());
    auto first = spawn(loop.executor(), ledger.deposit(5));
    auto second = spawn(loop.executor(), ledger.deposit(7));
    loop.runUntilIdle();
    // The audit is still asleep, because the loop's clock has not moved; its suspension must not
    // hold up the deposits.
    EXPECT_FALSE(audit.isFinished());
    // The second deposit sees the first one's result: 0 + 5 + 7 = 12.
    EXPECT_EQ(loop.run(second.value()), 12);

    loop.advance(1s);
    EXPECT_TRUE(audit.isFinished());
    EXPECT_EQ(ledger.log(), (std::vector<std::string>{"audit starts, balance 0", "deposit 5", "deposit 7",
                                                      "audit ends, balance 12"}));
    EXPECT_TRUE(loop.run(ledger.onStrand()));
}

// A caller already on the strand runs the call in place; a task spawned on the
// actor's strand is isolated to it.
TEST(ActorTest, CallsFromTheActorsOwnStrandRunInPlace) {
    TestLoop loop;
    Ledger ledger(loop.executor(), loop.clock());
    // Both deposits find the strand current and skip the post; the second returns 1 + 2 = 3.
    auto inside = spawn(ledger.strand(), [&]() -> asio::awaitable<int> {
        EXPECT_TRUE(ledger.isCurrent());
        co_await ledger.deposit(1);
        co_return co_await ledger.deposit(2);
    });
    loop.runUntilIdle();
    EXPECT_EQ(loop.run(inside.value()), 3);
}

TEST(ActorTest, TheCallersCancellationReachesTheActorBody) {
    TestLoop loop;
    Ledger ledger(loop.executor(), loop.clock());
    auto caller = spawn(loop.executor(), ledger.slowAudit());
    loop.runUntilIdle();
    // The audit is asleep on the actor's strand at this point, so the cancellation has to cross
    // from the caller's executor to the body.
    caller.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(caller.isFinished());
    EXPECT_THROW(loop.run(caller.value()), TaskCancelled);
    // No sleeper is left behind: the sleep was ended by the cancellation, as the clock was never
    // advanced.
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    EXPECT_EQ(ledger.log(), (std::vector<std::string>{"audit starts, balance 0"}));
}

// A stretch cannot notice a cancellation: it always runs whole, and its value,
// move-only or not, or its error comes back to the caller, cancelled or not.
TEST(ActorTest, AStretchRunsWholeAndItsOutcomeReturnsWhateverTheCallersCancellation) {
    TestLoop loop;
    Ledger ledger(loop.executor(), loop.clock());
    Continuation<void> gate;
    auto cancelled = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        // The empty cancellation handler leaves the wait pending when the task is cancelled, so
        // only gate.resume() lets it go on.
        co_await withContinuation<void>([&](Continuation<void> resume) { gate = resume; }, [] {});
        co_return co_await ledger.deposit(5);  // the task is cancelled by now
    });
    loop.runUntilIdle();
    cancelled.cancel();
    loop.runUntilIdle();
    // Resuming after the cancellation was delivered makes the task enter deposit() already
    // cancelled.
    gate.resume();
    auto failing = spawn(loop.executor(), ledger.isolated([]() -> int { throw std::runtime_error("refused"); }));
    auto moveOnly = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        auto box = co_await ledger.isolated([] { return std::make_unique<int>(7); });
        co_return *box;
    });
    loop.runUntilIdle();
    // The value 5 comes back rather than TaskCancelled, since the stretch has no suspension where
    // the cancellation could surface.
    EXPECT_EQ(loop.run(cancelled.value()), 5);
    EXPECT_EQ(ledger.balance(), 5);
    EXPECT_THROW(loop.run(failing.value()), std::runtime_error);
    EXPECT_EQ(loop.run(moveOnly.value()), 7);
}

// Many threads, many callers on their own strands: every stretch is serialised.
TEST(ActorTest, StretchesAreSerialisedAcrossThreads) {
    constexpr int kCallers = 8;
    constexpr int kDeposits = 200;
    ManualClock clock;
    asio::thread_pool pool(4);
    Ledger ledger(pool.get_executor(), clock);
    std::vector<Task<void>> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.push_back(spawn(pool.get_executor(), [&ledger]() -> asio::awaitable<void> {
            for (int i = 0; i < kDeposits; ++i) {
                co_await ledger.deposit(1);
            }
        }));
    }
    // After the join no pool thread touches the ledger, so the balance can be read directly; a
    // lost update would leave it below 8 * 200 = 1600.
    pool.join();  // returns once every task has ended
    for (const auto& caller : callers) {
        EXPECT_TRUE(caller.isFinished());
    }
    EXPECT_EQ(ledger.balance(), kCallers * kDeposits);
}

}  // namespace
}  // namespace velthor::platform::async
