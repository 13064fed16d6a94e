#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "http/name_resolver.hpp"
#include "platform/async/errors.hpp"

namespace velthor::http::detail {

namespace asio = boost::asio;

void Connection::close() noexcept {
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
}

bool Connection::isReusable() noexcept {
    SSL* ssl = stream.native_handle();
    if (!stream.next_layer().is_open() || SSL_get_shutdown(ssl) != 0 || SSL_pending(ssl) > 0) {
        return false;
    }
    pollfd state{};
    state.fd = stream.next_layer().native_handle();
    state.events = POLLIN;
    return ::poll(&state, 1, 0) == 0;
}

void ExchangeState::cancel() noexcept {
    cancelled = true;
    boost::system::error_code ignored;
    lookupSignal.close(ignored);
    if (connection) {
        connection->close();
    }
}

void fail(const boost::system::error_code& error, Phase phase, const ExchangeState& state,
          const platform::async::CancellationToken& token) {
    if (token.isCancelled() || state.cancelled || error == asio::error::operation_aborted) {
        throw platform::async::TaskCancelled();
    }
    throw HTTPError(classify(error, phase), error.category() == boost::system::system_category()
                                                ? error.value()
                                                : 0);
}

namespace {

constexpr auto connectionUseTuple = asio::as_tuple(asio::use_awaitable);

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
        auto [waitError] = co_await signal.async_wait(asio::posix::stream_descriptor::wait_read, connectionUseTuple);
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

}  // namespace

asio::awaitable<std::shared_ptr<Connection>> openConnection(asio::ssl::context& context,
                                                           const HTTPClientOptions& options, const URL& url,
                                                           ExchangeState& state,
                                                           const platform::async::CancellationToken& token) {
    const auto executor = co_await asio::this_coro::executor;
    auto [resolveError, endpoints] = co_await lookUp(*options.resolver, url, state.lookupSignal);
    if (resolveError || endpoints.empty() || state.cancelled) {
        fail(resolveError ? resolveError : asio::error::host_not_found, Phase::resolve, state, token);
    }

    auto connection = std::make_shared<Connection>(executor, context);
    state.connection = connection;
    auto [connectError, endpoint] =
        co_await asio::async_connect(connection->stream.next_layer(), endpoints, connectionUseTuple);
    (void)endpoint;
    if (connectError || state.cancelled) {
        fail(connectError, Phase::connect, state, token);
    }

    configurePeerCheck(connection->stream, url);
    auto [handshakeError] =
        co_await connection->stream.async_handshake(asio::ssl::stream_base::client, connectionUseTuple);
    if (handshakeError || state.cancelled) {
        if (!token.isCancelled() && !state.cancelled &&
            SSL_get_verify_result(connection->stream.native_handle()) != X509_V_OK) {
            throw HTTPError(HTTPErrorCode::serverCertificateUntrusted);
        }
        fail(handshakeError, Phase::handshake, state, token);
    }
    co_return connection;
}

}  // namespace velthor::http::detail
