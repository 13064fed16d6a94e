#pragma once
// The approval client's deadline race: an operation against a protocol deadline
// in whole seconds since 1970, slept on the monotonic clock.
//
// 1. remaining = deadline - now(); when remaining <= 0 the race fails with
//    RealmRequestError expired and the operation never starts.
// 2. The operation and a sleep of `remaining` whole seconds run as two child
//    tasks on `executor` (give the shared executor, so that they are bound to no
//    actor). The first to finish decides: an early failure of the operation
//    passes through unchanged, the timer gives expired. The loser is cancelled and
//    awaited before the race returns, so an operation that ignores its
//    cancellation delays the return.
// 3. After the race, now() >= deadline fails with expired and drops a value that
//    arrived too late.
// A cancellation of the awaiting task cancels both children and fails with
// TaskCancelled once they have ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/clock.hpp"
#include "platform/async/task_group.hpp"
#include "schema/failures.hpp"

namespace velthor::core {

namespace detail {

// The timer child of a race (a named type: g++ 12 mishandles lambda temporaries
// around co_await).
template <class T>
struct ExpireAfter {
    platform::async::Clock* clock;
    std::int64_t seconds;

    boost::asio::awaitable<T> operator()() const {
        co_await clock->sleepFor(std::chrono::seconds(seconds));
        throw schema::RealmRequestError::expired();
    }
};

}  // namespace detail

template <platform::async::detail::Body F>
auto raceDeadline(boost::asio::any_io_executor executor, platform::async::Clock& clock,
                  std::function<std::int64_t()> now, std::int64_t deadline, F operation)
    -> boost::asio::awaitable<platform::async::detail::BodyResult<F>> {
    using T = platform::async::detail::BodyResult<F>;
    const std::int64_t remaining = deadline - now();
    if (remaining <= 0) {
        throw schema::RealmRequestError::expired();
    }
    std::optional<typename platform::async::TaskGroup<T>::Next> first;
    std::exception_ptr error;
    {
        platform::async::TaskGroup<T> race(executor);
        race.spawn(std::move(operation));
        race.spawn(detail::ExpireAfter<T>{&clock, remaining});
        try {
            first.emplace(co_await race.next());
        } catch (...) {  // rethrown below once the race has ended
            error = std::current_exception();
        }
        race.cancelAll();
        co_await race.waitAll();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (now() >= deadline) {
        throw schema::RealmRequestError::expired();
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(**first);
    }
}

}  // namespace velthor::core
