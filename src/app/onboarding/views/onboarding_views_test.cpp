// The welcome screen, the setup request controls, the device setup section
// and the completion screen drawn offscreen.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "app/onboarding/views/testing/view_harness.hpp"

namespace velthor::app::onboarding::views {
namespace {
namespace onboarding_views_test {

using testing::child;
using testing::labelText;
using testing::RecordedBinding;
using testing::shows;
namespace act = onboarding::enrollment_action;

// The recorded binding just stores what is sent and never changes its state. The test therefore
// plays the store's part: it edits the state by hand and calls render() to see the effect.
TEST(SetupRequestControlsView, CopyPasteAndTheSubmittingState) {
    RecordedBinding store;
    RealmSetupRequestControls controls(store.binding());
    controls.show();
    EXPECT_FALSE(shows(controls, "realm.setup-request-copied"));
    EXPECT_FALSE(shows(controls, "realm.submitting"));
    // The accessible name is checked because it differs from the button's visible text, which is
    // just "Paste".
    EXPECT_EQ(child(controls, "realm.paste-enrollment")->accessibleName().toStdString(), "Paste Enrollment");
    child<QPushButton>(controls, "realm.copy-setup-request")->click();
    // A paste without text hands over nothing; with text, that text.
    child<QPushButton>(controls, "realm.paste-enrollment")->click();
    // Filling the clipboard between two presses of the same button proves that the text is read at
    // each press and not once at construction.
    store.clipboard = "{\"e\":1}";
    child<QPushButton>(controls, "realm.paste-enrollment")->click();
    // Comparing the whole list checks the order too, and that three clicks gave exactly three
    // actions.
    EXPECT_EQ(store.sent,
              (std::vector<onboarding::EnrollmentAction>{act::CopySetupTapped{}, act::EnrollmentPasted{std::nullopt},
                                                         act::EnrollmentPasted{std::string("{\"e\":1}")}}));

    // Submitting: both buttons disabled, the spinner shows.
    store.state.submitting = true;
    store.state.copied = true;
    controls.render();
    // The buttons are never disabled individually; isEnabled() is false here because their parent
    // widget is disabled.
    EXPECT_FALSE(child(controls, "realm.copy-setup-request")->isEnabled());
    EXPECT_FALSE(child(controls, "realm.paste-enrollment")->isEnabled());
    EXPECT_TRUE(shows(controls, "realm.submitting"));
    EXPECT_TRUE(shows(controls, "realm.setup-request-copied"));

    // Done with an error: enabled again, the error in the status row, copied kept.
    store.state.submitting = false;
    store.state.error = "Copy the enrollment JSON your agent returned first.";
    controls.render();
    EXPECT_TRUE(child(controls, "realm.copy-setup-request")->isEnabled());
    EXPECT_FALSE(shows(controls, "realm.submitting"));
    EXPECT_EQ(labelText(controls, "realm.error"), "Copy the enrollment JSON your agent returned first.");
    EXPECT_TRUE(shows(controls, "realm.setup-request-copied"));
}

// Covers the section's two actions first, then a running enrolment, where the two buttons must
// differ in their enabled state.
TEST(DeviceSetupSectionView, PasteIsDisabledWhileEnrollingAndCopyStaysEnabled) {
    RecordedBinding store;
    MacRealmDeviceSetupSection section(store.binding());
    section.show();
    EXPECT_EQ(labelText(section, "device.header"), "Agents and Devices");
    // The status is still unset here, so its label must be hidden and not merely empty.
    EXPECT_FALSE(shows(section, "device.status"));
    child<QPushButton>(section, "device.copy-mcp-setup")->click();
    child<QPushButton>(section, "device.paste-setup-request")->click();
    EXPECT_EQ(store.sent,
              (std::vector<onboarding::EnrollmentAction>{act::CopyMCPTapped{}, act::PasteDeviceSetupTapped{}}));
    store.state.enrollingDevice = true;
    store.state.deviceStatus = "Copied. Paste it into your agent to connect Velthor.";
    section.render();
    EXPECT_FALSE(child(section, "device.paste-setup-request")->isEnabled());
    EXPECT_TRUE(child(section, "device.copy-mcp-setup")->isEnabled());
    EXPECT_TRUE(shows(section, "device.enrolling"));
    EXPECT_EQ(labelText(section, "device.status"), "Copied. Paste it into your agent to connect Velthor.");
}

// Walks through one welcome view: the introduction before and after the realm is enabled, then the
// collapsed part, then a state change that must reach the setup controls.
TEST(WelcomeView, TitleIntroductionAndTheCollapsedDisclosure) {
    RecordedBinding store;
    store.state.stage = {onboarding::EnrollmentStage::Case::ready, {}};
    bool enabled = false;
    // The flag is captured by reference, so setting it later changes what the view's callback
    // returns. The view notices only at the next render().
    RealmWelcomeView welcome(store.binding(), [&enabled] { return enabled; });
    welcome.resize(640, 720);
    welcome.show();
    EXPECT_EQ(labelText(welcome, "onboarding.title"), "Welcome to Velthor");
    EXPECT_EQ(labelText(welcome, "onboarding.introduction"),
              "Set up this computer to request and approve access to your 1Password secrets.");
    enabled = true;
    welcome.render();
    EXPECT_EQ(labelText(welcome, "onboarding.introduction"),
              "Choose your existing realm\u2019s vault to finish setting up approvals on this computer.");
    EXPECT_TRUE(shows(welcome, "realmEnrollmentControls"));
    EXPECT_TRUE(shows(welcome, "mac.realm.find-vaults"));
    // The controls themselves are not hidden, but their container is. isVisibleTo() takes the
    // parents in between into account and so reports false.
    EXPECT_FALSE(shows(welcome, "realmSetupRequestControls"));
    auto* disclosure = child<QToolButton>(welcome, "realm.other-mac");
    EXPECT_EQ(disclosure->text().toStdString(), "Set up from a computer that already uses Velthor");
    // A real click goes through the toggled signal, which reveals the container without any
    // render() call.
    disclosure->click();
    EXPECT_TRUE(shows(welcome, "realmSetupRequestControls"));
    // Both halves read the same state.
    store.state.submitting = true;
    welcome.render();
    EXPECT_FALSE(child(welcome, "realm.copy-setup-request")->isEnabled());
}

// Supplies the completion view's callbacks and records their use. The lambdas capture this, so a
// fixture must stay in place and outlive its view; the tests declare it first, which destroys it
// last.
struct Completion {
    std::vector<std::string> written;
    int done = 0;
    std::optional<std::string> instructions = std::string("Configure this agent ...");

    std::unique_ptr<MacRequesterCompletionView> make() {
        // The instructions callback returns the member's value at the time of the call, so a test
        // can change it after the view is built.
        return std::make_unique<MacRequesterCompletionView>(MacRequesterCompletionView::Inputs{
            .done = [this] { ++done; },
            .clipboard = clients::ClipboardClient{.read = [] { return std::optional<std::string>(); },
                                         .write = [this](std::string text) { written.push_back(std::move(text)); }},
            .instructions = [this] { return instructions; },
        });
    }
};

TEST(CompletionView, CopyShowsCopiedAndDoneEndsOnboarding) {
    Completion fixture;
    auto view = fixture.make();
    view->resize(640, 560);
    view->show();
    EXPECT_EQ(labelText(*view, "onboarding.title"), "Velthor is ready");
    EXPECT_EQ(labelText(*view, "onboarding.introduction"),
              "This computer can now request and approve access to your 1Password secrets.");
    EXPECT_TRUE(shows(*view, "mac.realm.copy-mcp-setup"));
    EXPECT_EQ(labelText(*view, "completion.caption"),
              "Paste the setup instructions into your agent to connect it to Velthor.");
    EXPECT_FALSE(shows(*view, "completion.copied"));
    EXPECT_FALSE(shows(*view, "completion.unavailable"));
    // No render() follows this click, unlike in the tests above: the completion view renders
    // itself after copying.
    child<QPushButton>(*view, "mac.realm.copy-mcp-setup")->click();
    EXPECT_EQ(fixture.written, std::vector<std::string>{"Configure this agent ..."});
    EXPECT_TRUE(shows(*view, "completion.copied"));
    // Copied stays while the screen is up, also after a second copy.
    child<QPushButton>(*view, "mac.realm.copy-mcp-setup")->click();
    EXPECT_TRUE(shows(*view, "completion.copied"));
    child<QPushButton>(*view, "done")->click();
    EXPECT_EQ(fixture.done, 1);
}

// Exercises the shortcuts instead of the buttons. They need an active window, so the test waits
// for exposure and activation before it sends keys; otherwise a key could go unnoticed.
TEST(CompletionView, ReturnCopiesAndEscapeIsDone) {
    Completion fixture;
    auto view = fixture.make();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Return);
    // One key press must give one copy, so this also catches the shortcut and the default button
    // both reacting.
    EXPECT_EQ(fixture.written.size(), 1u);
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(fixture.done, 1);
}

TEST(CompletionView, WithoutTheScriptTheUnavailableLabelReplacesTheCopyRow) {
    Completion fixture;
    fixture.instructions.reset();
    auto view = fixture.make();
    view->show();
    EXPECT_FALSE(shows(*view, "mac.realm.copy-mcp-setup"));
    EXPECT_FALSE(shows(*view, "completion.caption"));
    EXPECT_TRUE(shows(*view, "completion.unavailable"));
    EXPECT_EQ(labelText(*view, "completion.unavailable"),
              "\u26A0 The MCP server is unavailable in this build. Open the released Velthor app to copy setup "
              "instructions.");
    // Calls the method directly, since its button is hidden. Without instructions it must return
    // before writing anything to the clipboard.
    view->copyInstructions();
    EXPECT_TRUE(fixture.written.empty());
    // Finishing must not depend on the instructions: the button lies outside the hidden copy
    // column.
    child<QPushButton>(*view, "done")->click();
    EXPECT_EQ(fixture.done, 1);
    // The script appearing later shows the copy row at the next render.
    fixture.instructions = "text";
    view->render();
    EXPECT_TRUE(shows(*view, "mac.realm.copy-mcp-setup"));
}

}  // namespace onboarding_views_test
}  // namespace
}  // namespace velthor::app::onboarding::views
