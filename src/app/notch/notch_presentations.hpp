#pragma once
// What the notch controller tells the presentation coordinator: the request
// visibly shown in full as the observation of the surface "mac-notch" (an
// empty set and list when none), and stop. The coordinator's receipt action
// sends the core the `reportPresentation` realm request (request id and
// digest) in the UI role with a 5-second deadline, reading nothing of the
// reply; its failures go back to the coordinator, which decides what follows.

#include <memory>

#include "app/clients/core_request.hpp"
#include "app/notch/notch_controller.hpp"
#include "activity/realm_presentation_coordinator.hpp"

namespace velthor::app::notch {

inline constexpr std::string_view kNotchSurface = "mac-notch";

activity::RealmPresentationCoordinator::SendReceipt presentationReceiptSender(clients::CorePerform perform);

// Sets the environment's observePresentation and stopPresentation to the
// coordinator's (held by the environment: the controller owns it).
void attachPresentations(MacNotchEnvironment& environment,
                         std::shared_ptr<activity::RealmPresentationCoordinator> coordinator);

}  // namespace velthor::app::notch
