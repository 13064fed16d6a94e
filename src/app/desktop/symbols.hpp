#pragma once
// Icons for the system symbol names the views use ("clock",
// "checkmark.circle", ...), drawn by the app itself: no icon theme is assumed
// on the desktop. An unknown name gives a null icon.

#include <QIcon>

#include <string_view>

namespace velthor::app::desktop {

QIcon symbolIcon(std::string_view name);

}  // namespace velthor::app::desktop
