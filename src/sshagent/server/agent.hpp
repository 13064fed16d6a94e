#pragma once
// The SSH agent protocol server of one socket (the agent protocol that the
// OpenSSH project publishes). It lists identities and signs through a Backend,
// answers the private ping "velthor-ping-v1" and OpenSSH's session-bind
// extension, and refuses every other message (adding, removing and locking keys
// included) with SSH_AGENT_FAILURE. It holds no key material and logs nothing.
//
// Calling order: Listen; ServeListener on a thread of its own with a context
// that the owner cancels to stop it; after ServeListener has returned,
// Listener::close.
//
// Every refusal and failure inside the server is AgentError(signingUnavailable);
// an extension of an unknown name is AgentError(unsupported). Neither reaches a
// client, which sees only the reply codes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/typed_error.hpp"
#include "sshagent/server/context.hpp"

namespace velthor::sshagent::server {

using base::Bytes;
using base::ByteView;

// Largest request body accepted on the socket (264 KiB).
inline constexpr std::uint32_t maximumFrameBody = 270336;
inline constexpr int maximumConnections = 16;
inline constexpr std::size_t maximumBindContents = 16384;
inline constexpr std::string_view pingExtension = "velthor-ping-v1";
inline constexpr std::string_view sessionBindExtension = "session-bind@openssh.com";

// Message numbers of the agent protocol used here.
namespace message {
inline constexpr std::uint8_t failure = 5;
inline constexpr std::uint8_t success = 6;
inline constexpr std::uint8_t requestIdentities = 11;
inline constexpr std::uint8_t identitiesAnswer = 12;
inline constexpr std::uint8_t signRequest = 13;
inline constexpr std::uint8_t signResponse = 14;
inline constexpr std::uint8_t extension = 27;
inline constexpr std::uint8_t extensionFailure = 28;
}  // namespace message

enum class AgentErrorCode { signingUnavailable, unsupported };
// "signing_unavailable", "unsupported".
std::string_view errorText(AgentErrorCode code) noexcept;
using AgentError = base::TypedError<AgentErrorCode>;
[[noreturn]] void fail(AgentErrorCode code = AgentErrorCode::signingUnavailable);

struct Key {
    std::string format;
    Bytes blob;
    std::string comment;
};

// One SSH signature: format name, signature blob and any bytes after them.
struct Signature {
    std::string format;
    Bytes blob;
    Bytes rest;
    // string(format) string(blob) rest
    Bytes encoded() const;
};

// Where identities and signatures come from. `context` is the connection's; it
// is cancelled when the connection ends, and a call still waiting must then
// return promptly with an error. Calls come from connection threads, several at
// once.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::vector<Key> List(const Context& context) = 0;
    // `format` is the first string inside `keyBlob`, the blob exactly as the
    // client sent it.
    virtual Signature Sign(const Context& context, std::string_view format, ByteView keyBlob, ByteView data,
                           std::uint32_t flags) = 0;
};

// The agent seen by one connection: list and sign go to the backend until the
// connection becomes bound, after which they are refused for good.
class ConnectionAgent {
public:
    ConnectionAgent(const Context& context, Backend& backend) noexcept : context_(context), backend_(backend) {}

    std::vector<Key> List();
    Signature SignWithFlags(std::string_view format, ByteView keyBlob, ByteView data, std::uint32_t flags);
    // Answers the ping; runs the session-bind rules; any other name fails with
    // AgentError(unsupported). A refused bind fails with signingUnavailable.
    void Extension(std::string_view name, ByteView contents);

    bool bound() const noexcept { return bound_; }
    bool authenticated() const noexcept { return authenticated_; }

private:
    const Context& context_;
    Backend& backend_;
    bool bound_ = false;
    bool authenticated_ = false;
};

// True when `contents` is a session bind that may be accepted, checked in this
// order: at most 16384 bytes; host key, session identifier and signature as
// strings and is-forwarding as one byte 0 or 1, with nothing after them; not
// forwarding; a session identifier of 1 to 1024 bytes; a signature of 1 to 8192
// bytes; a host key that parses; a signature that parses and encodes again to
// the same bytes; the host key's signature over the session identifier verifies.
bool acceptableSessionBind(ByteView contents);

// The reply body to one request body of type 11, 13 or 27 (any other type gets
// the failure reply without being decoded).
Bytes replyTo(ConnectionAgent& agent, ByteView body);

// One listening socket with its directory lock.
class Listener {
public:
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(); }

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    // Closes the listener, removes the socket path and closes the lock file
    // (releasing the lock). Only the first call does anything.
    void close() noexcept;

private:
    friend std::unique_ptr<Listener> Listen(std::string_view path);
    Listener(int fd, int lockFd, std::string path) noexcept : fd_(fd), lockFd_(lockFd), path_(std::move(path)) {}
    int fd_;
    int lockFd_;
    std::string path_;
    bool closed_ = false;
};

// Prepares the directory (created with missing parents at 0700; it must be a
// real directory of our real uid with mode exactly 0700), takes the exclusive
// lock of its "daemon.lock", removes a stale socket (a live one answering within
// 200 ms is left alone and refused), listens and sets the socket's mode to 0600.
// Sets the process's core-file limit to 0 first. Every failure is
// AgentError(signingUnavailable) and leaves nothing open.
std::unique_ptr<Listener> Listen(std::string_view path);

// Accepts and serves connections (at most 16 at once) until `context` is
// cancelled or accepting fails. When all 16 are taken, a new connection closes
// the one that has been idle longest (between requests, none read, waiting or in
// service) and takes its slot; with none idle, the new one is closed at once. Returns only when every
// connection has ended. After an accept failure it throws
// AgentError(signingUnavailable); after a cancellation it returns normally.
void ServeListener(const Context& context, const Listener& listener, Backend& backend);

// Serves one connection until it ends and closes `fd`. A reader thread takes
// frames (1 to 270336 body bytes, 960 s to read each) into a queue;
// this thread answers them one at a time in order, writing each reply within
// 5 s. A third request arriving while one is served and one waits, a bad frame
// length, the client's end of input, or the cancellation of `context` ends the
// connection; a request in service is then cancelled and its reply dropped.
// Every request and reply buffer is zeroed.
void ServeConn(const Context& context, int fd, Backend& backend);

}  // namespace velthor::sshagent::server
