#pragma once
// The controller's store client over the app's approver store: state and send
// as they are, and an observation that runs when a field the controller's
// update reads changes (session, alert, pending requests, selection,
// dismissals, the awaited result, decisions, history); other changes (typing
// in the item search, reuse toggles) do not wake it.

#include "app/approver/approver_action.hpp"
#include "app/notch/notch_controller.hpp"
#include "app/store/store.hpp"

namespace velthor::app::notch {

NotchStore notchStore(store::StoreView<approver::ApproverState, approver::ApproverAction> store);

}  // namespace velthor::app::notch
