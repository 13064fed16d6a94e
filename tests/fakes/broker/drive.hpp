#pragma once
// Test helper for code that talks to a loopback server over real sockets: runs an
// io_context on the test's own thread until a task has finished, and hands back
// its outcome. `limit` only guards against a hanging test (the task is cancelled
// and the test fails); no result depends on it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <type_traits>

#include "platform/async/task.hpp"

namespace velthor::testing {

// Runs `context` until `done()` holds or `limit` passes; false on the limit.
template <class Done>
bool runUntil(boost::asio::io_context& context, Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        context.restart();
        if (context.run_for(std::chrono::milliseconds(5)) == 0) {
            std::this_thread::yield();
        }
    }
    return true;
}

template <class T>
T finishTask(boost::asio::io_context& context, platform::async::Task<T>& task,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!runUntil(context, [&] { return task.isFinished(); }, limit)) {
        ADD_FAILURE() << "the task did not finish in time";
        task.cancel();
        runUntil(context, [&] { return task.isFinished(); }, limit);
    }
    return task.takeResult();
}

}  // namespace velthor::testing
