#pragma once
// The identity of an installed artifact: which bundle, and exactly which bytes of
// its listed files. A registration of a background service records it, so that a
// changed program is registered again.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velthor::platform {

enum class ArtifactIdentityErrorCode {
    unreadable,  // a listed file could not be opened or read; systemError() holds errno
};

class ArtifactIdentityError : public PlatformError<ArtifactIdentityErrorCode> {
public:
    using PlatformError::PlatformError;
};

// "sha256:" and 64 lowercase hex digits of one SHA-256 over:
//   the bundle's resolved, standardised path (weakly canonical, so links resolve),
//   then for each file (the required ones in order, then each optional one that
//   exists, in order): a zero byte, its relative path, a zero byte, its contents
//   read in chunks of 65,536 bytes, and the count of bytes read as 8 bytes big-endian.
// The separators and counts keep different splits of the same bytes apart. Equal
// bundles give equal texts; a changed listed file gives another. Throws
// ArtifactIdentityError when a required file, or an optional one that exists,
// cannot be opened or read.
std::string artifactIdentity(const std::filesystem::path& bundle, const std::vector<std::string>& required,
                             const std::vector<std::string>& optional);

}  // namespace velthor::platform
