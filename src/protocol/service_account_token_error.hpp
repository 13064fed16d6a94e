#pragma once
// The failures of the service-account token, as the core's token store raises
// them and the "token" domain answers them to the app, and the token's format
// (validateServiceAccountToken in core/runtime/service_account_token.hpp is
// the whole test). No error carries a token byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/typed_error.hpp"

namespace velthor::protocol {

enum class ServiceAccountTokenErrorCode : std::uint8_t {
    invalidToken = 0,
    missingToken = 1,
    storageUnavailable = 2,
};

const char* rawName(ServiceAccountTokenErrorCode code) noexcept;
const char* errorText(ServiceAccountTokenErrorCode code) noexcept;

using ServiceAccountTokenError = base::TypedError<ServiceAccountTokenErrorCode>;

[[noreturn]] void fail(ServiceAccountTokenErrorCode code);

inline constexpr std::string_view kServiceAccountTokenPrefix = "ops_";
inline constexpr std::size_t kMinServiceAccountTokenBytes = 5;
inline constexpr std::size_t kMaxServiceAccountTokenBytes = 16384;

}  // namespace velthor::protocol
