#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "http/error_mapping.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"

namespace velthor::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using detail::Phase;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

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

using TLSStream = asio::ssl::stream<tcp::socket>;

// One TCP + TLS connection to an origin. It serves one exchange at a time: while
// in use it belongs to that exchange (and runs on its strand); between exchanges
// it waits, idle, in the client's pool.
struct Connection {
    Connection(const asio::any_io_executor& executor, asio::ssl::context& context) : stream(executor, context) {}

    void close() noexcept {
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
    }

    // An idle connection may serve another exchange while the server has sent
    // nothing on it: any readable byte (its close_notify, the end of the stream,
    // stray data) or a socket error means the server has closed or broken it.
    bool isReusable() noexcept {
        SSL* ssl = stream.native_handle();
        if (!stream.next_layer().is_open() || SSL_get_shutdown(ssl) != 0 || SSL_pending(ssl) > 0) {
            return false;
        }
        pollfd state{};
        state.fd = stream.next_layer().native_handle();
        state.events = POLLIN;
        return ::poll(&state, 1, 0) == 0;
    }

    TLSStream stream;
};

// One exchange's state, on the exchange's strand. Cancellation closes whatever
// the exchange is waiting on (the lookup's signal or the connection in use),
// which ends that step at once.
struct ExchangeState {
    explicit ExchangeState(const asio::any_io_executor& executor) : lookupSignal(executor) {}

    void cancel() noexcept {
        cancelled = true;
        boost::system::error_code ignored;
        lookupSignal.close(ignored);
        if (connection) {
            connection->close();
        }
    }

    asio::posix::stream_descriptor lookupSignal;
    std::shared_ptr<Connection> connection;  // the one in use, if any
    bool cancelled = false;
};

// Throws the failure of a step: TaskCancelled when the exchange was cancelled
// (the connection was closed under it), else the mapped HTTPError.
[[noreturn]] void fail(const boost::system::error_code& error, Phase phase, const ExchangeState& state,
                       const async::CancellationToken& token) {
    if (token.isCancelled() || state.cancelled || error == asio::error::operation_aborted) {
        throw async::TaskCancelled();
    }
    throw HTTPError(detail::classify(error, phase), error.category() == boost::system::system_category()
                                                        ? error.value()
                                                        : 0);
}

void configurePeerCheck(TLSStream& stream, const URL& url) {
    SSL* ssl = stream.native_handle();
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (url.isIPAddressHost()) {
        // An IP literal is matched against the certificate's IP addresses and is
        // never sent as SNI (RFC 6066 allows only host names there).
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host().c_str()) != 1) {
            throw HTTPError(HTTPErrorCode::badURL);
        }
        return;
    }
    if (SSL_set1_host(ssl, url.host().c_str()) != 1 || SSL_set_tlsext_host_name(ssl, url.host().c_str()) != 1) {
        throw HTTPError(HTTPErrorCode::badURL);
    }
}

beast_http::request<beast_http::vector_body<std::uint8_t>> buildMessage(const HTTPRequest& request) {
    beast_http::request<beast_http::vector_body<std::uint8_t>> message;
    message.version(11);
    const auto verb = beast_http::string_to_verb(request.method);
    if (verb == beast_http::verb::unknown) {
        message.method_string(request.method);
    } else {
        message.method(verb);
    }
    message.target(request.url.target());
    message.set(beast_http::field::host, request.url.authority());
    for (const auto& field : request.headers) {
        message.insert(field.name, field.value);
    }
    message.body() = request.body;
    message.prepare_payload();
    return message;
}

struct LookupAnswer {
    boost::system::error_code error;
    NameResolver::Endpoints endpoints;
};

// Where a lookup leaves its answer. The resolver's completion and the waiting
// exchange share it; the completion touches nothing else: no executor, no
// coroutine, no part of the io_context (which may be gone when a lookup abandoned
// at its deadline finally returns). It says "answered" through an eventfd, which
// the exchange watches with a descriptor of its own (a dup).
struct LookupSlot {
    LookupSlot() : eventFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;
    ~LookupSlot() {
        if (eventFD >= 0) {
            ::close(eventFD);
        }
    }

    void answer(boost::system::error_code error, NameResolver::Endpoints endpoints) noexcept {
        {
            std::lock_guard lock(mutex);
            if (answered) {
                return;
            }
            answered.emplace(LookupAnswer{error, std::move(endpoints)});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(eventFD, &one, sizeof one);
    }

    std::optional<LookupAnswer> take() {
        std::lock_guard lock(mutex);
        return std::move(answered);
    }

    const int eventFD;
    std::mutex mutex;
    std::optional<LookupAnswer> answered;
};

// Waits for the resolver's answer or for the end of the exchange (its
// cancellation closes `signal`), whichever comes first. A lookup cannot be
// stopped: at the end of the exchange it is abandoned, and its late answer lands in
// the slot it shares, which it keeps alive.
asio::awaitable<LookupAnswer> lookUp(NameResolver& resolver, const URL& url,
                                     asio::posix::stream_descriptor& signal) {
    auto slot = std::make_shared<LookupSlot>();
    const int watched = slot->eventFD < 0 ? -1 : ::dup(slot->eventFD);
    if (watched < 0) {
        co_return LookupAnswer{boost::system::error_code(errno, boost::system::system_category()), {}};
    }
    signal.assign(watched);
    auto answer = [slot](boost::system::error_code error, NameResolver::Endpoints endpoints) {
        slot->answer(error, std::move(endpoints));
    };
    resolver.lookup(url.host(), url.port(), url.isIPAddressHost(), std::move(answer));
    for (;;) {
        auto [waitError] = co_await signal.async_wait(asio::posix::stream_descriptor::wait_read, useTuple);
        if (waitError) {
            co_return LookupAnswer{waitError, {}};
        }
        if (auto answered = slot->take()) {
            boost::system::error_code ignored;
            signal.close(ignored);
            co_return std::move(*answered);
        }
    }
}

// The idle connections of one client (and its copies), for later requests to the
// same origin on the same execution context. Thread safe. A connection is taken
// out for one exchange and put back only after a complete response that lets it
// stay open; at most `maxPerOrigin` wait per origin (the oldest goes first), and
// one idle for longer than `idleTimeout` is closed instead of used.
//
// A connection's sockets belong to the io_context it was opened on, which may end
// before the client: each such context gets a PoolReaper service that closes
// the idle connections of the context when it shuts down (before its socket
// services go).
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    using TimePoint = async::Clock::TimePoint;

    ConnectionPool(std::size_t maxPerOrigin, async::Clock::Duration idleTimeout)
        : maxPerOrigin_(maxPerOrigin), idleTimeout_(idleTimeout) {}

    // The most recently used idle connection to `origin` on `context` that is
    // still open, taken out of the pool; null if none.
    std::shared_ptr<Connection> take(const std::string& origin, asio::execution_context& context, TimePoint now);
    void put(std::string origin, asio::execution_context& context, std::shared_ptr<Connection> connection,
             TimePoint now);
    // Closes every idle connection of the context (which is shutting down).
    void dropContext(asio::execution_context& context);

private:
    struct Idle {
        std::string origin;
        asio::execution_context* context;
        std::shared_ptr<Connection> connection;
        TimePoint since;
    };

    // Moves the connections idle for too long into `expired` (closed by the caller,
    // outside the lock).
    void removeExpired(TimePoint now, std::vector<Idle>& expired);

    const std::size_t maxPerOrigin_;
    const async::Clock::Duration idleTimeout_;
    std::mutex mutex_;
    std::vector<Idle> idle_;                              // oldest first
    std::vector<asio::execution_context*> watched_;      // contexts whose reaper knows this pool
};

class PoolReaper : public asio::execution_context::service {
public:
    using key_type = PoolReaper;
    static asio::execution_context::id id;

    explicit PoolReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

    void watch(const std::shared_ptr<ConnectionPool>& pool) {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const std::weak_ptr<ConnectionPool>& entry) { return entry.expired(); });
        pools_.push_back(pool);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<ConnectionPool>> pools;
        {
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (const auto& entry : pools) {
            if (const auto pool = entry.lock()) {
                pool->dropContext(context());
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

asio::execution_context::id PoolReaper::id;

void ConnectionPool::removeExpired(TimePoint now, std::vector<Idle>& expired) {
    const auto stale = std::stable_partition(idle_.begin(), idle_.end(),
                                             [&](const Idle& entry) { return now - entry.since > idleTimeout_; });
    std::move(idle_.begin(), stale, std::back_inserter(expired));
    idle_.erase(idle_.begin(), stale);
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& origin, asio::execution_context& context,
                                                 TimePoint now) {
    std::vector<Idle> dropped;
    std::shared_ptr<Connection> found;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            removeExpired(now, dropped);
            const auto newest = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& entry) {
                return entry.context == &context && entry.origin == origin;
            });
            if (newest == idle_.rend()) {
                break;
            }
            found = std::move(newest->connection);
            idle_.erase(std::next(newest).base());
        }
        if (found->isReusable()) {
            break;
        }
        found->close();
        found.reset();
    }
    for (auto& entry : dropped) {
        entry.connection->close();
    }
    return found;
}

void ConnectionPool::put(std::string origin, asio::execution_context& context, std::shared_ptr<Connection> connection,
                         TimePoint now) {
    std::vector<Idle> dropped;
    bool watch = false;
    {
        std::lock_guard lock(mutex_);
        removeExpired(now, dropped);
        const auto sameOrigin = [&](const Idle& entry) { return entry.context == &context && entry.origin == origin; };
        if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), sameOrigin)) >= maxPerOrigin_) {
            const auto oldest = std::find_if(idle_.begin(), idle_.end(), sameOrigin);
            dropped.push_back(std::move(*oldest));
            idle_.erase(oldest);
        }
        if (std::find(watched_.begin(), watched_.end(), &context) == watched_.end()) {
            watched_.push_back(&context);
            watch = true;
        }
        idle_.push_back(Idle{std::move(origin), &context, std::move(connection), now});
    }
    if (watch) {
        asio::use_service<PoolReaper>(context).watch(shared_from_this());
    }
    for (auto& entry : dropped) {
        entry.connection->close();
    }
}

void ConnectionPool::dropContext(asio::execution_context& context) {
    std::vector<Idle> dropped;
    {
        std::lock_guard lock(mutex_);
        const auto kept = std::stable_partition(idle_.begin(), idle_.end(),
                                                [&](const Idle& entry) { return entry.context != &context; });
        std::move(kept, idle_.end(), std::back_inserter(dropped));
        idle_.erase(kept, idle_.end());
        std::erase(watched_, &context);
    }
    for (auto& entry : dropped) {
        entry.connection->close();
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

using RequestMessage = beast_http::request<beast_http::vector_body<std::uint8_t>>;

// A new connection to the URL's origin: name lookup, TCP, TLS with the peer check.
asio::awaitable<std::shared_ptr<Connection>> openConnection(asio::ssl::context& context,
                                                           const HTTPClientOptions& options, const URL& url,
                                                           ExchangeState& state,
                                                           const async::CancellationToken& token) {
    const auto executor = co_await asio::this_coro::executor;
    auto [resolveError, endpoints] = co_await lookUp(*options.resolver, url, state.lookupSignal);
    if (resolveError || endpoints.empty() || state.cancelled) {
        fail(resolveError ? resolveError : asio::error::host_not_found, Phase::resolve, state, token);
    }

    auto connection = std::make_shared<Connection>(executor, context);
    state.connection = connection;
    auto [connectError, endpoint] = co_await asio::async_connect(connection->stream.next_layer(), endpoints, useTuple);
    (void)endpoint;
    if (connectError || state.cancelled) {
        fail(connectError, Phase::connect, state, token);
    }

    configurePeerCheck(connection->stream, url);
    auto [handshakeError] = co_await connection->stream.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (handshakeError || state.cancelled) {
        if (!token.isCancelled() && !state.cancelled &&
            SSL_get_verify_result(connection->stream.native_handle()) != X509_V_OK) {
            throw HTTPError(HTTPErrorCode::serverCertificateUntrusted);
        }
        fail(handshakeError, Phase::handshake, state, token);
    }
    co_return connection;
}

// What one request on one connection came to.
struct Attempt {
    std::optional<HTTPResult> result;
    boost::system::error_code error;
    Phase phase = Phase::write;
    bool responseStarted = false;  // a byte of the response had arrived
    bool keepAlive = false;        // the connection may serve another request
};

asio::awaitable<Attempt> sendOn(Connection& connection, RequestMessage& message, const HTTPClientOptions& options) {
    Attempt attempt;
    auto [writeError, written] = co_await beast_http::async_write(connection.stream, message, useTuple);
    (void)written;
    if (writeError) {
        attempt.error = writeError;
        co_return attempt;
    }

    attempt.phase = Phase::read;
    beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::vector_body<std::uint8_t>> parser;
    parser.body_limit(options.maxResponseBodyBytes);
    parser.header_limit(static_cast<std::uint32_t>(options.maxResponseHeaderBytes));
    if (message.method() == beast_http::verb::head) {
        parser.skip(true);
    }
    auto [readError, read] = co_await beast_http::async_read(connection.stream, buffer, parser, useTuple);
    (void)read;
    attempt.responseStarted = parser.got_some() || buffer.size() > 0;
    if (readError) {
        attempt.error = readError;
        co_return attempt;
    }

    auto response = parser.release();
    // Bytes beyond the response are no answer to anything: such a connection is
    // not used again.
    attempt.keepAlive = response.keep_alive() && buffer.size() == 0;
    HTTPResult result;
    result.response.statusCode = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        result.response.headers.push_back(
            HTTPHeaderField{std::string(field.name_string()), std::string(field.value())});
    }
    result.body = std::move(response.body());
    attempt.result = std::move(result);
    co_return attempt;
}

struct Shared {
    std::shared_ptr<asio::ssl::context> context;
    std::shared_ptr<ConnectionPool> pool;
};

// One request: on an idle connection of the pool if there is one, else on a new
// one. A reused connection that breaks before any byte of the response arrived
// (the server may have closed it meanwhile) is dropped and an idempotent request
// is sent once more, on a new connection; every other failure ends the request.
asio::awaitable<HTTPResult> exchange(Shared shared, HTTPClientOptions options, async::Clock& clock,
                                     const HTTPRequest& request, async::CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    asio::execution_context& ioContext = asio::query(executor, asio::execution::context);
    auto state = std::make_shared<ExchangeState>(executor);
    const auto registration = token.onCancel([state, executor] {
        asio::post(executor, [state] { state->cancel(); });
    });
    token.throwIfCancelled();

    const std::string origin = originKey(request.url);
    RequestMessage message = buildMessage(request);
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
            connection = co_await openConnection(*shared.context, options, request.url, *state, token);
        }
        Attempt attempt = co_await sendOn(*connection, message, options);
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
            fail(attempt.error ? attempt.error : asio::error::operation_aborted, attempt.phase, *state, token);
        }
        mayReuse = false;
    }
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

std::shared_ptr<asio::ssl::context> makeContext(const TestTrustAnchors* anchors) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        throw HTTPError(HTTPErrorCode::secureConnectionFailed);
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    if (anchors != nullptr) {
        context->add_certificate_authority(
            asio::buffer(anchors->certificatesPEM.data(), anchors->certificatesPEM.size()));
    } else {
        context->set_default_verify_paths();
    }
    return context;
}

HTTPClientOptions withResolver(HTTPClientOptions options) {
    if (!options.resolver) {
        options.resolver = systemNameResolver();
    }
    return options;
}

}  // namespace

HTTPClient::HTTPClient(async::Clock& clock, HTTPClientOptions options)
    : HTTPClient(clock, nullptr, std::move(options)) {}

HTTPClient::HTTPClient(async::Clock& clock, const TestTrustAnchors& anchors, HTTPClientOptions options)
    : HTTPClient(clock, &anchors, std::move(options)) {}

HTTPClient::HTTPClient(async::Clock& clock, const TestTrustAnchors* anchors, HTTPClientOptions options)
    : clock_(&clock), options_(withResolver(std::move(options))), tls_(std::make_shared<TLS>()) {
    tls_->context = makeContext(anchors);
    tls_->pool = std::make_shared<ConnectionPool>(
        options_.maxIdleConnectionsPerOrigin,
        std::chrono::duration_cast<async::Clock::Duration>(options_.idleConnectionTimeout));
}

asio::awaitable<HTTPResult> HTTPClient::fetch(HTTPRequest request) const {
    validate(request);
    async::Clock& clock = *clock_;
    const auto deadline = clock.now() + request.timeout;
    // Named before the co_await: GCC 12 mishandles temporaries with destructors
    // (such as a lambda with captures) inside a co_await expression.
    auto operation = [shared = static_cast<const Shared&>(*tls_), options = options_, &clock,
                      request = std::move(request)](async::CancellationToken token) -> asio::awaitable<HTTPResult> {
        co_return co_await exchange(shared, options, clock, request, token);
    };
    auto race = async::withDeadline(clock, deadline, std::move(operation));
    try {
        co_return co_await std::move(race);
    } catch (const async::DeadlineExceeded&) {
        throw HTTPError(HTTPErrorCode::timedOut);
    }
}

}  // namespace velthor::platform::http
