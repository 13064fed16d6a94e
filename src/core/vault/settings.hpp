#pragma once
// Build settings of the 1Password service-account client, in one place: the
// token's text form, the service's regional domains, the fixed identification
// values the client sends, the request MAC phrase and the size bounds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velthor::core::vault::settings {

// Service-account token: this prefix, then base64url of the token JSON.
inline constexpr std::string_view kTokenPrefix = "ops_";
inline constexpr std::size_t kMaxTokenBytes = 16384;

// The service's own domain names, one per region. A sign-in address is one or
// more lower-case labels, each followed by a dot, then one of these.
inline constexpr std::array<std::string_view, 3> kRegionDomains = {"1password.com", "1password.ca", "1password.eu"};

// Phrase from which the request MAC key is derived (HMAC-SHA256 keyed with the
// SRP session key over these 56 ASCII bytes). Client and server share it.
inline constexpr std::string_view kMACKeyPhrase = "Velthor service session: request MAC key derivation, v1.";
static_assert(kMACKeyPhrase.size() == 56);

// Identification values sent with every request and in the device record.
inline constexpr std::string_view kClientIdentifier = "1Password SDK/0050002";
inline constexpr std::string_view kUserAgent = "1Password JS SDK/0050002 Velthor/3.0";
inline constexpr std::string_view kClientVersion = "999999999";
inline constexpr std::string_view kDataConsistency = "eventual";
inline constexpr std::string_view kClientName = "1Password SDK";
inline constexpr std::string_view kDeviceModel = "Apple device";
inline constexpr std::string_view kDeviceName = "Velthor";
inline constexpr std::string_view kOSName = "MacOSX";
inline constexpr std::string_view kPlatformName = "darwin";
inline constexpr std::string_view kArchitecture = "x64";

// The SRP method the sign-in accepts from the server.
inline constexpr std::string_view kSRPMethod = "SRPg-4096";

// Bounds.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;  // request and reply bodies
inline constexpr std::size_t kMaxRSABytes = 1024;               // RSA ciphertexts and key members
inline constexpr std::size_t kMaxSaltBytes = 64;
inline constexpr std::size_t kMaxEmailBytes = 320;
inline constexpr std::size_t kMaxKeysets = 256;
inline constexpr std::int64_t kCounterLimit = std::int64_t{1} << 32;  // first refused MAC counter
inline constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace velthor::core::vault::settings
