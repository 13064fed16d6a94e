#pragma once
// The user-info dictionary of a user notification: text keys and plain values,
// as a push payload or a rendered notification carries them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velthor::realm_presentation {

using UserInfoValue = std::variant<bool, std::int64_t, double, std::string>;
using UserInfo = std::map<std::string, UserInfoValue, std::less<>>;

// The value under `key` when it is a text; null otherwise (absent or another type).
const std::string* userInfoText(const UserInfo& info, std::string_view key) noexcept;
// The value under `key` when it is an integer; absent otherwise.
std::optional<std::int64_t> userInfoInteger(const UserInfo& info, std::string_view key) noexcept;

}  // namespace velthor::realm_presentation
