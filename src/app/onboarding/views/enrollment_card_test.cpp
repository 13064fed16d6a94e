// The enrollment card drawn offscreen for each stage: what it shows, what is
// enabled, what its controls send, and the CLI check it starts on appearing.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <memory>

#include "app/onboarding/testing/enrollment_harness.hpp"
#include "app/onboarding/views/testing/view_harness.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::onboarding::views {
namespace {
namespace enrollment_card_test {

// The value is never read; initialising it is what matters, as that registers the application
// during static initialisation, before any test body runs.
[[maybe_unused]] const auto* const kQt = platform::testing::registerOffscreenQtApplication("enrollment-views-tests");

using namespace std::chrono_literals;
using Stage = onboarding::EnrollmentStage::Case;
using testing::child;
using testing::RecordedBinding;
using testing::shows;
namespace act = onboarding::enrollment_action;

// Filters out rows that renderRows() has hidden but that still await deletion. isVisibleTo() asks
// about visibility relative to the window, so hidden ancestors count too. The order follows
// creation, and so the vault order the tests index by.
std::vector<QAbstractButton*> vaultRows(const QWidget& card) {
    std::vector<QAbstractButton*> rows;
    for (auto* row : card.findChildren<QAbstractButton*>(QStringLiteral("enrollment.vault"))) {
        if (row->isVisibleTo(card.window())) rows.push_back(row);
    }
    return rows;
}

TEST(EnrollmentCardView, EachStageShowsItsRows) {
    // Every name here is checked for each stage, so a widget missing from a stage's list must be
    // hidden, not merely left unmentioned.
    const char* const all[] = {"enrollment.progress", "enrollment.readyText", "enrollment.error", "enrollment.installCLI",
                               "enrollment.checkAgain", "mac.realm.find-vaults", "enrollment.chooseVault",
                               "enrollment.titleGroup", "enrollment.vaults", "enrollment.enrollingText"};
    const struct {
        Stage stage;
        std::vector<std::string> shown;
        std::string progress;
    } rows[] = {
        {Stage::checkingCLI, {"enrollment.progress"}, "Checking for 1Password CLI\u2026"},
        {Stage::cliMissing, {"enrollment.error", "enrollment.installCLI", "enrollment.checkAgain"}, ""},
        {Stage::cliUnavailable, {"enrollment.error", "enrollment.checkAgain"}, ""},
        {Stage::ready, {"enrollment.readyText", "enrollment.error", "mac.realm.find-vaults"}, ""},
        {Stage::findingVaults, {"enrollment.progress"}, "Waiting for 1Password to list your vaults\u2026"},
        {Stage::choosingVault, {"enrollment.chooseVault", "enrollment.titleGroup", "enrollment.error", "enrollment.vaults"}, ""},
        {Stage::enrolling,
         {"enrollment.chooseVault", "enrollment.titleGroup", "enrollment.error", "enrollment.vaults",
          "enrollment.enrollingText"},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.stage));
        RecordedBinding store;
        // The ID, error and vault are the same in each round, so the stage alone decides what
        // shows. In checkingCLI, for example, the error must stay hidden although the state holds
        // one.
        store.state.stage = {row.stage, "v1"};
        store.state.error = "It failed.";
        store.state.vaults = {{"v1", "Private"}};
        RealmEnrollmentControls card(store.binding());
        card.show();
        for (const char* name : all) {
            const bool expected = std::find(row.shown.begin(), row.shown.end(), name) != row.shown.end();
            EXPECT_EQ(shows(card, name), expected) << name;
        }
        // An empty string in the table means the stage has no progress text to compare.
        if (!row.progress.empty()) {
            EXPECT_EQ(testing::labelText(card, "enrollment.progressText"), row.progress);
        }
        // Appearing sends the check only in checkingCLI.
        const std::vector<onboarding::EnrollmentAction> expected =
            row.stage == Stage::checkingCLI ? std::vector<onboarding::EnrollmentAction>{act::CheckCLITapped{}}
                                            : std::vector<onboarding::EnrollmentAction>{};
        // Comparing the whole list also catches an action sent in a stage that should send none.
        EXPECT_EQ(store.sent, expected);
    }
}

TEST(EnrollmentCardView, TheButtonsSendTheirActions) {
    RecordedBinding store;
    // Appearing in cliMissing sends nothing, so the recorded list ends up holding just the two
    // clicks.
    store.state.stage = {Stage::cliMissing, {}};
    store.state.error = "Missing.";
    RealmEnrollmentControls card(store.binding());
    card.show();
    child<QPushButton>(card, "enrollment.checkAgain")->click();
    // The test plays the store's part: it changes the state by hand and then calls render(), as
    // the owner would. The error is left in place, so ready shows it as well.
    store.state.stage = {Stage::ready, {}};
    card.render();
    child<QPushButton>(card, "mac.realm.find-vaults")->click();
    EXPECT_EQ(store.sent, (std::vector<onboarding::EnrollmentAction>{act::CheckCLITapped{}, act::FindVaultsTapped{}}));
    // The warning sign comes from render(); the state holds only the message.
    EXPECT_EQ(testing::labelText(card, "enrollment.error"), "\u26A0 Missing.");
}

TEST(EnrollmentCardView, TheChooserRowsNamesakesAndEnrolling) {
    RecordedBinding store;
    store.state.stage = {Stage::choosingVault, {}};
    // Two vaults share a name on purpose, so that their rows need the ID label while the third
    // does not.
    store.state.vaults = {{"a1", "Team"}, {"b2", "Team"}, {"c3", "Solo"}};
    RealmEnrollmentControls card(store.binding());
    card.show();
    auto rows = vaultRows(card);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0]->findChild<QLabel*>(QStringLiteral("id")), nullptr);
    EXPECT_NE(rows[1]->findChild<QLabel*>(QStringLiteral("id")), nullptr);
    EXPECT_EQ(rows[2]->findChild<QLabel*>(QStringLiteral("id")), nullptr);
    for (auto* row : rows) EXPECT_TRUE(row->isEnabled());
    // No alternate title is set, so the sentence names the default item title, wrapped in the bold
    // tags of chooserSentence().
    EXPECT_NE(testing::labelText(card, "enrollment.chooserText").find("<b>Velthor Root Key Pair</b>"), std::string::npos);
    // The second "Team" row must send b2, showing that the ID is sent and the shared name plays no
    // part.
    rows[1]->click();
    EXPECT_EQ(store.sent, (std::vector<onboarding::EnrollmentAction>{act::VaultSelected{"b2"}}));

    // Enrolling b2: every row, the checkbox and the field disabled; b2 busy.
    store.state.stage = onboarding::EnrollmentStage::enrolling("b2");
    store.state.usesAlternateTitle = true;
    store.state.alternateTitle = "Ops";
    card.render();
    // Fetched again because the render replaced the rows; the earlier pointers refer to hidden
    // widgets waiting to be deleted.
    rows = vaultRows(card);
    ASSERT_EQ(rows.size(), 3u);
    for (auto* row : rows) EXPECT_FALSE(row->isEnabled());
    // Only the row being enrolled swaps its arrow for a spinner; the other rows are disabled
    // without one.
    EXPECT_EQ(rows[0]->findChild<QWidget*>(QStringLiteral("spinner")), nullptr);
    EXPECT_NE(rows[1]->findChild<QWidget*>(QStringLiteral("spinner")), nullptr);
    EXPECT_EQ(rows[1]->findChild<QWidget*>(QStringLiteral("arrow")), nullptr);
    // Neither control is disabled directly: both inherit it from the title group that contains
    // them.
    EXPECT_FALSE(child(card, "mac.realm.alternate-title")->isEnabled());
    EXPECT_FALSE(child(card, "mac.realm.item-title")->isEnabled());
    EXPECT_TRUE(shows(card, "enrollment.enrollingText"));

    // No vaults while choosing: the heading, text and title group, no rows.
    store.state.stage = {Stage::choosingVault, {}};
    store.state.vaults.clear();
    card.render();
    // No event loop runs here, so the deletions queued by renderRows() are carried out explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(vaultRows(card).empty());
    EXPECT_TRUE(shows(card, "enrollment.chooseVault"));
    EXPECT_TRUE(shows(card, "enrollment.titleGroup"));
}

TEST(EnrollmentCardView, TheAlternateTitleBindsBothWaysAndMovesTheFocus) {
    RecordedBinding store;
    store.state.stage = {Stage::choosingVault, {}};
    store.state.vaults = {{"v1", "Private"}};
    auto window = std::make_unique<QWidget>();
    // The window owns the card, so there is nothing to delete by hand. The recording store is
    // declared first and thus outlives both.
    auto* card = new RealmEnrollmentControls(store.binding(), window.get());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    EXPECT_FALSE(shows(*card, "mac.realm.item-title"));
    child<QCheckBox>(*card, "mac.realm.alternate-title")->click();
    // One action after the click also shows that appearing in choosingVault sent nothing.
    ASSERT_EQ(store.sent.size(), 1u);
    EXPECT_EQ(
        store.sent[0],
        onboarding::EnrollmentAction(
            store::BindingAction<onboarding::EnrollmentState>::set<&onboarding::EnrollmentState::usesAlternateTitle>(
                true)));
    store.state.usesAlternateTitle = true;
    card->render();
    auto* field = child<QLineEdit>(*card, "mac.realm.item-title");
    EXPECT_TRUE(shows(*card, "mac.realm.item-title"));
    // Keyboard focus needs an active window, so the last alternative accepts platforms that leave
    // the test window inactive.
    EXPECT_TRUE(field->hasFocus() || QApplication::focusWidget() == field || !window->isActiveWindow());
    // A title of spaces: the prompt, and every row disabled.
    QTest::keyClicks(field, "  ");
    // One click plus two keystrokes make three. An action echoed by render() while it copied the
    // state into the controls would raise the count.
    ASSERT_EQ(store.sent.size(), 3u);
    EXPECT_EQ(store.sent[2],
              onboarding::EnrollmentAction(
                  store::BindingAction<onboarding::EnrollmentState>::set<&onboarding::EnrollmentState::alternateTitle>(
                      std::string("  "))));
    store.state.alternateTitle = "  ";
    card->render();
    // A blank title replaces the whole sentence with the prompt, without any bold part.
    EXPECT_EQ(testing::labelText(*card, "enrollment.chooserText"), "Enter an item title to continue.");
    for (auto* row : vaultRows(*card)) EXPECT_FALSE(row->isEnabled());
}

TEST(EnrollmentCardView, AppearingInCheckingCLIStartsTheCheckAndDisappearingCancelsIt) {
    app::onboarding::testing::EnrollmentHarness harness;
    // The fake check takes ten seconds of loop time, which leaves room to hide the card before an
    // answer arrives.
    harness.setup.pause = 10s;
    store::DependencyValues values(store::DependencyContext::test);
    values.set<onboarding::RealmSetupClient>(harness.setup.client());
    store::Store<onboarding::EnrollmentState, onboarding::EnrollmentAction> store(
        harness.loop.executor(), onboarding::EnrollmentState{}, onboarding::enrollmentFeature(), values);
    // The lambdas refer to the store, which is declared before the card and so is still alive when
    // the card's destructor cancels its task. The card never calls pastedText, so it stays empty.
    EnrollmentViewBinding binding{
        .read = [&store]() -> const onboarding::EnrollmentState& { return store.state(); },
        .send = [&store](onboarding::EnrollmentAction action) { return store.send(std::move(action)); },
        .pastedText = {}};
    RealmEnrollmentControls card(binding);
    card.show();
    // Lets the started work reach the client without moving the clock, so the call is recorded
    // while its answer is still pending.
    harness.loop.runUntilIdle();
    EXPECT_EQ(harness.setup.calls, std::vector<std::string>{"checkCLI"});
    card.hide();
    // Advances by the full pause: a check that had not been cancelled would answer now and change
    // the stage.
    harness.loop.advance(10s);
    // Cancelled with the card: no answer came.
    EXPECT_EQ(store.state().stage.value, Stage::checkingCLI);
    // The stage is still checkingCLI, so appearing again starts a second check, and this one is
    // left to finish.
    card.show();
    harness.loop.runUntilIdle();
    harness.loop.advance(10s);
    EXPECT_EQ(harness.setup.calls, (std::vector<std::string>{"checkCLI", "checkCLI"}));
    EXPECT_EQ(store.state().stage.value, Stage::ready);
    // Nothing in this test renders after a store change, so the new stage reaches the widgets only
    // through this call.
    card.render();
    EXPECT_TRUE(shows(card, "mac.realm.find-vaults"));
    // Shown again in another stage: nothing is sent.
    card.hide();
    card.show();
    harness.loop.runUntilIdle();
    // The count stays at two because the stage is now ready, where appearing starts no check.
    EXPECT_EQ(harness.setup.calls.size(), 2u);
}

}  // namespace enrollment_card_test
}  // namespace
}  // namespace velthor::app::onboarding::views
