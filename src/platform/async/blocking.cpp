#include "platform/async/blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace velthor::platform::async::detail {

ThreadSignal::ThreadSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

ThreadSignal::~ThreadSignal() { ::close(fd_); }

void ThreadSignal::raise() noexcept {
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

asio::awaitable<void> ThreadSignal::wait(std::function<void()> stop) const {
    co_await waitReadable(fd_, std::move(stop));
}

void startThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace velthor::platform::async::detail

namespace velthor::platform::async {

asio::awaitable<void> waitReadable(int fd, std::function<void()> stop) {
    // The waiter watches a descriptor of its own, so the owner of `fd` may let go
    // of it first.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "dup a watched descriptor");
    }
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, copy);
    bool stopped = false;
    const auto askToStop = [&] {
        if (!stopped) {
            stopped = true;
            if (stop) {
                stop();
            }
        }
    };
    if (co_await isCancelled()) {
        askToStop();  // cancelled before the wait began: no abort will come
    }
    for (;;) {
        auto [error] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
        if (!error) {
            co_return;
        }
        if (error != asio::error::operation_aborted) {
            throw std::system_error(error.value(), std::generic_category(), "wait for a descriptor");
        }
        // The awaiting task was cancelled: ask the other side to stop, then wait
        // for its end all the same.
        askToStop();
        co_await asio::this_coro::reset_cancellation_state();
    }
}

}  // namespace velthor::platform::async
