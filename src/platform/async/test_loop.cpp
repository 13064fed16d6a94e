/*
 * Drains an io_context on the calling thread, and hooks the same drain into the manual clock.
 */
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {

TestLoop::TestLoop(Clock::TimePoint start) : context_(1), clock_(start) {
    clock_.setSettle([this] { runUntilIdle(); });
}

TestLoop::~TestLoop() {
    clock_.setSettle({});
}

std::size_t TestLoop::runUntilIdle() {
    std::size_t total = 0;
    for (;;) {
        // poll() that runs out of work stops the context, and a stopped context runs nothing until
        // restarted.
        if (context_.stopped()) {
            context_.restart();
        }
        const std::size_t ran = context_.poll();
        total += ran;
        if (ran == 0) {
            return total;
        }
    }
}

}  // namespace velthor::platform::async
