#pragma once
// The APNs environment that this build's device tokens belong to, as the push
// registration sends it to the core ("production" or "sandbox").
//
// - No default resolves to a working value: the live and the test value both
//   fail with APNSEnvironmentError(unconfigured). A process that registers for
//   pushes installs `production()` or `sandbox()` under the key "apnsEnvironment".
// - A client made without arguments reports "Unimplemented:
//   'APNSEnvironmentClient.current'" on every call and then fails with
//   UnimplementedEndpoint ("current").

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "app/store/dependencies.hpp"
#include "base/typed_error.hpp"
#include "schema/raw_value.hpp"

namespace velthor::app::clients {

enum class APNSEnvironment { production, sandbox };

}  // namespace velthor::app::clients

template <>
struct velthor::schema::EnumTraits<velthor::app::clients::APNSEnvironment> {
    static constexpr std::string_view typeName = "APNSEnvironment";
    static constexpr std::array<std::pair<velthor::app::clients::APNSEnvironment, std::string_view>, 2> cases{{
        {velthor::app::clients::APNSEnvironment::production, "production"},
        {velthor::app::clients::APNSEnvironment::sandbox, "sandbox"},
    }};
};

namespace velthor::app::clients {

constexpr std::string_view rawValue(APNSEnvironment environment) noexcept { return schema::rawValue(environment); }
// Exactly "production" or "sandbox"; any other text gives nothing.
constexpr std::optional<APNSEnvironment> apnsEnvironment(std::string_view text) noexcept {
    return schema::fromRawValue<APNSEnvironment>(text);
}

enum class APNSEnvironmentErrorCode { unconfigured };
const char* errorText(APNSEnvironmentErrorCode code) noexcept;
class APNSEnvironmentError : public base::TypedError<APNSEnvironmentErrorCode> {
public:
    using TypedError::TypedError;
};

struct APNSEnvironmentClient {
    using Value = APNSEnvironmentClient;
    static constexpr std::string_view name = "apnsEnvironment";

    std::function<APNSEnvironment()> current = store::unimplemented<APNSEnvironment()>("APNSEnvironmentClient.current");

    static APNSEnvironmentClient production();
    static APNSEnvironmentClient sandbox();
    static APNSEnvironmentClient liveValue();
    static APNSEnvironmentClient testValue();
};

}  // namespace velthor::app::clients
