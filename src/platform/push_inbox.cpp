#include "platform/push_inbox.hpp"

// The inbox: the listening side of a push. The token, the frame and the
// sender's side are in push_inbox_sender.cpp.

#include <array>
#include <atomic>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/errors.hpp"
#include "platform/async/stream.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::platform {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct PushInbox::State {
    State(uid_t ownerUid, async::StreamPair<std::string> pair)
        : owner(ownerUid), pushes(std::move(pair.stream)), writer(std::move(pair.writer)) {}

    uid_t owner;
    async::AsyncStream<std::string> pushes;
    async::StreamWriter<std::string> writer;
    std::atomic<std::size_t> refused{0};
};

namespace {

// One sender: the uid check before any read, one frame, the acknowledgement.
asio::awaitable<void> serveSender(std::shared_ptr<PushInbox::State> state, Socket socket) {
    bool accepted = false;
    try {
        if (ipc::peerCredentials(socket.native_handle()).uid == state->owner) {
            std::array<std::uint8_t, pushFramePrefixBytes> prefix{};
            co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
            if (const auto length = pushFrameLength(prefix)) {
                base::Bytes payload(*length);
                co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
                if (isPushPayload(payload)) {
                    state->writer.yield(std::string(base::asText(payload)));
                    accepted = true;
                    const std::array<std::uint8_t, 1> ack{pushInboxAcknowledgement};
                    co_await asio::async_write(socket, asio::buffer(ack), asio::use_awaitable);
                }
            }
        }
    } catch (const boost::system::system_error&) {
        // The sender went away or the read failed: it gets no acknowledgement.
    } catch (const ipc::SocketError&) {
        // SO_PEERCRED unreadable: treated as a refused sender.
    }
    if (!accepted) {
        ++state->refused;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

std::unique_ptr<PushInbox> PushInbox::open(asio::any_io_executor executor,
                                           const std::filesystem::path& runtimeDirectory) {
    FileDescriptor listening = ipc::bindServiceSocket(runtimeDirectory, pushInboxServiceName);
    return std::make_unique<PushInbox>(std::move(executor), std::move(listening),
                                       platform::socketPath(runtimeDirectory, pushInboxServiceName));
}

PushInbox::PushInbox(asio::any_io_executor executor, FileDescriptor listening, std::filesystem::path path,
                     uid_t owner)
    : socketPath_(std::move(path)),
      state_(std::make_shared<State>(owner, async::makeStream<std::string>())),
      scope_(executor) {
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
        executor, asio::local::stream_protocol(), listening.release());
    auto loop = [state = state_, acceptor, executor]() -> asio::awaitable<void> {
        async::TaskScope senders(executor);
        std::exception_ptr failure;
        try {
            for (;;) {
                co_await async::throwIfCancelled();
                Socket socket(executor);
                co_await acceptor->async_accept(socket, asio::use_awaitable);
                auto serve = [state, socket = std::make_shared<Socket>(std::move(socket))]() {
                    return serveSender(state, std::move(*socket));
                };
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
