/*
 * Keeps one subscription to a local event socket alive and turns the names that arrive on it into
 * CoreEvent callbacks. followCoreEvents owns the retry loop: it calls the connect function, reads
 * names with next() until the connection ends, maps them through coreEventNamed, then sleeps and
 * starts over. The live connect function leads to connectEvents, which hands out a connection only
 * after the peer check and the first frame. The connection reports trouble by throwing, and the
 * loop turns that into a retry unless the task itself was cancelled.
 */
#include "app/process/core_events.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/frame.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::app::process {
namespace {

using Socket = asio::local::stream_protocol::socket;

class SocketEventConnection final : public CoreEventConnection {
public:
    explicit SocketEventConnection(Socket socket) : socket_(std::move(socket)) {}

    // The publisher's first, empty frame: the subscription is registered.
    asio::awaitable<void> awaitSubscribed() {
        // The first frame goes through next(), so it gets the same header checks as an event. An
        // absent value means the stream ended, while a present but empty string is the expected
        // frame.
        const std::optional<std::string> first = co_await next();
        if (!first) {
            throw CoreEventsError(CoreEventsErrorCode::notSubscribed,
                                  "the core closed its events connection before taking the subscription");
        }
        if (!first->empty()) {
            throw CoreEventsError(CoreEventsErrorCode::unexpectedFrame,
                                  "the core's events socket sent an event before taking the subscription");
        }
    }

    asio::awaitable<std::optional<std::string>> next() override {
        std::array<std::uint8_t, platform::ipc::frameHeaderBytes> header{};
        boost::system::error_code error;
        co_await asio::async_read(socket_, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
        // End of stream while reading a header is the normal end of the subscription. The payload
        // read below has no error redirect, so a stream that ends inside a name throws instead.
        if (error == asio::error::eof) co_return std::nullopt;
        if (error) throw boost::system::system_error(error);
        const auto parsed = platform::ipc::parseFrameHeader(base::ByteView(header.data(), header.size()));
        // The length is checked before the string is allocated, so the peer's header cannot ask
        // for more than the limit: 256 bytes pass, 257 throw.
        if (parsed.kind != platform::ipc::FrameKind::replyData || parsed.id != 0 ||
            parsed.length > maximumCoreEventNameBytes) {
            throw CoreEventsError(CoreEventsErrorCode::unexpectedFrame, "the core's events socket sent another frame");
        }
        std::string name(parsed.length, '\0');
        co_await asio::async_read(socket_, asio::buffer(name), asio::use_awaitable);
        co_return name;
    }

private:
    Socket socket_;
};

// The directory is taken by value because the coroutine's frame must keep it across suspensions.
asio::awaitable<std::unique_ptr<CoreEventConnection>> connectEvents(std::filesystem::path runtimeDirectory) {
    const auto path = platform::socketPath(runtimeDirectory, coreEventsServiceName);
    Socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), asio::use_awaitable);
    platform::ipc::checkServicePeer(socket.native_handle(), path);
    // The concrete type is kept until the return because awaitSubscribed() is not part of
    // CoreEventConnection. If it throws, the unique_ptr destroys the connection and its socket.
    auto connection = std::make_unique<SocketEventConnection>(std::move(socket));
    co_await connection->awaitSubscribed();
    co_return connection;
}

}  // namespace

std::optional<CoreEvent> coreEventNamed(std::string_view name) noexcept {
    // The whole name is compared, version suffix included, so the same event published under
    // another version counts as unknown.
    if (name == coreStateChangedEvent) return CoreEvent::coreStateChanged;
    if (name == pushStatusChangedEvent) return CoreEvent::pushStatusChanged;
    return std::nullopt;
}

CoreEventsConnect liveCoreEventsConnect(std::filesystem::path runtimeDirectory) {
    // Each call copies the captured directory into a new coroutine, so one function object serves
    // every retry.
    return [runtimeDirectory = std::move(runtimeDirectory)] { return connectEvents(runtimeDirectory); };
}

// The clock is held by reference and must outlive the task; the callbacks are held by value.
// onEvent is called without a test for emptiness, unlike onLost and onRefused, so it must be set.
asio::awaitable<void> followCoreEvents(CoreEventsConnect connect, platform::async::Clock& clock,
                                       std::function<void(CoreEvent)> onEvent, CoreEventsBackoff backoff,
                                       std::function<void()> onLost, std::function<void()> onRefused) {
    auto delay = backoff.first;
    for (;;) {
        co_await platform::async::throwIfCancelled();
        // The task's own cancellation passes; every other failure (a
        // cancellation the attempt raised for its own reasons too) means "the
        // core is not there now".
        std::unique_ptr<CoreEventConnection> connection;
        // C++ does not allow co_await inside a catch handler, so the exception is stored and
        // examined after it.
        std::exception_ptr failure;
        try {
            connection = co_await connect();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_await platform::rethrowIfOwnCancellation(failure);
        // A connect function that returns null without throwing is treated as a refused attempt
        // too.
        if (!connection && onRefused) onRefused();
        if (connection) {
            delay = backoff.first;
            // The callbacks run outside the try blocks, so what they throw leaves the loop and is
            // not mistaken for a lost connection.
            onEvent(CoreEvent::coreStateChanged);
            onEvent(CoreEvent::pushStatusChanged);
            for (;;) {
                co_await platform::async::throwIfCancelled();
                std::optional<std::string> name;
                std::exception_ptr lost;
                try {
                    name = co_await connection->next();
                } catch (...) {
                    lost = std::current_exception();
                }
                if (lost) co_await platform::rethrowIfOwnCancellation(lost);
                if (!name) break;
                if (const auto event = coreEventNamed(*name)) onEvent(*event);
            }
            // The connection is destroyed before onLost runs and before the sleep, so neither
            // happens with the old socket still open.
            connection.reset();
            if (onLost) onLost();
        }
        co_await clock.sleepFor(delay);
        // Doubling comes after the sleep, so the first wait is the undoubled one. With the
        // defaults the waits are 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s and then 8 s again.
        delay = std::min(delay * 2, backoff.longest);
    }
}

}  // namespace velthor::app::process
