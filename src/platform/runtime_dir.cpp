/*
 * Picks, creates and verifies the per-user directory that holds Unix sockets, and builds socket
 * paths in it. runtimeDirectory computes the path, tries to create it and then puts new and
 * existing directories through the same check. Problems surface as RuntimeDirectoryError with a
 * code for the cause.
 */
#include "platform/runtime_dir.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velthor::platform {
namespace {

constexpr mode_t kRuntimeDirectoryMode = 0700;

// The default of 0 for error marks refusals that no system call reported.
[[noreturn]] void fail(RuntimeDirectoryErrorCode code, const std::filesystem::path& path, std::string_view why,
                       int error = 0) {
    throw RuntimeDirectoryError(code, "runtime directory " + path.string() + ": " + std::string(why), error);
}

bool usableXdgRuntimeDir(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return false;
    struct stat info {};
    if (::lstat(value->c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::filesystem::path runtimeDirectoryPath(const UserDirectories& directories) {
    if (usableXdgRuntimeDir(directories.xdgRuntimeDir)) {
        return std::filesystem::path(*directories.xdgRuntimeDir) / "velthor";
    }
    // The effective uid in the name keeps users apart when they share one temporary directory.
    return directories.temporaryDirectory / ("velthor-" + std::to_string(::geteuid()));
}

void checkRuntimeDirectory(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail(RuntimeDirectoryErrorCode::io, path, std::strerror(errno), errno);
    // Tested before the directory check, because lstat describes the link itself and a link would
    // otherwise be reported as notDirectory.
    if (S_ISLNK(info.st_mode)) fail(RuntimeDirectoryErrorCode::symbolicLink, path, "is a symbolic link");
    if (!S_ISDIR(info.st_mode)) fail(RuntimeDirectoryErrorCode::notDirectory, path, "is not a directory");
    if (info.st_uid != ::geteuid()) fail(RuntimeDirectoryErrorCode::wrongOwner, path, "is owned by another user");
    // The mask includes the setuid, setgid and sticky bits, so 01700 is refused although its
    // permission bits are 0700.
    if ((info.st_mode & 07777) != kRuntimeDirectoryMode) {
        fail(RuntimeDirectoryErrorCode::insecureMode, path, "mode is not 0700");
    }
}

std::filesystem::path runtimeDirectory(const UserDirectories& directories) {
    auto path = runtimeDirectoryPath(directories);
    // mkdir makes just the last component; a missing parent ends as an io error.
    if (::mkdir(path.c_str(), kRuntimeDirectoryMode) == 0) {
        // mkdir(2) applies the umask; only our own fresh directory is fixed up here,
        // an existing one must already be right.
        if (::chmod(path.c_str(), kRuntimeDirectoryMode) != 0) {
            fail(RuntimeDirectoryErrorCode::io, path, std::strerror(errno), errno);
        }
    } else if (errno != EEXIST) {
        fail(RuntimeDirectoryErrorCode::io, path, std::strerror(errno), errno);
    }
    // EEXIST says nothing about what is there: it may be a file, a link or another user's
    // directory.
    checkRuntimeDirectory(path);
    return path;
}

std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory, std::string_view serviceName) {
    if (serviceName.empty() || serviceName.front() == '.' || serviceName.find('/') != std::string_view::npos ||
        serviceName.find('\0') != std::string_view::npos) {
        throw RuntimeDirectoryError(RuntimeDirectoryErrorCode::invalidServiceName, "invalid socket service name");
    }
    auto path = runtimeDirectory / (std::string(serviceName) + ".sock");
    // The comparison is >= because the terminating NUL needs a byte: with the 108 bytes of
    // sun_path on Linux, 107 is the longest path accepted.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        throw RuntimeDirectoryError(RuntimeDirectoryErrorCode::pathTooLong,
                                    "socket path " + path.string() + " is too long");
    }
    return path;
}

}  // namespace velthor::platform
