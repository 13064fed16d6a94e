#include "platform/push_inbox.hpp"

// The inbox: the listening side of a push. The token, the frame and the
// sender's side are in push_inbox_sender.cpp.

#include <array>
#include <atomic>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/stream.hpp"
#include "platform/ipc/accept_failure.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::platform {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct PushInbox::State {
    State(uid_t ownerUid, async::StreamPair<std::string> pair, async::Clock& readClock)
        : owner(ownerUid), pushes(std::move(pair.stream)), writer(std::move(pair.writer)), clock(readClock) {}

    uid_t owner;
    async::AsyncStream<std::string> pushes;
    async::StreamWriter<std::string> writer;
    async::Clock& clock;
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> open{0};  // senders being served
};

namespace {

// The sender's frame: the payload when it is a push, none otherwise.
asio::awaitable<std::optional<std::string>> readPush(Socket& socket) {
    std::array<std::uint8_t, pushFramePrefixBytes> prefix{};
    co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
    const auto length = pushFrameLength(prefix);
    if (!length) co_return std::nullopt;
    base::Bytes payload(*length);
    co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
    if (!isPushPayload(payload)) co_return std::nullopt;
    co_return std::string(base::asText(payload));
}

// Counts an open sender until the sender's task lets go of its body.
struct Leaves {
    explicit Leaves(std::atomic<std::size_t>& count) : open(count) {}
    Leaves(const Leaves&) = delete;
    Leaves& operator=(const Leaves&) = delete;
    ~Leaves() { open.fetch_sub(1, std::memory_order_acq_rel); }
    std::atomic<std::size_t>& open;
};

// One sender: the uid check before any read, one frame within the read window,
// the acknowledgement.
asio::awaitable<void> serveSender(std::shared_ptr<PushInbox::State> state, std::shared_ptr<Socket> socket) {
    bool accepted = false;
    try {
        if (ipc::peerCredentials(socket->native_handle()).uid == state->owner) {
            auto reading = [socket] { return readPush(*socket); };
            const std::optional<std::string> push = co_await async::withDeadline(
                state->clock, state->clock.now() + pushInboxReadWindow, std::move(reading));
            if (push) {
                state->writer.yield(*push);
                accepted = true;
                const std::array<std::uint8_t, 1> ack{pushInboxAcknowledgement};
                co_await asio::async_write(*socket, asio::buffer(ack), asio::use_awaitable);
            }
        }
    } catch (const boost::system::system_error&) {
        // The sender went away or the read failed: it gets no acknowledgement.
    } catch (const ipc::SocketError&) {
        // SO_PEERCRED unreadable: treated as a refused sender.
    } catch (const async::DeadlineExceeded&) {
        // The frame did not come within the read window.
    } catch (const async::TimerFailure&) {
        // The read window could not be timed: the sender is not kept unbounded.
    }
    if (!accepted) {
        ++state->refused;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
}

async::Clock& continuousClock() {
    static async::ContinuousClock clock;
    return clock;
}

}  // namespace

std::unique_ptr<PushInbox> PushInbox::open(asio::any_io_executor executor,
                                           const std::filesystem::path& runtimeDirectory) {
    FileDescriptor listening = ipc::bindServiceSocket(runtimeDirectory, pushInboxServiceName);
    return std::make_unique<PushInbox>(std::move(executor), std::move(listening),
                                       platform::socketPath(runtimeDirectory, pushInboxServiceName));
}

PushInbox::PushInbox(asio::any_io_executor executor, FileDescriptor listening, std::filesystem::path path,
                     uid_t owner, async::Clock* clock)
    : socketPath_(std::move(path)),
      state_(std::make_shared<State>(owner, async::makeStream<std::string>(),
                                     clock != nullptr ? *clock : continuousClock())),
      scope_(executor) {
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
        executor, asio::local::stream_protocol(), listening.release());
    auto loop = [state = state_, acceptor, executor]() -> asio::awaitable<void> {
        async::TaskScope senders(executor);
        std::exception_ptr failure;
        try {
            for (;;) {
                co_await async::throwIfCancelled();
                boost::system::error_code error;
                auto socket = std::make_shared<Socket>(executor);
                co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, error));
                if (error) {
                    if (!ipc::transientAcceptFailure(error)) throw boost::system::system_error(error);
                    // Out of descriptors or memory for now: the listener stays
                    // readable, so a pause keeps the retries from spinning.
                    asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                    co_await pause.async_wait(asio::use_awaitable);
                    continue;
                }
                if (state->open.load(std::memory_order_acquire) >= maximumPushInboxConnections) {
                    ++state->refused;
                    boost::system::error_code ignored;
                    socket->close(ignored);
                    continue;
                }
                state->open.fetch_add(1, std::memory_order_acq_rel);
                auto counted = std::make_shared<const Leaves>(state->open);
                auto serve = [state, socket, counted]() -> asio::awaitable<void> { co_await serveSender(state, socket); };
                senders.spawn(std::move(serve));
            }
        } catch (...) {
            // Cancelled by stop(), or the listener failed: either way the inbox
            // closes first, and the failure then goes to the scope.
            failure = std::current_exception();
        }
        boost::system::error_code ignored;
        acceptor->close(ignored);
        senders.cancelAll();
        co_await senders.waitAll();
        state->writer.finish();
        std::rethrow_exception(failure);
    };
    scope_.spawn(std::move(loop));
}

PushInbox::~PushInbox() {
    stop();
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
}

base::Bytes PushInbox::token() const { return pushInboxToken(socketPath_); }

asio::awaitable<std::optional<std::string>> PushInbox::next() {
    auto pushes = state_->pushes;
    co_return co_await pushes.next();
}

std::size_t PushInbox::refusedCount() const noexcept { return state_->refused; }

void PushInbox::stop() { scope_.cancelAll(); }

asio::awaitable<void> PushInbox::stopped() { co_await scope_.waitAll(); }

}  // namespace velthor::platform
