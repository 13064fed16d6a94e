#pragma once
// The realm subscription token: an approver device asks the relay broker for
// pushes. A message token on the device's routing credential (role approver);
// its block holds, in this order: token_type "realm_subscription", realm,
// origin, issued_at (now), expires_at (now + 900), push_token (lowercase hex or
// the empty text), push_environment ("sandbox" or "production"), then
// push_presentation "sound" (only for that presentation), live_activity_token
// and activity_update_token (only when given). No request id, no relay header.

#include <optional>
#include <string>
#include <string_view>

#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::identity {

inline constexpr Seconds realmSubscriptionLifetime = 900;

namespace VelthorIdentity {

// Whole-text "(?:[a-f0-9]{2}){32,256}": 64 to 512 lowercase hexadecimal digits,
// an even count. Never fails.
bool isPushToken(std::string_view text) noexcept;

// Mints a subscription. The push token may be empty; the Live Activity tokens,
// when given, must be push tokens. The origin is written unchanged.
Bytes createRealmSubscription(ByteView credential, const ApproverSigningKey& signer,
                              const VelthorRootPublicKey& rootPublicKey, std::string_view realm,
                              std::string_view origin, std::string_view pushToken, std::string_view pushEnvironment,
                              RealmPushPresentation pushPresentation,
                              const std::optional<std::string>& liveActivityToken,
                              const std::optional<std::string>& activityUpdateToken, Seconds now);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
