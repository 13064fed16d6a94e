#pragma once
// The byte types of the archive. Its boundary encodings (base64 of RFC 4648
// sections 4 and 5, lower-case hexadecimal) are the shared ones in
// base/base64.hpp and base/hex.hpp.

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::crypto {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

}  // namespace velthor::crypto
