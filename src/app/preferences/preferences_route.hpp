#pragma once
// The one route through which the app asks for the preferences window: the
// presence's "Settings…", Ctrl+"," in the keyboard session, buttons on the
// approval surfaces. Until the shell binds the window's open action, requests
// wait as one pending request; binding then opens the window once.
//
//   open():       bound: beforeOpen, then the action. Unbound: pending = true.
//   setAction(a): stores a (replacing any earlier one); when pending, clears it,
//                 runs beforeOpen, then a.
//
// GUI thread only.

#include <functional>

namespace velthor::app::preferences {

class MacPreferencesRoute {
public:
    explicit MacPreferencesRoute(std::function<void()> beforeOpen) : beforeOpen_(std::move(beforeOpen)) {}

    void open();
    void setAction(std::function<void()> action);

    bool isBound() const noexcept { return static_cast<bool>(action_); }
    bool pending() const noexcept { return pending_; }

private:
    std::function<void()> action_;
    bool pending_ = false;
    std::function<void()> beforeOpen_;
};

}  // namespace velthor::app::preferences
