#pragma once
// Test helper for code on real sockets: runs an io_context on the test's thread
// until one task has finished, with a bound on real time so that a hang fails the
// test instead of blocking it.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/async/task.hpp"

namespace velthor::platform::testing {

template <class F>
auto driveUntilFinished(boost::asio::io_context& context, F body,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(20))
    -> async::detail::BodyResult<F> {
    auto task = async::spawn(context.get_executor(), std::move(body));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!task.isFinished() && std::chrono::steady_clock::now() < until) {
        if (context.stopped()) {
            context.restart();
        }
        context.run_one_for(std::chrono::milliseconds(20));
    }
    if (!task.isFinished()) {
        throw std::logic_error("driveUntilFinished: the operation did not finish in time");
    }
    return task.takeResult();
}

}  // namespace velthor::platform::testing
