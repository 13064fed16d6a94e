#pragma once
// The push inbox: how alert pushes reach the app on Linux, where no system push
// service exists.
//
// The app listens on the Unix stream socket "me.qlx.velthor.app.push.sock" in
// its private runtime directory and registers a push token that names it: the
// UTF-8 bytes of "velthor-push-inbox:" followed by the socket's absolute path.
// A broker that knows the token (the local broker stand-in) delivers each push
// by connecting to that socket. A remote broker cannot reach it: the inbox only
// serves brokers running as the same user on the same machine.
//
// One push per connection:
//   sender -> inbox   4-byte big-endian length N, then N bytes: the payload, a
//                     JSON object in UTF-8 (1 <= N <= maximumPushPayloadBytes)
//   inbox  -> sender  one byte 0x01 once the payload is queued for the app
// The inbox checks the sender before reading anything: SO_PEERCRED uid equal to
// the inbox's owner (ours). A refused sender, a length out of range, a payload
// that is not a JSON object, a sender that ends early or has not sent its whole
// frame within pushInboxReadWindow, and a connection beyond the
// maximumPushInboxConnections open at once are closed without the
// acknowledgement, and nothing reaches the app. An accept that fails for want of
// descriptors or memory is retried after a short pause; the inbox goes on. The sender checks the inbox as
// any client checks a service of ours (ipc::checkServicePeer: uid ours, socket in
// a private runtime directory).

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_scope.hpp"
#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"

namespace velthor::platform {

inline constexpr std::string_view pushInboxServiceName = "me.qlx.velthor.app.push";
inline constexpr std::string_view pushInboxTokenPrefix = "velthor-push-inbox:";
inline constexpr std::size_t maximumPushPayloadBytes = 64 * 1024;
inline constexpr std::uint8_t pushInboxAcknowledgement = 0x01;
// The big-endian length before the payload.
inline constexpr std::size_t pushFramePrefixBytes = 4;
// Push tokens are 32 to 256 bytes (the subscription's hex text is 64 to 512 digits).
inline constexpr std::size_t minimumPushTokenBytes = 32;
inline constexpr std::size_t maximumPushTokenBytes = 256;
// Senders served at once; one more is closed as it is accepted.
inline constexpr std::size_t maximumPushInboxConnections = 64;
// How long a sender has for its whole frame, counted from its acceptance.
inline constexpr std::chrono::seconds pushInboxReadWindow{10};

enum class PushInboxErrorCode {
    notInboxToken,   // the token names no inbox (wrong prefix, relative path, NUL, length)
    unreachable,     // nobody listens at the named socket, or connecting failed
    inboxRefused,    // the socket failed the sender's check of the inbox
    notAcknowledged, // the inbox closed without acknowledging the push
    invalidPayload,  // not a JSON object, or longer than maximumPushPayloadBytes
};

class PushInboxError : public PlatformError<PushInboxErrorCode> {
public:
    explicit PushInboxError(PushInboxErrorCode code);
};

// The token naming the inbox socket at `socketPath` (absolute). Throws
// PushInboxError(notInboxToken) when the path cannot be named by a token.
base::Bytes pushInboxToken(const std::filesystem::path& socketPath);
// The socket path a token names; none for anything that is not an inbox token.
std::optional<std::filesystem::path> pushInboxPath(base::ByteView token);

// The frame the sender writes for a payload; throws PushInboxError(invalidPayload).
base::Bytes encodePushFrame(std::string_view payloadJSON);
// The payload's length read from the 4-byte prefix; none when out of range.
std::optional<std::size_t> pushFrameLength(base::ByteView prefix);
// True when the bytes are one JSON object in UTF-8 and nothing else.
bool isPushPayload(base::ByteView payload);

// Sends one push to the inbox the token names and waits for its
// acknowledgement. Throws PushInboxError; cancellation passes through.
boost::asio::awaitable<void> deliverToPushInbox(base::ByteView token, std::string_view payloadJSON);

// The app side: serves a listening socket and hands every accepted push to
// next(), in arrival order. Connections run in a task scope on the executor;
// stop() closes the listener and ends them, after which next() answers none once
// the pushes already queued are taken. Destruction stops it too and removes the
// socket file.
class PushInbox {
public:
    // Binds the inbox socket in `runtimeDirectory` (ipc::bindServiceSocket).
    static std::unique_ptr<PushInbox> open(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& runtimeDirectory);

    // Serves an already listening socket bound at `socketPath`; `owner` is the
    // uid every sender must have. `clock` times each sender's read window
    // (a ContinuousClock when null; it must outlive the inbox).
    PushInbox(boost::asio::any_io_executor executor, FileDescriptor listening, std::filesystem::path socketPath,
              uid_t owner = ::geteuid(), async::Clock* clock = nullptr);
    PushInbox(const PushInbox&) = delete;
    PushInbox& operator=(const PushInbox&) = delete;
    ~PushInbox();

    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }
    // pushInboxToken(socketPath()).
    base::Bytes token() const;

    // The next push's JSON text; none once stopped and drained.
    boost::asio::awaitable<std::optional<std::string>> next();
    // Senders closed without acknowledgement so far (refused, malformed, cut short).
    std::size_t refusedCount() const noexcept;

    void stop();
    boost::asio::awaitable<void> stopped();

    struct State;

private:
    std::filesystem::path socketPath_;
    std::shared_ptr<State> state_;
    async::TaskScope scope_;
};

}  // namespace velthor::platform
