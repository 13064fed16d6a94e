#pragma once
// Public keys as tokens carry them, and the root keys a token is verified with.

#include <array>
#include <cstdint>
#include <variant>

#include "biscuit/proto.hpp"
#include "crypto/p256.hpp"

namespace velthor::biscuit {

using Algorithm = proto::Algorithm;

// A key of a token (next key, external key): its algorithm and its bytes, 32
// for Ed25519 and 33 (compressed SEC1) for secp256r1.
struct PublicKey {
    Algorithm algorithm = Algorithm::secp256r1;
    Bytes key;

    bool operator==(const PublicKey&) const = default;
};

struct Ed25519PublicKey {
    std::array<std::uint8_t, 32> key{};
};

// Root keys: our tokens use P-256; Ed25519 roots are read too (the public
// sample tokens and tokens of other implementations use them).
using RootPublicKey = std::variant<crypto::P256PublicKey, Ed25519PublicKey>;

}  // namespace velthor::biscuit
