/*
 * Decides which launch owns the control socket and carries the activation message from a later
 * launch to the owner. A launch first tries to bind: success makes it the listener, and only the
 * serviceRunning error turns it into a sender. The owner then calls acceptActivation when its
 * descriptor becomes readable, and that loop ends only because the descriptor was made
 * non-blocking when it was claimed.
 */
#include "app/process/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::app::process {
namespace {

using platform::FileDescriptor;
using platform::ipc::SocketError;
using platform::ipc::SocketErrorCode;

constexpr std::string_view kActivate = "activate\n";
constexpr int kReadTimeoutMs = 1000;

void tellRunningInstance(const std::filesystem::path& path) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw SocketError(SocketErrorCode::io, "could not create the control socket", errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path.native();
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);  // socketPath checked the length
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw SocketError(SocketErrorCode::io, "could not reach the running app", errno);
    // The peer is checked before the first byte is sent.
    platform::ipc::checkServicePeer(socket.get(), path);
    std::string_view rest = kActivate;
    // A stream socket may take only part of the message: if 4 of the 9 bytes go out, the next
    // round sends "vate\n". MSG_NOSIGNAL turns a closed peer into an error here instead of a
    // SIGPIPE that would end the process.
    while (!rest.empty()) {
        const auto sent = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw SocketError(SocketErrorCode::io, "could not activate the running app", errno);
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// True when the peer is our own uid and sends exactly "activate\n" in time.
bool readActivation(int connection) {
    try {
        // A peer whose credentials cannot be read counts as a stranger, so one bad connection does
        // not throw out of the accept loop.
        if (platform::ipc::peerCredentials(connection).uid != ::geteuid()) return false;
    } catch (const SocketError&) {
        return false;
    }
    std::string received;
    while (received.size() < kActivate.size()) {
        pollfd waiting{.fd = connection, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&waiting, 1, kReadTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[16];
        // Asks only for the bytes still lacking, at most 9, so the 16-byte buffer cannot overflow.
        // A result of 0 means the peer closed early, as a mere liveness probe does.
        const auto got = ::recv(connection, buffer, kActivate.size() - received.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received == kActivate;
}

}  // namespace

std::optional<PrimaryInstance> claimSingleInstance(const std::filesystem::path& runtimeDirectory) {
    try {
        FileDescriptor listener = platform::ipc::bindServiceSocket(runtimeDirectory, appControlServiceName);
        // The current flags are read first so that adding O_NONBLOCK keeps the others.
        const int flags = ::fcntl(listener.get(), F_GETFL);
        if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            throw SocketError(SocketErrorCode::io, "could not configure the control socket", errno);
        return PrimaryInstance(std::move(listener));
    } catch (const SocketError& error) {
        if (error.code() != SocketErrorCode::serviceRunning) throw;
    }
    // Stands outside the try block, so a SocketError from telling the running app reaches the
    // caller.
    tellRunningInstance(platform::socketPath(runtimeDirectory, appControlServiceName));
    return std::nullopt;
}

bool PrimaryInstance::acceptActivation() {
    bool activated = false;
    for (;;) {
        FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR) continue;
            // An empty queue ends the loop here with EAGAIN; any other accept error also ends it
            // and keeps what was found so far.
            return activated;
        }
        if (readActivation(connection.get())) activated = true;
    }
}

}  // namespace velthor::app::process
