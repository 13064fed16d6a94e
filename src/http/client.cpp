#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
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
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

// One exchange's sockets. Everything here runs on the exchange's strand.
struct Connection {
    Connection(const asio::any_io_executor& executor, asio::ssl::context& context)
        : lookupSignal(executor), stream(executor, context) {}

    void close() noexcept {
        closed = true;
        boost::system::error_code ignored;
        lookupSignal.close(ignored);
        stream.next_layer().close(ignored);
    }

    asio::posix::stream_descriptor lookupSignal;
    TLSStream stream;
    bool closed = false;
};

// Throws the failure of a step: TaskCancelled when the exchange was cancelled
// (the connection was closed under it), else the mapped HTTPError.
void fail(const boost::system::error_code& error, Phase phase, const Connection& connection,
          const async::CancellationToken& token) {
    if (token.isCancelled() || connection.closed || error == asio::error::operation_aborted) {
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
    message.set(beast_http::field::connection, "close");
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

asio::awaitable<HTTPResult> exchange(std::shared_ptr<asio::ssl::context> context, HTTPClientOptions options,
                                     const HTTPRequest& request, async::CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(executor, *context);
    // Cancellation closes the sockets on the exchange's strand, which ends
    // whichever step is under way.
    const auto registration = token.onCancel([connection, executor] {
        asio::post(executor, [connection] { connection->close(); });
    });
    token.throwIfCancelled();

    const URL& url = request.url;
    auto [resolveError, endpoints] = co_await lookUp(*options.resolver, url, connection->lookupSignal);
    if (resolveError || endpoints.empty() || connection->closed) {
        fail(resolveError ? resolveError : asio::error::host_not_found, Phase::resolve, *connection, token);
    }

    auto [connectError, endpoint] =
        co_await asio::async_connect(connection->stream.next_layer(), endpoints, useTuple);
    (void)endpoint;
    if (connectError || connection->closed) {
        fail(connectError, Phase::connect, *connection, token);
    }

    configurePeerCheck(connection->stream, url);
    auto [handshakeError] = co_await connection->stream.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (handshakeError || connection->closed) {
        if (!token.isCancelled() && !connection->closed &&
            SSL_get_verify_result(connection->stream.native_handle()) != X509_V_OK) {
            throw HTTPError(HTTPErrorCode::serverCertificateUntrusted);
        }
        fail(handshakeError, Phase::handshake, *connection, token);
    }

    auto message = buildMessage(request);
    auto [writeError, written] = co_await beast_http::async_write(connection->stream, message, useTuple);
    (void)written;
    if (writeError || connection->closed) {
        fail(writeError, Phase::write, *connection, token);
    }

    beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::vector_body<std::uint8_t>> parser;
    parser.body_limit(options.maxResponseBodyBytes);
    parser.header_limit(static_cast<std::uint32_t>(options.maxResponseHeaderBytes));
    if (message.method() == beast_http::verb::head) {
        parser.skip(true);
    }
    auto [readError, read] = co_await beast_http::async_read(connection->stream, buffer, parser, useTuple);
    (void)read;
    if (readError || connection->closed) {
        fail(readError, Phase::read, *connection, token);
    }

    auto response = parser.release();
    HTTPResult result;
    result.response.statusCode = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        result.response.headers.push_back(
            HTTPHeaderField{std::string(field.name_string()), std::string(field.value())});
    }
    result.body = std::move(response.body());
    connection->close();
    co_return result;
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

struct HTTPClient::TLS {
    std::shared_ptr<asio::ssl::context> context;
};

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
    : clock_(&clock), options_(withResolver(std::move(options))),
      tls_(std::make_shared<TLS>(TLS{makeContext(nullptr)})) {}

HTTPClient::HTTPClient(async::Clock& clock, const TestTrustAnchors& anchors, HTTPClientOptions options)
    : clock_(&clock), options_(withResolver(std::move(options))),
      tls_(std::make_shared<TLS>(TLS{makeContext(&anchors)})) {}

asio::awaitable<HTTPResult> HTTPClient::fetch(HTTPRequest request) const {
    validate(request);
    async::Clock& clock = *clock_;
    const auto deadline = clock.now() + request.timeout;
    // Named before the co_await: GCC 12 mishandles temporaries with destructors
    // (such as a lambda with captures) inside a co_await expression.
    auto operation = [context = tls_->context, options = options_,
                      request = std::move(request)](async::CancellationToken token) -> asio::awaitable<HTTPResult> {
        co_return co_await exchange(context, options, request, token);
    };
    auto race = async::withDeadline(clock, deadline, std::move(operation));
    try {
        co_return co_await std::move(race);
    } catch (const async::DeadlineExceeded&) {
        throw HTTPError(HTTPErrorCode::timedOut);
    }
}

}  // namespace velthor::platform::http
