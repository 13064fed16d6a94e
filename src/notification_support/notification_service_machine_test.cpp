/*
 * Checks `reduce` as a pure function: each test builds a state, feeds it events and compares the
 * resulting state and commands with exact expected values. Plain strings serve as content, so no
 * notification types are involved. `registered` builds a state directly, while `run` threads the
 * state through several events and gathers their commands. Times are fixed instants around
 * `kDeadline`, so nothing waits. The last test covers `Uuid`, whose text decides the expiry order.
 */
#include "notification_support/notification_service_machine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velthor::notification_support {
namespace {

using Machine = NotificationServiceMachine<std::string>;
using Event = Machine::Event;
using Command = Machine::Command;
using Instant = Machine::Instant;
using namespace std::chrono_literals;

// Only the first and last bytes vary; the first is enough to set the text order that the expiry
// test relies on.
Uuid uuid(std::uint8_t first, std::uint8_t last = 0) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = first;
    bytes[15] = last;
    return Uuid(bytes);
}

const Instant kDeadline = Instant(100s);

// Runs events in order from `state` and returns the final state and every
// command, in order.
std::pair<Machine::State, Machine::Commands> run(Machine::State state, const std::vector<Event>& events) {
    Machine::Commands all;
    // `reduce` receives a copy of each event, since it moves the content out of its argument and
    // the list is const.
    for (const auto& event : events) {
        auto [next, commands] = Machine::reduce(std::move(state), event);
        state = std::move(next);
        all.insert(all.end(), commands.begin(), commands.end());
    }
    return {std::move(state), std::move(all)};
}

// Bypasses `Event::received`, so a test can start from a rendered invocation without depending on
// the other transitions.
Machine::State registered(const Uuid& id, std::string content, bool rendered = false) {
    Machine::State state;
    state.invocations.emplace(id, Machine::Invocation{kDeadline, std::move(content), rendered});
    return state;
}

TEST(NotificationServiceMachineTest, FirstRegistrationAndFirstRenderingWin) {
    const Uuid a = uuid(0xA);
    // The second registration tries to move the deadline by 5 s, and the stray rendering names an
    // identifier that was never registered. Comparing the whole state shows that the deadline held
    // and that no entry appeared for the stray.
    auto [state, commands] = run({}, {Event::received(a, "push", kDeadline), Event::received(a, "again", kDeadline + 5s),
                                      Event::rendered(uuid(0xB), "stray"), Event::rendered(a, "rendered"),
                                      Event::rendered(a, "second rendering")});
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(state, registered(a, "rendered", true));
}

TEST(NotificationServiceMachineTest, CleanupMayRemoveOnlyWhileRenderedBeforeTheDeadlineAndNotCancelled) {
    const Uuid a = uuid(0xA);
    struct Case {
        const char* name;
        Machine::State state;
        Event event;
        bool allowed;
    };
    // Each refused case breaks one condition and meets the others, so a failure points to the
    // check that was lost.
    const std::vector<Case> cases = {
        {"one unit before the deadline", registered(a, "r", true),
         Event::cleanupCanRemove(a, kDeadline - 1ns, false), true},
        {"at the deadline", registered(a, "r", true), Event::cleanupCanRemove(a, kDeadline, false), false},
        {"cancelled", registered(a, "r", true), Event::cleanupCanRemove(a, kDeadline - 1s, true), false},
        {"not rendered", registered(a, "r", false), Event::cleanupCanRemove(a, kDeadline - 1s, false), false},
        {"unknown", Machine::State{}, Event::cleanupCanRemove(a, kDeadline - 1s, false), false},
    };
    for (const auto& c : cases) {
        auto [state, commands] = Machine::reduce(c.state, c.event);
        // Asking, whether allowed or refused, must leave the invocation as it was.
        EXPECT_EQ(state, c.state) << c.name;
        EXPECT_EQ(commands, c.allowed ? Machine::Commands{Command::allowRemoval(a)} : Machine::Commands{}) << c.name;
    }
}

TEST(NotificationServiceMachineTest, CleanupFinishedDeliversOnlyARenderedInvocation) {
    const Uuid a = uuid(0xA);
    auto [waiting, none] = Machine::reduce(registered(a, "push"), Event::cleanupFinished(a));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(waiting, registered(a, "push")) << "it waits for its timeout";

    auto [done, commands] = Machine::reduce(registered(a, "rendered", true), Event::cleanupFinished(a));
    EXPECT_TRUE(done.invocations.empty());
    EXPECT_EQ(commands, (Machine::Commands{Command::cancelTasks(a, false), Command::deliver(a, "rendered")}));
}

TEST(NotificationServiceMachineTest, TimeoutDeliversWhatIsHeldAndLaterEventsDoNothing) {
    const Uuid a = uuid(0xA);
    // The first event erases the entry, so the four after it find nothing. The last asks at 0 s,
    // long before the deadline and not cancelled, but the push is no longer there.
    auto [state, commands] = run(registered(a, "push"), {Event::timedOut(a), Event::rendered(a, "late"),
                                                         Event::cleanupFinished(a), Event::timedOut(a),
                                                         Event::cleanupCanRemove(a, Instant(0s), false)});
    EXPECT_TRUE(state.invocations.empty());
    EXPECT_EQ(commands, (Machine::Commands{Command::cancelTasks(a, true), Command::deliver(a, "push")}));

    auto [renderedState, renderedCommands] = Machine::reduce(registered(a, "rendered", true), Event::timedOut(a));
    EXPECT_EQ(renderedCommands, (Machine::Commands{Command::cancelTasks(a, true), Command::deliver(a, "rendered")}));
}

TEST(NotificationServiceMachineTest, ExpiryCancelsThenDeliversAllInIdentifierTextOrder) {
    const Uuid a = uuid(0x0A);
    const Uuid b = uuid(0x0B, 1);
    const Uuid c = uuid(0xC0);
    ASSERT_LT(a.text(), b.text());
    ASSERT_LT(b.text(), c.text());
    // Registered as C, A, B, so the expected A, B, C order cannot come from arrival. Only B is
    // rendered, which shows that expiry sends the content each invocation holds.
    auto [state, commands] =
        run({}, {Event::received(c, "C", kDeadline), Event::received(a, "A", kDeadline), Event::received(b, "B", kDeadline),
                 Event::rendered(b, "B rendered"), Event::expired()});
    EXPECT_TRUE(state.invocations.empty());
    EXPECT_EQ(commands, (Machine::Commands{Command::cancelTasks(a, true), Command::cancelTasks(b, true),
                                           Command::cancelTasks(c, true), Command::deliver(a, "A"),
                                           Command::deliver(b, "B rendered"), Command::deliver(c, "C")}));

    auto [empty, nothing] = Machine::reduce({}, Event::expired());
    EXPECT_TRUE(empty.invocations.empty());
    EXPECT_TRUE(nothing.empty());
}

TEST(UuidTest, TextAndRandomBits) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps the low eight bits: i = 1 gives 0xF7, and i = 2 gives 0x108, stored as
        // 0x08. The sixteen bytes are distinct, so a swapped or dropped byte would change the
        // text.
        bytes[i] = static_cast<std::uint8_t>(0xE6 + i * 0x11);
    }
    EXPECT_EQ(Uuid(bytes).text(), "E6F70819-2A3B-4C5D-6E7F-90A1B2C3D4E5");
    const Uuid random = Uuid::random();
    // A random (version 4) UUID has 4 in the high half of byte 6 and the bits 10, that is 2, at
    // the top of byte 8.
    EXPECT_EQ(random.bytes()[6] >> 4, 4);
    EXPECT_EQ(random.bytes()[8] >> 6, 2);
    EXPECT_NE(random, Uuid::random());
}

}  // namespace
}  // namespace velthor::notification_support
