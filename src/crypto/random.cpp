/*
 * Draws random bytes from OpenSSL; the two allocating functions size their buffer first, then have
 * fillRandom overwrite it.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "crypto/openssl_util.hpp"

namespace velthor::crypto {

void fillRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length: draw large requests in pieces.
    constexpr std::size_t kChunk = static_cast<std::size_t>(std::numeric_limits<int>::max());
    std::size_t offset = 0;
    while (offset < out.size()) {
        // With a 32-bit int, 3,000,000,000 bytes go as 2,147,483,647 and then 852,516,353.
        const std::size_t take = std::min(kChunk, out.size() - offset);
        // Failure may be 0 or -1, so only 1 counts.
        if (RAND_bytes(out.data() + offset, static_cast<int>(take)) != 1) {
            detail::backendFailure("secure random generator failed");
        }
        offset += take;
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

SecretBytes randomSecret(std::size_t count) {
    SecretBytes out(count);
    // Drawn straight into the secret's own storage, with no intermediate plain Bytes.
    fillRandom(out.span());
    return out;
}

}  // namespace velthor::crypto
