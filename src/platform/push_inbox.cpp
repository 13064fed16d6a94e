#include "platform/push_inbox.hpp"

#include <sys/un.h>

#include <array>
#include <atomic>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/errors.hpp"
#include "platform/async/stream.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::platform {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

const char* describe(PushInboxErrorCode code) {
    switch (code) {
        case PushInboxErrorCode::notInboxToken:
            return "The push token names no push inbox.";
        case PushInboxErrorCode::unreachable:
            return "The push inbox could not be reached.";
        case PushInboxErrorCode::inboxRefused:
            return "The push inbox is not a socket of this user.";
        case PushInboxErrorCode::notAcknowledged:
            return "The push inbox did not accept the push.";
        case PushInboxErrorCode::invalidPayload:
            return "The push payload is not a JSON object of an accepted size.";
    }
    return "The push could not be delivered.";
}

constexpr std::size_t lengthPrefixBytes = 4;

// The longest path a sockaddr_un holds with its terminating NUL.
constexpr std::size_t maximumSocketPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

PushInboxError::PushInboxError(PushInboxErrorCode code) : PlatformError(code, describe(code)) {}

std::optional<std::filesystem::path> pushInboxPath(base::ByteView token) {
    if (token.size() < minimumPushTokenBytes || token.size() > maximumPushTokenBytes) {
        return std::nullopt;
    }
    const std::string_view text = base::asText(token);
    if (!text.starts_with(pushInboxTokenPrefix)) {
        return std::nullopt;
    }
    const std::string_view path = text.substr(pushInboxTokenPrefix.size());
    if (path.empty() || path.front() != '/' || path.size() > maximumSocketPathBytes ||
        path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(std::string(path));
}

base::Bytes pushInboxToken(const std::filesystem::path& socketPath) {
    const std::string text = std::string(pushInboxTokenPrefix) + socketPath.native();
    base::Bytes token(text.begin(), text.end());
    // The reading rules are the writing rules: a token is made only when it reads back.
    if (pushInboxPath(token) != std::optional<std::filesystem::path>(socketPath)) {
        throw PushInboxError(PushInboxErrorCode::notInboxToken);
    }
    return token;
}

bool isPushPayload(base::ByteView payload) {
    if (payload.empty() || payload.size() > maximumPushPayloadBytes) {
        return false;
    }
    // nlohmann's parser refuses invalid UTF-8 in strings and trailing data.
    const auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
    return parsed.is_object();
}

base::Bytes encodePushFrame(std::string_view payloadJSON) {
    const base::ByteView payload = base::asBytes(payloadJSON);
    if (!isPushPayload(payload)) {
        throw PushInboxError(PushInboxErrorCode::invalidPayload);
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    base::Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::optional<std::size_t> pushFrameLength(base::ByteView prefix) {
    if (prefix.size() != lengthPrefixBytes) {
        return std::nullopt;
    }
    const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    if (length == 0 || length > maximumPushPayloadBytes) {
        return std::nullopt;
    }
    return length;
}

asio::awaitable<void> deliverToPushInbox(base::ByteView token, std::string_view payloadJSON) {
    const auto path = pushInboxPath(token);
    if (!path) {
        throw PushInboxError(PushInboxErrorCode::notInboxToken);
    }
    const base::Bytes frame = encodePushFrame(payloadJSON);
    Socket socket(co_await asio::this_coro::executor);
    try {
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(path->native()), asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        throw PushInboxError(PushInboxErrorCode::unreachable);
    }
    try {
        ipc::checkServicePeer(socket.native_handle(), *path);
    } catch (const ipc::SocketError&) {
        throw PushInboxError(PushInboxErrorCode::inboxRefused);
    } catch (const RuntimeDirectoryError&) {
        throw PushInboxError(PushInboxErrorCode::inboxRefused);
    }
    std::array<std::uint8_t, 1> answer{};
    try {
        co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
        co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        throw PushInboxError(PushInboxErrorCode::notAcknowledged);
    }
    if (answer[0] != pushInboxAcknowledgement) {
        throw PushInboxError(PushInboxErrorCode::notAcknowledged);
    }
}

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
            std::array<std::uint8_t, lengthPrefixBytes> prefix{};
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
