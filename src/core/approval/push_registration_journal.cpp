/*
 * Moves journals between memory and disk: a key picks the file, encodeJournal and decodeJournal
 * give the bytes their meaning.
 */
#include "core/approval/push_registration_journal.hpp"

#include <string_view>

#include "platform/app_support.hpp"
#include "platform/atomic_file.hpp"

namespace velthor::core::approval {

PushJournalFolder PushJournalFolder::inApplicationSupport(const platform::UserDirectories& directories) {
    return PushJournalFolder(platform::applicationSupportPath(directories) / "push-registration");
}

std::optional<Journal> PushJournalFolder::load(const JournalKey& key) const {
    const auto bytes = platform::readFile(fileFor(key), maximumJournalBytes);
    if (!bytes) {
        return std::nullopt;
    }
    // The view borrows the buffer held by bytes, which outlives the decodeJournal call.
    return decodeJournal(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void PushJournalFolder::save(const JournalKey& key, const Journal& journal) const {
    // The folder must exist before the write; load does not create it.
    platform::createDirectories(folder_, platform::kPrivateDirectoryMode);
    platform::writeFileAtomically(fileFor(key), encodeJournal(journal));
}

}  // namespace velthor::core::approval
