/*
 * Names the preferences panes, remembers the selected one and derives from the app's state what
 * the panes show. The functions keep no state of their own. savePane and savedPane meet through
 * the raw values, so changing one of those makes an already stored choice fall back to General.
 */
#include "app/preferences/preferences_panes.hpp"

#include <nlohmann/json.hpp>

#include "platform/user_defaults.hpp"

namespace velthor::app::preferences {

std::string_view rawValue(PreferencesPane pane) noexcept {
    switch (pane) {
        case PreferencesPane::general: return "general";
        case PreferencesPane::account: return "account";
        case PreferencesPane::ssh: return "ssh";
        case PreferencesPane::advanced: return "advanced";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new pane lacks a case.
    return "general";
}

std::string_view paneLabel(PreferencesPane pane) noexcept {
    switch (pane) {
        case PreferencesPane::general: return "General";
        case PreferencesPane::account: return "1Password";
        case PreferencesPane::ssh: return "SSH";
        case PreferencesPane::advanced: return "Advanced";
    }
    return "General";
}

std::string_view paneSymbol(PreferencesPane pane) noexcept {
    switch (pane) {
        case PreferencesPane::general: return "gearshape";
        case PreferencesPane::account: return "key";
        case PreferencesPane::ssh: return "terminal";
        case PreferencesPane::advanced: return "slider.horizontal.3";
    }
    return "gearshape";
}

std::optional<PreferencesPane> paneFromRawValue(std::string_view text) noexcept {
    // Searches the array, so a new pane must be added there too, or its stored value is not
    // recognised.
    for (const auto pane : kPreferencesPanes) {
        if (rawValue(pane) == text) return pane;
    }
    return std::nullopt;
}

PreferencesPane savedPane(const platform::UserDefaults& defaults) {
    const auto stored = defaults.get(kSelectedPaneKey);
    // The type is checked first because get<std::string>() throws on JSON that is not a string.
    if (!stored || !stored->is_string()) return PreferencesPane::general;
    return paneFromRawValue(stored->get<std::string>()).value_or(PreferencesPane::general);
}

bool savePane(platform::UserDefaults& defaults, PreferencesPane pane) {
    try {
        defaults.set(kSelectedPaneKey, std::string(rawValue(pane)));
        return true;
    } catch (const platform::UserDefaultsError&) {
        return false;
    }
}

GeneralPaneModel generalPane(const PreferencesInputs& inputs) {
    return GeneralPaneModel{.showsNotificationSettings = inputs.isReady() && inputs.canApprove};
}

AccountPaneModel accountPane(const PreferencesInputs& inputs, bool isVisible) {
    // Example: loaded, enabled and canApprove but no token gives isReady() false. Both sections
    // stay hidden, yet the token button is enabled, so the missing token can be added.
    const bool readyApprover = inputs.isReady() && inputs.canApprove;
    return AccountPaneModel{
        .tokenValue = inputs.tokenPresent ? "Saved on this computer" : "No token saved",
        .tokenButtonTitle = inputs.tokenPresent ? "Replace Token\u2026" : "Add Token\u2026",
        .tokenButtonEnabled = inputs.loaded && inputs.canApprove,
        .showsVaultSync = isVisible && readyApprover,
        .showsDeviceSetup = readyApprover,
    };
}

AdvancedPaneModel advancedPane(const PreferencesInputs& inputs) {
    return AdvancedPaneModel{
        .connectionError = inputs.error,
        .deleteTokenEnabled = !inputs.isDeleting && inputs.tokenPresent,
        .vaultSettingsError = inputs.vaultSettingsError,
    };
}

}  // namespace velthor::app::preferences
