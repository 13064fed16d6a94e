#pragma once
// Pure state machines and the runner that turns their commands into keyed tasks.
//
// A machine is a type with nested `State` (equality by value), `Event` and
// `Command` and one static transition `reduce(State&, Event) -> vector<Command>`:
// deterministic, no clock, no input or output. Everything it needs (times,
// deadlines, outcomes of work, task identifiers) arrives inside events.
//
// `CoreMachineRunner<M, K>` keeps the machine's state and at most one running task
// per key K for an owner that lives in one isolation domain (an actor's strand or
// the main thread):
//
//   runner.apply(event, send, effect);
//
// applies the event (the new state is stored before any effect), then maps each
// command to an `Effect` through `effect` and carries it out at once, in order:
// `send` applies another event recursively (depth first), `run` starts an
// operation as a task under a key (cancelling the one it replaces) together with
// the event by which the machine learns that the operation failed, `cancel`
// cancels and forgets the key's task, `finish` forgets it without cancelling,
// `none` does nothing. A task's event comes back through `send`, which must bring
// it into the owner's domain and call `apply` there again. Tasks never remove
// themselves from `tasks`; a task cancelled before its first step never calls its
// operation, and an event produced after its cancellation is dropped.
//
// Failures: operations report the failures they expect as events. One that throws
// anyway is logged to the core log by type and code and answered with its failure
// event, so the machine never waits for an answer that cannot come. A cancellation
// ends the task silently (its event would be dropped anyway). A failure to hand an
// event over is logged; a cancelled hand-over ends the task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "realm_presentation/core_log.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"

namespace velthor::activity {

namespace asio = boost::asio;

template <class M>
concept StateMachine = requires(typename M::State& state, typename M::Event event) {
    typename M::Command;
    { M::reduce(state, std::move(event)) } -> std::same_as<std::vector<typename M::Command>>;
}
&&std::equality_comparable<typename M::State>&& std::copy_constructible<typename M::State>;

template <StateMachine M, class K, class Hash = std::hash<K>>
class CoreMachineRunner {
public:
    using State = typename M::State;
    using Event = typename M::Event;
    using Command = typename M::Command;
    // An operation run as a task: may be called on any thread; its optional event
    // goes back to the owner through the send function.
    using Operation = std::function<asio::awaitable<std::optional<Event>>()>;
    // The owner's send function: brings an event back into the owner's domain.
    using Send = std::function<asio::awaitable<void>(Event)>;
    // The event that tells the machine its operation failed (called on the task's
    // thread when the operation throws something other than a cancellation).
    using Failed = std::function<Event()>;

    class Effect {
    public:
        struct SendEvent {
            Event event;
        };
        struct Run {
            K key;
            Operation operation;
            Failed failed;
        };
        struct Cancel {
            K key;
        };
        struct Finish {
            K key;
        };
        struct None {};

        static Effect send(Event event) { return Effect(SendEvent{std::move(event)}); }
        static Effect run(K key, Operation operation, Failed failed) {
            return Effect(Run{std::move(key), std::move(operation), std::move(failed)});
        }
        static Effect cancel(K key) { return Effect(Cancel{std::move(key)}); }
        static Effect finish(K key) { return Effect(Finish{std::move(key)}); }
        static Effect none() { return Effect(None{}); }

        std::variant<SendEvent, Run, Cancel, Finish, None> value;

    private:
        explicit Effect(std::variant<SendEvent, Run, Cancel, Finish, None> v) : value(std::move(v)) {}
    };

    using EffectFunction = std::function<Effect(const Command&)>;

    // `executor` is where tasks start; give the shared (non-strand) executor so
    // that they are bound to no owner: each task gets a strand of its own.
    CoreMachineRunner(State initial, asio::any_io_executor executor)
        : state(std::move(initial)), executor_(std::move(executor)) {}

    State state;
    std::unordered_map<K, platform::async::Task<void>, Hash> tasks;

    // Only from the owner's isolation domain.
    void apply(Event event, const Send& send, const EffectFunction& effect) {
        State next = state;
        std::vector<Command> commands = M::reduce(next, std::move(event));
        state = std::move(next);
        for (const Command& command : commands) {
            Effect mapped = effect(command);
            std::visit([&](auto& item) { carryOut(item, send, effect); }, mapped.value);
        }
    }

private:
    void carryOut(typename Effect::SendEvent& item, const Send& send, const EffectFunction& effect) {
        apply(std::move(item.event), send, effect);
    }

    void carryOut(typename Effect::Run& item, const Send& send, const EffectFunction&) {
        if (auto found = tasks.find(item.key); found != tasks.end()) {
            found->second.cancel();
        }
        tasks.insert_or_assign(item.key, startTask(std::move(item.operation), std::move(item.failed), send));
    }

    void carryOut(typename Effect::Cancel& item, const Send&, const EffectFunction&) {
        if (auto found = tasks.find(item.key); found != tasks.end()) {
            auto task = std::move(found->second);
            tasks.erase(found);
            task.cancel();
        }
    }

    void carryOut(typename Effect::Finish& item, const Send&, const EffectFunction&) { tasks.erase(item.key); }

    void carryOut(typename Effect::None&, const Send&, const EffectFunction&) {}

    // The task owns its operation, its failure event and a copy of the send
    // function; it never touches the runner.
    platform::async::Task<void> startTask(Operation operation, Failed failed, Send send) {
        auto body = [operation = std::move(operation), failed = std::move(failed),
                     send = std::move(send)](platform::async::CancellationToken token) mutable -> asio::awaitable<void> {
            if (token.isCancelled()) {
                co_return;
            }
            std::optional<Event> event;
            std::exception_ptr error;
            try {
                event = co_await operation();
            } catch (...) {  // the task's own cancellation ends it; anything else is logged and becomes the failure event
                error = std::current_exception();
            }
            if (error) {
                co_await platform::rethrowIfOwnCancellation(error);
                platform::logUnexpected(realm_presentation::coreLog(), "machine operation", error);
                if (failed) {  // every run names one; without it there is nothing to tell
                    event.emplace(failed());
                }
            }
            if (!event || token.isCancelled()) {
                co_return;
            }
            // A gone owner takes no event; a failing hand-over leaves nothing more to tell.
            auto handing = platform::recoverFromAsync(realm_presentation::coreLog(), "machine event", send(std::move(*event)));
            co_await std::move(handing);
        };
        return platform::async::spawn(executor_, std::move(body));
    }

    asio::any_io_executor executor_;
};

}  // namespace velthor::activity
