#pragma once
// Private per-user runtime directory for Unix sockets and locks, verified (owner, mode, no link) before use.

#include "platform/error.hpp"
#include "platform/user_directories.hpp"

#include <filesystem>
#include <string_view>

namespace velthor::platform {

// Sockets there are reachable only by our own user: the directory must be ours, 0700
// and not a link, which is what lets a peer check start from a trusted path.
enum class RuntimeDirectoryErrorCode {
    io,                  // could not create or inspect it; systemError() holds errno
    symbolicLink,        // the path is a symbolic link
    notDirectory,        // the path is something other than a directory
    wrongOwner,          // owned by another user
    insecureMode,        // permission bits other than exactly 0700
    invalidServiceName,  // a socket name that is empty, hidden or holds "/" or NUL
    pathTooLong,         // the socket path does not fit a sockaddr_un
};

class RuntimeDirectoryError : public PlatformError<RuntimeDirectoryErrorCode> {
public:
    using PlatformError::PlatformError;
};

// Where the runtime directory is: $XDG_RUNTIME_DIR/velthor when $XDG_RUNTIME_DIR is
// absolute and a directory (not a link) owned by us, else <temporaryDirectory>/velthor-<euid>.
std::filesystem::path runtimeDirectoryPath(const UserDirectories& directories);

// Creates the directory 0700 when missing, then verifies it with lstat(2): a directory,
// not a link, owned by our effective uid, mode exactly 0700. Throws RuntimeDirectoryError.
std::filesystem::path runtimeDirectory(const UserDirectories& directories);

// The lstat(2) verification alone.
void checkRuntimeDirectory(const std::filesystem::path& path);

// <runtimeDirectory>/<serviceName>.sock, e.g. "me.qlx.velthor.core.sock"; refuses names
// that would leave the directory and paths too long for a Unix socket address.
std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory, std::string_view serviceName);

}  // namespace velthor::platform
