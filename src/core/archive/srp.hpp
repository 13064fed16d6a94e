#pragma once
// SRP-6a client values for the 1Password sign-in: group N = the 4096-bit prime
// of RFC 5054 appendix A (RFC 3526's 4096-bit MODP prime), g = 5, H = SHA-256.
//
// Every modular exponentiation runs in constant time over a fixed 512-bit
// exponent; every number that derives from the client secret or from x is
// cleared when released.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/archive/bytes.hpp"
#include "crypto/core_crypto_openssl.hpp"

namespace velthor::core::archive::srp {

// Hash of the concatenation of the parts, in order.
using Hash = SecretBytes (*)(std::initializer_list<ByteView> parts);
SecretBytes hash(std::initializer_list<ByteView> parts);  // SHA-256

struct Group {
    base::SecretBignumPtr N;
    base::SecretBignumPtr g;
    std::size_t length = 0;  // bytes of N: the length of PAD(X)
};
// A group from the hexadecimal text of N and the generator.
Group makeGroup(std::string_view hexN, unsigned long generator);
// The 1Password group: the 1024-digit hexadecimal text of N, g = 5.
const Group& signInGroup();
std::string_view signInPrimeText() noexcept;

// Lower-case hex digits only, at most `maximum` characters, value > 0.
base::SecretBignumPtr srpInteger(std::string_view text, std::size_t maximum);
// Exactly 32 bytes, read as a big-endian integer that must not be 0.
base::SecretBignumPtr srpSecret(ByteView secret);
// base^exponent mod modulus for an odd modulus and an exponent of at most 512
// bits, with a running time that depends on neither the exponent's value nor
// its length.
base::SecretBignumPtr srpPower(const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus);
// PAD(X): big-endian, left-padded with zeros to the group's length.
SecretBytes pad(const Group& group, const BIGNUM* value);
// k = H(Bytes(N) || PAD(g)).
base::SecretBignumPtr multiplier(const Group& group, Hash hashFunction);
// u = H(PAD(A) || PAD(B)).
base::SecretBignumPtr scrambler(const Group& group, const BIGNUM* A, const BIGNUM* B, Hash hashFunction);
// The client's premaster secret S = (B - k * g^x)^(a + u * x) mod N.
base::SecretBignumPtr premaster(const Group& group, const BIGNUM* k, const BIGNUM* B, const BIGNUM* a, const BIGNUM* u,
                       const BIGNUM* x);

// Hex text of A = 5^a mod N for the 32-byte secret a.
std::string SRPPublic(ByteView secret);

struct SRPResult {
    SecretBytes key;         // K, 32 bytes
    std::string clientHash;  // M1, base64url without padding
    std::string serverHash;  // M2, base64url without padding
};
SRPResult SRPProof(ByteView secret, std::string_view sharedA, std::string_view sharedB, std::string_view srpX,
                   ByteView salt, std::string_view identity);

// One SRP request document ("public" or "proof") to its compact JSON response.
SecretBytes handleSRPRequest(std::string_view request);

}  // namespace velthor::core::archive::srp
