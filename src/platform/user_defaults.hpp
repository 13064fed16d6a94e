#pragma once
// User defaults: one JSON value per key, one private file per key under <config>/Velthor/defaults/.

#include "platform/error.hpp"
#include "platform/user_directories.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::platform {

enum class UserDefaultsErrorCode {
    invalidKey,    // empty, or too long to name a file
    invalidValue,  // not serialisable (invalid UTF-8 text) or larger than the cap
    io,            // the file system refused; systemError() holds errno
};

class UserDefaultsError : public PlatformError<UserDefaultsErrorCode> {
public:
    using PlatformError::PlatformError;
};

// Serialized values are at most this large.
inline constexpr std::size_t kMaxUserDefaultsValueBytes = 1U << 20;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value, or nullopt when the key holds none. A stored value that no
    // longer parses reads as no value, as a preference of the wrong form would.
    virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
    // Stores the value, replacing any earlier one.
    virtual void set(std::string_view key, const nlohmann::json& value) = 0;
    // Removes the key's value; removing an absent key is no error.
    virtual void remove(std::string_view key) = 0;
};

// One file per key: <directory>/<percent-encoded key>.json, written atomically 0600;
// the directory is created 0700 on the first write.
class FileUserDefaults final : public UserDefaults {
public:
    explicit FileUserDefaults(std::filesystem::path directory);
    // <config>/Velthor/defaults
    static std::filesystem::path defaultDirectory(const UserDirectories& directories);

    std::optional<nlohmann::json> get(std::string_view key) const override;
    void set(std::string_view key, const nlohmann::json& value) override;
    void remove(std::string_view key) override;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    // The file that holds a key; throws UserDefaultsError(invalidKey).
    std::filesystem::path fileFor(std::string_view key) const;

private:
    std::filesystem::path directory_;
};

// Thread-safe; values go through the same serialisation as on disk.
class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> get(std::string_view key) const override;
    void set(std::string_view key, const nlohmann::json& value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace velthor::platform
