#pragma once
// The notification service names its deliveries with the shared identifier type.

#include "schema/uuid.hpp"

namespace velthor::notification_support {

using Uuid = schema::Uuid;

}  // namespace velthor::notification_support
