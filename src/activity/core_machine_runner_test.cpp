// The machine runner with a small test machine on the deterministic executor.

#include "activity/core_machine_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/actor.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"

namespace velthor::activity {
namespace {

using namespace std::chrono_literals;
using platform::async::Clock;
using platform::async::TestLoop;

// Each event is a word; the state is the list of words seen. The commands are
// given by the event itself.
struct WordMachine {
    struct Command {
        enum class Kind { send, run, cancel, finish, none } kind = Kind::none;
        std::string key;
        std::string word;      // for send: the event; for run: the event the operation answers
        int delaySeconds = 0;  // for run
        bool answers = true;   // for run: false means the operation answers no event
        // For run: the operation throws this instead of answering ("" throws nothing).
        std::string throws;
        bool operator==(const Command&) const = default;
    };
    struct Event {
        std::string word;
        std::vector<Command> commands;
    };
    using State = std::vector<std::string>;

    static std::vector<Command> reduce(State& state, Event event) {
        state.push_back(event.word);
        return event.commands;
    }
};
static_assert(StateMachine<WordMachine>);

using Runner = CoreMachineRunner<WordMachine, std::string>;
using Command = WordMachine::Command;

// The owner: an actor that applies events on its strand.
class Owner : public platform::async::Actor, public std::enable_shared_from_this<Owner> {
public:
    Owner(const asio::any_io_executor& executor, Clock& clock) : Actor(executor), runner({}, executor), clock_(clock) {}

    void applyHere(WordMachine::Event event) {
        std::weak_ptr<Owner> weak = weak_from_this();
        runner.apply(
            std::move(event),
            [weak, dropped = dropped](WordMachine::Event e) -> asio::awaitable<void> {
                if (auto self = weak.lock()) {
                    // Named: g++ 12 destroys lambda temporaries of a co_await expression twice.
                    auto step = [self, e = std::move(e)]() mutable { self->applyHere(std::move(e)); };
                    co_await self->isolated(std::move(step));
                } else {
                    dropped->push_back(e.word);
                }
            },
            [this](const Command& command) { return effect(command); });
    }

    asio::awaitable<void> apply(WordMachine::Event event) {
        return isolated([this, event = std::move(event)]() mutable { applyHere(std::move(event)); });
    }

    Runner runner;
    int operationsStarted = 0;
    // Events that came back after the owner had gone (shared: outlives the owner).
    std::shared_ptr<std::vector<std::string>> dropped = std::make_shared<std::vector<std::string>>();

private:
    Runner::Effect effect(const Command& command) {
        switch (command.kind) {
            case Command::Kind::send:
                return Runner::Effect::send(WordMachine::Event{command.word, {}});
            case Command::Kind::run: {
                Clock* clock = &clock_;
                int* started = &operationsStarted;
                const Command copy = command;
                return Runner::Effect::run(
                    command.key,
                    [clock, started, copy]() -> asio::awaitable<std::optional<WordMachine::Event>> {
                        ++*started;
                        co_await clock->sleepFor(std::chrono::seconds(copy.delaySeconds));
                        if (copy.throws == "cancelled") {
                            throw platform::async::TaskCancelled();
                        }
                        if (!copy.throws.empty()) {
                            throw std::runtime_error(copy.throws);
                        }
                        if (!copy.answers) {
                            co_return std::nullopt;
                        }
                        co_return WordMachine::Event{copy.word, {}};
                    },
                    [word = command.word] { return WordMachine::Event{"failed " + word, {}}; });
            }
            case Command::Kind::cancel:
                return Runner::Effect::cancel(command.key);
            case Command::Kind::finish:
                return Runner::Effect::finish(command.key);
            case Command::Kind::none:
                break;
        }
        return Runner::Effect::none();
    }

    Clock& clock_;
};

Command send(std::string word) {
    return {Command::Kind::send, "", std::move(word), 0, true, ""};
}
Command run(std::string key, std::string word, int delay, bool answers = true) {
    return {Command::Kind::run, std::move(key), std::move(word), delay, answers, ""};
}
Command failing(std::string key, std::string word, std::string throws) {
    Command command = run(std::move(key), std::move(word), 1);
    command.throws = std::move(throws);
    return command;
}
Command cancel(std::string key) {
    return {Command::Kind::cancel, std::move(key), "", 0, true, ""};
}
Command finish(std::string key) {
    return {Command::Kind::finish, std::move(key), "", 0, true, ""};
}

class CoreMachineRunnerTest : public ::testing::Test {
protected:
    void apply(std::string word, std::vector<Command> commands) {
        loop.run(owner->apply(WordMachine::Event{std::move(word), std::move(commands)}));
    }
    std::vector<std::string> seen() const { return owner->runner.state; }

    TestLoop loop;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>(loop.executor(), loop.clock());
};

TEST_F(CoreMachineRunnerTest, SendIsAppliedDepthFirstBeforeTheNextCommand) {
    apply("a", {send("b"), run("k", "done", 1)});
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(owner->runner.tasks.size(), 1u);
    loop.advance(1s);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "done"}));
    // The finished task stays recorded until the machine finishes it.
    EXPECT_EQ(owner->runner.tasks.size(), 1u);
    apply("finish", {finish("k")});
    EXPECT_TRUE(owner->runner.tasks.empty());
}

TEST_F(CoreMachineRunnerTest, ASecondRunUnderTheSameKeyCancelsTheFirst) {
    apply("a", {run("k", "first", 5), run("k", "second", 1)});
    ASSERT_EQ(owner->runner.tasks.size(), 1u);
    loop.advance(10s);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "second"}));
    // The first never ran its operation: it was cancelled before its first step.
    EXPECT_EQ(owner->operationsStarted, 1);
}

TEST_F(CoreMachineRunnerTest, AnEventOfACancelledTaskIsDiscarded) {
    apply("a", {run("k", "late", 2)});
    EXPECT_EQ(owner->operationsStarted, 1);
    apply("stop", {cancel("k")});
    EXPECT_TRUE(owner->runner.tasks.empty());
    loop.advance(5s);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "stop"}));
}

TEST_F(CoreMachineRunnerTest, CancelAndFinishWithoutATaskChangeNothing) {
    apply("a", {cancel("x"), finish("y"), Command{}});
    EXPECT_EQ(seen(), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(owner->runner.tasks.empty());
}

TEST_F(CoreMachineRunnerTest, FinishForgetsATaskWithoutCancellingIt) {
    apply("a", {run("k", "still", 1)});
    apply("b", {finish("k")});
    EXPECT_TRUE(owner->runner.tasks.empty());
    loop.advance(1s);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "still"}));
}

TEST_F(CoreMachineRunnerTest, AnOperationWithoutEventSendsNothingAndStaysRecorded) {
    apply("a", {run("k", "never", 1, false)});
    loop.advance(1s);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(owner->runner.tasks.size(), 1u);
    EXPECT_TRUE(owner->runner.tasks.at("k").isFinished());
}

TEST_F(CoreMachineRunnerTest, AThrowingOperationIsLoggedByTypeAndAnsweredWithItsFailureEvent) {
    auto capture = std::make_shared<platform::CapturingLogSink>();
    platform::ScopedLogSink scope(capture);
    apply("a", {failing("k", "done", "request bytes SECRET-41")});
    loop.advance(1s);
    // The machine is not left waiting: it learns of the failure.
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "failed done"}));
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::LogLevel::error);
    EXPECT_EQ(lines[0].category, "core");
    EXPECT_EQ(lines[0].message, "machine operation: unexpected std::runtime_error");
}

// The task was not cancelled: a cancellation the operation ended with for
// reasons of its own is its failure, and the machine learns of it.
TEST_F(CoreMachineRunnerTest, AnOperationEndedByACancellationOfItsOwnIsAnsweredWithItsFailureEvent) {
    auto capture = std::make_shared<platform::CapturingLogSink>();
    platform::ScopedLogSink scope(capture);
    apply("a", {failing("k", "done", "cancelled")});
    loop.advance(1s);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "failed done"}));
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "machine operation: unexpected velthor::platform::async::TaskCancelled");
}

TEST_F(CoreMachineRunnerTest, EventsOfAGoneOwnerAreDropped) {
    apply("a", {run("k", "late", 1)});
    const auto task = owner->runner.tasks.at("k");
    const auto dropped = owner->dropped;
    const std::weak_ptr<Owner> gone = owner;
    owner.reset();  // the runner and its task handles go with it; the task does not
    ASSERT_TRUE(gone.expired());
    EXPECT_FALSE(task.isFinished());
    loop.advance(1s);  // the task ends without anyone to tell
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(*dropped, (std::vector<std::string>{"late"})) << "the event came back and found no owner";
}

}  // namespace
}  // namespace velthor::activity
