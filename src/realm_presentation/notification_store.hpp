#pragma once
// Request packets that were shown as notifications, one small JSON file per
// request until the request expires: "<lowercase hex request id>.json" holding
// {"expiresAt": <Unix seconds>, "packet": "<standard base64>"}.
//
// A plain directory: no index, no lock, no encryption. Files are replaced
// atomically (0600 in a 0700 directory), so several callers, also in several
// processes, may save and load at once. Every save first prunes expired and
// unreadable-as-record ".json" files; files of other extensions are never read,
// pruned or written. Failures are the platform's FileError and the JSON coder's
// errors, passed through unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/user_directories.hpp"

namespace velthor::realm_presentation {

class RealmNotificationStore {
public:
    struct Record {
        std::vector<std::uint8_t> packet;
        std::int64_t expiresAt = 0;

        bool operator==(const Record&) const = default;
    };

    // Largest file the store reads; a larger one counts as unreadable.
    static constexpr std::size_t maxFileBytes = 1024 * 1024;

    // Touches nothing on disk.
    explicit RealmNotificationStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // <Application Support>/Velthor/NotificationRequests for these user directories.
    // Throws FileError(noHomeDirectory) when there is no home to resolve it from.
    static RealmNotificationStore live(const platform::UserDirectories& directories);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Creates the directory, prunes it, then writes the record for `requestID`
    // (replacing an older one), even when it has already expired.
    void save(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> requestID, std::int64_t expiresAt,
              std::int64_t now) const;

    // The packet saved for `requestID` while `now` is before its expiry; none when
    // there is no file or it has expired (the file then stays for the next save
    // to prune). A file that cannot be read or decoded fails.
    std::optional<std::vector<std::uint8_t>> load(std::span<const std::uint8_t> requestID, std::int64_t now) const;

    // The file of a request: its id in lowercase hex with ".json".
    std::filesystem::path fileFor(std::span<const std::uint8_t> requestID) const;

private:
    std::filesystem::path directory_;
};

}  // namespace velthor::realm_presentation
