#pragma once
// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869).

#include <array>
#include <cstddef>
#include <memory>

#include "crypto/bytes.hpp"

namespace velthor::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(ByteView data);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest hmacSha256(ByteView key, ByteView data);

SecretBytes hkdfExtract(ByteView salt, ByteView ikm);
// Fails with invalidLength when length > 255 * 32.
SecretBytes hkdfExpand(ByteView prk, ByteView info, std::size_t length);
SecretBytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

}  // namespace velthor::crypto
