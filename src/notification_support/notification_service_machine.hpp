/*
 * Models each push as a map entry that exists from its registration until its delivery. Events
 * find their entry by `Uuid`; `Received` adds one, `Rendered` replaces its content, and the
 * finishing events move the content into a command and erase the entry. Because a missing entry
 * makes the later events do nothing, results that arrive after delivery are harmless. The owner
 * must pass each returned state into the next `reduce` call, one event at a time, or an invocation
 * could be delivered twice.
 */
#pragma once
// The pure decision core of the notification service: for every push (an
// invocation) it keeps the deadline, the content that would be shown now and
// whether rendering has finished, and decides when the invocation is delivered,
// with which content, which of its tasks are cancelled, and whether a cleanup step
// may still remove notifications.
//
// reduce(state, event) -> (state, commands): no clock, no effects; the owner
// stores the state and carries out the commands in order. Each invocation is
// delivered at most once: a `deliver` is only emitted in the step that removes
// the invocation. The content type needs only equality.

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "notification_support/uuid.hpp"
#include "platform/async/clock.hpp"

namespace velthor::notification_support {

template <class Content>
struct NotificationServiceMachine {
    using Instant = platform::async::Clock::TimePoint;

    // `deadline` is fixed at registration, and `isRendered` goes from false to true once and never
    // back.
    struct Invocation {
        Instant deadline;
        Content content;          // received content until rendered, then the rendered one
        bool isRendered = false;

        bool operator==(const Invocation&) const = default;
    };

    struct State {
        std::map<Uuid, Invocation> invocations;

        bool operator==(const State&) const = default;
    };

    struct Event {
        struct Received {
            Uuid id;
            Content content;
            Instant deadline;
        };
        struct Rendered {
            Uuid id;
            Content content;
        };
        struct CleanupCanRemove {
            Uuid id;
            // Supplied by the caller, since the machine reads no clock.
            Instant now;
            bool cancelled = false;
        };
        struct CleanupFinished {
            Uuid id;
        };
        // Carries no time: `reduce` delivers on this event without comparing anything with the
        // deadline, so the owner must send it only once the deadline has come.
        struct TimedOut {
            Uuid id;
        };
        struct Expired {};

        std::variant<Received, Rendered, CleanupCanRemove, CleanupFinished, TimedOut, Expired> value;

        static Event received(Uuid id, Content content, Instant deadline) {
            return Event{Received{id, std::move(content), deadline}};
        }
        static Event rendered(Uuid id, Content content) { return Event{Rendered{id, std::move(content)}}; }
        static Event cleanupCanRemove(Uuid id, Instant now, bool cancelled) {
            return Event{CleanupCanRemove{id, now, cancelled}};
        }
        static Event cleanupFinished(Uuid id) { return Event{CleanupFinished{id}}; }
        static Event timedOut(Uuid id) { return Event{TimedOut{id}}; }
        static Event expired() { return Event{Expired{}}; }
    };

    struct Command {
        struct Deliver {
            Uuid id;
            Content content;
            bool operator==(const Deliver&) const = default;
        };
        struct CancelTasks {
            Uuid id;
            // False when cleanup has finished, as the worker has then done its work; true on
            // time-out and expiry, when it may still be rendering or cleaning up.
            bool worker = false;
            bool operator==(const CancelTasks&) const = default;
        };
        struct AllowRemoval {
            Uuid id;
            bool operator==(const AllowRemoval&) const = default;
        };

        std::variant<Deliver, CancelTasks, AllowRemoval> value;
        bool operator==(const Command&) const = default;

        static Command deliver(Uuid id, Content content) { return Command{Deliver{id, std::move(content)}}; }
        static Command cancelTasks(Uuid id, bool worker) { return Command{CancelTasks{id, worker}}; }
        static Command allowRemoval(Uuid id) { return Command{AllowRemoval{id}}; }
    };

    using Commands = std::vector<Command>;

    // Takes both arguments by value so that contents can be moved from event to state and from
    // state to command. The visitor's last `else` takes whatever type is left, so a new event type
    // needs its own branch before it, or it would be handled as `Expired`.
    static std::pair<State, Commands> reduce(State state, Event event) {
        Commands commands;
        auto& invocations = state.invocations;
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, typename Event::Received>) {
                    // `try_emplace` leaves an existing entry alone, so a repeated registration can
                    // neither replace the content nor push the deadline back.
                    invocations.try_emplace(e.id, Invocation{e.deadline, std::move(e.content), false});
                } else if constexpr (std::is_same_v<E, typename Event::Rendered>) {
                    const auto found = invocations.find(e.id);
                    // Ignores a second rendering and one that comes after delivery. The
                    // replacement entry takes over the old deadline, so rendering buys no extra
                    // time.
                    if (found != invocations.end() && !found->second.isRendered) {
                        found->second = Invocation{found->second.deadline, std::move(e.content), true};
                    }
                } else if constexpr (std::is_same_v<E, typename Event::CleanupCanRemove>) {
                    const auto found = invocations.find(e.id);
                    // The comparison is strict: with a deadline of 100 s, a request at 100 s minus
                    // 1 ns is allowed and one at 100 s is refused. Allowing changes no state, so a
                    // cleanup step may ask repeatedly.
                    if (found != invocations.end() && found->second.isRendered && !e.cancelled &&
                        e.now < found->second.deadline) {
                        commands.push_back(Command::allowRemoval(e.id));
                    }
                } else if constexpr (std::is_same_v<E, typename Event::CleanupFinished>) {
                    const auto found = invocations.find(e.id);
                    // An unrendered invocation stays in place, still to be delivered by its
                    // time-out or by expiry.
                    if (found != invocations.end() && found->second.isRendered) {
                        // Moved out first, because `erase` destroys the entry and invalidates
                        // `found`.
                        Content content = std::move(found->second.content);
                        invocations.erase(found);
                        commands.push_back(Command::cancelTasks(e.id, false));
                        commands.push_back(Command::deliver(e.id, std::move(content)));
                    }
                } else if constexpr (std::is_same_v<E, typename Event::TimedOut>) {
                    const auto found = invocations.find(e.id);
                    // Rendered or not, the invocation goes out with what it holds: the received
                    // content if rendering has not finished.
                    if (found != invocations.end()) {
                        Content content = std::move(found->second.content);
                        invocations.erase(found);
                        commands.push_back(Command::cancelTasks(e.id, true));
                        commands.push_back(Command::deliver(e.id, std::move(content)));
                    }
                } else {
                    // Expired: every invocation, in ascending order of its identifier's text.
                    std::vector<std::pair<std::string, Uuid>> order;
                    for (const auto& entry : invocations) {
                        order.emplace_back(entry.first.text(), entry.first);
                    }
                    // Pairs compare by text first. The map's own order is that of `Uuid`'s
                    // comparison, which need not match the text.
                    std::sort(order.begin(), order.end());
                    // Two separate loops, so that all cancellations precede the first delivery.
                    for (const auto& entry : order) {
                        commands.push_back(Command::cancelTasks(entry.second, true));
                    }
                    for (const auto& entry : order) {
                        // `at` finds each entry because the identifiers were copied from this same
                        // map, which is cleared only afterwards.
                        commands.push_back(Command::deliver(entry.second, std::move(invocations.at(entry.second).content)));
                    }
                    invocations.clear();
                }
            },
            event.value);
        return {std::move(state), std::move(commands)};
    }
};

}  // namespace velthor::notification_support
