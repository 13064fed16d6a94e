#include "fakes/broker/loopback_https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <set>
#include <cctype>
#include <thread>

#include "base/ascii.hpp"
#include "fakes/broker/loopback_https_steps.hpp"
#include "platform/async/task_scope.hpp"

namespace velthor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Lists a connection as idle for as long as it lives (a null socket: not at all).
class IdleMark {
public:
    IdleMark(std::set<tcp::socket*>& idle, tcp::socket* socket) : idle_(idle), socket_(socket) {
        if (socket_ != nullptr) {
            idle_.insert(socket_);
        }
    }
    ~IdleMark() {
        if (socket_ != nullptr) {
            idle_.erase(socket_);
        }
    }
    // A copy would take the socket off the list as soon as the first of the two was destroyed.
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;

private:
    std::set<tcp::socket*>& idle_;
    tcp::socket* socket_;
};

}  // namespace

// Ignores case and returns the first match; a header that is present but empty gives an empty
// string, not nullopt.
std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    const std::string wanted = base::asciiLowercased(name);
    for (const auto& [fieldName, value] : headers) {
        if (base::asciiLowercased(fieldName) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

struct LoopbackHttpsServer::State {
    State(std::size_t bodyLimit, Handler givenHandler)
        : maxRequestBodyBytes(bodyLimit), handler(std::move(givenHandler)) {}

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(tcp::socket socket);

    std::size_t maxRequestBodyBytes;
    Handler handler;
    // Atomic because the server's thread counts while tests read from theirs.
    std::atomic<std::size_t> accepted{0};
    // Connections waiting for their next request; touched on the server's thread only.
    std::set<tcp::socket*> idle;
    asio::ssl::context tls{asio::ssl::context::tls_server};

    // Declared after what the coroutines use: the io_context destroys their
    // frames first. The scope goes before the io_context it posts to.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Keeps io.run() from returning while there is nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    platform::async::TaskScope connections{io.get_executor()};
    std::thread thread;
};

asio::awaitable<void> LoopbackHttpsServer::State::serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
    if (handshakeError) {
        co_return;
    }
    boost::system::error_code ignored;
    beast::flat_buffer buffer;
    // A connection is not listed as idle before its first request, so a freshly opened one is
    // never closed as idle.
    for (bool first = true;; first = false) {
        loopback_https::ReadRequest read;
        {
            // Between exchanges the connection is idle: closeIdleConnections() may close it.
            const IdleMark mark(idle, first ? nullptr : &stream.next_layer());
            // The mark ends with the read, so a connection whose request is being handled or
            // answered is not on the list.
            read = co_await loopback_https::readRequest(stream, buffer, maxRequestBodyBytes);
        }
        LoopbackResponse answer;
        // The request was not read to its end, so the handler is not asked.
        if (read.bodyTooLarge) {
            answer.status = 413;
        } else if (read.error) {
            co_return;
        } else {
            answer = co_await handler(std::move(read.request));
        }
        // Closes without writing anything: the client sees the connection end where the answer
        // should be.
        if (answer.dropConnection) {
            stream.next_layer().close(ignored);
            co_return;
        }
        // Kept because the answer is moved away in the next step.
        const auto status = answer.status;
        const auto writeError = co_await loopback_https::writeResponse(stream, std::move(answer), read.keepAlive);
        if (writeError) {
            break;
        }
        if (status == 413) {
            // The client may still be sending the refused body: read it away (bounded)
            // so that closing does not reset the connection under the answer.
            std::array<char, 16 * 1024> sink{};
            std::size_t drained = 0;
            // With a limit of 65,536 bytes this stops at 262,144, give or take the last read of up
            // to 16 KiB.
            while (drained < 4 * maxRequestBodyBytes) {
                auto [drainError, count] = co_await stream.async_read_some(asio::buffer(sink), useTuple);
                if (drainError) {
                    break;
                }
                drained += count;
            }
            // A refused body ends the connection even if the client asked to keep it, since
            // leftover bytes would be taken for the next request.
            break;
        }
        if (!read.keepAlive) {
            break;
        }
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    stream.next_layer().close(ignored);
}

asio::awaitable<void> LoopbackHttpsServer::State::acceptLoop() {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(useTuple);
        if (error) {
            // Closing the acceptor ends the loop; any other failure costs just that one
            // connection.
            if (!acceptor.is_open() || error == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        accepted.fetch_add(1);
        // The lambda only hands the socket on to serve, whose frame then owns it.
        connections.spawn([this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
            return serve(std::move(socket));
        });
    }
}

LoopbackHttpsServer::LoopbackHttpsServer(const TestServerIdentity& identity, std::size_t maxRequestBodyBytes,
                                         Handler handler)
    : state_(std::make_unique<State>(maxRequestBodyBytes, std::move(handler))) {
    State& state = *state_;
    state.tls.use_certificate_chain(asio::buffer(identity.certificatePEM));
    state.tls.use_private_key(asio::buffer(identity.privateKeyPEM), asio::ssl::context::pem);

    // Port 0 lets the system choose a free one, which is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state.acceptor.open(endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    state.acceptor.listen();
    port_ = state.acceptor.local_endpoint().port();

    state.work.emplace(state.io.get_executor());
    // Queued before the thread starts, so the loop is the first thing it runs.
    state.connections.spawn([&state]() { return state.acceptLoop(); });
    state.thread = std::thread([&state] { state.io.run(); });
}

std::size_t LoopbackHttpsServer::acceptedConnections() const noexcept {
    return state_->accepted.load();
}

// Blocks until the server's thread has closed the sockets, so calling it from that thread, for
// example in a handler, would wait forever.
std::size_t LoopbackHttpsServer::closeIdleConnections() {
    State& state = *state_;
    std::promise<std::size_t> closed;
    asio::post(state.io, [&state, &closed] {
        const std::size_t count = state.idle.size();
        boost::system::error_code ignored;
        // Closing does not change the set during this loop: each mark removes its socket later,
        // when the aborted read resumes.
        for (tcp::socket* socket : state.idle) {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        closed.set_value(count);
    });
    return closed.get_future().get();
}

// Shares the connections' scope, so the destructor cancels these tasks too.
void LoopbackHttpsServer::runInBackground(std::function<asio::awaitable<void>()> task) {
    state_->connections.spawn(std::move(task));
}

// The shutdown is posted so that it touches the acceptor and the coroutines on their own thread.
// The join has to come before State is destroyed, because the thread is still using it.
LoopbackHttpsServer::~LoopbackHttpsServer() {
    State& state = *state_;
    asio::post(state.io, [&state] {
        boost::system::error_code ignored;
        state.acceptor.close(ignored);
        state.connections.cancelAll();
        state.work.reset();
        state.io.stop();
    });
    state.thread.join();
}

}  // namespace velthor::testing
