#pragma once
// The preferences window's four panes and what each shows for the app's
// state (plain values; the Qt views map them onto widgets).
//
// Panes, in tab order: general "General" (gearshape), account "1Password"
// (key), ssh "SSH" (terminal), advanced "Advanced" (slider.horizontal.3). The
// chosen pane is kept in the user defaults under "mac.settings.selected-pane"
// as its raw value; a stored text that is no raw value (wrong case, empty, not
// text) selects General.
//
// Visibility: isReady = loaded && enabled && (tokenPresent || !canApprove).
// - General: the notification settings when isReady && canApprove, else the
//   text "Finish setup to enable approval notifications.".
// - 1Password: "Saved on this computer" / "No token saved"; "Replace Token…" /
//   "Add Token…", enabled when loaded && canApprove; the vault sync section
//   only while the pane is selected and isReady && canApprove; the setup
//   request controls always; the device setup section when isReady &&
//   canApprove.
// - Advanced: "Retry Connection" always enabled, the app's error under it;
//   "Delete Token…" disabled while a deletion runs or without a token, the
//   vault settings' error under it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::platform {
class UserDefaults;
}

namespace velthor::app::preferences {

enum class PreferencesPane { general, account, ssh, advanced };

inline constexpr std::array<PreferencesPane, 4> kPreferencesPanes = {
    PreferencesPane::general, PreferencesPane::account, PreferencesPane::ssh, PreferencesPane::advanced};
inline constexpr std::string_view kSelectedPaneKey = "mac.settings.selected-pane";

std::string_view rawValue(PreferencesPane pane) noexcept;
std::string_view paneLabel(PreferencesPane pane) noexcept;
std::string_view paneSymbol(PreferencesPane pane) noexcept;
// Exactly the four raw values.
std::optional<PreferencesPane> paneFromRawValue(std::string_view text) noexcept;

// The stored pane (General when none or no raw value is stored).
PreferencesPane savedPane(const platform::UserDefaults& defaults);
// Stores the pane's raw value; false when the defaults refused the write.
bool savePane(platform::UserDefaults& defaults, PreferencesPane pane);

// What the panes read of the app's state and of the vault settings state.
struct PreferencesInputs {
    bool loaded = false;
    bool enabled = false;
    bool canApprove = false;
    bool tokenPresent = false;
    std::optional<std::string> error = std::nullopt;  // the app's last failure
    bool isDeleting = false;           // a token deletion runs
    std::optional<std::string> vaultSettingsError = std::nullopt;
    bool tokenEditorPresented = false;

    bool isReady() const noexcept { return loaded && enabled && (tokenPresent || !canApprove); }
    bool operator==(const PreferencesInputs&) const = default;
};

inline constexpr std::string_view kFinishSetupForNotifications = "Finish setup to enable approval notifications.";

struct GeneralPaneModel {
    bool showsNotificationSettings = false;  // else kFinishSetupForNotifications
    bool operator==(const GeneralPaneModel&) const = default;
};

struct AccountPaneModel {
    std::string_view tokenValue;
    std::string_view tokenButtonTitle;
    bool tokenButtonEnabled = false;
    bool showsVaultSync = false;
    bool showsDeviceSetup = false;
    bool operator==(const AccountPaneModel&) const = default;
};

struct AdvancedPaneModel {
    std::optional<std::string> connectionError;
    bool deleteTokenEnabled = false;
    std::optional<std::string> vaultSettingsError;
    bool operator==(const AdvancedPaneModel&) const = default;
};

GeneralPaneModel generalPane(const PreferencesInputs& inputs);
AccountPaneModel accountPane(const PreferencesInputs& inputs, bool isVisible);
AdvancedPaneModel advancedPane(const PreferencesInputs& inputs);

}  // namespace velthor::app::preferences
