#pragma once
// Keychain: per-user generic-password items by service and account, in private files or in memory.

#include "platform/error.hpp"
#include "base/secret_bytes.hpp"
#include "platform/user_directories.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velthor::platform {

enum class SecretStoreErrorCode {
    invalidService,  // empty, ".", "..", or holds "/" or NUL, or longer than a file name
    invalidAccount,  // empty or longer than kMaxSecretAccountBytes
    tooLarge,        // value and attribute together exceed kMaxSecretItemBytes
    corrupt,         // a stored item is not in the form this store writes
    notPrivate,      // the store folder, a service folder or an item is a symbolic link, is
                     // not owned by this user, or grants access beyond the owner
    io,              // the file system refused; systemError() holds errno
};

// "Not found" is never this error: reads answer nullopt and remove answers false.
class SecretStoreError : public PlatformError<SecretStoreErrorCode> {
public:
    using PlatformError::PlatformError;
};

inline constexpr std::size_t kMaxSecretAccountBytes = 127;  // hex of it still names one file
inline constexpr std::size_t kMaxSecretItemBytes = 1U << 20;

// One stored item: the secret value and a free, non-secret attribute that callers
// use to tag what the item belongs to (empty when not set).
struct SecretItem {
    base::SecretBytes value;
    std::vector<std::uint8_t> generic;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item, or nullopt when (service, account) holds none.
    virtual std::optional<SecretItem> readItem(std::string_view service, std::string_view account) = 0;
    // Stores the item, replacing any earlier one whole.
    virtual void writeItem(std::string_view service, std::string_view account,
                           std::span<const std::uint8_t> value, std::span<const std::uint8_t> generic) = 0;
    // Stores the item only when none exists, atomically across threads and
    // processes; returns the item stored after the call (ours, or the one that was there).
    virtual SecretItem createItemIfAbsent(std::string_view service, std::string_view account,
                                          std::span<const std::uint8_t> value,
                                          std::span<const std::uint8_t> generic) = 0;
    // Removes the item; false when there was none.
    virtual bool remove(std::string_view service, std::string_view account) = 0;
    // Accounts of every item of the service, sorted; empty when there are none.
    virtual std::vector<std::string> listAccounts(std::string_view service) = 0;

    // Conveniences for items without attribute.
    std::optional<base::SecretBytes> read(std::string_view service, std::string_view account);
    void write(std::string_view service, std::string_view account, std::span<const std::uint8_t> value);
    base::SecretBytes createIfAbsent(std::string_view service, std::string_view account,
                               std::span<const std::uint8_t> value);
};

// Files under <directory>/<service>/<hex(account)>, directories 0700 and files 0600,
// written atomically. Writers of one service serialise on flock(2) of
// <directory>/<service>/.lock, which makes createItemIfAbsent a create-once across processes.
//
// Nothing found on disk is trusted: every operation first checks that <directory>
// and <directory>/<service>, where they exist, are real folders (not symbolic
// links) owned by this user with permissions exactly 0700, and items are opened
// without following a symbolic link and without waiting on a FIFO, and must be
// regular files owned by this user without group or other permissions. A failed
// check is SecretStoreErrorCode::notPrivate (io with ENOTDIR, EISDIR or EINVAL
// when an entry has the wrong type); nothing is repaired, and createItemIfAbsent
// never replaces an item it could not read.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path directory);
    // <data>/Velthor/Keychain
    static std::filesystem::path defaultDirectory(const UserDirectories& directories);

    std::optional<SecretItem> readItem(std::string_view service, std::string_view account) override;
    void writeItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> value,
                   std::span<const std::uint8_t> generic) override;
    SecretItem createItemIfAbsent(std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> value,
                                  std::span<const std::uint8_t> generic) override;
    bool remove(std::string_view service, std::string_view account) override;
    std::vector<std::string> listAccounts(std::string_view service) override;

    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    std::filesystem::path directory_;
};

// Thread-safe, same validation as the file store.
class InMemorySecretStore final : public SecretStore {
public:
    std::optional<SecretItem> readItem(std::string_view service, std::string_view account) override;
    void writeItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> value,
                   std::span<const std::uint8_t> generic) override;
    SecretItem createItemIfAbsent(std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> value,
                                  std::span<const std::uint8_t> generic) override;
    bool remove(std::string_view service, std::string_view account) override;
    std::vector<std::string> listAccounts(std::string_view service) override;

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, SecretItem> items_;
};

}  // namespace velthor::platform
