/*
 * Replaces files through a temporary sibling, reads whole files under a size cap, and removes
 * files or creates directories. A write creates the temporary file in the target's own directory,
 * fills, syncs and closes it, renames it over the target, then syncs the directory; that order
 * keeps the target's name on complete content. The public readers share one template, so the
 * vector and the secret buffer follow the same size rules. Failed system calls become FileError
 * carrying errno, except a missing file, which readers and removal report as an ordinary result.
 */
#include "platform/atomic_file.hpp"

#include "platform/file_descriptor.hpp"
#include "platform/file_names.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace velthor::platform {
namespace {

// The errno value comes in as an argument, so it is captured at the call, before building the
// message can overwrite it.
[[noreturn]] void throwIo(std::string_view action, const std::filesystem::path& path, int error) {
    throw FileError(FileErrorCode::io,
                    std::string(action) + " " + path.string() + ": " + std::strerror(error), error);
}

// A bare name such as "state.json" has an empty parent, which open(2) cannot open, so it maps to
// the current directory.
std::filesystem::path parentDirectory(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Eight random bytes become 16 hex digits. The loop continues after a short count and retries when
// a signal interrupts the call.
std::string randomSuffix() {
    std::array<char, 8> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwIo("getrandom for", "temporary file name", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    return hexFileName(std::string_view(bytes.data(), bytes.size()));
}

// Syncing a file does not make its name durable; a rename or unlink survives a crash for certain
// only once the directory itself is synced.
void syncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwIo("open directory", directory, errno);
    if (::fsync(fd.get()) != 0) throwIo("fsync directory", directory, errno);
}

// write(2) may accept only part of the data, so each round continues at the first unwritten byte.
// An empty span makes no call at all.
void writeAll(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIo("write", path, errno);
        }
        written += static_cast<std::size_t>(n);
    }
}

// Removes the temporary file unless the rename took it over.
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    // A copy would unlink the same path a second time, possibly while the other guard still
    // protects it.
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!committed_) ::unlink(path_.c_str());
    }
    void commit() noexcept { committed_ = true; }

private:
    std::filesystem::path path_;
    bool committed_ = false;
};

// Reads a whole regular file into `Buffer` (std::vector or SecretBytes), growing the
// buffer as the file turns out longer than fstat said, never past maxBytes + 1.
template <typename Buffer>
Buffer readOpened(int fd, const std::filesystem::path& path, std::size_t maxBytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwIo("stat", path, errno);
    // Directories and other non-regular files are refused here, because the size check below
    // relies on st_size, which describes content only for regular files.
    if (!S_ISREG(info.st_mode)) throwIo("read", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    auto expected = static_cast<std::size_t>(info.st_size);
    if (expected > maxBytes) {
        throw FileError(FileErrorCode::tooLarge, "file " + path.string() + " exceeds " +
                                                     std::to_string(maxBytes) + " bytes");
    }
    const std::size_t limit = maxBytes + 1;  // one byte more shows a file that grew past the cap
    Buffer buffer;
    // The spare byte lets a file of unchanged size reach end of file without growing the buffer.
    // With 10 bytes and a cap of 10, the buffer holds 11: the first read fills 10 and the second
    // returns 0.
    buffer.resize(std::min(expected + 1, limit));
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) {
            // A buffer full at the limit already holds maxBytes + 1 bytes, which proves the file
            // too large without reading the rest.
            if (buffer.size() == limit) break;
            buffer.resize(std::min(buffer.size() * 2, limit));
        }
        ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIo("read", path, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) {
        throw FileError(FileErrorCode::tooLarge, "file " + path.string() + " exceeds " +
                                                     std::to_string(maxBytes) + " bytes");
    }
    // Cuts off the unread tail, which also covers a file that shrank after fstat.
    buffer.resize(filled);
    return buffer;
}

template <typename Buffer>
std::optional<Buffer> readWhole(const std::filesystem::path& path, std::size_t maxBytes) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throwIo("open", path, errno);
    }
    return readOpened<Buffer>(fd.get(), path, maxBytes);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options) {
    const auto directory = parentDirectory(target);
    FileDescriptor fd;
    std::filesystem::path temp;
    // O_EXCL makes open fail with EEXIST if the name is taken, so an existing file is never
    // overwritten; only that error earns another random name, up to eight tries.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temp = directory / (std::string(kAtomicTempPrefix) + randomSuffix());
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
        if (!fd && errno != EEXIST) throwIo("create", temp, errno);
    }
    if (!fd) throwIo("create", temp, EEXIST);
    // From here on every exit by exception removes the temporary file, including one thrown by
    // beforeRename.
    TempFileGuard guard(temp);

    // open(2) applies the umask; the caller asked for this exact mode.
    if (::fchmod(fd.get(), options.mode) != 0) throwIo("chmod", temp, errno);
    writeAll(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) throwIo("fsync", temp, errno);
    // Closed explicitly so that an error reported by close stops the write while the target is
    // still untouched.
    if (fd.close() != 0) throwIo("close", temp, errno);
    if (options.beforeRename) options.beforeRename();
    if (::rename(temp.c_str(), target.c_str()) != 0) throwIo("rename over", target, errno);
    // After the rename the temporary name no longer exists, so the guard is released before the
    // directory sync. If that sync throws, the target already has the new content.
    guard.commit();
    syncDirectory(directory);
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
    writeFileAtomically(
        target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        options);
}

std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    return readWhole<std::vector<std::uint8_t>>(path, maxBytes);
}

std::optional<base::SecretBytes> readSecretFile(const std::filesystem::path& path, std::size_t maxBytes) {
    return readWhole<base::SecretBytes>(path, maxBytes);
}

base::SecretBytes readSecretFile(int fd, const std::filesystem::path& path, std::size_t maxBytes) {
    return readOpened<base::SecretBytes>(fd, path, maxBytes);
}

bool removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        throwIo("remove", path, errno);
    }
    // Reached only when a name was really removed; a missing file returns earlier and its
    // directory is not opened.
    syncDirectory(parentDirectory(path));
    return true;
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path current;
    // Builds the path one component at a time: "a/b/c" tries a, then a/b, then a/b/c. Only
    // directories made by this call get the chmod.
    for (const auto& component : path.lexically_normal()) {
        if (component.empty()) continue;  // trailing separator
        current /= component;
        if (::mkdir(current.c_str(), mode) == 0) {
            // mkdir(2) applies the umask; directories get exactly the asked mode.
            if (::chmod(current.c_str(), mode) != 0) throwIo("chmod", current, errno);
            continue;
        }
        int error = errno;
        if (error != EEXIST) throwIo("create directory", current, error);
        struct stat info {};
        // EEXIST does not say what exists. stat follows symbolic links, so a link to a directory
        // is accepted as a component, while a regular file is refused.
        if (::stat(current.c_str(), &info) != 0) throwIo("stat", current, errno);
        if (!S_ISDIR(info.st_mode)) throwIo("create directory", current, ENOTDIR);
    }
}

}  // namespace velthor::platform
