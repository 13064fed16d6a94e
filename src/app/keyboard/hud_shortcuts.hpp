#pragma once
// The four system-wide HUD hotkeys and the small client through which the
// keyboard session registers, withdraws and probes them.
//
//   approveReturn        Command-Return          (key code 36)  approve
//   approveEnter         Command-keypad-Enter    (76)           approve
//   rejectDelete         Command-Delete          (51)           reject
//   rejectForwardDelete  Command-Forward-Delete  (117)          reject
//
// Each has the registry name "velthor.hud." + its raw value. The client is a
// plain value of three functions; the live one is X11's (x11/), and where no
// X11 display exists its register answers false.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/approver/approval_presentation.hpp"

namespace velthor::app::keyboard {

enum class MacHUDShortcut { approveReturn, approveEnter, rejectDelete, rejectForwardDelete };
enum class MacHUDShortcutPhase { down, up };

inline constexpr std::array<MacHUDShortcut, 4> kAllHUDShortcuts{
    MacHUDShortcut::approveReturn, MacHUDShortcut::approveEnter, MacHUDShortcut::rejectDelete,
    MacHUDShortcut::rejectForwardDelete};

std::string_view rawValue(MacHUDShortcut shortcut) noexcept;
// Exactly the four case names (case-sensitive); anything else gives none.
std::optional<MacHUDShortcut> hudShortcut(std::string_view raw) noexcept;
// "velthor.hud." + the raw value.
std::string hotkeyName(MacHUDShortcut shortcut);
std::uint16_t keyCode(MacHUDShortcut shortcut) noexcept;
approver::ApprovalDecision decision(MacHUDShortcut shortcut) noexcept;
// "approve" or "reject", the action word of the log lines.
std::string_view actionWord(MacHUDShortcut shortcut) noexcept;

using MacHUDShortcutHandler = std::function<void(MacHUDShortcut, MacHUDShortcutPhase)>;

struct MacHUDGlobalShortcutClient {
    // False where the platform has no global hotkeys (no X11 display): the
    // session then never registers and reports nothing; the in-app keys work.
    bool supported = true;
    // True when all four hotkeys are registered; the handler runs on the UI
    // thread for each press (down) and release (up).
    std::function<bool(MacHUDShortcutHandler)> registerShortcuts;
    std::function<void()> unregister;
    // Whether the hotkey's key is down now (modifiers not looked at).
    std::function<bool(MacHUDShortcut)> isPressed;
};

// The client for a platform without global hotkeys: unsupported, register answers false.
MacHUDGlobalShortcutClient unsupportedHUDShortcuts();

// The text shown when registration fails.
inline constexpr std::string_view kHUDShortcutFailureMessage =
    "This computer could not register the HUD shortcuts. Use Approve or Reject, then close another app using those "
    "shortcuts and reopen the card.";

}  // namespace velthor::app::keyboard
