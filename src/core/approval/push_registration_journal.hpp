#pragma once
// The journal files of push registration: one JSON file per JournalKey in a
// folder (the core's is Application Support "Velthor/push-registration/"),
// named journalFileName(key). Saving creates the folder (0700) and replaces the
// file atomically (0600); loading reads it strictly (decodeJournal), so a
// damaged or out-of-range journal fails instead of reading as absent. The
// fallback to older records kept in the user defaults belongs to the realm
// runtime, which wraps `load` (a missing file is the one case that answers none).

#include <filesystem>
#include <optional>

#include "core/approval/push_registration.hpp"
#include "platform/user_directories.hpp"

namespace velthor::core::approval {

class PushJournalFolder {
public:
    // Journal files are at most this large; a larger file is refused.
    static constexpr std::size_t maximumJournalBytes = 4096;

    explicit PushJournalFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // <Application Support>/Velthor/push-registration of these directories.
    static PushJournalFolder inApplicationSupport(const platform::UserDirectories& directories);

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::filesystem::path fileFor(const JournalKey& key) const { return folder_ / journalFileName(key); }

    // None when the key has no file. Throws platform::FileError or
    // schema::JsonDecodingError.
    std::optional<Journal> load(const JournalKey& key) const;
    // Throws platform::FileError.
    void save(const JournalKey& key, const Journal& journal) const;

private:
    std::filesystem::path folder_;
};

}  // namespace velthor::core::approval
