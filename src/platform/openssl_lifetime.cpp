#include "platform/openssl_lifetime.hpp"

#include <openssl/crypto.h>

namespace velthor::platform {

void keepOpenSSLUntilExit() noexcept {
    // Fails only when OpenSSL cannot initialise at all; every later use then
    // fails where it is made, with its own error.
    (void)::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace velthor::platform
