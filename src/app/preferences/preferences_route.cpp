#include "app/preferences/preferences_route.hpp"

namespace velthor::app::preferences {

void MacPreferencesRoute::open() {
    if (!action_) {
        pending_ = true;
        return;
    }
    if (beforeOpen_) beforeOpen_();
    action_();
}

void MacPreferencesRoute::setAction(std::function<void()> action) {
    action_ = std::move(action);
    if (!pending_ || !action_) return;
    pending_ = false;
    if (beforeOpen_) beforeOpen_();
    // A copy: the action may bind the route again while it runs.
    const auto run = action_;
    run();
}

}  // namespace velthor::app::preferences
