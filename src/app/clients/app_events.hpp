#pragma once
// The names the app's clients post on the process's notification centre
// (platform/notification_center.hpp).

#include <string_view>

#include "platform/notification_center.hpp"

namespace velthor::app::clients {

using platform::AppNotificationCenter;

// The names the app's clients post on the default centre.
namespace RealmAppEvents {
// Object: the request id (bytes) of the request that finished.
inline constexpr std::string_view requestDecided = "me.qlx.velthor.realm.requestDecided.v3";
// No object.
inline constexpr std::string_view modeChanged = "me.qlx.velthor.realm.modeChanged.v3";
}  // namespace RealmAppEvents

}  // namespace velthor::app::clients
