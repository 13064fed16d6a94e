/*
 * Turns an EnrollmentState into the plain values the onboarding and device setup screens display.
 * enrollmentCardModel switches on the stage and fills in just what that stage shows, leaving the
 * rest at the defaults of the model, and hands the two vault stages to chooserModel. The other
 * functions read a few flags each and don't depend on one another. Nothing here writes to the
 * state or keeps anything between calls, so a model is a snapshot that has to be computed again
 * after the state changes.
 */
#include "app/onboarding/enrollment_screens.hpp"

#include <utility>

namespace velthor::app::onboarding::screens {

namespace {

using Stage = EnrollmentStage::Case;

// Serves both choosingVault and enrolling, so the list stays visible while a vault is being
// enrolled. The title is read once, so the sentence and the rows agree on whether there is one.
VaultChooserModel chooserModel(const EnrollmentState& state) {
    VaultChooserModel chooser;
    const std::string title = state.itemTitle();
    if (title.empty()) {
        chooser.prefix = std::string(screen_text::enterTitle);
    } else {
        chooser.prefix = std::string(screen_text::chooserPrefix);
        chooser.boldTitle = title;
        chooser.suffix = std::string(screen_text::chooserSuffix);
    }
    // False while enrolling, which locks the title group and every row until the stage goes back
    // to choosingVault.
    const bool choosing = state.stage.is(Stage::choosingVault);
    chooser.titleGroupEnabled = choosing;
    chooser.usesAlternateTitle = state.usesAlternateTitle;
    chooser.showsTitleField = state.usesAlternateTitle;
    chooser.alternateTitle = state.alternateTitle;
    chooser.showsEnrollingText = state.stage.is(Stage::enrolling);
    for (const auto& vault : state.vaults) {
        // Compares each vault with the whole list, itself included; the id test is what keeps a
        // vault from matching itself. The cost grows with the square of the number of vaults.
        bool namesakes = false;
        for (const auto& other : state.vaults) {
            namesakes = namesakes || (other.id != vault.id && other.name == vault.name);
        }
        chooser.rows.push_back(VaultRowModel{
            .id = vault.id,
            .name = vault.name,
            .showsID = namesakes,
            .enabled = choosing && !title.empty(),
            .enrolling = state.stage.is(Stage::enrolling) && state.stage.vaultID == vault.id,
        });
    }
    return chooser;
}

}  // namespace

OnboardingPageModel welcomeModel(bool realmEnabled) {
    return {std::string(screen_text::welcomeTitle),
            std::string(realmEnabled ? screen_text::welcomeEnabled : screen_text::welcomeNew)};
}

EnrollmentCardModel enrollmentCardModel(const EnrollmentState& state) {
    EnrollmentCardModel card;
    switch (state.stage.value) {
        case Stage::checkingCLI: card.progress = std::string(screen_text::checkingCLI); break;
        case Stage::cliMissing:
            card.error = state.error;
            card.showsInstallLink = true;
            card.showsCheckAgain = true;
            break;
        case Stage::cliUnavailable:
            card.error = state.error;
            card.showsCheckAgain = true;
            break;
        case Stage::ready:
            card.readyText = std::string(screen_text::readyText);
            card.error = state.error;
            card.showsFindVaults = true;
            break;
        case Stage::findingVaults: card.progress = std::string(screen_text::findingVaults); break;
        // The error is passed on in both stages, so a message still in the state remains above the
        // chooser during enrolling.
        case Stage::choosingVault:
        case Stage::enrolling:
            card.error = state.error;
            card.chooser = chooserModel(state);
            break;
    }
    return card;
}

bool cardChecksOnAppear(const EnrollmentState& state) noexcept { return state.stage.is(Stage::checkingCLI); }

// One flag drives two fields: while submitting is set, the controls are disabled and the spinner
// shows.
SetupRequestControlsModel setupRequestControlsModel(const EnrollmentState& state) {
    return {.enabled = !state.submitting, .showsCopied = state.copied, .showsSpinner = state.submitting,
            .error = state.error};
}

DeviceSetupSectionModel deviceSetupSectionModel(const EnrollmentState& state) {
    return {.pasteEnabled = !state.enrollingDevice, .showsSpinner = state.enrollingDevice,
            .status = state.deviceStatus};
}

CompletionModel completionModel(std::optional<std::string> instructions, bool copied) {
    // Taken before instructions is moved into the result, so that showsCopied doesn't have to read
    // a moved-from parameter.
    const bool copyable = instructions.has_value();
    return {.page = {std::string(screen_text::readyTitle), std::string(screen_text::readyIntroduction)},
            .instructions = std::move(instructions),
            .showsCopied = copyable && copied};
}

}  // namespace velthor::app::onboarding::screens
