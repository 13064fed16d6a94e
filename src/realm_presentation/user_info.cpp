/*
 * Typed lookups in a user-info dictionary that answer nothing both for an absent key and for a
 * value of another type.
 */
#include "realm_presentation/user_info.hpp"

namespace velthor::realm_presentation {

const std::string* userInfoText(const UserInfo& info, std::string_view key) noexcept {
    const auto found = info.find(key);
    return found == info.end() ? nullptr : std::get_if<std::string>(&found->second);
}

std::optional<std::int64_t> userInfoInteger(const UserInfo& info, std::string_view key) noexcept {
    const auto found = info.find(key);
    if (found == info.end()) {
        return std::nullopt;
    }
    // No conversion between the variant's types: a stored true or 1.0 is not an integer here.
    if (const auto* integer = std::get_if<std::int64_t>(&found->second)) {
        return *integer;
    }
    return std::nullopt;
}

}  // namespace velthor::realm_presentation
