#pragma once
// The identity of an installed artifact: which bundle, and exactly which bytes of
// its listed files. A registration of a background service records it, so that a
// changed program is registered again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velthor::platform {

enum class ArtifactIdentityErrorCode {
    unreadable,           // a listed file could not be opened or read; systemError() holds errno
    artifactUnavailable,  // a listed file is empty or longer than maximumArtifactFileBytes
};

// The largest listed file (128 MiB); one byte more is refused.
inline constexpr std::uint64_t maximumArtifactFileBytes = 134'217'728;
// The limit for the app's own executable, which is also the core: an unstripped
// sanitizer build of it is several hundred MiB (a release build stays far below).
inline constexpr std::uint64_t maximumCoreArtifactFileBytes = 4'294'967'296;

class ArtifactIdentityError : public PlatformError<ArtifactIdentityErrorCode> {
public:
    using PlatformError::PlatformError;
};

// "sha256:" and 64 lowercase hex digits of one SHA-256 D over:
//   the UTF-8 bytes of the bundle's resolved, standardised path (weakly canonical,
//   so links resolve), then for each file (the required ones in order, then each
//   optional one that exists, in order): the UTF-8 bytes of its relative path and
//   the 32 bytes of the SHA-256 of its contents (read in chunks of 65,536 bytes).
// Every listed file holds 1 to `maximumFileBytes` bytes. Equal bundles give
// equal texts; a moved bundle or a changed listed file gives another. Throws
// ArtifactIdentityError: unreadable when a required file, or an optional one that
// exists, cannot be opened or read; artifactUnavailable when a file is empty or
// longer than the limit (reading stops at the first byte past it).
std::string artifactIdentity(const std::filesystem::path& bundle, const std::vector<std::string>& required,
                             const std::vector<std::string>& optional,
                             std::uint64_t maximumFileBytes = maximumArtifactFileBytes);

}  // namespace velthor::platform
