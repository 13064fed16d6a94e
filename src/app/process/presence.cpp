/*
 * Derives the wanted policy from the readiness and window flags and compares it with the backend's
 * own answer, so no second copy of the policy is kept here.
 */
#include "app/process/presence.hpp"

namespace velthor::app::process {

bool showAsApp(const PresenceInputs& inputs) noexcept {
    return !inputs.readyForApprovals || inputs.mainWindowIsOpen || inputs.preferencesWindowIsOpen ||
           inputs.updateWindowIsOpen;
}

void updatePresence(Presence& presence, const PresenceInputs& inputs) {
    const auto wanted = showAsApp(inputs) ? ActivationPolicy::regular : ActivationPolicy::accessory;
    if (presence.policy() != wanted) presence.setPolicy(wanted);
}

}  // namespace velthor::app::process
