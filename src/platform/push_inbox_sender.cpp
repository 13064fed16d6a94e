/*
 * Covers the token, the frame and the sending side of a push. A token is a fixed prefix followed
 * by an absolute socket path, and one is made only if the reading function gives the same path
 * back. The frame writer applies the same payload check that the inbox applies on arrival. A
 * delivery reads the path from the token, encodes the frame, connects, checks the peer and only
 * then writes, after which it waits for a single answer byte.
 */
#include "platform/push_inbox.hpp"

// The token and the frame of a push, and the sender's side of a delivery. The
// inbox itself (the listening side) is in push_inbox.cpp.

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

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

// The longest path a sockaddr_un holds with its terminating NUL.
constexpr std::size_t maximumSocketPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

PushInboxError::PushInboxError(PushInboxErrorCode code) : PlatformError(code, describe(code)) {}

std::optional<std::filesystem::path> pushInboxPath(base::ByteView token) {
    // The prefix takes 19 bytes, so the lower bound of 32 means a path of at least 13 bytes.
    if (token.size() < minimumPushTokenBytes || token.size() > maximumPushTokenBytes) {
        return std::nullopt;
    }
    const std::string_view text = base::asText(token);
    if (!text.starts_with(pushInboxTokenPrefix)) {
        return std::nullopt;
    }
    const std::string_view path = text.substr(pushInboxTokenPrefix.size());
    // The path must also fit a socket address. On Linux that is 107 bytes, so the longest accepted
    // token is 19 + 107 = 126 bytes, well under the general limit of 256.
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
    // With exceptions off, a failed parse yields a discarded value, which is not an object, so
    // malformed text answers false here too.
    return parsed.is_object();
}

base::Bytes encodePushFrame(std::string_view payloadJSON) {
    const base::ByteView payload = base::asBytes(payloadJSON);
    if (!isPushPayload(payload)) {
        throw PushInboxError(PushInboxErrorCode::invalidPayload);
    }
    // The cast loses nothing: the check above has limited the size to 65536.
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Sized once and written in place (a braced head followed by an insert
    // draws a false -Warray-bounds from GCC 12 at -O3).
    base::Bytes frame(4 + payload.size());
    // Most significant byte first: a payload of 7 bytes gives 0, 0, 0, 7 and one of 65536 gives 0,
    // 1, 0, 0.
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
}

std::optional<std::size_t> pushFrameLength(base::ByteView prefix) {
    if (prefix.size() != pushFramePrefixBytes) {
        return std::nullopt;
    }
    // Each byte is widened before its shift; left as a promoted int, a first byte of 0x80 or more
    // would not fit after shifting by 24.
    const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    if (length == 0 || length > maximumPushPayloadBytes) {
        return std::nullopt;
    }
    return length;
}

asio::awaitable<void> deliverToPushInbox(base::ByteView token, std::string_view payloadJSON) {
    // Token and payload are both checked before a socket exists, so bad input never reaches an
    // inbox. The caller's bytes must stay valid until the frame is built; after that only the
    // local copies are used.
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
        // Done before the write, so the payload is not sent to a socket that fails the check.
        ipc::checkServicePeer(socket.native_handle(), *path);
    } catch (const ipc::SocketError&) {
        throw PushInboxError(PushInboxErrorCode::inboxRefused);
    } catch (const RuntimeDirectoryError&) {
        throw PushInboxError(PushInboxErrorCode::inboxRefused);
    }
    std::array<std::uint8_t, 1> answer{};
    try {
        co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
        // An inbox that refuses the push closes without answering; the read then fails and is
        // reported as notAcknowledged.
        co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        throw PushInboxError(PushInboxErrorCode::notAcknowledged);
    }
    if (answer[0] != pushInboxAcknowledgement) {
        throw PushInboxError(PushInboxErrorCode::notAcknowledged);
    }
}

}  // namespace velthor::platform
