#pragma once
// The enrollment feature behind the first-run screens and the device setup
// section. Four flows, each started by a tap and ended by one response action:
//
// 1. This device through the 1Password CLI: checkCLITapped -> checkCLIResponse;
//    findVaultsTapped (only in ready) -> vaultsResponse; vaultSelected (only in
//    choosingVault with a non-empty itemTitle) -> setup.enrollMac ->
//    configureResponse.
// 2. Through an agent: copySetupTapped writes this device's setup request
//    (roles approver, requester) -> copyResponse; enrollmentPasted cuts the
//    span from the first "{" through the last "}" and configures the core with
//    it -> configureResponse. `submitting` guards both together.
// 3. Another device: pasteDeviceSetupTapped reads its setup request from the
//    clipboard, has the core issue its enrollment and writes that back ->
//    deviceResponse. `enrollingDevice` guards it.
// 4. copyMCPTapped writes the MCP setup instructions of the bundle ->
//    deviceResponse (which also clears enrollingDevice).
//
// Stage moves (every other action leaves it alone):
//   any            checkCLITapped             -> checkingCLI
//   any            checkCLIResponse ok / err  -> ready / cliMissing|cliUnavailable
//   ready          findVaultsTapped           -> findingVaults
//   any            vaultsResponse ok          -> choosingVault (non-empty) | ready (empty)
//   any            vaultsResponse err         -> cliMissing | ready
//   choosingVault  vaultSelected              -> enrolling(vault id)
//   any            configureResponse err      -> choosingVault
// A successful configureResponse sends delegate(configured) to the parent.
//
// Failures show a fixed text: the message of a RealmEnrollmentFailure (also one
// the core raised), else "Could not complete enrollment. Try again."; texts of
// the enrollment service's errors are never shown. Effects are never cancelled
// by the feature; a cancelled effect sends nothing.
//
// Dependencies: ClipboardClient, RealmSetupClient and MainBundleResources (the
// directory of the bundle's MCP script).

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/store/reducer.hpp"
#include "enrollment/enrollment_protocol.hpp"

namespace velthor::app::onboarding {

// The resource directory of the running bundle (share/velthor), asked each time
// the MCP setup instructions are needed. Live: the bundle of this program, or
// nothing outside one. Test: reported as unimplemented, answers nothing.
struct MainBundleResources {
    using Value = MainBundleResources;
    static constexpr std::string_view name = "mainBundleResources";

    std::function<std::optional<std::filesystem::path>()> resourceDirectory;

    static MainBundleResources liveValue();
    static MainBundleResources testValue();
};

// The MCP setup instructions of the current bundle (nothing when it has no script).
std::optional<std::string> mainBundleMCPSetupInstructions(const MainBundleResources& bundle);

inline constexpr std::string_view defaultRealmItemTitle = "Velthor Root Key Pair";

struct EnrollmentStage {
    enum class Case { enrolling, checkingCLI, cliMissing, cliUnavailable, ready, findingVaults, choosingVault };
    Case value = Case::checkingCLI;
    std::string vaultID;  // enrolling only

    static EnrollmentStage enrolling(std::string vaultID) { return {Case::enrolling, std::move(vaultID)}; }
    bool is(Case c) const noexcept { return value == c; }
    bool operator==(const EnrollmentStage&) const = default;
};

struct EnrollmentState {
    bool copied = false;
    std::optional<std::string> error;
    bool submitting = false;
    EnrollmentStage stage;
    std::vector<enrollment::MacEnrollmentVault> vaults;
    bool usesAlternateTitle = false;
    std::string alternateTitle;
    std::optional<std::string> deviceStatus;
    bool enrollingDevice = false;

    // The trimmed alternateTitle when usesAlternateTitle, else the default title.
    std::string itemTitle() const;

    bool operator==(const EnrollmentState&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const EnrollmentState& state);
};

// The error of every response: its fixed user text and whether the CLI is missing.
struct EnrollmentFailure {
    std::string message;
    bool cliMissing = false;

    // From any error (see the header comment).
    static EnrollmentFailure from(const std::exception_ptr& error);
    bool operator==(const EnrollmentFailure&) const = default;
};

namespace enrollment_text {
inline constexpr std::string_view generic = "Could not complete enrollment. Try again.";
inline constexpr std::string_view noEnrollmentInPaste = "Copy the enrollment JSON your agent returned first.";
inline constexpr std::string_view noVaults = "No vaults were found in your 1Password account.";
inline constexpr std::string_view noSetupRequest = "Copy the setup request on the other device first.";
inline constexpr std::string_view deviceFailed = "The device could not be enrolled. Try again.";
inline constexpr std::string_view deviceEnrolled = "Enrollment copied. Tap Paste on the other device.";
inline constexpr std::string_view mcpCopied = "Copied. Paste it into your agent to connect Velthor.";
inline constexpr std::string_view mcpUnavailable = "The MCP server is unavailable in this build.";
}  // namespace enrollment_text

namespace enrollment_action {
// Nothing when it succeeded, else the failure.
using Outcome = std::optional<EnrollmentFailure>;

struct EnrollmentPasted {
    std::optional<std::string> text;
    bool operator==(const EnrollmentPasted&) const = default;
};
struct CopyResponse {
    Outcome failure;
    bool operator==(const CopyResponse&) const = default;
};
struct ConfigureResponse {
    Outcome failure;
    bool operator==(const ConfigureResponse&) const = default;
};
struct CheckCLIResponse {
    Outcome failure;
    bool operator==(const CheckCLIResponse&) const = default;
};
struct VaultsResponse {
    std::variant<std::vector<enrollment::MacEnrollmentVault>, EnrollmentFailure> result;
    bool operator==(const VaultsResponse&) const = default;
};
struct VaultSelected {
    std::string vaultID;
    bool operator==(const VaultSelected&) const = default;
};
struct DeviceResponse {
    std::string status;
    bool operator==(const DeviceResponse&) const = default;
};
struct CopySetupTapped {
    bool operator==(const CopySetupTapped&) const = default;
};
// To the parent: the core has been configured with an enrollment.
struct DelegateConfigured {
    bool operator==(const DelegateConfigured&) const = default;
};
struct CheckCLITapped {
    bool operator==(const CheckCLITapped&) const = default;
};
struct FindVaultsTapped {
    bool operator==(const FindVaultsTapped&) const = default;
};
struct PasteDeviceSetupTapped {
    bool operator==(const PasteDeviceSetupTapped&) const = default;
};
struct CopyMCPTapped {
    bool operator==(const CopyMCPTapped&) const = default;
};
}  // namespace enrollment_action

using EnrollmentAction = std::variant<
    store::BindingAction<EnrollmentState>, enrollment_action::EnrollmentPasted, enrollment_action::CopyResponse,
    enrollment_action::ConfigureResponse, enrollment_action::CheckCLIResponse, enrollment_action::VaultsResponse,
    enrollment_action::VaultSelected, enrollment_action::DeviceResponse, enrollment_action::CopySetupTapped,
    enrollment_action::DelegateConfigured, enrollment_action::CheckCLITapped, enrollment_action::FindVaultsTapped,
    enrollment_action::PasteDeviceSetupTapped, enrollment_action::CopyMCPTapped>;

std::ostream& operator<<(std::ostream& out, const EnrollmentAction& action);

// The handler of every action (the binding action changes nothing here).
store::Effect<EnrollmentAction> enrollmentReduce(EnrollmentState& state, const EnrollmentAction& action);

// The feature's body: the binding reducer, then enrollmentReduce.
store::Reducer<EnrollmentState, EnrollmentAction> enrollmentFeature();

}  // namespace velthor::app::onboarding
