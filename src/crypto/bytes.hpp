#pragma once
// The shared byte types, named in the crypto namespace for its own code.
#include "base/bytes.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::crypto {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

}  // namespace velthor::crypto
