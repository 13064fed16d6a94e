/*
 * Takes a snapshot of the user's base directory settings and turns them into paths on request.
 * fromProcess stores the raw values, replacing only an unusable HOME, and the resolvers apply the
 * absolute-path rule each time they are called. A missing home is therefore reported by
 * homeDirectory and not while the snapshot is taken.
 */
#include "platform/user_directories.hpp"

#include "platform/atomic_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velthor::platform {
namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// XDG base directories are honoured only when absolute; a relative or empty
// value is treated as unset, as the XDG base directory rules require.
std::optional<std::filesystem::path> absolutePath(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::string> passwordDatabaseHome() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest, and 16384 bytes are used to start with
    // instead.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        // Doubling stops once a buffer above 1 MiB is still too small: from 16384, seven doublings
        // reach 2 MiB, the last size tried.
        if (buffer.size() > (1U << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    // result stays null both when the user has no entry and when the lookup fails, so the two look
    // the same to the caller.
    if (result == nullptr || result->pw_dir == nullptr) return std::nullopt;
    // Copied because pw_dir points into buffer, which ends with this function.
    return std::string(result->pw_dir);
}

}  // namespace

UserDirectories UserDirectories::fromProcess() {
    UserDirectories dirs;
    dirs.home = environmentValue("HOME");
    if (!absolutePath(dirs.home)) dirs.home = passwordDatabaseHome();
    dirs.xdgDataHome = environmentValue("XDG_DATA_HOME");
    dirs.xdgConfigHome = environmentValue("XDG_CONFIG_HOME");
    dirs.xdgStateHome = environmentValue("XDG_STATE_HOME");
    dirs.xdgRuntimeDir = environmentValue("XDG_RUNTIME_DIR");
    return dirs;
}

std::filesystem::path UserDirectories::homeDirectory() const {
    auto path = absolutePath(home);
    if (!path) throw FileError(FileErrorCode::noHomeDirectory, "the user has no home directory");
    return *path;
}

std::filesystem::path UserDirectories::dataDirectory() const {
    // The home directory is resolved only when this value is unusable, so a user without a home
    // still gets a data directory from an absolute XDG_DATA_HOME.
    if (auto path = absolutePath(xdgDataHome)) return *path;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path UserDirectories::configDirectory() const {
    if (auto path = absolutePath(xdgConfigHome)) return *path;
    return homeDirectory() / ".config";
}

std::filesystem::path UserDirectories::stateDirectory() const {
    if (auto path = absolutePath(xdgStateHome)) return *path;
    return homeDirectory() / ".local" / "state";
}

}  // namespace velthor::platform
