#pragma once
// The intents of the approval surfaces as approver actions handed to `send`
// (the host sends them to the approver store).

#include <functional>
#include <memory>

#include "app/approver/approver_action.hpp"
#include "app/surfaces/approver_intents.hpp"

namespace velthor::app::surfaces {

std::unique_ptr<ApproverIntents> approverActionIntents(std::function<void(approver::ApproverAction)> send);

}  // namespace velthor::app::surfaces
