/*
 * Maps the four HUD hotkeys to names, key codes and decisions, and builds the client for a
 * platform without hotkeys. Names rest on rawValue: hudShortcut searches by it and hotkeyName puts
 * a prefix before it. actionWord goes through decision in the same way, so the split between
 * approve and reject is written once.
 */
#include "app/keyboard/hud_shortcuts.hpp"

namespace velthor::app::keyboard {

// The last case leaves the switch so that every path returns a value. With no default label, a
// compiler can warn when a new enumerator is not handled.
std::string_view rawValue(MacHUDShortcut shortcut) noexcept {
    switch (shortcut) {
    case MacHUDShortcut::approveReturn:
        return "approveReturn";
    case MacHUDShortcut::approveEnter:
        return "approveEnter";
    case MacHUDShortcut::rejectDelete:
        return "rejectDelete";
    case MacHUDShortcut::rejectForwardDelete:
        break;
    }
    return "rejectForwardDelete";
}

// Searches kAllHUDShortcuts, so a shortcut missing from that array would not be found by its name.
std::optional<MacHUDShortcut> hudShortcut(std::string_view raw) noexcept {
    for (const auto shortcut : kAllHUDShortcuts) {
        if (rawValue(shortcut) == raw) return shortcut;
    }
    return std::nullopt;
}

std::string hotkeyName(MacHUDShortcut shortcut) { return "velthor.hud." + std::string(rawValue(shortcut)); }

std::uint16_t keyCode(MacHUDShortcut shortcut) noexcept {
    switch (shortcut) {
    case MacHUDShortcut::approveReturn:
        return 36;
    case MacHUDShortcut::approveEnter:
        return 76;
    case MacHUDShortcut::rejectDelete:
        return 51;
    case MacHUDShortcut::rejectForwardDelete:
        break;
    }
    return 117;
}

// Whatever is not one of the two approve keys counts as deny.
approver::ApprovalDecision decision(MacHUDShortcut shortcut) noexcept {
    return shortcut == MacHUDShortcut::approveReturn || shortcut == MacHUDShortcut::approveEnter
               ? approver::ApprovalDecision::approve
               : approver::ApprovalDecision::deny;
}

std::string_view actionWord(MacHUDShortcut shortcut) noexcept {
    return decision(shortcut) == approver::ApprovalDecision::approve ? "approve" : "reject";
}

// Every function is set, because calling an empty std::function throws.
MacHUDGlobalShortcutClient unsupportedHUDShortcuts() {
    return MacHUDGlobalShortcutClient{
        .supported = false,
        .registerShortcuts = [](MacHUDShortcutHandler) { return false; },
        .unregister = [] {},
        .isPressed = [](MacHUDShortcut) { return false; },
    };
}

}  // namespace velthor::app::keyboard
