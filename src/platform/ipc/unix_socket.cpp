/*
 * Sets up the listening sockets of local services and judges the process at either end of a
 * connection. A service gets its listener by binding a path or by adopting descriptors named in
 * the environment, which are parsed first and then each tested with the kernel. For an accepted
 * connection, the policy goes from kernel credentials to the peer's executable and then its tracer
 * state, and a failure at any step refuses. A client makes its own check on the service's user,
 * directory and socket file. Setup failures are thrown, while the policy answers with false.
 */
#include "platform/ipc/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/ipc/socket_files.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::platform::ipc {
namespace {

// Call it directly after the failed system call: errno is copied first, before building the
// exception can change it.
[[noreturn]] void throwIo(const char* what) {
    int error = errno;
    throw SocketError(SocketErrorCode::io, what, error);
}

sockaddr_un unixAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, the longest
    // path accepted has 107.
    if (text.size() >= sizeof(address.sun_path)) {
        throw SocketError(SocketErrorCode::io, "socket path too long", ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The view points into the environment itself, so it must not be used after the variable is
// changed or removed. A variable that is set but empty gives an empty view, not nullopt.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

// The whole text must be one decimal number: "3" passes, while "3x", " 3" and "+3" fail, as does a
// value too large for long.
bool parseNumber(std::string_view text, long& out) {
    if (text.empty()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// A number that is not an open socket fails the first getsockopt, so a wrong descriptor count ends
// here as false. SO_ACCEPTCONN is nonzero only after listen, which rules out a connected stream.
bool isListeningUnixStream(int fd) {
    int type = 0;
    int accepting = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    length = sizeof(accepting);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) {
        return false;
    }
    sockaddr_storage address{};
    socklen_t addressLength = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
        return false;
    }
    return address.ss_family == AF_UNIX;
}

}  // namespace

FileDescriptor bindServiceSocket(const std::filesystem::path& runtimeDirectory, std::string_view serviceName) {
    checkRuntimeDirectory(runtimeDirectory);
    const std::filesystem::path path = socketPath(runtimeDirectory, serviceName);
    struct stat existing{};
    // lstat looks at the entry itself, so a symbolic link at the path is refused as not a socket,
    // wherever it points.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            throw SocketError(SocketErrorCode::notOurSocket, "a file that is not our socket holds the service path");
        }
        // The file alone does not tell whether its service still runs, since a socket file
        // outlives its process. A connect that succeeds proves a listener.
        FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un live = unixAddress(path);
        if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&live), sizeof(live)) == 0) {
            throw SocketError(SocketErrorCode::serviceRunning, "another instance serves the socket");
        }
        // ENOENT means the file went away since the lstat, which is the result wanted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throwIo("unlink of a stale service socket");
        }
    } else if (errno != ENOENT) {
        throwIo("lstat of the service socket path");
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throwIo("socket");
    }
    sockaddr_un address = unixAddress(path);
    // bind gives the new file the socket inode's mode less the umask: set it
    // first, so the file is 0600 from the moment it appears.
    if (::fchmod(socket.get(), 0600) != 0) {
        throwIo("chmod of the service socket");
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throwIo("bind");
    }
    // The directory is already ours alone; the socket's own mode says the same.
    if (::chmod(path.c_str(), 0600) != 0) {
        throwIo("chmod of the service socket");
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        throwIo("listen");
    }
    // Must follow bind: recording reads the device and inode of the file that bind created.
    rememberOwnSocketFile(path);
    return socket;
}

// Pairs the colon-separated names with descriptors counted up from 3. With pid "42", fds "2",
// names "a:b" and ourPid 42 the result is a=3, b=4. Variables meant for another process are not an
// error but give an empty map, and the other two are then not looked at.
std::map<std::string, int> parseListenFds(std::optional<std::string_view> pid, std::optional<std::string_view> fds,
                                          std::optional<std::string_view> names, pid_t ourPid) {
    std::map<std::string, int> result;
    long pidValue = 0;
    if (!pid || !parseNumber(*pid, pidValue) || pidValue != ourPid) {
        return result;
    }
    long count = 0;
    if (!fds || !parseNumber(*fds, count) || count < 0 || count > 64) {
        throw SocketError(SocketErrorCode::badInheritance, "LISTEN_FDS is not a small count");
    }
    if (count == 0) {
        return result;
    }
    if (!names) {
        throw SocketError(SocketErrorCode::badInheritance, "LISTEN_FDNAMES is missing");
    }
    std::string_view rest = *names;
    for (long index = 0; index < count; ++index) {
        std::size_t colon = rest.find(':');
        std::string_view name = rest.substr(0, colon);
        // emplace reports false for a name already in the map, so a repeated name is caught here
        // together with an empty one.
        if (name.empty() || !result.emplace(std::string(name), static_cast<int>(3 + index)).second) {
            throw SocketError(SocketErrorCode::badInheritance, "LISTEN_FDNAMES holds an empty or repeated name");
        }
        // No colon means this was the last name, so it must also be the last index: "a" with a
        // count of 2 stops here.
        if (colon == std::string_view::npos) {
            rest = {};
            if (index + 1 != count) {
                throw SocketError(SocketErrorCode::badInheritance, "LISTEN_FDNAMES has fewer names than LISTEN_FDS");
            }
        } else {
            rest = rest.substr(colon + 1);
            // A colon after the last expected name announces another one, even an empty one: "a:"
            // with a count of 1 is refused.
            if (index + 1 == count) {
                throw SocketError(SocketErrorCode::badInheritance, "LISTEN_FDNAMES has more names than LISTEN_FDS");
            }
        }
    }
    return result;
}

std::map<std::string, FileDescriptor> inheritedServiceSockets() {
    std::map<std::string, int> parsed;
    // The error is held back until the variables are gone, so they are removed on failure too.
    // Parsing has to finish before that, because it reads views into the environment.
    std::exception_ptr failure;
    try {
        parsed = parseListenFds(environment("LISTEN_PID"), environment("LISTEN_FDS"), environment("LISTEN_FDNAMES"),
                                ::getpid());
    } catch (...) {
        failure = std::current_exception();
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (failure) {
        std::rethrow_exception(failure);
    }
    std::map<std::string, FileDescriptor> result;
    for (const auto& [name, fd] : parsed) {
        if (!isListeningUnixStream(fd)) {
            throw SocketError(SocketErrorCode::badInheritance, "an inherited descriptor is no listening Unix socket");
        }
        // Descriptors passed on through exec arrive without close-on-exec; setting it keeps them
        // out of programs this process starts.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            throwIo("fcntl on an inherited socket");
        }
        result.emplace(name, FileDescriptor(fd));
    }
    return result;
}

PeerCredentials peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        throwIo("SO_PEERCRED");
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// For "Name:\tx\nTracerPid:\t0\n" the second line loses its key and the tab, leaves "0" and gives
// true. A text without the key gives false, so a cut-off status never counts as untraced.
bool tracerPidIsZero(std::string_view status) {
    constexpr std::string_view key = "TracerPid:";
    while (!status.empty()) {
        const auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        // A last line without a newline consumes all the rest; otherwise the loop would not end.
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
            return line == "0";
        }
    }
    return false;
}

namespace {

// "/proc/<pid>/<leaf>", written into `out` (no allocation: every connection
// to the core asks twice).
const char* procPath(std::array<char, 64>& out, pid_t pid, std::string_view leaf) {
    constexpr std::string_view prefix = "/proc/";
    char* end = std::copy(prefix.begin(), prefix.end(), out.data());
    // Keeps room for the slash, the leaf and the terminating zero: for "status" the number must
    // end by byte 56 of 64. A pid of 1234 gives "/proc/1234/status".
    end = std::to_chars(end, out.data() + out.size() - leaf.size() - 2, pid).ptr;
    *end++ = '/';
    end = std::copy(leaf.begin(), leaf.end(), end);
    *end = '\0';
    // The result points into the caller's array and lives only as long as that does.
    return out.data();
}

}  // namespace

bool statusShowsNoTracer(int descriptor) {
    // Read to its end into a buffer on the stack (a status file is about
    // 1.5 KB; a larger text goes on in a string): every connection to the
    // core checks its peer this way, and a heap block of this size would make
    // the allocator sweep its free lists each time.
    std::array<char, 4096> buffer{};
    std::string larger;  // only for a text that does not fit the buffer
    char* data = buffer.data();
    std::size_t capacity = buffer.size();
    std::size_t used = 0;
    for (;;) {
        // Growing has to come before the read: a read into zero bytes returns 0 and would pass for
        // the end of the text. The first growth copies the 4096 bytes into the string and doubles
        // it to 8192; later ones only double. The data pointer is taken anew because resize may
        // move the string.
        if (used == capacity) {
            if (larger.empty()) larger.assign(buffer.data(), used);
            larger.resize(capacity * 2);
            data = larger.data();
            capacity = larger.size();
        }
        const ssize_t count = ::read(descriptor, data + used, capacity - used);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // the end, or a read error: what was read is looked at, as a stream would
        }
        used += static_cast<std::size_t>(count);
    }
    return tracerPidIsZero(std::string_view(data, used));
}

bool processIsUntraced(pid_t pid) {
    std::array<char, 64> path{};
    const int descriptor = ::open(procPath(path, pid, "status"), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool untraced = statusShowsNoTracer(descriptor);
    ::close(descriptor);
    return untraced;
}

ExecutablePeerPolicy::ExecutablePeerPolicy(
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> executables, uid_t owner)
    : owner_(owner) {
    // Identities are taken once, here. An executable replaced later by a new file has another
    // inode and is refused until a new policy is built. Paths that are missing or not regular
    // files are skipped without an error, and stat follows links, so a link admits its target.
    for (const auto& [service, paths] : executables) {
        auto& identities = allowed_[service];
        for (const auto& path : paths) {
            struct stat info{};
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                identities.push_back(FileIdentity{info.st_dev, info.st_ino});
            }
        }
    }
}

bool ExecutablePeerPolicy::allows(std::string_view service, int socket) const {
    auto entry = allowed_.find(service);
    if (entry == allowed_.end() || entry->second.empty()) {
        return false;
    }
    PeerCredentials peer;
    try {
        peer = peerCredentials(socket);
    } catch (const SocketError&) {
        return false;
    }
    // The kernel reports pid 0 for a peer that has no number in our pid namespace; there is no
    // /proc entry to judge it by.
    if (peer.uid != owner_ || peer.pid <= 0) {
        return false;
    }
    struct stat executable{};
    std::array<char, 64> exe{};
    // stat follows the exe link to the file the process really runs, even if that file has since
    // been renamed.
    if (::stat(procPath(exe, peer.pid, "exe"), &executable) != 0) {
        return false;
    }
    bool known = false;
    for (const auto& identity : entry->second) {
        known = known || (identity.device == executable.st_dev && identity.inode == executable.st_ino);
    }
    // The status file is read only for a peer whose executable is already known.
    return known && processIsUntraced(peer.pid);
}

void checkServicePeer(int socket, const std::filesystem::path& socketPath) {
    PeerCredentials peer = peerCredentials(socket);
    if (peer.uid != ::geteuid()) {
        throw SocketError(SocketErrorCode::peerRefused, "the service runs as another user");
    }
    checkRuntimeDirectory(socketPath.parent_path());
    struct stat info{};
    // The directory check came first, so this entry is looked up in a directory already found
    // private; lstat refuses a link put in the socket's place.
    if (::lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        throw SocketError(SocketErrorCode::peerRefused, "the service path is not a socket of ours");
    }
}

}  // namespace velthor::platform::ipc
