#pragma once
// Crash-safe file replacement, bounded whole-file reads, removal and private directory creation.

#include "platform/error.hpp"
#include "base/secret_bytes.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velthor::platform {

enum class FileErrorCode {
    noHomeDirectory,  // no absolute home directory to resolve per-user paths from
    io,               // the operating system refused; systemError() holds errno
    tooLarge,         // a file is larger than the reader's cap
};

class FileError : public PlatformError<FileErrorCode> {
public:
    using PlatformError::PlatformError;
};

// Temporary files of atomic writes start with this prefix (followed by 16 random
// hex digits) and never end in ".json", so directory scans for data files never
// pick up a half-written file.
inline constexpr std::string_view kAtomicTempPrefix = ".velthor-tmp-";

struct AtomicWriteOptions {
    mode_t mode = 0600;  // exact mode of the new file (not reduced by the umask)
    // Runs after the data is on disk and before the rename. A throw aborts the write
    // like any failure: the temp file is removed and the old content stays.
    std::function<void()> beforeRename;
};

// Replaces `target` with `bytes` so that every reader sees either the old or the new
// content whole, also across a crash. The parent directory must exist. Throws FileError.
// Synchronous, fsyncs included: the core calls it on its one event-loop thread by
// choice (small files, written in order; see core/assembly/core_mode.hpp).
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options = {});
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Whole content of a regular file, or nullopt when it does not exist. Throws
// FileError(tooLarge) past `maxBytes`, FileError(io) on any other failure.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path, std::size_t maxBytes);
// The same into a wiping buffer, for files that hold key material.
std::optional<base::SecretBytes> readSecretFile(const std::filesystem::path& path, std::size_t maxBytes);
// The same from a file the caller opened itself (with its own flags and checks);
// `path` only names it in errors. Reads from the current offset.
base::SecretBytes readSecretFile(int fd, const std::filesystem::path& path, std::size_t maxBytes);

// Removes a file and syncs its directory; false when it did not exist.
bool removeFile(const std::filesystem::path& path);

// Creates `path` and every missing parent with exactly `mode`; existing directories
// are left as they are. Throws FileError(io) when a component is not a directory.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace velthor::platform
