// The preferences window in the shell, offscreen over a real app store: two
// opens before the route is bound give one window with one focusCleared, the
// panes read the store and send their actions to it, and an updater without a
// configuration leaves both update controls disabled.
#include "app/shell/shell_preferences.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include "app/shell/testing/shell_world.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::shell {
namespace {
namespace shell_preferences_test {

// Counts exact matches of the action's name, and gives 0 when there is none.
std::size_t countOf(const std::vector<root::AppAction>& actions, std::string_view name) {
    return static_cast<std::size_t>(std::count_if(
        actions.begin(), actions.end(), [name](const root::AppAction& a) { return root::actionName(a) == name; }));
}

// Follows one window through its life: opened too early, bound, opened again, used, closed. The
// steps build on each other, so the recorded actions are cleared wherever a new count has to start
// at zero.
TEST(ShellPreferencesTest, OpensBeforeBindingGiveOneWindowOverTheStore) {
    testing::ShellWorld world;
    world.snapshot = testing::snapshotWithPendingRequest(3);
    ASSERT_TRUE(world.activate());
    std::vector<bool> open;
    std::vector<bool> updates;
    ShellPreferences preferences({.store = *world.store,
                                  .defaults = std::make_shared<platform::InMemoryUserDefaults>(),
                                  .content = {},
                                  .updater = {},
                                  .preferencesOpenChanged = [&](bool value) { open.push_back(value); },
                                  .updateVisibilityChanged = [&](bool value) { updates.push_back(value); }});
    // Activating the world has sent actions of its own; they must not enter the counts below.
    world.actions.clear();
    // The route has no action yet, so both opens are merely remembered: no window and nothing
    // sent.
    preferences.route().open();
    preferences.route().open();
    EXPECT_EQ(preferences.view(), nullptr);
    EXPECT_TRUE(world.actions.empty());
    // Binding carries out the pending open at once. The two requests collapse into one, hence a
    // single focusCleared.
    preferences.bind();
    ASSERT_NE(preferences.view(), nullptr);
    EXPECT_TRUE(preferences.view()->isVisible());
    EXPECT_EQ(countOf(world.actions, "focusCleared"), 1U);
    // The last value is checked and not the number of reports, because both the route's callback
    // and the window's own can report the opening.
    ASSERT_FALSE(open.empty());
    EXPECT_TRUE(open.back());
    auto* view = preferences.view();
    preferences.route().open();  // bound: the same window again
    EXPECT_EQ(preferences.view(), view);
    // The record was not cleared since the first open, so 1 becomes 2: reopening runs the route's
    // callback again although the window is reused.
    EXPECT_EQ(countOf(world.actions, "focusCleared"), 2U);

    // The store's state reaches the panes.
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("account.tokenValue"))->text().toStdString(), "Saved on this computer");
    EXPECT_TRUE(view->findChild<QPushButton*>(QStringLiteral("advanced.deleteToken"))->isEnabled());
    world.actions.clear();
    // A real click covers the whole path from the button through the intent to the root action.
    view->findChild<QPushButton*>(QStringLiteral("advanced.retryConnection"))->click();
    EXPECT_EQ(countOf(world.actions, "activated"), 1U);

    // No configuration: the updater never starts.
    preferences.updater().start();
    EXPECT_FALSE(preferences.updater().isConfigured());
    EXPECT_FALSE(view->findChild<QCheckBox*>(QStringLiteral("mac.automatic-update-checks"))->isEnabled());
    EXPECT_FALSE(view->findChild<QPushButton*>(QStringLiteral("mac.check-for-updates"))->isEnabled());
    // An updater that has not started has shown nothing, so its visibility was not reported
    // either.
    EXPECT_TRUE(updates.empty());

    view->close();
    // The false can come from the window's own callback alone, since the route's callback reports
    // nothing but true.
    EXPECT_FALSE(open.back());
}

// Checks where the commands land in a menu and that they stay disabled without a configuration.
// The two callbacks are left empty, which the class has to accept.
TEST(ShellPreferencesTest, TheMenuCarriesTheUpdateCommands) {
    testing::ShellWorld world;
    ShellPreferences preferences({.store = *world.store,
                                  .defaults = std::make_shared<platform::InMemoryUserDefaults>(),
                                  .content = {},
                                  .updater = {},
                                  .preferencesOpenChanged = {},
                                  .updateVisibilityChanged = {}});
    // Declared after the preferences, so it is destroyed first, while the object its actions call
    // still exists.
    QMenu menu;
    menu.addAction(QStringLiteral("Open Velthor"));
    menu.addAction(QString::fromUtf8("Settings\u2026"));
    menu.addAction(QStringLiteral("Quit"));
    preferences.addUpdateCommands(menu);
    std::vector<std::string> titles;
    for (auto* action : menu.actions()) titles.push_back(action->text().toStdString());
    // The empty title is the separator, put between the update commands and the former second
    // entry.
    EXPECT_EQ(titles, (std::vector<std::string>{"Open Velthor", "Check for Updates\u2026",
                                                "Automatically Check for Updates", "", "Settings\u2026", "Quit"}));
    preferences.updater().start();  // no configuration: both stay disabled
    // Positions 1 and 2 are the inserted commands, as the titles above have just shown.
    EXPECT_FALSE(menu.actions()[1]->isEnabled());
    EXPECT_FALSE(menu.actions()[2]->isEnabled());
    EXPECT_FALSE(menu.actions()[2]->isChecked());
}

// Needs no store: preferencesInputs() is a plain function of the state. tokenPresent is not set,
// so the expected false shows that the default passes through as well.
TEST(ShellPreferencesTest, InputsComeFromTheAppState) {
    root::AppState state;
    state.loaded = true;
    state.enabled = true;
    state.canApprove = true;
    state.error = "failed";
    state.vaultSettings.isDeleting = true;
    state.vaultSettings.error = "could not remove";
    state.vaultSettings.tokenEditorPresented = true;
    const auto inputs = preferencesInputs(state);
    EXPECT_EQ(inputs, (preferences::PreferencesInputs{.loaded = true,
                                         .enabled = true,
                                         .canApprove = true,
                                         .tokenPresent = false,
                                         .error = "failed",
                                         .isDeleting = true,
                                         .vaultSettingsError = "could not remove",
                                         .tokenEditorPresented = true}));
    // Being loaded, enabled and able to approve is not enough for isReady() when the token is
    // absent, an error is set and a deletion runs.
    EXPECT_FALSE(inputs.isReady());
}

}  // namespace shell_preferences_test
}  // namespace
}  // namespace velthor::app::shell
