#pragma once
// The byte types of the archive, the shared ones of base/; its boundary
// encodings (base64, hexadecimal) come with them.

#include "crypto/core_crypto_encoding.hpp"

namespace velthor::core::archive {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

}  // namespace velthor::core::archive
