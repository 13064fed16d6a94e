#pragma once
// Installed program bundle: root from the running executable, paths of its parts, Info.json configuration.

#include "platform/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace velthor::platform {

enum class BundleErrorCode {
    executableUnknown,  // /proc/self/exe could not be read
    notInBundle,        // the executable is not in bin/ or libexec/velthor/ of a bundle
    infoUnreadable,     // Info.json is missing or cannot be read; systemError() holds errno
    infoInvalid,        // Info.json is not a JSON object
};

class BundleError : public PlatformError<BundleErrorCode> {
public:
    using PlatformError::PlatformError;
};

inline constexpr std::string_view kInfoRealmOriginKey = "VelthorRealmOrigin";
inline constexpr std::string_view kInfoFeedURLKey = "SUFeedURL";
inline constexpr std::string_view kInfoPublicEDKeyKey = "SUPublicEDKey";

inline constexpr std::size_t kMaxInfoFileBytes = 1U << 20;

// The parsed Info.json. Values are handed out raw, so callers can tell a missing key
// (nullopt) from a value of the wrong type.
class InfoDictionary {
public:
    // Throws BundleError(infoInvalid) unless the text is one JSON object.
    static InfoDictionary parse(std::string_view text);
    // Throws BundleError(infoUnreadable) or BundleError(infoInvalid).
    static InfoDictionary load(const std::filesystem::path& file);

    std::optional<nlohmann::json> value(std::string_view key) const;
    // The value when it is a string; nullopt when missing or of another type.
    std::optional<std::string> string(std::string_view key) const;

private:
    explicit InfoDictionary(std::shared_ptr<const nlohmann::json> root) : root_(std::move(root)) {}
    std::shared_ptr<const nlohmann::json> root_;
};

enum class BundleExecutable {
    app,         // bin/Velthor
    requester,   // bin/requester
    enrollment,  // libexec/velthor/enrollment
    keyporter,   // libexec/velthor/keyporter
    bellhop,     // libexec/velthor/bellhop
};

// <root>/bin/{Velthor,requester}, <root>/libexec/velthor/{enrollment,keyporter,bellhop},
// <root>/share/velthor/{Info.json,velthor-mcp.mjs,systemd/}. Configuration is read from
// Info.json only, never from environment variables.
class Bundle {
public:
    // A bundle at an explicit root (tests, or a known install prefix).
    explicit Bundle(std::filesystem::path root);
    // The bundle holding this executable path. Throws BundleError(notInBundle).
    static Bundle containing(const std::filesystem::path& executable);
    // The bundle of the running program, from /proc/self/exe. Throws BundleError.
    static Bundle current();

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path binDirectory() const;      // <root>/bin
    std::filesystem::path libexecDirectory() const;  // <root>/libexec/velthor
    std::filesystem::path shareDirectory() const;    // <root>/share/velthor
    std::filesystem::path executable(BundleExecutable which) const;
    // <root>/share/velthor/<name>, e.g. "velthor-mcp.mjs" or "systemd".
    std::filesystem::path resource(std::string_view name) const;
    std::filesystem::path infoFile() const;  // <root>/share/velthor/Info.json
    InfoDictionary info() const;             // InfoDictionary::load(infoFile())

private:
    std::filesystem::path root_;
};

}  // namespace velthor::platform
