#include "platform/ipc/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/secret_bytes.hpp"
#include "platform/async/deadline.hpp"
#include "platform/ipc/accept_failure.hpp"
#include "platform/async/task.hpp"
#include "platform/failure.hpp"
#include "platform/async/detach.hpp"

namespace velthor::platform::ipc {

const Logger& detail::ipcLog() {
    static const Logger logger("ipc");
    return logger;
}

namespace {

// What ends a connection by design: a socket failure (the end of the stream
// included), a malformed frame, a deadline.
using ConnectionEnds = OneOf<boost::system::system_error, FrameError, async::DeadlineExceeded>;

using Socket = asio::local::stream_protocol::socket;

const char* refusalText(RefusalCode code) noexcept {
    switch (code) {
        case RefusalCode::busy: return "request while another one runs";
        case RefusalCode::tooLarge: return "request over the size limit";
        case RefusalCode::unauthorized: return "request before the handshake";
        case RefusalCode::replyTooLarge: return "reply over the size limit";
        case RefusalCode::cancelled: return "connection ended while the request ran";
    }
    return "request refused";
}

}  // namespace

RequestRefused::RequestRefused(RefusalCode code) : PlatformError(code, refusalText(code)) {}

struct SocketServer::Shared {
    Shared(std::shared_ptr<const PeerPolicy> p, ServerOptions o, RequestHandler h)
        : policy(std::move(p)), options(std::move(o)), handler(std::move(h)) {}

    std::shared_ptr<const PeerPolicy> policy;
    ServerOptions options;
    RequestHandler handler;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> buffered{0};

    async::Clock& clock() const {
        static async::ContinuousClock continuous;
        return options.clock != nullptr ? *options.clock : continuous;
    }
};

namespace {

// The most a frame's payload grows by in one read.
constexpr std::size_t kReadStep = 64 * 1024;

// One open connection in a counter, for as long as the holder lives. It holds
// the counter itself: a connection task may outlive the accept loop and the
// server that made it (destroyed without awaiting stopped()).
class Counted {
public:
    explicit Counted(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --*count_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The server's count of open connections, held with the server's shared state.
std::shared_ptr<std::atomic<std::size_t>> connectionCounter(const std::shared_ptr<SocketServer::Shared>& shared) {
    return {shared, &shared->connections};
}

// The capacity of one frame buffer in the server's count of buffered bytes.
class BufferedBytes {
public:
    explicit BufferedBytes(std::atomic<std::size_t>& total) : total_(total) {}
    BufferedBytes(const BufferedBytes&) = delete;
    BufferedBytes& operator=(const BufferedBytes&) = delete;
    ~BufferedBytes() { total_ -= held_; }

    // Counts a capacity of `capacity` (more than now) before it is allocated;
    // false, and nothing counted, when the total would then be over `budget`.
    bool claim(std::size_t capacity, std::size_t budget) {
        const std::size_t growth = capacity - held_;
        std::size_t total = total_.load();
        do {
            if (growth > budget || total > budget - growth) {
                return false;
            }
        } while (!total_.compare_exchange_weak(total, total + growth));
        held_ = capacity;
        return true;
    }

    // Counts the capacity the buffer was given for what was claimed.
    void track(std::size_t capacity) {
        total_ += capacity - held_;
        held_ = capacity;
    }

private:
    std::atomic<std::size_t>& total_;
    std::size_t held_ = 0;
};

// Replies carry item values: a reply or frame buffer is wiped when the scope
// that holds it ends, written or dropped.
class WipedFrame {
public:
    explicit WipedFrame(Bytes& frame) noexcept : frame_(frame) {}
    WipedFrame(const WipedFrame&) = delete;
    WipedFrame& operator=(const WipedFrame&) = delete;
    ~WipedFrame() { base::secureWipe(frame_); }

private:
    Bytes& frame_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<SocketServer::Shared> shared, std::string service, std::size_t maximumReplyBytes,
               Socket socket)
        : shared_(std::move(shared)),
          service_(std::move(service)),
          maximumReplyBytes_(maximumReplyBytes),
          socket_(std::move(socket)) {}

    asio::awaitable<void> run() {
        strand_ = co_await asio::this_coro::executor;
        if (!shared_->policy->allows(service_, socket_.native_handle())) {
            close();
            co_return;
        }
        try {
            co_await readFrames();
        } catch (...) {
            // End of stream, a read failure, a malformed frame, a deadline or our
            // own cancellation: the connection is over in every case.
            recoverHere<ConnectionEnds>(detail::ipcLog(), "ipc connection");
        }
        cancelled_ = true;
        close();
        if (running_) {
            running_->cancel();
            co_await running_->finished();
        }
    }

private:
    asio::awaitable<void> readFrames() {
        const ServerOptions& options = shared_->options;
        async::Clock& clock = shared_->clock();
        handshakeDeadline_ = clock.now() + options.handshakeLimit;
        const async::Clock::TimePoint handshakeDeadline = handshakeDeadline_;
        for (;;) {
            co_await async::throwIfCancelled();
            // The previous frame has been dealt with (or none came yet).
            idleSince_ = clock.now();
            std::array<std::uint8_t, frameHeaderBytes> headerBytes{};
            async::Clock::TimePoint frameDeadline{};
            // Between frames an authenticated peer may stay idle up to the idle
            // limit, and as long as a request of it runs. Its closing the stream
            // there is how a connection normally ends: that end is no failure and
            // raises nothing; any other read failure (a cancellation included)
            // still ends it as one.
            if (authenticated_) {
                if (!co_await awaitNextFrame()) {
                    detail::ipcLog().debug("ipc connection: idle past the limit");
                    co_return;
                }
                frameDeadline = clock.now() + options.frameLimit;
                if (!co_await within(frameDeadline, readHeaderUnlessEnded(headerBytes))) {
                    co_return;
                }
            } else {
                co_await within(handshakeDeadline, readHeader(headerBytes));
                frameDeadline = std::min(clock.now() + options.frameLimit, handshakeDeadline);
            }
            const FrameHeader header = parseFrameHeader(headerBytes);
            if (header.kind != FrameKind::request) {
                co_return;
            }
            if (header.length > options.maximumRequestBytes) {
                co_await within(frameDeadline, discard(header.length));
                co_await refuse(header.id, RefusalCode::tooLarge);
                continue;
            }
            // Before the handshake a frame of any other length cannot be it.
            if (!authenticated_ && header.length != options.handshake.size()) {
                co_await within(frameDeadline, discard(header.length));
                co_await refuse(header.id, RefusalCode::unauthorized);
                continue;
            }
            std::optional<Bytes> payload = co_await within(frameDeadline, readPayload(header.length));
            if (!payload) {
                detail::ipcLog().debug("ipc connection: the frames being read are over the budget");
                co_return;
            }
            co_await accept(header.id, std::move(*payload));
        }
    }

    // Waits until the peer's next frame begins or its stream ends (true), or
    // until it has been idle for the idle limit with no request running (false).
    // While a request runs the wait is only looked at once per limit, since the
    // idle time counts from the request's end.
    asio::awaitable<bool> awaitNextFrame() {
        async::Clock& clock = shared_->clock();
        const async::Clock::Duration limit = shared_->options.idleLimit;
        for (;;) {
            const async::Clock::TimePoint until = running_ ? clock.now() + limit : idleSince_ + limit;
            bool late = false;
            try {
                co_await within(until, readable());
            } catch (const async::DeadlineExceeded&) {
                late = true;
            }
            if (!late) {
                co_return true;
            }
            if (!running_ && clock.now() >= idleSince_ + limit) {
                co_return false;
            }
        }
    }

    asio::awaitable<void> readable() { co_await socket_.async_wait(Socket::wait_read, asio::use_awaitable); }

    // The next header; false when the stream ended before its first byte.
    asio::awaitable<bool> readHeaderUnlessEnded(std::array<std::uint8_t, frameHeaderBytes>& header) {
        boost::system::error_code error;
        const std::size_t read =
            co_await asio::async_read(socket_, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof && read == 0) {
            co_return false;
        }
        if (error) {
            throw boost::system::system_error(error);
        }
        co_return true;
    }

    // The operation, raced against a deadline on the connection's own executor.
    template <class T>
    asio::awaitable<T> within(async::Clock::TimePoint deadline, asio::awaitable<T> operation) {
        return async::withDeadline(strand_, shared_->clock(), deadline, async::detail::asBody(std::move(operation)));
    }

    asio::awaitable<void> readHeader(std::array<std::uint8_t, frameHeaderBytes>& header) {
        co_await asio::async_read(socket_, asio::buffer(header), asio::use_awaitable);
    }

    // The payload as it arrives: the buffer grows by what the socket holds, so a
    // peer that announces a large frame and sends little makes us hold little.
    // None when the buffer's growth would take the server's partial frames over
    // their budget.
    asio::awaitable<std::optional<Bytes>> readPayload(std::size_t length) {
        Bytes payload;
        BufferedBytes held(shared_->buffered);
        while (payload.size() < length) {
            co_await socket_.async_wait(Socket::wait_read, asio::use_awaitable);
            boost::system::error_code ignored;
            // At the end of the stream nothing is available: the read of one byte
            // then reports it.
            const std::size_t available = std::max<std::size_t>(socket_.available(ignored), 1);
            const std::size_t have = payload.size();
            const std::size_t step = std::min({available, length - have, kReadStep});
            if (payload.capacity() < have + step) {
                const std::size_t capacity = std::min(length, std::max(have + step, 2 * payload.capacity()));
                if (!held.claim(capacity, shared_->options.maximumBufferedBytes)) {
                    co_return std::nullopt;
                }
                payload.reserve(capacity);
                held.track(payload.capacity());
            }
            payload.resize(have + step);
            const std::size_t read =
                co_await socket_.async_read_some(asio::buffer(payload.data() + have, step), asio::use_awaitable);
            payload.resize(have + read);
        }
        co_return payload;
    }

    asio::awaitable<void> discard(std::size_t length) {
        std::array<std::uint8_t, 16384> sink{};
        while (length > 0) {
            std::size_t chunk = std::min(length, sink.size());
            co_await asio::async_read(socket_, asio::buffer(sink.data(), chunk), asio::use_awaitable);
            length -= chunk;
        }
    }

    asio::awaitable<void> accept(std::uint64_t id, Bytes request) {
        if (running_) {
            co_await refuse(id, RefusalCode::busy);
            co_return;
        }
        if (!authenticated_) {
            const Bytes& handshake = shared_->options.handshake;
            if (request.size() == handshake.size() && std::equal(request.begin(), request.end(), handshake.begin())) {
                authenticated_ = true;
                co_await send(encodeFrame(id, FrameKind::replyData, handshake));
            } else {
                co_await refuse(id, RefusalCode::unauthorized);
            }
            co_return;
        }
        start(id, std::move(request));
    }

    // Runs the handler in a task of its own, away from the connection's strand, so
    // that the reader goes on meanwhile; the outcome comes back to the strand.
    void start(std::uint64_t id, Bytes request) {
        auto self = shared_from_this();
        auto body = [self, id, request = std::move(request)]() mutable -> asio::awaitable<void> {
            Bytes reply;
            std::exception_ptr error;
            try {
                auto call = self->shared_->handler(self->service_, std::move(request));
                reply = co_await std::move(call);
            } catch (...) {
                error = std::current_exception();
            }
            auto finish = [self, id, reply = std::move(reply), error]() mutable -> asio::awaitable<void> {
                co_await self->finish(id, std::move(reply), error);
            };
            // The reply goes out whatever becomes of the request's task.
            async::detach(self->strand_, detail::ipcLog(), "ipc reply", std::move(finish));
        };
        running_ = async::spawn(async::detail::unboundExecutor(strand_), std::move(body));
    }

    asio::awaitable<void> finish(std::uint64_t id, Bytes reply, std::exception_ptr error) {
        const WipedFrame wipedReply(reply);
        running_.reset();
        idleSince_ = shared_->clock().now();
        if (!error && cancelled_) {
            error = std::make_exception_ptr(RequestRefused(RefusalCode::cancelled));
        } else if (!error && reply.size() > maximumReplyBytes_) {
            error = std::make_exception_ptr(RequestRefused(RefusalCode::replyTooLarge));
        }
        if (error) {
            WireError wire = shared_->options.failureReply(service_, error);
            if (!cancelled_) {
                co_await send(encodeFrame(id, FrameKind::replyError, encodeErrorPayload(wire)));
            }
            co_return;
        }
        co_await send(encodeFrame(id, FrameKind::replyData, reply));
    }

    asio::awaitable<void> refuse(std::uint64_t id, RefusalCode code) {
        WireError wire = shared_->options.failureReply(service_, std::make_exception_ptr(RequestRefused(code)));
        co_await send(encodeFrame(id, FrameKind::replyError, encodeErrorPayload(wire)));
    }

    // Frames leave in the order they were queued; whoever finds the queue idle
    // writes until it is empty. A failed or late write closes the connection, and
    // so does a frame that would queue more than the limit behind the one being
    // written (a peer that does not read its replies).
    asio::awaitable<void> send(Bytes frame) {
        const WipedFrame wipedFrame(frame);  // empty once queued
        if (!outbox_.empty() && queuedBytes_ + frame.size() > shared_->options.maximumQueuedReplyBytes) {
            detail::ipcLog().debug("ipc reply: the peer does not read its replies");
            dropOutbox();
            close();
            co_return;
        }
        queuedBytes_ += frame.size();
        outbox_.push_back(std::move(frame));
        if (writing_) {
            co_return;
        }
        writing_ = true;
        try {
            while (!outbox_.empty() && socket_.is_open()) {
                Bytes next = std::move(outbox_.front());
                outbox_.pop_front();
                queuedBytes_ -= next.size();
                const WipedFrame wipedNext(next);
                co_await within(writeDeadline(), write(next));
            }
        } catch (...) {
            recoverHere<ConnectionEnds>(detail::ipcLog(), "ipc reply");
            dropOutbox();
            close();
        }
        writing_ = false;
    }

    asio::awaitable<void> write(const Bytes& frame) {
        co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
    }

    // A frame must be taken within the write limit; before the handshake by the
    // handshake's deadline, which bounds the whole unauthenticated life.
    async::Clock::TimePoint writeDeadline() const {
        if (!authenticated_) {
            return handshakeDeadline_;
        }
        return shared_->clock().now() + shared_->options.writeLimit;
    }

    void dropOutbox() noexcept {
        for (Bytes& frame : outbox_) {
            base::secureWipe(frame);
        }
        outbox_.clear();
        queuedBytes_ = 0;
    }

    void close() noexcept {
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    std::shared_ptr<SocketServer::Shared> shared_;
    std::string service_;
    std::size_t maximumReplyBytes_;
    Socket socket_;
    asio::any_io_executor strand_;
    bool authenticated_ = false;
    bool cancelled_ = false;
    bool writing_ = false;
    std::optional<async::Task<void>> running_;
    std::deque<Bytes> outbox_;
    std::size_t queuedBytes_ = 0;  // of the frames in outbox_
    async::Clock::TimePoint handshakeDeadline_{};
    // The end of the last frame read or of the last request, whichever is later.
    async::Clock::TimePoint idleSince_{};
};

}  // namespace

SocketServer::SocketServer(asio::any_io_executor executor, std::shared_ptr<const PeerPolicy> policy,
                           ServerOptions options, RequestHandler handler)
    : executor_(executor),
      shared_(std::make_shared<Shared>(std::move(policy), std::move(options), std::move(handler))),
      scope_(executor, [shared = shared_](std::exception_ptr error) {
          if (shared->options.serverFailure) {
              shared->options.serverFailure(error);
          }
      }) {}

SocketServer::~SocketServer() { scope_.cancelAll(); }

void SocketServer::listen(ServiceSocket service) {
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
        executor_, asio::local::stream_protocol(), service.socket.release());
    // The loop keeps its connections in a scope of its own and ends only once they
    // have all ended, so that stop() followed by stopped() leaves nothing running.
    // Connections of this socket open now (counted by their tasks, which may end
    // on any thread of the executor).
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    auto loop = [shared = shared_, executor = executor_, acceptor, open, name = std::move(service.name),
                 limit = service.maximumReplyBytes]() -> asio::awaitable<void> {
        async::TaskScope connections(executor);
        std::exception_ptr failure;
        try {
            for (;;) {
                co_await async::throwIfCancelled();
                boost::system::error_code error;
                Socket socket(executor);
                co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
                if (!error && *open >= shared->options.maximumConnections) {
                    ++shared->refused;
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    continue;
                }
                if (!error) {
                    auto connection = std::make_shared<Connection>(shared, name, limit, std::move(socket));
                    // Counted from now on, until the task lets go of its body.
                    auto counted = std::make_shared<const std::pair<Counted, Counted>>(open, connectionCounter(shared));
                    auto serve = [connection, counted]() -> asio::awaitable<void> { co_await connection->run(); };
                    connections.spawn(std::move(serve));
                    continue;
                }
                if (!transientAcceptFailure(error)) {
                    throw boost::system::system_error(error);
                }
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::use_awaitable);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        boost::system::error_code ignored;
        acceptor->close(ignored);
        connections.cancelAll();
        co_await connections.waitAll();
        std::rethrow_exception(failure);
    };
    scope_.spawn(std::move(loop));
}

void SocketServer::serve(std::string service, std::size_t maximumReplyBytes, Socket socket) {
    auto connection = std::make_shared<Connection>(shared_, std::move(service), maximumReplyBytes, std::move(socket));
    auto counted = std::make_shared<const Counted>(connectionCounter(shared_));
    auto body = [connection, counted]() -> asio::awaitable<void> { co_await connection->run(); };
    scope_.spawn(std::move(body));
}

std::size_t SocketServer::connectionCount() const { return shared_->connections; }

std::size_t SocketServer::refusedConnectionCount() const { return shared_->refused; }

std::size_t SocketServer::bufferedBytes() const { return shared_->buffered; }

void SocketServer::stop() { scope_.cancelAll(); }

asio::awaitable<void> SocketServer::stopped() { co_await scope_.waitAll(); }

}  // namespace velthor::platform::ipc
