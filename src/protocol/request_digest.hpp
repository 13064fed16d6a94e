#pragma once
// The text form of a request id or digest in pushes and notifications, which
// the core's intake and the app's notification routes read the same way.

#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace velthor::protocol {

// The 32 bytes of a request id or digest written as canonical unpadded
// base64url; none otherwise.
std::optional<base::Bytes> decodeRequestDigest(std::string_view text);

}  // namespace velthor::protocol
