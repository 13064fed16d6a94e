/*
 * Opens one TLS connection to a relay node and moves bytes over it. make() fills a State that the
 * other methods share, and socket work runs on its strand, so reads, writes and the close do not
 * overlap. start() parks its caller on a continuation while establish() resolves, connects and
 * shakes hands; finishReady() lets the first outcome through and drops later ones. Once start()
 * has succeeded, send() queues buffers that writeNext() writes one by one, and receive() does
 * single reads. cancel() may come at any point: it sets a flag that the other steps check, then
 * closes the socket.
 */
#include "fernhop/relay/derp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "http/client.hpp"
#include "http/tls_context.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "platform/async/detach.hpp"
#include "fernhop/fernhop_log.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;
using asio::ip::tcp;

namespace {

// Makes an awaited operation give its error code as the first tuple element instead of throwing,
// so that each step can name itself in ioFailure.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

std::exception_ptr closedError() {
    return std::make_exception_ptr(TransportError(TransportErrorCode::closed));
}

// A failure of the connection, naming the step and the system's reason (never
// anything that was sent or received).
std::exception_ptr ioFailure(const char* step, const boost::system::error_code& error) {
    return std::make_exception_ptr(
        TransportError(TransportErrorCode::connectionFailed, std::string(step) + ": " + error.message()));
}

// Only parses the text and does no lookup. The answer decides whether SNI is sent and whether the
// certificate is checked for an IP address or a name.
bool isAddressLiteral(const std::string& host) {
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

bool givenAddress(const std::string& field) {
    return !field.empty() && field != "none";
}

}  // namespace

struct DERPTrust::Context {
    std::shared_ptr<asio::ssl::context> ssl;
};

DERPTrust::DERPTrust(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defined here because unique_ptr needs the complete Context to delete it; the same holds for
// DERPStream and its State.
DERPTrust::~DERPTrust() = default;

namespace {

// The process's TLS client context of that trust (shared with its HTTPS
// clients): TLS 1.2 and later, the peer verified; the name checked is set per
// stream.
std::shared_ptr<const DERPTrust> trustOver(const http::TestTrustAnchors* anchors) {
    auto context = std::make_unique<DERPTrust::Context>();
    try {
        context->ssl = http::clientTLSContext(anchors);
    } catch (const http::HTTPError&) {
        // Callers of this layer get a TransportError like any other connection failure; the HTTP
        // error's own details are dropped.
        throw TransportError(TransportErrorCode::connectionFailed, "DERP TLS setup");
    }
    return std::make_shared<const DERPTrust>(std::move(context));
}

}  // namespace

// When the setup throws, the static stays uninitialised and the next call tries again.
std::shared_ptr<const DERPTrust> DERPTrust::systemStore() {
    // One for the process, made on first use: every relay stream of every
    // transport trusts the system store through the same context.
    static const std::shared_ptr<const DERPTrust> system = trustOver(nullptr);
    return system;
}

std::shared_ptr<const DERPTrust> DERPTrust::testAnchors(const std::string& certificatesPEM) {
    const http::TestTrustAnchors anchors{certificatesPEM};
    return trustOver(&anchors);
}

// Members are initialised in the order they are declared, so strand and trust must stay above tls,
// whose initialiser reads both.
struct DERPStream::State {
    State(asio::any_io_executor executor, async::Clock* givenClock, std::shared_ptr<const DERPTrust> givenTrust,
          std::shared_ptr<http::NameResolver> givenResolver)
        : strand(async::detail::serialExecutor(executor)),
          clock(givenClock),
          trust(std::move(givenTrust)),
          resolver(std::move(givenResolver)),
          tls(strand, *trust->context().ssl) {}

    struct PendingWrite {
        Bytes bytes;
        async::Continuation<void> done;
    };

    asio::any_io_executor strand;
    // Not owned, and make() puts in no default: it must be set and must outlive the readiness
    // wait.
    async::Clock* clock;
    std::shared_ptr<const DERPTrust> trust;  // outlives `tls`, which uses its context

    // These five are written by make() before the stream is handed out and only read afterwards,
    // so the accessors need no lock.
    std::string remoteHost;
    std::uint16_t port = 0;
    std::string serverName;
    Verification verification = Verification::hostName;
    std::string verifiedName;

    // On the strand.
    std::shared_ptr<http::NameResolver> resolver;
    asio::ssl::stream<tcp::socket> tls;
    // The front buffer stays queued while it is being written, because the operation reads from
    // it. A deque's push_back leaves references to its elements valid, so senders can append
    // meanwhile.
    std::deque<PendingWrite> writes;
    // True while a write is under way; a TLS stream allows only one at a time.
    bool writing = false;
    // Reused by each read, which is why two reads must not overlap.
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(maxReceiveSize);

    // Atomic because cancel() sets it from any thread while the strand reads it. It is never set
    // back, so a cancelled stream cannot be started again.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> resumed{false};

    // The readiness waiter and its time-out, taken exactly once under the lock.
    std::mutex lock;
    async::Continuation<void> ready;
    async::Task<void> timeout;
};

DERPStream::DERPStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
DERPStream::~DERPStream() = default;

std::shared_ptr<DERPStream> DERPStream::make(const DERPNode& node, Dependencies dependencies) {
    // Kept in 64 bits until the range is checked: cast at once, 70,000 would turn into port 4,464.
    std::int64_t port = node.derpPort > 0 ? node.derpPort : 443;
    if (port >= 65'536) {
        port = 0;
    }
    if (port == 0) {
        throw TransportError(TransportErrorCode::invalidEndpoint);
    }
    if (node.hostName.find_first_of("\r\n") != std::string::npos) {
        throw TransportError(TransportErrorCode::invalidEndpoint);
    }
    auto trust = dependencies.trust ? std::move(dependencies.trust) : DERPTrust::systemStore();
    auto resolver = dependencies.resolver ? std::move(dependencies.resolver) : http::systemNameResolver();
    auto state = std::make_unique<State>(std::move(dependencies.executor), dependencies.clock, std::move(trust),
                                         std::move(resolver));
    state->port = static_cast<std::uint16_t>(port);
    state->serverName = node.hostName;
    if (node.insecureForTests) {
        state->verification = Verification::acceptAny;
    } else if (!node.certName.empty() && node.certName != node.hostName) {
        // With hostName "a.example" and certName "b.example", SNI asks for the first and the
        // certificate must hold the second.
        state->verification = Verification::certName;
        state->verifiedName = node.certName;
    } else {
        state->verification = Verification::hostName;
        state->verifiedName = node.hostName;
    }
    // With ipv4 "none" and ipv6 empty, hostName is dialled, and establish() has to resolve it
    // unless it is an address itself.
    state->remoteHost = givenAddress(node.ipv4) ? node.ipv4 : givenAddress(node.ipv6) ? node.ipv6 : node.hostName;
    // The constructor is private, so make_shared cannot call it. The stream must be held by a
    // shared_ptr, since its operations call shared_from_this().
    return std::shared_ptr<DERPStream>(new DERPStream(std::move(state)));
}

const std::string& DERPStream::remoteHost() const noexcept { return state_->remoteHost; }
std::uint16_t DERPStream::port() const noexcept { return state_->port; }
const std::string& DERPStream::serverName() const noexcept { return state_->serverName; }
DERPStream::Verification DERPStream::verification() const noexcept { return state_->verification; }
const std::string& DERPStream::verifiedName() const noexcept { return state_->verifiedName; }
bool DERPStream::resumedSession() const noexcept { return state_->resumed; }

// Ends the readiness wait once. The waiter is swapped out under the lock, so of several callers
// (handshake, time-out, cancel) only the first finds one, and the rest do no more than cancel the
// timer. Resuming happens after the lock is released, because the resumed code may come back to
// this stream.
void DERPStream::finishReady(std::exception_ptr error) {
    async::Continuation<void> waiter;
    async::Task<void> timeout;
    {
        std::lock_guard guard(state_->lock);
        waiter = std::exchange(state_->ready, {});
        timeout = state_->timeout;
    }
    timeout.cancel();
    if (waiter) {
        if (error) {
            waiter.resumeThrowing(std::move(error));
        } else {
            waiter.resume();
        }
    }
}

namespace {

// Resolves, connects and shakes hands; the outcome goes to finishReady.
asio::awaitable<void> establish(std::shared_ptr<DERPStream> self, DERPStream::State& state,
                                std::function<void(std::exception_ptr)> finish) {
    // self keeps the stream, and with it the state reference, alive across the suspensions below.
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literalError;
    const auto address = asio::ip::make_address(state.remoteHost, literalError);
    if (!literalError) {
        endpoints.emplace_back(address, state.port);
    } else {
        auto [resolveError, results] =
            co_await http::resolveName(*state.resolver, state.remoteHost, state.port, false);
        if (resolveError) {
            finish(ioFailure("DERP resolve", resolveError));
            co_return;
        }
        endpoints = std::move(results);
    }
    // A cancel during the lookup closed a socket that was not open yet, and async_connect would
    // open it again. The waiter already has its outcome from cancel(), so nothing is reported.
    if (state.cancelled) {
        co_return;
    }
    // Tries the endpoints in turn until one connects; the error is that of the last attempt.
    auto [connectError, connected] = co_await asio::async_connect(state.tls.next_layer(), endpoints, useTuple);
    (void)connected;
    if (connectError) {
        finish(ioFailure("DERP connect", connectError));
        co_return;
    }
    // Each frame is a packet that someone waits for: written at once, not held
    // back (Nagle) until the server acknowledges the one before, which it may
    // delay by tens of milliseconds.
    boost::system::error_code noDelayError;
    state.tls.next_layer().set_option(tcp::no_delay(true), noDelayError);

    // All settings from here on must be made before the handshake, whose first message already
    // carries the server name and the offered session.
    SSL* ssl = state.tls.native_handle();
    if (!state.serverName.empty() && !isAddressLiteral(state.serverName)) {
        SSL_set_tlsext_host_name(ssl, state.serverName.c_str());
    }
    if (state.verification == DERPStream::Verification::acceptAny) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
        // A wildcard must fill its whole label: "*.example" can match, "re*.example" cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const bool named = isAddressLiteral(state.verifiedName)
                               ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), state.verifiedName.c_str()) == 1
                               : SSL_set1_host(ssl, state.verifiedName.c_str()) == 1;
        // The test for an empty name matters: SSL_set1_host succeeds with one but turns the name
        // check off. A node with an address and no names therefore fails here.
        if (!named || state.verifiedName.empty()) {
            finish(std::make_exception_ptr(
                TransportError(TransportErrorCode::connectionFailed, "DERP TLS certificate rejected")));
            co_return;
        }
        // A session of an earlier stream that dialled the same address and
        // checked the same names; a stream that checks nothing neither offers
        // nor keeps one.
        http::offerTLSSession(ssl, state.remoteHost + "\n" + std::to_string(state.port) + "\n" +
                                                 state.serverName + "\n" + state.verifiedName);
    }
    auto [handshakeError] = co_await state.tls.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (handshakeError) {
        // The verify result tells a refused certificate from other handshake failures, such as a
        // peer that hangs up.
        if (!state.cancelled && SSL_get_verify_result(ssl) != X509_V_OK) {
            finish(std::make_exception_ptr(
                TransportError(TransportErrorCode::connectionFailed, "DERP TLS certificate rejected")));
        } else {
            finish(ioFailure("DERP TLS handshake", handshakeError));
        }
        co_return;
    }
    // Set before the waiter is resumed, so that resumedSession() is right as soon as start()
    // returns.
    state.resumed = SSL_session_reused(ssl) == 1;
    (void)self;
    finish(nullptr);
}

}  // namespace

asio::awaitable<void> DERPStream::start() {
    auto self = shared_from_this();
    auto begin = [self](async::Continuation<void> ready) {
        State& state = *self->state_;
        {
            std::lock_guard guard(state.lock);
            state.ready = std::move(ready);
        }
        // The flag is read after the waiter is stored. A cancel() that came earlier found no
        // waiter and is answered here; one that comes later finds it in finishReady(). In the
        // other order a cancel in between could leave the caller waiting.
        if (state.cancelled) {
            self->finishReady(closedError());
            return;
        }
        // The timer and the finish callback hold only a weak reference, so the wait for the
        // time-out does not keep a dropped stream alive.
        std::weak_ptr<DERPStream> weak = self;
        auto expire = [weak, clock = state.clock]() -> asio::awaitable<void> {
            const bool expired = co_await clock->sleepForUnlessCancelled(readyTimeout);
            if (!expired) co_return;  // ready (or failed) first
            if (auto stream = weak.lock()) {
                // Must come before cancel(), which reports closed: the first outcome wins, and the
                // caller should see the time-out.
                stream->finishReady(std::make_exception_ptr(TransportError(TransportErrorCode::timeout)));
                stream->cancel();
            }
        };
        auto timeout = async::spawn(async::detail::unboundExecutor(state.strand), std::move(expire));
        {
            std::lock_guard guard(state.lock);
            state.timeout = timeout;
            // When an outcome arrived between the spawn and this lock, finishReady() copied a
            // handle that was not set yet and could not stop this timer.
            if (!state.ready) {
                timeout.cancel();  // already finished meanwhile
            }
        }
        auto finish = [weak](std::exception_ptr error) {
            if (auto stream = weak.lock()) {
                stream->finishReady(std::move(error));
            }
        };
        auto connect = [self, finish]() { return establish(self, *self->state_, finish); };
        async::detach(state.strand, fernhopLog(), "relay connect", std::move(connect));
    };
    auto onCancel = [self] { self->cancel(); };
    co_await async::withContinuation<void>(std::move(begin), std::move(onCancel));
}

void DERPStream::cancel() {
    // The flag goes first, so that operations broken off by the close report closed and not the
    // system's abort error.
    state_->cancelled = true;
    finishReady(closedError());
    // The socket may only be touched on the strand, and self keeps it alive until then. Only TCP
    // is closed, with no TLS goodbye sent. shared_from_this() throws when no shared_ptr owns the
    // stream, so a destructor cannot call cancel().
    auto close = [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->state_->tls.next_layer().close(ignored);
    };
    asio::dispatch(state_->strand, std::move(close));
}

// Runs on the strand. Starts the write at the front of the queue, and the completion handler calls
// it again until the queue is empty.
void DERPStream::writeNext() {
    State& state = *state_;
    if (state.writes.empty()) {
        state.writing = false;
        return;
    }
    state.writing = true;
    if (state.cancelled) {
        // The queue is moved out first, so that a sender resumed below can queue again without
        // changing the list being walked.
        auto failed = std::exchange(state.writes, {});
        state.writing = false;
        for (auto& write : failed) {
            write.done.resumeThrowing(closedError());
        }
        return;
    }
    auto written = [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        State& state = *self->state_;
        // Taken off the queue before its sender is resumed. writing is still true at that point,
        // so a sender that sends again at once only appends, and the writeNext() below picks the
        // buffer up.
        auto write = std::move(state.writes.front());
        state.writes.pop_front();
        if (error) {
            write.done.resumeThrowing(state.cancelled ? closedError() : ioFailure("DERP send", error));
        } else {
            write.done.resume();
        }
        self->writeNext();
    };
    // async_write repeats partial writes until the whole buffer is out, which keeps concurrent
    // buffers from mixing.
    asio::async_write(state.tls, asio::buffer(state.writes.front().bytes), std::move(written));
}

asio::awaitable<void> DERPStream::send(Bytes bytes) {
    auto self = shared_from_this();
    // The reference is to send()'s own parameter, which lives in the coroutine frame while send()
    // waits.
    auto enqueue = [self, &bytes](async::Continuation<void> done) {
        auto push = [self, bytes = std::move(bytes), done = std::move(done)]() mutable {
            State& state = *self->state_;
            state.writes.push_back({std::move(bytes), std::move(done)});
            // With A, B and C sent in a row, A starts the writer while B and C only queue; A's
            // handler then starts B, and B's starts C.
            if (!state.writing) {
                self->writeNext();
            }
        };
        asio::dispatch(self->state_->strand, std::move(push));
    };
    // Unlike start(), this passes no cancel callback, so the buffer stays queued when the awaiting
    // task is cancelled.
    co_await async::withContinuation<void>(std::move(enqueue));
}

asio::awaitable<Bytes> DERPStream::receive() {
    auto self = shared_from_this();
    auto read = [self](async::Continuation<Bytes> done) {
        auto begin = [self, done = std::move(done)]() mutable {
            State& state = *self->state_;
            if (state.cancelled) {
                done.resumeThrowing(closedError());
                return;
            }
            auto received = [self, done](const boost::system::error_code& error, std::size_t count) {
                State& state = *self->state_;
                // Tested before the error, so that bytes which arrived are delivered even when an
                // error came with them. They are copied out, which frees readBuffer for the next
                // read.
                if (count > 0) {
                    done.resume(Bytes(state.readBuffer.begin(), state.readBuffer.begin() + static_cast<long>(count)));
                } else if (!error || state.cancelled || error == asio::error::eof ||
                           error == asio::ssl::error::stream_truncated) {
                    // stream_truncated means that TCP ended without the TLS closing message; it
                    // counts as an ordinary end of the stream.
                    done.resumeThrowing(closedError());
                } else {
                    done.resumeThrowing(ioFailure("DERP receive", error));
                }
            };
            // Completes as soon as some bytes are there: if 300 are ready, the caller gets 300 and
            // does not wait for the buffer to fill.
            state.tls.async_read_some(asio::buffer(state.readBuffer), std::move(received));
        };
        asio::dispatch(self->state_->strand, std::move(begin));
    };
    co_return co_await async::withContinuation<Bytes>(std::move(read));
}

}  // namespace velthor::fernhop
