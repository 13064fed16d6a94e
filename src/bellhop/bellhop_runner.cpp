#include "bellhop/bellhop_runner.hpp"

#include <signal.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

#include "platform/async/errors.hpp"
#include "platform/push_inbox.hpp"

namespace velthor::bellhop {

namespace {

namespace asio = boost::asio;

// The started bellhop, or nothing when it cannot be started.
std::optional<platform::ChildProcess> startBellhop(const std::filesystem::path& program,
                                                   std::vector<std::string> environment) {
    platform::ChildCommand command{
        .program = program,
        .input = platform::ChildStream::pipe,
        .output = platform::ChildStream::pipe,
        .error = platform::ChildStream::inherit,
    };
    if (!environment.empty()) {
        command.environment = std::move(environment);
    }
    try {
        return platform::ChildProcess::start(command);
    } catch (const platform::ChildProcessError&) {
        return std::nullopt;
    }
}

}  // namespace

asio::awaitable<NotificationContent> renderWithBellhop(std::filesystem::path program, std::string payloadJSON,
                                                       std::vector<std::string> environment,
                                                       platform::ChildGrace grace) {
    NotificationContent received = contentOfPush(payloadJSON);
    auto child = startBellhop(program, std::move(environment));
    if (!child) {
        co_return received;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(executor, child->takeInput().release());
    asio::posix::stream_descriptor output(executor, child->takeOutput().release());
    std::string answer;
    std::exception_ptr stopped;
    try {
        boost::system::error_code ignored;
        co_await asio::async_write(input, asio::buffer(payloadJSON),
                                   asio::redirect_error(asio::use_awaitable, ignored));
        input.close(ignored);
        // The answer is one content line; more than a push's size is no answer.
        auto buffer = asio::dynamic_buffer(answer, 2 * platform::maximumPushPayloadBytes);
        co_await asio::async_read(output, buffer, asio::redirect_error(asio::use_awaitable, ignored));
    } catch (...) {
        stopped = std::current_exception();  // warn the program, then wait for its end
    }
    if (stopped && !platform::async::isCancellation(stopped)) {
        child->signal(SIGTERM);
    }
    // A cancelled wait sends SIGTERM (bellhop's expiry warning) and, after the
    // grace period, SIGKILL; it ends only once the program is collected. Nothing
    // blocks the loop meanwhile.
    std::optional<platform::ChildExit> end;
    try {
        end = co_await child->exit(grace);
    } catch (const platform::ChildProcessError&) {
        // Not collected: counts as no answer.
    } catch (const platform::async::TaskCancelled&) {
        if (!stopped) {
            throw;
        }
        // The failure that stopped the exchange is the one passed on.
    }
    if (stopped) {
        std::rethrow_exception(stopped);
    }
    if (!end || !end->succeeded()) {
        co_return received;
    }
    try {
        co_return contentFromJSON(answer);
    } catch (const BellhopPayloadError&) {
        co_return received;
    }
}

}  // namespace velthor::bellhop
