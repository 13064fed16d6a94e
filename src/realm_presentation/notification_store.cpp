/*
 * Keeps each request packet in a JSON file of its own and hands it back until its expiry time.
 * Saving creates the directory, sweeps it with prune and only then writes, while loading reads a
 * single file and changes nothing. Both find the file through fileFor, and encodeRecord and
 * decodeRecord agree on the two fields inside it. The clock is a parameter throughout, so one
 * `now` decides both what is swept and what is answered.
 */
#include "realm_presentation/notification_store.hpp"

#include <system_error>

#include "platform/app_support.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_names.hpp"
#include "realm_presentation/realm_log.hpp"
#include "schema/json_codec.hpp"

namespace velthor::realm_presentation {

namespace {

constexpr std::string_view kDirectoryName = "NotificationRequests";
constexpr std::string_view kExtension = ".json";

using Record = RealmNotificationStore::Record;

// A missing field or one of the wrong type throws JsonDecodingError. prune takes that as a reason
// to delete the file, load lets it reach the caller.
Record decodeRecord(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const schema::Json document = schema::parseJsonText(text);
    const schema::JsonReader reader(document);
    Record record;
    record.packet = reader.read<schema::Bytes>("packet");
    record.expiresAt = reader.read<std::int64_t>("expiresAt");
    return record;
}

std::string encodeRecord(std::span<const std::uint8_t> packet, std::int64_t expiresAt) {
    schema::Json document = schema::Json::object();
    schema::writeField(document, "packet", schema::Bytes(packet.begin(), packet.end()));
    schema::writeField(document, "expiresAt", expiresAt);
    return schema::dumpJson(document);
}

// Deletes every ".json" entry that holds no valid record or an expired one; an
// entry that cannot be read stays, a failed deletion is ignored.
void prune(const std::filesystem::path& directory, std::int64_t now) {
    // The paths are gathered before anything is deleted, because whether a running directory
    // iterator notices a removal is unspecified.
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    // A failed open or step also ends the loop above, so the error code is what tells a broken
    // listing from a finished one.
    if (error) {
        throw platform::FileError(platform::FileErrorCode::io, "cannot list " + directory.string(), error.value());
    }
    for (const auto& path : entries) {
        if (path.extension() != kExtension) {
            continue;
        }
        // An unreadable file is left for the next sweep.
        const auto content = platform::recoverFrom<platform::FileError>(
            realmLog(), "notification sweep read", std::optional<std::vector<std::uint8_t>>(),
            [&] { return platform::readFile(path, RealmNotificationStore::maxFileBytes); });
        // Empty also when the read threw a FileError, since recoverFrom then answers the empty
        // fallback; either way nothing is deleted.
        if (!content) {
            continue;  // removed meanwhile by another caller
        }
        bool remove = false;
        try {
            // The exact complement of the test in load: with expiresAt 100, a record is kept at 99
            // and removed at 100.
            remove = now >= decodeRecord(*content).expiresAt;
        } catch (const schema::JsonDecodingError&) {
            remove = true;
        }
        if (remove) {
            platform::recoverFrom<platform::FileError>(realmLog(), "notification sweep remove",
                                                       [&] { platform::removeFile(path); });
        }
    }
}

}  // namespace

RealmNotificationStore RealmNotificationStore::live(const platform::UserDirectories& directories) {
    return RealmNotificationStore(platform::applicationSupportPath(directories) / kDirectoryName);
}

std::filesystem::path RealmNotificationStore::fileFor(std::span<const std::uint8_t> requestID) const {
    const std::string_view bytes(reinterpret_cast<const char*>(requestID.data()), requestID.size());
    // Hex keeps arbitrary id bytes out of the path syntax: an id of 0A FF becomes "0aff.json".
    return directory_ / (platform::hexFileName(bytes) + std::string(kExtension));
}

void RealmNotificationStore::save(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> requestID,
                                  std::int64_t expiresAt, std::int64_t now) const {
    platform::createDirectories(directory_, platform::kPrivateDirectoryMode);
    // Linux has no backup-exclusion attribute; the directory lives under the
    // user's data directory, which backups treat by their own rules.
    prune(directory_, now);
    // Written after the sweep, so a record that is already expired survives this save and goes
    // with the next one.
    const std::string encoded = encodeRecord(packet, expiresAt);
    platform::writeFileAtomically(fileFor(requestID), encoded,
                                  platform::AtomicWriteOptions{platform::kPrivateFileMode, {}});
}

std::optional<std::vector<std::uint8_t>> RealmNotificationStore::load(std::span<const std::uint8_t> requestID,
                                                                      std::int64_t now) const {
    const auto content = platform::readFile(fileFor(requestID), maxFileBytes);
    if (!content) {
        return std::nullopt;
    }
    Record record = decodeRecord(*content);
    if (now < record.expiresAt) {
        // The explicit move matters: a member of a local is not moved implicitly on return, so the
        // packet would be copied.
        return std::move(record.packet);
    }
    return std::nullopt;
}

}  // namespace velthor::realm_presentation
