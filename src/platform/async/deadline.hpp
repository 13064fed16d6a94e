#pragma once
// Deadlines: race an operation against a clock.
//
//   auto v = co_await withDeadline(clock, deadline, fetch());        // an awaitable
//   auto v = co_await withTimeout(clock, 30s, [&] { return fetch(); }); // or a callable
//
// - A deadline that has already passed (now() >= deadline; a timeout <= 0) fails at
//   once with DeadlineExceeded; the operation is never started (a callable is never
//   called, an awaitable never resumed).
// - Otherwise the operation and a sleep on `clock` run as two child tasks on the
//   current executor, not bound to the caller's strand (an actor stays free for
//   other calls meanwhile) but on one strand of the race's own (the given
//   executor when it is a strand); the first to finish decides, success or failure: an early
//   failure of the operation passes through unchanged; the deadline coming first
//   gives DeadlineExceeded.
// - The loser is then cancelled and awaited before the call returns. An operation
//   that ignores its cancellation therefore delays the return until it ends; the
//   outcome is still the deadline's (its late value is dropped).
// - When the awaiting task is cancelled, both children are cancelled and awaited,
//   and the call fails with TaskCancelled.
// - No check after the race: a caller that must also refuse a value that arrives
//   exactly at its deadline compares the clock itself afterwards.
// - A sleep on `clock` that cannot be timed (a system clock whose timer the kernel
//   refuses) makes the race fail with TimerFailure, after the operation was
//   cancelled and awaited: never DeadlineExceeded, never the operation's outcome.
// - `withDeadline(executor, clock, deadline, operation)` runs the two children on
//   `executor` instead (give one bound to no actor, such as the io_context's).
//
// The failures of the call are therefore told apart by type: DeadlineExceeded (the
// deadline came first), TaskCancelled (the caller was cancelled), TimerFailure (the
// deadline could not be watched), anything else the operation's own failure.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/clock.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::platform::async {

namespace detail {

// How a child of a deadline race ended: with the operation's value, with the
// deadline, or with neither (the deadline's sleep was cancelled). The timer child
// reports its end as a value, so that the usual race, where the operation wins and
// the sleep is cancelled, makes and throws no exception.
template <class T>
struct RaceEnd {
    std::optional<Stored<T>> value;
    bool deadlineCame = false;
};

// The operation as a race child: its value in a RaceEnd, its failure unchanged.
template <class T, class F>
auto raceOperation(F operation) {
    return [operation = std::move(operation)](CancellationToken token) mutable -> asio::awaitable<RaceEnd<T>> {
        RaceEnd<T> end;
        if constexpr (std::is_void_v<T>) {
            co_await invokeBody(operation, token);
            end.value.emplace();
        } else {
            end.value.emplace(co_await invokeBody(operation, token));
        }
        co_return end;
    };
}

template <class T>
asio::awaitable<RaceEnd<T>> raceDeadline(Clock& clock, Clock::TimePoint deadline) {
    RaceEnd<T> end;
    end.deadlineCame = co_await clock.sleepUntilUnlessCancelled(deadline);
    co_return end;
}

}  // namespace detail

template <detail::Body F>
auto withDeadline(asio::any_io_executor executor, Clock& clock, Clock::TimePoint deadline, F operation)
    -> asio::awaitable<detail::BodyResult<F>> {
    using T = detail::BodyResult<F>;
    co_await throwIfCancelled();
    if (clock.now() >= deadline) {
        throw DeadlineExceeded();
    }
    using Race = TaskGroup<detail::RaceEnd<T>>;
    // The two children share one strand of their own: the sleep's steps are
    // few and short, and a strand less is made and dropped for every race.
    Race race(detail::serialExecutor(executor));
    race.spawn(detail::raceOperation<T>(std::move(operation)));
    race.spawn(detail::raceDeadline<T>(clock, deadline));
    auto first = co_await race.first();
    auto& end = *first;
    if (end.deadlineCame) {
        throw DeadlineExceeded();
    }
    if (!end.value) {
        // The deadline's sleep ended first by a cancellation: only the caller's
        // cancellation cancels the race before one child has ended.
        throw TaskCancelled();
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*end.value);
    }
}

template <detail::Body F>
auto withDeadline(Clock& clock, Clock::TimePoint deadline, F operation) -> asio::awaitable<detail::BodyResult<F>> {
    // The two children are not bound to the caller's strand (an actor's): each
    // runs on a strand of its own over the same executor.
    auto executor = detail::unboundExecutor(co_await asio::this_coro::executor);
    auto race = withDeadline(std::move(executor), clock, deadline, std::move(operation));
    co_return co_await std::move(race);
}

template <class T>
asio::awaitable<T> withDeadline(Clock& clock, Clock::TimePoint deadline, asio::awaitable<T> operation) {
    return withDeadline(clock, deadline, detail::asBody(std::move(operation)));
}

template <class F>
auto withTimeout(Clock& clock, Clock::Duration timeout, F operation) {
    return withDeadline(clock, clock.now() + timeout, std::move(operation));
}

}  // namespace velthor::platform::async
