// What the onboarding screens show for each stage and state of the enrollment
// feature (the widgets are tested in views/ over these models).
#include "app/onboarding/enrollment_screens.hpp"

#include <gtest/gtest.h>

namespace velthor::app::onboarding::screens {
namespace {
namespace enrollment_screens_test {

using Stage = EnrollmentStage::Case;

// Puts an error and two vaults into the state whatever the stage, so a stage that must hide them
// is tested against a state that really has them.
EnrollmentState withStage(Stage stage, std::string vaultID = {}) {
    EnrollmentState state;
    state.stage = {stage, std::move(vaultID)};
    state.error = "Something failed.";
    state.vaults = {{"v1", "Private"}, {"v2", "Shared"}};
    return state;
}

// A table with one row per stage. Fields a row doesn't name keep their defaults, so the comparison
// also fails when a stage shows something extra, such as an error while checkingCLI.
TEST(EnrollmentCardModel, EachStageShowsItsRowsOfTheCard) {
    const std::string error = "Something failed.";
    const struct {
        Stage stage;
        EnrollmentCardModel card;  // without the chooser
        bool chooser;
    } rows[] = {
        {Stage::checkingCLI, {.progress = std::string(screen_text::checkingCLI)}, false},
        {Stage::cliMissing, {.error = error, .showsInstallLink = true, .showsCheckAgain = true}, false},
        {Stage::cliUnavailable, {.error = error, .showsCheckAgain = true}, false},
        {Stage::ready, {.readyText = std::string(screen_text::readyText), .error = error, .showsFindVaults = true}, false},
        {Stage::findingVaults, {.progress = std::string(screen_text::findingVaults)}, false},
        {Stage::choosingVault, {.error = error}, true},
        {Stage::enrolling, {.error = error}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.stage));
        // Each stage gets the vault id "v1", though only enrolling reads it.
        auto card = enrollmentCardModel(withStage(row.stage, "v1"));
        EXPECT_EQ(card.chooser.has_value(), row.chooser);
        // The chooser has its own tests below. Once its presence is checked it is removed, so the
        // rest of the card can be compared as a whole with the expected one.
        card.chooser.reset();
        EXPECT_EQ(card, row.card);
    }
    EXPECT_TRUE(cardChecksOnAppear(withStage(Stage::checkingCLI)));
    for (const Stage other : {Stage::ready, Stage::cliMissing, Stage::choosingVault, Stage::enrolling}) {
        EXPECT_FALSE(cardChecksOnAppear(withStage(other)));
    }
}

// Follows the chooser through four states: the default title, a blank alternate title, a vault
// being enrolled and an empty vault list.
TEST(EnrollmentCardModel, TheChooserEnablesRowsOnlyWhileChoosingWithATitle) {
    auto choosing = enrollmentCardModel(withStage(Stage::choosingVault)).chooser.value();
    EXPECT_EQ(choosing.prefix, screen_text::chooserPrefix);
    // usesAlternateTitle is still false here, so itemTitle gives the default title and
    // alternateTitle plays no part.
    EXPECT_EQ(choosing.boldTitle, std::string(defaultRealmItemTitle));
    EXPECT_EQ(choosing.suffix, screen_text::chooserSuffix);
    EXPECT_TRUE(choosing.titleGroupEnabled);
    EXPECT_FALSE(choosing.showsTitleField);
    EXPECT_FALSE(choosing.showsEnrollingText);
    // An assertion rather than an expectation: with an empty list the loop below would check
    // nothing and still pass.
    ASSERT_EQ(choosing.rows.size(), 2u);
    for (const auto& row : choosing.rows) {
        EXPECT_TRUE(row.enabled);
        EXPECT_FALSE(row.enrolling);
        EXPECT_FALSE(row.showsID);
    }

    // A title of spaces only: the prompt to enter one, every row disabled.
    auto blank = withStage(Stage::choosingVault);
    // Needed for the blank title to count, since itemTitle ignores alternateTitle while this is
    // false. The three spaces are then trimmed to an empty title, which selects the prompt.
    blank.usesAlternateTitle = true;
    blank.alternateTitle = "   ";
    const auto blankChooser = enrollmentCardModel(blank).chooser.value();
    EXPECT_EQ(blankChooser.prefix, screen_text::enterTitle);
    EXPECT_FALSE(blankChooser.boldTitle.has_value());
    EXPECT_TRUE(blankChooser.showsTitleField);
    // The title group has to stay enabled without a title, or the user could not type one and the
    // rows would stay disabled for good.
    EXPECT_TRUE(blankChooser.titleGroupEnabled);
    for (const auto& row : blankChooser.rows) EXPECT_FALSE(row.enabled);

    // Enrolling: the group and every row disabled, only the chosen row busy.
    const auto enrolling = enrollmentCardModel(withStage(Stage::enrolling, "v2")).chooser.value();
    EXPECT_FALSE(enrolling.titleGroupEnabled);
    EXPECT_TRUE(enrolling.showsEnrollingText);
    // The three flags are, in order, showsID, enabled and enrolling. Only "v2" matches the id held
    // by the stage, so "v1" is disabled but not busy.
    EXPECT_EQ(enrolling.rows[0], (VaultRowModel{"v1", "Private", false, false, false}));
    EXPECT_EQ(enrolling.rows[1], (VaultRowModel{"v2", "Shared", false, false, true}));

    // An empty list: heading, text, title group and error, no rows.
    auto empty = withStage(Stage::choosingVault);
    empty.vaults.clear();
    const auto emptyCard = enrollmentCardModel(empty);
    // The chooser itself is still there; an empty list removes the rows and not the card's content
    // around them.
    EXPECT_TRUE(emptyCard.chooser->rows.empty());
    EXPECT_EQ(emptyCard.error, empty.error);
}

TEST(EnrollmentCardModel, VaultsWithTheSameNameShowTheirIds) {
    auto state = withStage(Stage::choosingVault);
    // "a" and "b" share the name "Team" under different ids, so both need their id shown. The two
    // "c" entries match in name and also in id, so neither finds a namesake.
    state.vaults = {{"a", "Team"}, {"b", "Team"}, {"c", "Solo"}, {"c", "Solo"}};
    // Copies the rows out, because the card is a temporary that is gone at the end of this
    // statement; a reference to its rows would dangle.
    const auto rows = enrollmentCardModel(state).chooser->rows;
    EXPECT_TRUE(rows[0].showsID);
    EXPECT_TRUE(rows[1].showsID);
    // The same vault listed twice is not a namesake of itself.
    EXPECT_FALSE(rows[2].showsID);
    EXPECT_FALSE(rows[3].showsID);
}

// Uses one state throughout and changes it step by step, so each expectation also depends on the
// fields set before it.
TEST(SetupScreensModel, ControlsSectionWelcomeAndCompletion) {
    EnrollmentState state;
    // A default state gives enabled controls with no mark, spinner or error. The values are, in
    // order, enabled, showsCopied, showsSpinner and error.
    EXPECT_EQ(setupRequestControlsModel(state), (SetupRequestControlsModel{true, false, false, std::nullopt}));
    state.submitting = true;
    state.copied = true;
    state.error = "No.";
    // The copied mark and the spinner are independent, so both can show at once.
    EXPECT_EQ(setupRequestControlsModel(state), (SetupRequestControlsModel{false, true, true, std::string("No.")}));

    // submitting, copied and error are still set from above, yet the section is enabled and empty:
    // it follows only enrollingDevice and deviceStatus.
    EXPECT_EQ(deviceSetupSectionModel(state), (DeviceSetupSectionModel{true, false, std::nullopt}));
    state.enrollingDevice = true;
    state.deviceStatus = "Copied.";
    EXPECT_EQ(deviceSetupSectionModel(state), (DeviceSetupSectionModel{false, true, std::string("Copied.")}));

    EXPECT_EQ(welcomeModel(false).introduction, screen_text::welcomeNew);
    EXPECT_EQ(welcomeModel(true).introduction, screen_text::welcomeEnabled);
    EXPECT_EQ(welcomeModel(true).title, "Welcome to Velthor");

    EXPECT_EQ(completionModel(std::string("text"), true).showsCopied, true);
    // Without instructions there is nothing to have copied, so the mark stays off even when copied
    // is true.
    EXPECT_EQ(completionModel(std::nullopt, true).showsCopied, false);
    EXPECT_EQ(completionModel(std::nullopt, false).page.title, "Velthor is ready");
}

}  // namespace enrollment_screens_test
}  // namespace
}  // namespace velthor::app::onboarding::screens
