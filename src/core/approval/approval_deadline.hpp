#pragma once
// The approval client's deadline race: an operation against a protocol deadline
// in whole seconds since 1970, slept on the monotonic clock. A mapping of
// platform::async::withDeadline:
//
// 1. remaining = deadline - now(); when remaining <= 0 the race fails with
//    RealmRequestError expired and the operation never starts.
// 2. withDeadline(executor, clock, clock.now() + remaining whole seconds,
//    operation): the operation and the sleep run as two child tasks on `executor`
//    (give the shared executor, so that they are bound to no actor). The first to
//    finish decides: an early failure of the operation passes through unchanged,
//    the deadline gives expired (DeadlineExceeded is mapped). The loser is
//    cancelled and awaited before the race returns, so an operation that ignores
//    its cancellation delays the return, and nothing of the race runs after it.
// 3. After the race, now() >= deadline fails with expired and drops a value that
//    arrived too late.
// A cancellation of the awaiting task cancels both children and fails with
// TaskCancelled once they have ended; a deadline that cannot be watched fails with
// TimerFailure (see deadline.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/clock.hpp"
#include "platform/async/deadline.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval {

template <platform::async::detail::Body F>
auto raceDeadline(boost::asio::any_io_executor executor, platform::async::Clock& clock,
                  std::function<std::int64_t()> now, std::int64_t deadline, F operation)
    -> boost::asio::awaitable<platform::async::detail::BodyResult<F>> {
    using T = platform::async::detail::BodyResult<F>;
    const std::int64_t remaining = deadline - now();
    if (remaining <= 0) {
        throw schema::RealmRequestError::expired();
    }
    std::optional<platform::async::detail::Stored<T>> value;
    try {
        auto race = platform::async::withDeadline(std::move(executor), clock,
                                                  clock.now() + std::chrono::seconds(remaining), std::move(operation));
        if constexpr (std::is_void_v<T>) {
            co_await std::move(race);
            value.emplace();
        } else {
            value.emplace(co_await std::move(race));
        }
    } catch (const platform::async::DeadlineExceeded&) {
        throw schema::RealmRequestError::expired();
    }
    if (now() >= deadline) {
        throw schema::RealmRequestError::expired();
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

}  // namespace velthor::core::approval
