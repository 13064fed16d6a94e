#pragma once
// What the onboarding and device setup screens show, as plain values computed
// from the enrollment feature's state (the Qt widgets only map these onto
// widgets):
//
// - welcomeModel: the welcome page's title and introduction (another text once
//   the realm is set up on this device but it cannot approve yet).
// - enrollmentCardModel: the card of the CLI flow by stage:
//     checkingCLI     progress "Checking for 1Password CLI…"
//     cliMissing      error row; "Install 1Password CLI" link and "Check Again"
//     cliUnavailable  error row; "Check Again" only
//     ready           the connect text; error row; "Find My Vaults"
//     findingVaults   progress "Waiting for 1Password to list your vaults…"
//     choosingVault   the vault chooser
//     enrolling(id)   the vault chooser, that vault's row busy
//   The chooser's title group is enabled only in choosingVault; a row is
//   enabled only there and while itemTitle is not empty; a row shows its id
//   only when another vault with a different id has the same name.
// - setupRequestControlsModel / deviceSetupSectionModel: the two halves of
//   the clipboard exchange.
// - completionModel: the ready screen, with or without MCP instructions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/onboarding/enrollment_feature.hpp"

namespace velthor::app::onboarding::screens {

// The download page of the 1Password command-line tool.
inline constexpr std::string_view onePasswordCLIDownloadURL = "https://developer.1password.com/docs/cli/get-started/";

struct OnboardingPageModel {
    std::string title{};
    std::string introduction{};
    bool operator==(const OnboardingPageModel&) const = default;
};

inline constexpr std::string_view welcomeDisclosureLabel = "Set up from a computer that already uses Velthor";

// `realmEnabled`: the app state's `enabled`.
OnboardingPageModel welcomeModel(bool realmEnabled);

struct VaultRowModel {
    std::string id{};
    std::string name{};
    bool showsID = false;   // another vault has the same name
    bool enabled = false;
    bool enrolling = false;  // the spinner instead of the arrow
    bool operator==(const VaultRowModel&) const = default;
};

struct VaultChooserModel {
    // The sentence under the heading: prefix, the bold item title, suffix; or,
    // without a title, prefix alone ("Enter an item title to continue.").
    std::string prefix{};
    std::optional<std::string> boldTitle{};
    std::string suffix{};
    bool titleGroupEnabled = false;
    bool usesAlternateTitle = false;
    bool showsTitleField = false;
    std::string alternateTitle{};
    std::vector<VaultRowModel> rows{};
    bool showsEnrollingText = false;
    bool operator==(const VaultChooserModel&) const = default;
};

struct EnrollmentCardModel {
    std::optional<std::string> progress{};  // the progress row
    std::optional<std::string> readyText{};
    std::optional<std::string> error{};     // the error row (shown where the stage has one)
    bool showsInstallLink = false;
    bool showsCheckAgain = false;
    bool showsFindVaults = false;
    std::optional<VaultChooserModel> chooser{};
    bool operator==(const EnrollmentCardModel&) const = default;
};

EnrollmentCardModel enrollmentCardModel(const EnrollmentState& state);

// Whether the card sends checkCLITapped when it appears.
bool cardChecksOnAppear(const EnrollmentState& state) noexcept;

struct SetupRequestControlsModel {
    bool enabled = true;  // the whole column
    bool showsCopied = false;
    bool showsSpinner = false;
    std::optional<std::string> error{};
    bool operator==(const SetupRequestControlsModel&) const = default;
};

SetupRequestControlsModel setupRequestControlsModel(const EnrollmentState& state);

struct DeviceSetupSectionModel {
    bool pasteEnabled = true;
    bool showsSpinner = false;
    std::optional<std::string> status{};
    bool operator==(const DeviceSetupSectionModel&) const = default;
};

DeviceSetupSectionModel deviceSetupSectionModel(const EnrollmentState& state);

struct CompletionModel {
    OnboardingPageModel page{};
    std::optional<std::string> instructions{};  // nothing: the unavailable label instead of the copy row
    bool showsCopied = false;
    bool operator==(const CompletionModel&) const = default;
};

CompletionModel completionModel(std::optional<std::string> instructions, bool copied);

namespace screen_text {
inline constexpr std::string_view welcomeTitle = "Welcome to Velthor";
inline constexpr std::string_view welcomeEnabled =
    "Choose your existing realm\u2019s vault to finish setting up approvals on this computer.";
inline constexpr std::string_view welcomeNew = "Set up this computer to request and approve access to your 1Password secrets.";
inline constexpr std::string_view checkingCLI = "Checking for 1Password CLI\u2026";
inline constexpr std::string_view findingVaults = "Waiting for 1Password to list your vaults\u2026";
inline constexpr std::string_view readyText = "Connect to 1Password to see the vaults you can use for setup.";
inline constexpr std::string_view installCLI = "Install 1Password CLI";
inline constexpr std::string_view checkAgain = "Check Again";
inline constexpr std::string_view findVaults = "Find My Vaults";
inline constexpr std::string_view chooseVault = "Choose a vault";
inline constexpr std::string_view chooserPrefix = "Velthor will use or create ";
inline constexpr std::string_view chooserSuffix = " in the vault you select and finish enrolling this computer.";
inline constexpr std::string_view enterTitle = "Enter an item title to continue.";
inline constexpr std::string_view alternateTitle = "Use a different item title";
inline constexpr std::string_view titlePlaceholder = "Root key item title";
inline constexpr std::string_view enrollingText = "Waiting for 1Password to complete enrollment\u2026";
inline constexpr std::string_view vaultHint = "Enrolls this computer using this vault";
inline constexpr std::string_view enrollingLabel = "Enrolling";
inline constexpr std::string_view setupRequestHelp =
    "Copy this device\u2019s setup request and paste it into your agent on a computer that already uses Velthor. Then "
    "paste the enrollment it returns here.";
inline constexpr std::string_view copySetupRequest = "Copy Setup Request";
inline constexpr std::string_view setupRequestCopied = "Setup request copied";
inline constexpr std::string_view pasteEnrollment = "Paste Enrollment";
inline constexpr std::string_view agentsAndDevices = "Agents and Devices";
inline constexpr std::string_view copyMCPInstructions = "Copy MCP Setup Instructions";
inline constexpr std::string_view pasteSetupRequest = "Paste Setup Request";
inline constexpr std::string_view readyTitle = "Velthor is ready";
inline constexpr std::string_view readyIntroduction =
    "This computer can now request and approve access to your 1Password secrets.";
inline constexpr std::string_view readyCaption = "Paste the setup instructions into your agent to connect it to Velthor.";
inline constexpr std::string_view copied = "Copied";
inline constexpr std::string_view copiedAnnouncement = "MCP setup instructions copied.";
inline constexpr std::string_view mcpUnavailable =
    "The MCP server is unavailable in this build. Open the released Velthor app to copy setup instructions.";
inline constexpr std::string_view done = "Done";
}  // namespace screen_text

}  // namespace velthor::app::onboarding::screens
