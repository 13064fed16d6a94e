/*
 * Keeps JSON values as text under string keys, either in one file per key or in a map. Both stores
 * send values through serialise on the way in and deserialise on the way out, so they share the
 * size cap and the treatment of damaged text. The file store works out the path from the key on
 * each call and holds only its directory; the map store guards its map with a mutex. A FileError
 * from the file helpers reaches callers as a UserDefaultsError with code io.
 */
#include "platform/user_defaults.hpp"

#include "platform/app_support.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_names.hpp"

#include <nlohmann/json.hpp>

namespace velthor::platform {
namespace {

constexpr std::string_view kFileSuffix = ".json";

void checkKey(std::string_view key) {
    if (key.empty()) throw UserDefaultsError(UserDefaultsErrorCode::invalidKey, "empty user defaults key");
}

std::string serialise(const nlohmann::json& value) {
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8, which is the failure turned into
        // invalidValue here.
        text = value.dump();
    } catch (const nlohmann::json::exception&) {
        throw UserDefaultsError(UserDefaultsErrorCode::invalidValue, "user defaults value is not valid JSON text");
    }
    // The cap applies to the JSON text, quotes and escapes included, and a text of exactly the cap
    // is accepted.
    if (text.size() > kMaxUserDefaultsValueBytes) {
        throw UserDefaultsError(UserDefaultsErrorCode::invalidValue, "user defaults value is too large");
    }
    return text;
}

std::optional<nlohmann::json> deserialise(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Being noreturn lets get end in its catch block without a return value.
[[noreturn]] void rethrowFileError(const FileError& error) {
    throw UserDefaultsError(UserDefaultsErrorCode::io, error.what(), error.systemError());
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileUserDefaults::defaultDirectory(const UserDirectories& directories) {
    return directories.configDirectory() / kApplicationSupportFolderName / "defaults";
}

std::filesystem::path FileUserDefaults::fileFor(std::string_view key) const {
    checkKey(key);
    auto name = percentEncodedFileName(key) + std::string(kFileSuffix);
    // Measured after encoding and with the suffix, so a key with many escaped bytes reaches the
    // limit sooner than a plain one of the same length.
    if (name.size() > kMaxFileNameBytes) {
        throw UserDefaultsError(UserDefaultsErrorCode::invalidKey, "user defaults key is too long");
    }
    return directory_ / name;
}

std::optional<nlohmann::json> FileUserDefaults::get(std::string_view key) const {
    auto file = fileFor(key);
    try {
        auto bytes = readFile(file, kMaxUserDefaultsValueBytes);
        if (!bytes) return std::nullopt;
        return deserialise(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const FileError& error) {
        if (error.code() == FileErrorCode::tooLarge) return std::nullopt;  // not a value we wrote
        rethrowFileError(error);
    }
}

void FileUserDefaults::set(std::string_view key, const nlohmann::json& value) {
    auto file = fileFor(key);
    // Key and value are both checked before the file system is touched, so a refused call creates
    // no directory and leaves an earlier value in place.
    auto text = serialise(value);
    try {
        createDirectories(directory_, kPrivateDirectoryMode);
        writeFileAtomically(file, text, {.mode = kPrivateFileMode, .beforeRename = {}});
    } catch (const FileError& error) {
        rethrowFileError(error);
    }
}

void FileUserDefaults::remove(std::string_view key) {
    auto file = fileFor(key);
    try {
        removeFile(file);
    } catch (const FileError& error) {
        rethrowFileError(error);
    }
}

std::optional<nlohmann::json> InMemoryUserDefaults::get(std::string_view key) const {
    checkKey(key);
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    // Parsed while the lock is held, because the view points into the string the map owns.
    return deserialise(found->second);
}

void InMemoryUserDefaults::set(std::string_view key, const nlohmann::json& value) {
    checkKey(key);
    // Serialised before locking, so a refused value leaves the map unchanged and other threads do
    // not wait for the conversion.
    auto text = serialise(value);
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(text));
}

void InMemoryUserDefaults::remove(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

}  // namespace velthor::platform
