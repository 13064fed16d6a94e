#pragma once
// Unix stream sockets of the local services: binding one in the private runtime
// directory, taking those handed over by the service manager, the credentials
// of the process at the other end, and the checks each end makes of the other.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"

namespace velthor::platform::ipc {

enum class SocketErrorCode {
    io,               // a system call failed; systemError() holds errno
    notOurSocket,     // something other than a socket of ours sits at the path
    badInheritance,   // LISTEN_FDS / LISTEN_FDNAMES are malformed or name an unusable descriptor
    peerRefused,      // the process at the other end failed the check
    serviceRunning,   // a live socket already listens at the service path
};

class SocketError : public PlatformError<SocketErrorCode> {
public:
    using PlatformError::PlatformError;
};

// Creates <runtimeDirectory>/<serviceName>.sock, mode 0600, listening. A socket
// left at that path is removed first only when it is a socket owned by us that
// nobody listens on any more; a live one is an error (serviceRunning: another
// instance serves it), and so is any other file there (notOurSocket). The
// directory is checked first. The file is remembered as this process's own
// (socket_files.hpp), removed when the process ends cleanly.
FileDescriptor bindServiceSocket(const std::filesystem::path& runtimeDirectory, std::string_view serviceName);

// The descriptors the service manager handed over (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES), by name. Empty when LISTEN_PID is absent or names another
// process. Every descriptor must be a listening Unix stream socket and every name
// unique and present (badInheritance otherwise). The three variables are removed
// from the environment either way, so that no child inherits them; call it at
// start, before other threads exist (unsetenv is not thread safe).
std::map<std::string, FileDescriptor> inheritedServiceSockets();

// The parsing alone: descriptors start at 3. Throws SocketError(badInheritance).
std::map<std::string, int> parseListenFds(std::optional<std::string_view> pid, std::optional<std::string_view> fds,
                                          std::optional<std::string_view> names, pid_t ourPid);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// SO_PEERCRED of a connected socket; throws SocketError(io).
PeerCredentials peerCredentials(int socket);

// Decides whether the process at the other end of an accepted connection may talk
// to a service.
class PeerPolicy {
public:
    virtual ~PeerPolicy() = default;
    virtual bool allows(std::string_view service, int socket) const = 0;
};

// The check of a peer, in this order: SO_PEERCRED uid equals our effective uid;
// /proc/<pid>/exe is one of the executables allowed for the service (compared as
// device and inode, so a copy elsewhere, or a replaced file, is not the same);
// TracerPid in /proc/<pid>/status is 0. Anything unreadable refuses. A service
// with no allowed executable refuses every peer.
//
// The pid is the one the peer had when it connected; a process that handed its
// end to another one is judged as the connecting process.
class ExecutablePeerPolicy final : public PeerPolicy {
public:
    // service name -> executables allowed to connect to it; `owner` is the uid every
    // peer must have (ours).
    explicit ExecutablePeerPolicy(std::map<std::string, std::vector<std::filesystem::path>, std::less<>> executables,
                                  uid_t owner = ::geteuid());
    bool allows(std::string_view service, int socket) const override;

private:
    struct FileIdentity {
        dev_t device;
        ino_t inode;
    };
    std::map<std::string, std::vector<FileIdentity>, std::less<>> allowed_;
    uid_t owner_;
};

// True when TracerPid in /proc/<pid>/status reads 0; false when it is not, or
// cannot be read.
bool processIsUntraced(pid_t pid);
// The same reading of a status text: the first line that starts with
// "TracerPid:" holds 0 after blanks and tabs, and nothing else.
bool tracerPidIsZero(std::string_view status);
// tracerPidIsZero of the whole text read from `descriptor` (to its end or its
// first read error), which stays open.
bool statusShowsNoTracer(int descriptor);

// A client's check of the service it connected to: SO_PEERCRED uid equals ours,
// and the socket path is a socket owned by us directly inside a private runtime
// directory (checkRuntimeDirectory). Throws SocketError(peerRefused) or the
// runtime directory's error.
void checkServicePeer(int socket, const std::filesystem::path& socketPath);

}  // namespace velthor::platform::ipc
