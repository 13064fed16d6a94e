#pragma once
// The pieces of one HTTPClient exchange, internal to the http module: a TLS
// connection to an origin, the per-exchange state that cancellation closes, the
// pool of idle connections, and the two steps of an exchange (open a connection,
// send one request on it). client.cpp puts them together; each step lives in a
// compile unit of its own because Asio's and Beast's templates make each of them
// expensive to compile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/error_mapping.hpp"
#include "http/types.hpp"
#include "http/url.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

namespace velthor::http::detail {

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using RequestMessage = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

// One TCP + TLS connection to an origin. It serves one exchange at a time: while
// in use it belongs to that exchange (and runs on its strand); between exchanges
// it waits, idle, in the client's pool.
struct Connection {
    Connection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& context)
        : stream(executor, context) {}

    void close() noexcept;

    // An idle connection may serve another exchange while the server has sent
    // nothing on it: any readable byte (its close_notify, the end of the stream,
    // stray data) or a socket error means the server has closed or broken it.
    bool isReusable() noexcept;

    TLSStream stream;
};

// One exchange's state, on the exchange's strand. Cancellation closes whatever
// the exchange is waiting on (the lookup's signal or the connection in use),
// which ends that step at once.
struct ExchangeState {
    explicit ExchangeState(const boost::asio::any_io_executor& executor) : lookupSignal(executor) {}

    void cancel() noexcept;

    boost::asio::posix::stream_descriptor lookupSignal;
    std::shared_ptr<Connection> connection;  // the one in use, if any
    bool cancelled = false;
};

// When an exchange last made progress, for a request's idle time-out. The
// exchange notes each step it completes; a watcher on another strand reads it.
class Activity {
public:
    explicit Activity(platform::async::Clock& clock) noexcept : clock_(clock) { note(); }

    void note() noexcept { last_.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed); }
    platform::async::Clock::TimePoint last() const noexcept {
        return platform::async::Clock::TimePoint(
            platform::async::Clock::Duration(last_.load(std::memory_order_relaxed)));
    }

private:
    platform::async::Clock& clock_;
    std::atomic<platform::async::Clock::Duration::rep> last_{0};
};

// Throws the failure of a step: TaskCancelled when the exchange was cancelled
// (the connection was closed under it), else the mapped HTTPError.
[[noreturn]] void fail(const boost::system::error_code& error, Phase phase, const ExchangeState& state,
                       const platform::async::CancellationToken& token);

// The idle connections of one client (and its copies), for later requests to the
// same origin on the same execution context. Thread safe. A connection is taken
// out for one exchange and put back only after a complete response that lets it
// stay open; at most `maxPerOrigin` wait per origin (the oldest goes first), and
// one idle for longer than `idleTimeout` is closed instead of used.
//
// A connection's sockets belong to the io_context it was opened on, which may end
// before the client: each such context gets a reaper service (connection_pool.cpp)
// that closes the idle connections of the context when it shuts down (before its
// socket services go).
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    using TimePoint = platform::async::Clock::TimePoint;

    ConnectionPool(std::size_t maxPerOrigin, platform::async::Clock::Duration idleTimeout)
        : maxPerOrigin_(maxPerOrigin), idleTimeout_(idleTimeout) {}

    // The most recently used idle connection to `origin` on `context` that is
    // still open, taken out of the pool; null if none.
    std::shared_ptr<Connection> take(const std::string& origin, boost::asio::execution_context& context,
                                     TimePoint now);
    void put(std::string origin, boost::asio::execution_context& context, std::shared_ptr<Connection> connection,
             TimePoint now);
    // Closes every idle connection of the context (which is shutting down).
    void dropContext(boost::asio::execution_context& context);

private:
    struct Idle {
        std::string origin;
        boost::asio::execution_context* context;
        std::shared_ptr<Connection> connection;
        TimePoint since;
    };

    // Moves the connections idle for too long into `expired` (closed by the caller,
    // outside the lock).
    void removeExpired(TimePoint now, std::vector<Idle>& expired);

    const std::size_t maxPerOrigin_;
    const platform::async::Clock::Duration idleTimeout_;
    std::mutex mutex_;
    std::vector<Idle> idle_;                                  // oldest first
    std::vector<boost::asio::execution_context*> watched_;  // contexts whose reaper knows this pool
};

// A new connection to the URL's origin: name lookup, TCP, TLS with the peer check
// (connection.cpp). It becomes `state.connection` as soon as it exists, so that
// cancelling the exchange closes it.
boost::asio::awaitable<std::shared_ptr<Connection>> openConnection(boost::asio::ssl::context& context,
                                                                   const HTTPClientOptions& options, const URL& url,
                                                                   ExchangeState& state,
                                                                   const platform::async::CancellationToken& token);

// The request as Beast writes it (message_write.cpp).
RequestMessage buildMessage(const HTTPRequest& request);

// What one request on one connection came to.
struct Attempt {
    std::optional<HTTPResult> result;
    boost::system::error_code error;
    Phase phase = Phase::write;
    bool responseStarted = false;  // a byte of the response had arrived
    bool keepAlive = false;        // the connection may serve another request
};

// Writes the request and reads the whole response, within the options' caps
// (message_write.cpp), noting each part of the response that arrives in
// `activity` when given. Failures are returned, never thrown.
boost::asio::awaitable<Attempt> sendOn(Connection& connection, RequestMessage& message,
                                       const HTTPClientOptions& options, Activity* activity);

// The read step of sendOn (message_read.cpp): reads one whole response, with no
// body expected after a HEAD request. Failures are returned, never thrown.
boost::asio::awaitable<Attempt> readResponse(Connection& connection, bool headRequest,
                                             const HTTPClientOptions& options, Activity* activity);

}  // namespace velthor::http::detail
