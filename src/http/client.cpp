#include "http/client.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "http/connection.hpp"
#include "http/error_mapping.hpp"
#include "http/tls_context.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using detail::Activity;
using detail::Attempt;
using detail::Connection;
using detail::ConnectionPool;
using detail::ExchangeState;
using detail::Phase;
using detail::RequestMessage;

namespace {

// RFC 9110 token characters (field names, methods).
bool isToken(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0) {
            return true;
        }
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A field value without CR, LF, NUL or other control characters (tab allowed).
bool isFieldValue(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

// Fields the client writes itself and never takes from the caller.
bool isManagedField(std::string_view name) {
    const std::string lower = base::asciiLowercased(name);
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection";
}

void validate(const HTTPRequest& request) {
    if (request.url.scheme() != "https") {
        throw HTTPError(HTTPErrorCode::badURL);
    }
    if (!isToken(request.method)) {
        throw HTTPError(HTTPErrorCode::invalidRequest);
    }
    for (const auto& field : request.headers) {
        if (!isToken(field.name) || !isFieldValue(field.value) || isManagedField(field.name)) {
            throw HTTPError(HTTPErrorCode::invalidRequest);
        }
    }
}

// RFC 9110 section 9.2.2: the methods whose repetition has the effect of one
// request. Only these are sent again after a reused connection broke (RFC 9112
// section 9.3.1): a POST whose body may have reached the server never is.
bool isIdempotent(beast_http::verb method) noexcept {
    using beast_http::verb;
    return method == verb::get || method == verb::head || method == verb::options || method == verb::trace ||
           method == verb::put || method == verb::delete_;
}

// Where a connection is pooled: the scheme is always https, and the peer check of
// a connection is made for exactly this host text and port.
std::string originKey(const URL& url) {
    return url.host() + "|" + std::to_string(url.port());
}

struct Shared {
    std::shared_ptr<asio::ssl::context> context;
    std::shared_ptr<ConnectionPool> pool;
};

// One request: on an idle connection of the pool if there is one, else on a new
// one. A reused connection that breaks before any byte of the response arrived
// (the server may have closed it meanwhile) is dropped and an idempotent request
// is sent once more, on a new connection; every other failure ends the request.
asio::awaitable<HTTPResult> exchange(Shared shared, HTTPClientOptions options, platform::async::Clock& clock,
                                     const HTTPRequest& request, platform::async::CancellationToken token,
                                     Activity* activity) {
    const auto executor = co_await asio::this_coro::executor;
    asio::execution_context& ioContext = asio::query(executor, asio::execution::context);
    auto state = std::make_shared<ExchangeState>(executor);
    const auto registration = token.onCancel([state, executor] {
        asio::post(executor, [state] { state->cancel(); });
    });
    token.throwIfCancelled();

    const std::string origin = originKey(request.url);
    RequestMessage message = detail::buildMessage(request);
    bool mayReuse = options.maxIdleConnectionsPerOrigin > 0;
    if (!mayReuse) {
        message.keep_alive(false);  // "Connection: close": the server need not wait for more
    }
    for (;;) {
        std::shared_ptr<Connection> connection = mayReuse ? shared.pool->take(origin, ioContext, clock.now()) : nullptr;
        const bool reused = connection != nullptr;
        if (reused) {
            state->connection = connection;
        } else {
            connection = co_await detail::openConnection(*shared.context, options, request.url, *state, token);
        }
        if (activity != nullptr) {
            activity->note();
        }
        Attempt attempt = co_await detail::sendOn(*connection, message, options, activity);
        state->connection.reset();
        if (attempt.result && !state->cancelled && !token.isCancelled()) {
            if (attempt.keepAlive && options.maxIdleConnectionsPerOrigin > 0) {
                shared.pool->put(origin, ioContext, std::move(connection), clock.now());
            } else {
                connection->close();
            }
            co_return std::move(*attempt.result);
        }
        connection->close();
        const bool resend = reused && !attempt.responseStarted && isIdempotent(message.method()) &&
                            !state->cancelled && !token.isCancelled() && attempt.error != asio::error::operation_aborted &&
                            detail::classify(attempt.error, attempt.phase) == HTTPErrorCode::networkConnectionLost;
        if (!resend) {
            detail::fail(attempt.error ? attempt.error : asio::error::operation_aborted, attempt.phase, *state, token);
        }
        mayReuse = false;
    }
}

// How a watched exchange ended: with its result, or idle for too long.
struct WatchedEnd {
    std::optional<HTTPResult> result;
    bool idle = false;
};

// Sleeps until the exchange has made no progress for `idleTimeout`; a
// cancellation (the exchange ended first) ends it with neither.
asio::awaitable<WatchedEnd> watchIdle(platform::async::Clock& clock, std::shared_ptr<const Activity> activity,
                                      platform::async::Clock::Duration idleTimeout) {
    for (;;) {
        const auto due = activity->last() + idleTimeout;
        if (!co_await clock.sleepUntilUnlessCancelled(due)) {
            co_return WatchedEnd{};
        }
        if (clock.now() >= activity->last() + idleTimeout) {
            co_return WatchedEnd{std::nullopt, true};
        }
    }
}

// The exchange raced against its idle time-out: the first to end decides and
// the other is cancelled and awaited. An idle exchange fails with timedOut.
asio::awaitable<HTTPResult> watchedExchange(Shared shared, HTTPClientOptions options, platform::async::Clock& clock,
                                            const HTTPRequest& request, platform::async::CancellationToken token) {
    if (!request.idleTimeout) {
        co_return co_await exchange(std::move(shared), std::move(options), clock, request, token, nullptr);
    }
    const auto idleTimeout = std::chrono::duration_cast<platform::async::Clock::Duration>(*request.idleTimeout);
    auto activity = std::make_shared<Activity>(clock);
    using Race = platform::async::TaskGroup<WatchedEnd>;
    Race race(co_await asio::this_coro::executor);
    auto run = [shared = std::move(shared), options = std::move(options), &clock, &request,
                activity](platform::async::CancellationToken childToken) -> asio::awaitable<WatchedEnd> {
        HTTPResult result = co_await exchange(shared, options, clock, request, childToken, activity.get());
        co_return WatchedEnd{std::move(result), false};
    };
    race.spawn(std::move(run));
    race.spawn(watchIdle(clock, activity, idleTimeout));
    auto first = co_await race.first();
    auto& end = *first;
    if (end.idle) {
        throw HTTPError(HTTPErrorCode::timedOut);
    }
    if (!end.result) {
        // The watcher ended by a cancellation first: only the caller's
        // cancellation cancels the race before one child has ended.
        token.throwIfCancelled();
        throw platform::async::TaskCancelled();
    }
    co_return std::move(*end.result);
}

}  // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    const std::string wanted = base::asciiLowercased(name);
    for (const auto& field : headers) {
        if (base::asciiLowercased(field.name) == wanted) {
            return field.value;
        }
    }
    return std::nullopt;
}

HTTPError::HTTPError(HTTPErrorCode code, int systemError)
    : PlatformError(code, "HTTP request failed with code " + std::to_string(rawValue(code)), systemError) {}

struct HTTPClient::TLS : Shared {};

namespace {

HTTPClientOptions withResolver(HTTPClientOptions options) {
    if (!options.resolver) {
        options.resolver = systemNameResolver();
    }
    return options;
}

}  // namespace

HTTPClient::HTTPClient(platform::async::Clock& clock, HTTPClientOptions options)
    : HTTPClient(clock, nullptr, std::move(options)) {}

HTTPClient::HTTPClient(platform::async::Clock& clock, const TestTrustAnchors& anchors, HTTPClientOptions options)
    : HTTPClient(clock, &anchors, std::move(options)) {}

HTTPClient::HTTPClient(platform::async::Clock& clock, const TestTrustAnchors* anchors, HTTPClientOptions options)
    : clock_(&clock), options_(withResolver(std::move(options))), tls_(std::make_shared<TLS>()) {
    tls_->context = clientTLSContext(anchors);
    tls_->pool = std::make_shared<ConnectionPool>(
        options_.maxIdleConnectionsPerOrigin,
        std::chrono::duration_cast<platform::async::Clock::Duration>(options_.idleConnectionTimeout));
}

asio::awaitable<HTTPResult> HTTPClient::fetch(HTTPRequest request) const {
    validate(request);
    platform::async::Clock& clock = *clock_;
    const auto deadline = clock.now() + request.timeout;
    // Named before the co_await: GCC 12 mishandles temporaries with destructors
    // (such as a lambda with captures) inside a co_await expression.
    auto operation = [shared = static_cast<const Shared&>(*tls_), options = options_, &clock,
                      request = std::move(request)](platform::async::CancellationToken token) -> asio::awaitable<HTTPResult> {
        co_return co_await watchedExchange(shared, options, clock, request, token);
    };
    auto race = platform::async::withDeadline(clock, deadline, std::move(operation));
    try {
        co_return co_await std::move(race);
    } catch (const platform::async::DeadlineExceeded&) {
        throw HTTPError(HTTPErrorCode::timedOut);
    }
}

}  // namespace velthor::http
