// relay(a, b): two connections joined in both directions, each direction a
// child task of one group.

#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/socket_handles.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::fernhop {

namespace {

// One direction of a relay: source to destination until the source ends.
asio::awaitable<void> pipe(FernhopConnection source, FernhopConnection destination) {
    for (;;) {
        Bytes chunk = co_await source.read(static_cast<std::int64_t>(IPStack::kRelayChunk));
        if (chunk.empty()) {
            co_await destination.closeWrite();
            co_return;
        }
        co_await destination.write(std::move(chunk));
    }
}

}  // namespace

asio::awaitable<void> relay(FernhopConnection a, FernhopConnection b) {
    platform::async::TaskGroup<void> group(co_await asio::this_coro::executor);
    group.spawn(pipe(a, b));
    group.spawn(pipe(b, a));
    std::exception_ptr first;
    bool cancelled = false;
    while (!cancelled) {
        try {
            if (!co_await group.next()) break;
        } catch (const platform::async::TaskCancelled&) {
            // Our own cancellation reached the group, or a direction was
            // cancelled: either way it is a failure to report.
            if (!first) first = std::current_exception();
            cancelled = true;
        } catch (const std::exception&) {
            if (!first) first = std::current_exception();  // the other direction goes on
        }
    }
    if (cancelled) co_await group.waitAll();
    co_await a.close();
    co_await b.close();
    if (first) std::rethrow_exception(first);
}

}  // namespace velthor::fernhop
