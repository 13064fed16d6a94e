/*
 * Stores secrets by service and account, either as one private file per item or in a map in
 * memory. The base class's plain calls wrap the item calls, which also carry an attribute. The
 * file store validates names, checks the ownership and mode of its folders, and then works on an
 * item file whose name is the hex form of the account. Writers and removers take a per-service
 * lock, while readers take none and rely on files being replaced atomically. In memory, one mutex
 * guards the map.
 */
#include "platform/secret_store.hpp"

#include "platform/app_support.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_names.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velthor::platform {
namespace {

// Item file: magic, 4-byte big-endian attribute length, attribute, value.
constexpr std::array<std::uint8_t, 4> kItemMagic{'V', 'K', 'I', 0x01};
// Four magic bytes and four length bytes make 8, the smallest size an item file can have.
constexpr std::size_t kItemHeaderBytes = kItemMagic.size() + 4;
constexpr std::string_view kLockFileName = ".lock";

// The service name becomes a folder name unchanged, so anything that would name another place,
// such as ".." or a name with a slash, has to be refused here.
void validateService(std::string_view service) {
    bool valid = !service.empty() && service != "." && service != ".." && service.size() <= kMaxFileNameBytes &&
                 service.find('/') == std::string_view::npos && service.find('\0') == std::string_view::npos;
    if (!valid) throw SecretStoreError(SecretStoreErrorCode::invalidService, "invalid secret store service name");
}

// Unlike a service, an account may contain slashes or dots, because it is hex encoded before it
// becomes a file name.
void validateAccount(std::string_view account) {
    if (account.empty() || account.size() > kMaxSecretAccountBytes) {
        throw SecretStoreError(SecretStoreErrorCode::invalidAccount, "invalid secret store account name");
    }
}

void validateItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> value,
                  std::span<const std::uint8_t> generic) {
    validateService(service);
    validateAccount(account);
    // The limit covers value and attribute together but not the header, which is why readItemFile
    // allows kItemHeaderBytes more.
    if (value.size() + generic.size() > kMaxSecretItemBytes) {
        throw SecretStoreError(SecretStoreErrorCode::tooLarge, "secret store item is too large");
    }
}

SecretItem makeItem(std::span<const std::uint8_t> value, std::span<const std::uint8_t> generic) {
    return SecretItem{base::SecretBytes(value), std::vector<std::uint8_t>(generic.begin(), generic.end())};
}

// The in-memory store returns copies, so a caller holds nothing that points into the map after the
// mutex is released.
SecretItem copyItem(const SecretItem& item) { return SecretItem{item.value.clone(), item.generic}; }

// The value's length is not stored, as the value runs to the end of the file. An attribute of 2
// bytes and a value of 3 give length bytes 0, 0, 0, 2 and 8 + 2 + 3 = 13 bytes in total.
base::SecretBytes encodeItem(std::span<const std::uint8_t> value, std::span<const std::uint8_t> generic) {
    base::SecretBytes out;
    out.append(kItemMagic);
    auto length = static_cast<std::uint32_t>(generic.size());
    const std::array<std::uint8_t, 4> lengthBytes{
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.append(lengthBytes);
    out.append(generic);
    out.append(value);
    return out;
}

SecretItem decodeItem(const base::SecretBytes& bytes) {
    auto corrupt = [] {
        return SecretStoreError(SecretStoreErrorCode::corrupt, "secret store item is not in the expected form");
    };
    // The size test comes first, so the magic comparison and the length bytes below stay within
    // the buffer.
    if (bytes.size() < kItemHeaderBytes || !std::equal(kItemMagic.begin(), kItemMagic.end(), bytes.begin())) {
        throw corrupt();
    }
    // Widened before shifting, so the top byte is not shifted as a signed int. Bytes 0, 0, 1, 4
    // give 256 + 4 = 260.
    std::size_t length = (std::size_t{bytes[4]} << 24) | (std::size_t{bytes[5]} << 16) |
                         (std::size_t{bytes[6]} << 8) | std::size_t{bytes[7]};
    // Subtracting cannot wrap, since the size is at least the header, and it avoids adding to an
    // untested length. In a 13-byte file 5 bytes follow the header, so a length of 2 passes and 6
    // is corrupt.
    if (length > bytes.size() - kItemHeaderBytes) throw corrupt();
    auto generic = bytes.span().subspan(kItemHeaderBytes, length);
    // Everything after the attribute is the value, which is empty when the attribute fills the
    // rest.
    auto value = bytes.span().subspan(kItemHeaderBytes + length);
    return makeItem(value, generic);
}

// The error number is a parameter so that errno is read at the call, before building the message
// can change it.
[[noreturn]] void throwIo(std::string_view action, const std::filesystem::path& path, int error) {
    throw SecretStoreError(SecretStoreErrorCode::io, std::string(action) + " " + path.string() + ": " +
                                                         std::strerror(error), error);
}

// Runs a file operation and reports its failures as secret store errors.
template <typename Operation>
auto translatingFileErrors(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const FileError& error) {
        // Items are checked against the size limit before they are written, so a file beyond it
        // did not come from this store and counts as corrupt.
        auto code = error.code() == FileErrorCode::tooLarge ? SecretStoreErrorCode::corrupt : SecretStoreErrorCode::io;
        throw SecretStoreError(code, error.what(), error.systemError());
    }
}

// Exclusive flock(2) on the service's lock file for the life of the object. The lock
// belongs to this open file description, so it also excludes other threads.
class ServiceLock {
public:
    // nullopt when the service folder does not exist.
    static std::optional<ServiceLock> acquire(const std::filesystem::path& serviceDirectory) {
        auto path = serviceDirectory / kLockFileName;
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            // O_CREAT makes the file but not its folder, so ENOENT here means that the folder is
            // missing.
            if (errno == ENOENT) return std::nullopt;
            throwIo("open lock file", path, errno);
        }
        // The call blocks until the lock is free; a signal can interrupt the wait, which is then
        // resumed.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throwIo("lock", path, errno);
        }
        return ServiceLock(std::move(fd));
    }

private:
    // Private, so that an object comes only from acquire, after the lock has been obtained.
    explicit ServiceLock(FileDescriptor fd) : fd_(std::move(fd)) {}

    FileDescriptor fd_;  // closing it releases the lock
};

}  // namespace

// Drops the attribute; use readItem when it matters.
std::optional<base::SecretBytes> SecretStore::read(std::string_view service, std::string_view account) {
    auto item = readItem(service, account);
    if (!item) return std::nullopt;
    return std::move(item->value);
}

void SecretStore::write(std::string_view service, std::string_view account, std::span<const std::uint8_t> value) {
    // The empty attribute replaces the whole item, so one stored earlier by writeItem is lost.
    writeItem(service, account, value, {});
}

// Returns what the store holds afterwards, which is the earlier value when there was one; callers
// should go on with the result and not with their own argument.
base::SecretBytes SecretStore::createIfAbsent(std::string_view service, std::string_view account,
                                        std::span<const std::uint8_t> value) {
    return createItemIfAbsent(service, account, value, {}).value;
}

// ---- FileSecretStore ----

FileSecretStore::FileSecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileSecretStore::defaultDirectory(const UserDirectories& directories) {
    return applicationSupportPath(directories) / "Keychain";
}

namespace {

std::filesystem::path itemPath(const std::filesystem::path& serviceDirectory, std::string_view account) {
    return serviceDirectory / hexFileName(account);
}

[[noreturn]] void throwNotPrivate(const std::filesystem::path& path, std::string_view why) {
    throw SecretStoreError(SecretStoreErrorCode::notPrivate, "secret store entry " + path.string() + " " + std::string(why));
}

// False when the folder does not exist; throws unless it is a folder (not a
// symbolic link) owned by this user with permissions exactly 0700.
bool privateFolderExists(const std::filesystem::path& folder) {
    // lstat looks at the entry itself, so a link is recognised and not followed.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        throwIo("stat", folder, errno);
    }
    if (S_ISLNK(info.st_mode)) throwNotPrivate(folder, "is a symbolic link");
    // lstat succeeded and set no errno, so the matching error number is supplied by hand.
    if (!S_ISDIR(info.st_mode)) throwIo("open folder", folder, ENOTDIR);
    if (info.st_uid != ::geteuid()) throwNotPrivate(folder, "belongs to another user");
    if ((info.st_mode & 0777) != kPrivateDirectoryMode) throwNotPrivate(folder, "is not private (mode 0700)");
    return true;
}

// The store folder and the service folder checked; false when either is absent.
bool serviceFolderExists(const std::filesystem::path& directory, const std::filesystem::path& serviceDirectory) {
    // The store folder is checked first, and the service folder is not looked at when its parent
    // is absent or refused.
    return privateFolderExists(directory) && privateFolderExists(serviceDirectory);
}

// Creates what is missing of the service folder, then checks both folders.
void prepareServiceFolder(const std::filesystem::path& directory, const std::filesystem::path& serviceDirectory) {
    translatingFileErrors([&] { createDirectories(serviceDirectory, kPrivateDirectoryMode); });
    // The folders were just created or already there, so an absent one has vanished in between;
    // that is an error here, while reading treats it as no item.
    if (!serviceFolderExists(directory, serviceDirectory)) throwIo("open folder", serviceDirectory, ENOENT);
}

std::optional<SecretItem> readItemFile(const std::filesystem::path& path) {
    // O_NOFOLLOW: a symbolic link put in an item's place fails with ELOOP.
    // O_NONBLOCK: a FIFO in an item's place opens at once (and is refused below).
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throwNotPrivate(path, "is a symbolic link");
        throwIo("open", path, errno);
    }
    struct stat info {};
    // Asking the open descriptor, not the path, makes the checks apply to the very file that is
    // read below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) throwIo("stat", path, errno);
    if (S_ISREG(info.st_mode)) {
        if (info.st_uid != ::geteuid()) throwNotPrivate(path, "belongs to another user");
        // Looks at the group and other bits alone: 0600 and 0400 pass, 0640 does not.
        if ((info.st_mode & 077) != 0) throwNotPrivate(path, "is readable or writable by others");
    }
    // Refuses what is not a regular file (EISDIR, EINVAL) and what is too large.
    auto bytes = translatingFileErrors(
        [&] { return readSecretFile(fd.get(), path, kMaxSecretItemBytes + kItemHeaderBytes); });
    return decodeItem(bytes);
}

void writeItemFile(const std::filesystem::path& path, std::span<const std::uint8_t> value,
                   std::span<const std::uint8_t> generic) {
    auto encoded = encodeItem(value, generic);
    // Readers take no lock, so the new content has to appear in one step: they see the old item or
    // the new one, not a partly written file.
    translatingFileErrors(
        [&] { writeFileAtomically(path, encoded.span(), {.mode = kPrivateFileMode, .beforeRename = {}}); });
}

}  // namespace

std::optional<SecretItem> FileSecretStore::readItem(std::string_view service, std::string_view account) {
    validateService(service);
    validateAccount(account);
    auto serviceDirectory = directory_ / service;
    // Reading does not create folders; a store that was never written to simply has no item.
    if (!serviceFolderExists(directory_, serviceDirectory)) return std::nullopt;
    return readItemFile(itemPath(serviceDirectory, account));
}

void FileSecretStore::writeItem(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> value, std::span<const std::uint8_t> generic) {
    // Validation comes before any folder is made, so refused input leaves nothing on disk.
    validateItem(service, account, value, generic);
    auto serviceDirectory = directory_ / service;
    // Has to precede the lock, whose file lives in the service folder.
    prepareServiceFolder(directory_, serviceDirectory);
    auto lock = ServiceLock::acquire(serviceDirectory);
    writeItemFile(itemPath(serviceDirectory, account), value, generic);
}

SecretItem FileSecretStore::createItemIfAbsent(std::string_view service, std::string_view account,
                                               std::span<const std::uint8_t> value,
                                               std::span<const std::uint8_t> generic) {
    validateItem(service, account, value, generic);
    auto serviceDirectory = directory_ / service;
    prepareServiceFolder(directory_, serviceDirectory);
    // Held across the read and the write below. Otherwise two creators could both find no item,
    // and the later write would replace a value the first had already returned.
    auto lock = ServiceLock::acquire(serviceDirectory);
    auto path = itemPath(serviceDirectory, account);
    // An existing item that is corrupt or not private throws from here and is not overwritten.
    if (auto existing = readItemFile(path)) return std::move(*existing);
    writeItemFile(path, value, generic);
    return makeItem(value, generic);
}

bool FileSecretStore::remove(std::string_view service, std::string_view account) {
    validateService(service);
    validateAccount(account);
    auto serviceDirectory = directory_ / service;
    if (!serviceFolderExists(directory_, serviceDirectory)) return false;
    auto lock = ServiceLock::acquire(serviceDirectory);
    // The folder disappeared after the check above, so there is nothing left to remove.
    if (!lock) return false;
    return translatingFileErrors([&] { return removeFile(itemPath(serviceDirectory, account)); });
}

std::vector<std::string> FileSecretStore::listAccounts(std::string_view service) {
    validateService(service);
    auto serviceDirectory = directory_ / service;
    if (!serviceFolderExists(directory_, serviceDirectory)) return {};
    std::vector<std::string> accounts;
    std::error_code error;
    // The error_code overloads end the loop on a failure instead of throwing, so the cause can be
    // sorted out after it.
    for (std::filesystem::directory_iterator it(serviceDirectory, error), end; !error && it != end;
         it.increment(error)) {
        // Lock and temporary files start with "." and never decode as hex.
        if (auto account = decodeHexFileName(it->path().filename().native())) {
            accounts.push_back(std::move(*account));
        }
    }
    // A folder removed before or during the listing counts as an empty service, like one that
    // never existed.
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) {
        throw SecretStoreError(SecretStoreErrorCode::io, "list " + serviceDirectory.string() + ": " + error.message(),
                               error.value());
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

// ---- InMemorySecretStore ----

std::optional<SecretItem> InMemorySecretStore::readItem(std::string_view service, std::string_view account) {
    // Applies the same name rules as the file store, so code tested against this one meets the
    // same refusals.
    validateService(service);
    validateAccount(account);
    std::lock_guard lock(mutex_);
    auto found = items_.find({std::string(service), std::string(account)});
    if (found == items_.end()) return std::nullopt;
    return copyItem(found->second);
}

void InMemorySecretStore::writeItem(std::string_view service, std::string_view account,
                                    std::span<const std::uint8_t> value, std::span<const std::uint8_t> generic) {
    validateItem(service, account, value, generic);
    // Built before locking, which keeps the copying outside the critical section.
    auto item = makeItem(value, generic);
    std::lock_guard lock(mutex_);
    items_.insert_or_assign({std::string(service), std::string(account)}, std::move(item));
}

SecretItem InMemorySecretStore::createItemIfAbsent(std::string_view service, std::string_view account,
                                                   std::span<const std::uint8_t> value,
                                                   std::span<const std::uint8_t> generic) {
    validateItem(service, account, value, generic);
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry untouched, and first points to the entry under that
    // key, old or new. Lookup and insertion share one lock, so concurrent creators get the same
    // item.
    auto position = items_.try_emplace({std::string(service), std::string(account)}, makeItem(value, generic)).first;
    return copyItem(position->second);
}

bool InMemorySecretStore::remove(std::string_view service, std::string_view account) {
    validateService(service);
    validateAccount(account);
    std::lock_guard lock(mutex_);
    // erase returns the number of entries removed, 0 or 1 for a map key.
    return items_.erase({std::string(service), std::string(account)}) > 0;
}

std::vector<std::string> InMemorySecretStore::listAccounts(std::string_view service) {
    validateService(service);
    std::lock_guard lock(mutex_);
    std::vector<std::string> accounts;
    // Keys sort by service and then account, and the empty account sorts before real ones. With
    // (a, x), (b, p), (b, q) and (c, r), a listing of b starts at (b, p), collects p and q and
    // stops at c, already in order.
    for (auto it = items_.lower_bound({std::string(service), std::string()});
         it != items_.end() && it->first.first == service; ++it) {
        accounts.push_back(it->first.second);
    }
    return accounts;
}

}  // namespace velthor::platform
