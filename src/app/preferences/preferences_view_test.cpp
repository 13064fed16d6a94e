// The preferences window offscreen: the stored pane selects the tab and titles
// the window, choosing a tab stores it, the panes follow the state, the
// deletion alert and the token sheet send what they should, the window handle
// follows the real window, and the update controls follow the updater.
#include "app/preferences/preferences_view.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <nlohmann/json.hpp>

#include "app/preferences/update_controls.hpp"
#include "app/updates/mac_updater.hpp"
#include "app/updates/testing/fake_updater_controller.hpp"
#include "platform/testing/offscreen_qt_application.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::preferences {
namespace {
namespace preferences_view_test {

// Nothing reads this pointer. The call is made for its effect during static initialisation, so it
// has run before any test body builds a widget.
[[maybe_unused]] const auto* const kQt =
    platform::testing::registerOffscreenQtApplication("velthor_app_preferences_tests");

using SettableController = updates::testing::FakeUpdaterController;

// A preferences view with everything it depends on. The lambdas capture this, so a Scene has to
// stay where it was built. The view is declared last and therefore destroyed first, while the
// updater it observes and the vectors its callbacks append to still exist.
struct Scene {
    PreferencesInputs inputs;
    // The intents in the order they were sent. Nothing here acts on them, so the state changes
    // only when a test edits inputs.
    std::vector<PreferencesIntent> sent;
    std::vector<bool> visibility;
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    // Borrowed: the updater owns the controller. Null until the updater has asked for one.
    SettableController* controller = nullptr;
    // Read when the updater asks for its configuration, not when the Scene is built, so a test can
    // still set it before calling start().
    bool validUpdates = false;
    updates::MacUpdater updater{
        [](bool) {}, updates::MacUpdater::Environment{.configuration =
                                                          [this] {
                                                              // The two addresses differ only in their scheme; the
                                                              // http one serves as the invalid configuration.
                                                              return updates::MacUpdaterConfiguration::make(
                                                                  validUpdates ? "https://u.example/appcast.xml"
                                                                               : "http://u.example/appcast.xml",
                                                                  "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
                                                          },
                                                      .makeController = [this](updates::UpdaterUserDriverDelegate&)
                                                          -> std::unique_ptr<updates::UpdaterController> {
                                                          auto made = std::make_unique<SettableController>();
                                                          // The raw pointer is taken before the return hands
                                                          // ownership to the updater.
                                                          controller = made.get();
                                                          return made;
                                                      },
                                                      .activateApplication = [] {}}};
    // Counts factory calls, which shows both that the section is made late and that it is made
    // anew after a deletion.
    int vaultSyncMade = 0;
    std::unique_ptr<MacPreferencesView> view;

    // Fills in only the vault sync factory when the test gave none. The other factories stay as
    // passed in, so by default the view falls back to its placeholders.
    void make(PreferencesContent content = {}) {
        if (!content.vaultSync) {
            content.vaultSync = [this](QWidget* parent) -> QWidget* {
                ++vaultSyncMade;
                auto* made = new QLabel(QStringLiteral("vaults"), parent);
                made->setObjectName(QStringLiteral("test.vaultSync"));
                return made;
            };
        }
        // The state is pulled: read copies inputs at the time of the call. A test that edits
        // inputs after make() therefore has to call refresh() before it looks at the widgets.
        view = std::make_unique<MacPreferencesView>(
            PreferencesBinding{.read = [this] { return inputs; },
                               .send = [this](PreferencesIntent intent) { sent.push_back(intent); }},
            std::move(content), updater, defaults, [this](bool open) { visibility.push_back(open); });
    }
    // Searches the whole widget tree and gives null when no widget has both this name and this
    // type. Needs make() first, as it goes through view.
    template <class T>
    T* find(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    QTabWidget* tabs() const { return find<QTabWidget>("preferences.tabs"); }
    // Asks isHidden() because isVisible() is false for everything inside a window that is not
    // shown or a tab that is not selected. That lets a test check the general pane while the
    // account pane is in front. A missing widget counts as not shown.
    bool shows(const char* name) const {
        auto* widget = find<QWidget>(name);
        return widget && !widget->isHidden();
    }
};

// The state with every section available. Tests start from it and flip one flag, so a difference
// can be put down to that flag.
PreferencesInputs readyApprover() {
    return PreferencesInputs{.loaded = true, .enabled = true, .canApprove = true, .tokenPresent = true};
}

TEST(MacPreferencesViewTest, TheStoredPaneSelectsTheTabAndChoosingOneStoresIt) {
    // The stored text must match exactly: "Account" with a capital, like the empty text, falls
    // back to the general pane. Even then the unknown value stays in the defaults, since only
    // choosing a tab writes there.
    for (const auto& [stored, pane, title] : std::vector<std::tuple<std::string, PreferencesPane, const char*>>{
             {"ssh", PreferencesPane::ssh, "SSH"},
             {"Account", PreferencesPane::general, "General"},
             {"", PreferencesPane::general, "General"},
             {"advanced", PreferencesPane::advanced, "Advanced"}}) {
        Scene scene;
        scene.inputs = readyApprover();
        scene.defaults->set(kSelectedPaneKey, stored);
        scene.make();
        EXPECT_EQ(scene.view->selectedPane(), pane) << stored;
        EXPECT_EQ(scene.view->windowTitle().toStdString(), title) << stored;
        EXPECT_EQ(scene.vaultSyncMade, 0) << stored;  // the 1Password pane is not visible
        EXPECT_EQ(scene.defaults->get(kSelectedPaneKey), nlohmann::json(stored));  // nothing written by reading
    }
    Scene scene;
    scene.make();
    ASSERT_EQ(scene.tabs()->count(), 4);
    EXPECT_EQ(scene.tabs()->tabText(1).toStdString(), "1Password");
    EXPECT_EQ(scene.tabs()->size(), QSize(560, 480));
    // Changes the tab as a user's click would, without selectPane(). The stored value is the
    // pane's own "account", not the label on the tab.
    scene.tabs()->setCurrentIndex(1);
    EXPECT_EQ(scene.defaults->get(kSelectedPaneKey), nlohmann::json("account"));
    EXPECT_EQ(scene.view->windowTitle().toStdString(), "1Password");
}

TEST(MacPreferencesViewTest, PanesFollowTheState) {
    Scene scene;
    scene.inputs = readyApprover();
    scene.inputs.tokenPresent = false;  // an approver without a token: not ready
    scene.make();
    // With the account pane in front, the missing token is what keeps the vault sync section away,
    // not the selected tab.
    scene.view->selectPane(PreferencesPane::account);
    EXPECT_TRUE(scene.shows("general.notifications.finishSetup"));
    EXPECT_FALSE(scene.shows("general.notificationSettings"));
    EXPECT_EQ(scene.find<QLabel>("account.tokenValue")->text().toStdString(), "No token saved");
    // The pointer is kept for the rest of the test, so refresh() has to update this button in
    // place; a rebuilt one would leave it dangling.
    auto* tokenButton = scene.find<QPushButton>("account.tokenButton");
    EXPECT_EQ(tokenButton->text().toStdString(), "Add Token\u2026");
    EXPECT_TRUE(tokenButton->isEnabled());
    EXPECT_FALSE(scene.shows("account.vaultSync"));
    EXPECT_FALSE(scene.shows("account.deviceSetup"));
    EXPECT_TRUE(scene.shows("account.realm"));
    EXPECT_TRUE(scene.shows("account.setupRequestControls.placeholder"));  // no factory given
    EXPECT_FALSE(scene.find<QPushButton>("advanced.deleteToken")->isEnabled());

    // With the token: everything for a ready approver; the vault sync section is
    // made while the 1Password tab is selected and deleted when another is.
    scene.inputs.tokenPresent = true;
    scene.view->refresh();
    EXPECT_TRUE(scene.shows("general.notificationSettings"));
    EXPECT_FALSE(scene.shows("general.notifications.finishSetup"));
    EXPECT_EQ(scene.find<QLabel>("account.tokenValue")->text().toStdString(), "Saved on this computer");
    EXPECT_EQ(tokenButton->text().toStdString(), "Replace Token\u2026");
    EXPECT_TRUE(scene.shows("account.vaultSync"));
    EXPECT_NE(scene.find<QLabel>("test.vaultSync"), nullptr);
    EXPECT_TRUE(scene.shows("account.deviceSetup"));
    EXPECT_TRUE(scene.find<QPushButton>("advanced.deleteToken")->isEnabled());
    scene.view->selectPane(PreferencesPane::advanced);
    // deleteLater() only posts an event and no event loop runs here, so the pending deletions are
    // carried out by hand. Without this the old section could still be found below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(scene.shows("account.vaultSync"));
    EXPECT_EQ(scene.find<QLabel>("test.vaultSync"), nullptr);
    scene.view->selectPane(PreferencesPane::account);
    // One section came from the refresh that brought the token and one from returning to this
    // pane. The first visit, without a token, made none.
    EXPECT_EQ(scene.vaultSyncMade, 2);

    // A deletion running disables "Delete Token…"; errors show as text.
    scene.inputs.isDeleting = true;
    scene.inputs.error = "Could not load this device\u2019s Velthor setup. Retry to continue.";
    scene.inputs.vaultSettingsError = "The token could not be deleted.";
    scene.view->refresh();
    // The token is still present and the approver still ready, so isDeleting alone disables the
    // button.
    EXPECT_FALSE(scene.find<QPushButton>("advanced.deleteToken")->isEnabled());
    EXPECT_TRUE(scene.shows("advanced.connectionError"));
    EXPECT_EQ(scene.find<QLabel>("advanced.vaultError")->text().toStdString(), "The token could not be deleted.");

    // Not loaded, or a Mac that cannot approve: no token button, none of the sections.
    scene.inputs = readyApprover();
    scene.inputs.canApprove = false;
    scene.view->refresh();
    EXPECT_FALSE(tokenButton->isEnabled());
    EXPECT_FALSE(scene.shows("general.notificationSettings"));
    EXPECT_FALSE(scene.shows("account.vaultSync"));
    EXPECT_FALSE(scene.shows("account.deviceSetup"));
    scene.inputs = readyApprover();
    scene.inputs.loaded = false;
    scene.view->refresh();
    EXPECT_FALSE(tokenButton->isEnabled());
}

TEST(MacPreferencesViewTest, ButtonsAlertAndSheetSendTheirIntents) {
    Scene scene;
    scene.inputs = readyApprover();
    scene.make();
    auto* retry = scene.find<QPushButton>("advanced.retryConnection");
    // Two clicks with no refresh between them give two intents: repeated requests are not merged.
    retry->click();
    retry->click();
    EXPECT_EQ(scene.sent, (std::vector<PreferencesIntent>{PreferencesIntent::retryConnection,
                                                          PreferencesIntent::retryConnection}));

    // Cancel sends nothing; Delete Token sends exactly one deleteToken.
    scene.sent.clear();
    // click() returns with the alert still open, so the alert must not run an event loop of its
    // own; if it did, the test would hang on this line.
    scene.find<QPushButton>("advanced.deleteToken")->click();
    ASSERT_NE(scene.view->deleteAlert(), nullptr);
    EXPECT_EQ(scene.view->deleteAlert()->text().toStdString(), "Delete the token from this computer?");
    EXPECT_TRUE(scene.view->deleteAlert()->informativeText().isEmpty());
    scene.view->deleteAlert()->findChild<QPushButton*>(QStringLiteral("advanced.deleteAlert.cancel"))->click();
    // The closed alert goes through deferred deletion, and deleteAlert() is expected to be null
    // once that has run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(scene.view->deleteAlert(), nullptr);
    EXPECT_TRUE(scene.sent.empty());
    scene.find<QPushButton>("advanced.deleteToken")->click();
    ASSERT_NE(scene.view->deleteAlert(), nullptr);
    scene.view->deleteAlert()->findChild<QPushButton*>(QStringLiteral("advanced.deleteAlert.delete"))->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(scene.view->deleteAlert(), nullptr);
    EXPECT_EQ(scene.sent, std::vector<PreferencesIntent>{PreferencesIntent::deleteToken});

    // The token button asks for the editor; the sheet follows the state.
    scene.sent.clear();
    scene.find<QPushButton>("account.tokenButton")->click();
    // The click only sends the request. The sheet opens further down, when tokenEditorPresented is
    // set and refresh() reads it.
    EXPECT_EQ(scene.sent, std::vector<PreferencesIntent>{PreferencesIntent::presentTokenEditor});
    scene.view->show();
    scene.inputs.tokenEditorPresented = true;
    scene.view->refresh();
    ASSERT_TRUE(scene.view->tokenEditorSheet()->isVisible());
    EXPECT_TRUE(scene.shows("account.tokenEditor.content.placeholder"));
    // Escape and the close button only ask: the sheet stays until the flag
    // goes false (the owner refuses while a save runs).
    scene.sent.clear();
    // QDialog handles Escape by calling reject(), and its default close handling calls reject()
    // too. Two intents for these two calls therefore also show that close() is not counted twice.
    scene.view->tokenEditorSheet()->reject();
    scene.view->tokenEditorSheet()->close();
    EXPECT_EQ(scene.sent, (std::vector<PreferencesIntent>{PreferencesIntent::dismissTokenEditor,
                                                          PreferencesIntent::dismissTokenEditor}));
    EXPECT_TRUE(scene.view->tokenEditorSheet()->isVisible());
    scene.inputs.tokenEditorPresented = false;
    scene.view->refresh();
    EXPECT_FALSE(scene.view->tokenEditorSheet()->isVisible());
    scene.view->tokenEditorSheet()->reject();  // closed: nothing to ask
    // The count also covers the refresh above: closing the sheet because the flag dropped must not
    // send a dismissal of its own.
    EXPECT_EQ(scene.sent.size(), 2U);
}

TEST(MacPreferencesViewTest, TheHandleFollowsTheWindow) {
    Scene scene;
    scene.make();
    // A handle starts closed and report() drops an unchanged value, so a window that was never
    // shown causes no call.
    EXPECT_TRUE(scene.visibility.empty());
    scene.view->show();
    EXPECT_EQ(scene.visibility, std::vector<bool>{true});
    scene.view->close();
    EXPECT_EQ(scene.visibility, (std::vector<bool>{true, false}));
    scene.view->show();  // the same window: no new attachment
    // No event loop runs here, so the activation is delivered directly and takes effect before
    // sendEvent() returns. It is what reports a reopened window as open, since attaching the same
    // window again does nothing.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(scene.view.get(), &activate);
    EXPECT_EQ(scene.visibility, (std::vector<bool>{true, false, true}));
    QCoreApplication::sendEvent(scene.view.get(), &activate);  // already open
    EXPECT_EQ(scene.visibility.size(), 3U);
    scene.view.reset();  // the content leaves its window
    EXPECT_EQ(scene.visibility, (std::vector<bool>{true, false, true, false}));
}

TEST(MacPreferencesViewTest, UpdateControlsFollowTheUpdater) {
    {
        Scene scene;  // an invalid configuration: both controls stay disabled
        scene.make();
        scene.updater.start();
        EXPECT_FALSE(scene.find<QCheckBox>("mac.automatic-update-checks")->isEnabled());
        EXPECT_FALSE(scene.find<QPushButton>("mac.check-for-updates")->isEnabled());
        EXPECT_EQ(scene.find<QPushButton>("mac.check-for-updates")->text().toStdString(), "Check for Updates\u2026");
    }
    Scene scene;
    scene.validUpdates = true;
    scene.make();
    // Both controls are looked up before start() and no refresh() follows, so the changes below
    // can reach them only through their own observation of the updater.
    auto* toggle = scene.find<QCheckBox>("mac.automatic-update-checks");
    auto* check = scene.find<QPushButton>("mac.check-for-updates");
    EXPECT_FALSE(toggle->isEnabled());
    scene.updater.start();
    ASSERT_NE(scene.controller, nullptr);
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(toggle->text().toStdString(), "Automatically Check for Updates");
    // The click travels from the checkbox through the updater to the controller; the checkbox then
    // redraws from the updater's flag, so its tick confirms the way back as well.
    toggle->click();
    EXPECT_TRUE(scene.controller->automatic);
    EXPECT_TRUE(toggle->isChecked());
    check->click();
    EXPECT_EQ(scene.controller->checks, 1);
    scene.controller->canCheck = false;
    // Setting canCheck alone tells nobody; the button asks again when the flags notify.
    scene.controller->flags.notify();
    EXPECT_FALSE(check->isEnabled());
}

}  // namespace preferences_view_test
}  // namespace
}  // namespace velthor::app::preferences
