// The preferences route, the window handle over a fake window, and the pane
// models with the persisted pane.
#include "app/preferences/preferences_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/preferences/preferences_panes.hpp"
#include "app/preferences/preferences_window_handle.hpp"
#include "app/updates/change_signal.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::preferences {
namespace {
namespace preferences_route_test {

// Covers both orders of asking and binding. The log records callbacks in call order, so each
// comparison checks the sequence as well as the number of runs.
TEST(MacPreferencesRouteTest, RequestsBeforeBindingOpenOnceOnBinding) {
    std::vector<std::string> log;
    MacPreferencesRoute route([&] { log.emplace_back("beforeOpen"); });
    route.open();
    route.open();  // two requests collapse into one
    EXPECT_TRUE(route.pending());
    // beforeOpen must wait along with the request; running it here would announce a window that
    // nothing can open yet.
    EXPECT_TRUE(log.empty());
    route.setAction([&] { log.emplace_back("open"); });
    EXPECT_EQ(log, (std::vector<std::string>{"beforeOpen", "open"}));
    EXPECT_FALSE(route.pending());

    // Bound: beforeOpen then the action, every time; nothing stays pending.
    log.clear();
    route.open();
    route.open();
    EXPECT_EQ(log, (std::vector<std::string>{"beforeOpen", "open", "beforeOpen", "open"}));
    EXPECT_FALSE(route.pending());

    // Binding again without a pending request opens nothing.
    log.clear();
    // pending was cleared by the first binding, so replacing the action stays silent. The next
    // open() logs "other", which shows that the old action is gone.
    route.setAction([&] { log.emplace_back("other"); });
    EXPECT_TRUE(log.empty());
    route.open();
    EXPECT_EQ(log, (std::vector<std::string>{"beforeOpen", "other"}));
}

// A window driven by hand: the test sets the two flags and fires the two signals itself. The flags
// and signals are independent, so a case can send an event that the flags do not reflect.
struct FakeWindow final : PreferencesWindowRef {
    bool visible = false;
    bool minimized = false;
    updates::ChangeSignal becameKey;
    updates::ChangeSignal willClose;
    // Counts both kinds of subscription together, so one attach of a new window adds two.
    int subscriptions = 0;
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimized; }
    Token onBecameKey(std::function<void()> callback) override {
        ++subscriptions;
        return becameKey.subscribe(std::move(callback));
    }
    Token onWillClose(std::function<void()> callback) override {
        ++subscriptions;
        return willClose.subscribe(std::move(callback));
    }
};

// Follows one handle through a series of windows. The reports vector grows only when the open
// state flips, so repeated events must leave it as it was.
TEST(MacPreferencesWindowHandleTest, ReportsOnlyChangesOfOpen) {
    std::vector<bool> reports;
    auto handle = MacPreferencesWindowHandle::make([&](bool open) { reports.push_back(open); });
    handle->attach(nullptr);  // none and none: the same
    EXPECT_TRUE(reports.empty());

    auto window = std::make_shared<FakeWindow>();
    window->visible = true;
    handle->attach(window);
    EXPECT_EQ(reports, std::vector<bool>{true});
    window->becameKey.notify();  // already open: nothing
    EXPECT_EQ(reports, std::vector<bool>{true});
    // visible is still true here, yet the handle must report closed: the event arrives before the
    // window has gone, so the flag cannot be relied on at that moment.
    window->willClose.notify();
    window->willClose.notify();  // already closed: nothing
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    window->becameKey.notify();
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));

    // The same window again changes nothing and keeps the subscriptions.
    handle->attach(window);
    // Two from the first attach, one for each signal; a second round of subscribing would make it
    // four.
    EXPECT_EQ(window->subscriptions, 2);
    window->willClose.notify();
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, false}));

    // Hidden but minimised counts as open; hidden and not minimised as closed.
    auto minimised = std::make_shared<FakeWindow>();
    minimised->minimized = true;
    handle->attach(minimised);
    EXPECT_EQ(reports.back(), true);
    // Both flags are false, so attaching this window after the minimised one flips the state from
    // open to closed.
    auto hidden = std::make_shared<FakeWindow>();
    handle->attach(hidden);
    EXPECT_EQ(reports.back(), false);
    // The earlier window's events no longer reach the handle.
    const auto count = reports.size();
    // Had the old subscriptions survived, either call would flip the state back to open and add a
    // report.
    minimised->becameKey.notify();
    window->becameKey.notify();
    EXPECT_EQ(reports.size(), count);
    // Neither flag was changed, so the handle has to take the event itself as the sign of being
    // open.
    hidden->becameKey.notify();
    EXPECT_EQ(reports.back(), true);
    // Losing the window closes.
    handle->attach(nullptr);
    EXPECT_EQ(reports.back(), false);
    EXPECT_FALSE(handle->isOpen());

    // Subscriptions hold the handle weakly.
    window = std::make_shared<FakeWindow>();
    window->visible = true;
    handle->attach(window);
    // This drops the test's own reference while the window and its signals live on. The notify
    // that follows has no expectation to meet; it must simply return without reaching the released
    // handle.
    handle.reset();
    window->willClose.notify();
}

// Raw values match by exact case: "account" names a pane, "Account" does not. Reading a stored
// pane turns such a miss into general instead of failing.
TEST(PreferencesPanesTest, PaneTextsAndPersistence) {
    EXPECT_EQ(paneFromRawValue("ssh"), PreferencesPane::ssh);
    EXPECT_EQ(paneFromRawValue("account"), PreferencesPane::account);
    EXPECT_EQ(paneFromRawValue("Account"), std::nullopt);
    EXPECT_EQ(paneFromRawValue(""), std::nullopt);
    EXPECT_EQ(paneLabel(PreferencesPane::account), "1Password");
    EXPECT_EQ(paneSymbol(PreferencesPane::advanced), "slider.horizontal.3");

    platform::InMemoryUserDefaults defaults;
    EXPECT_EQ(savedPane(defaults), PreferencesPane::general);
    // Each row overwrites the same key. The rows cover valid names, wrong case, an empty string
    // and a value that is not a string; the last three all fall back to general.
    for (const auto& [stored, expected] : std::vector<std::pair<nlohmann::json, PreferencesPane>>{
             {"ssh", PreferencesPane::ssh},
             {"Account", PreferencesPane::general},
             {"", PreferencesPane::general},
             {42, PreferencesPane::general},
             {"advanced", PreferencesPane::advanced}}) {
        defaults.set(kSelectedPaneKey, stored);
        EXPECT_EQ(savedPane(defaults), expected) << stored.dump();
    }
    EXPECT_TRUE(savePane(defaults, PreferencesPane::account));
    // The key held "advanced" from the last row, so this shows that saving replaced it, and with
    // the raw text rather than a number.
    EXPECT_EQ(defaults.get(kSelectedPaneKey), nlohmann::json("account"));
}

// Starts from inputs with everything granted and changes one field per variant, so a differing
// result can be traced to that field.
TEST(PreferencesPanesTest, WhatEachPaneShows) {
    const PreferencesInputs readyApprover{.loaded = true, .enabled = true, .canApprove = true, .tokenPresent = true};
    auto noToken = readyApprover;
    noToken.tokenPresent = false;
    auto notLoaded = readyApprover;
    notLoaded.loaded = false;
    auto requesterOnly = readyApprover;
    requesterOnly.canApprove = false;
    auto deleting = readyApprover;
    deleting.isDeleting = true;

    EXPECT_TRUE(generalPane(readyApprover).showsNotificationSettings);
    EXPECT_FALSE(generalPane(noToken).showsNotificationSettings);  // isReady false
    EXPECT_FALSE(generalPane(requesterOnly).showsNotificationSettings);
    EXPECT_FALSE(generalPane(notLoaded).showsNotificationSettings);

    // After the two texts the flags are, in order: token button enabled, vault sync shown, device
    // setup shown.
    EXPECT_EQ(accountPane(readyApprover, true),
              (AccountPaneModel{"Saved on this computer", "Replace Token\u2026", true, true, true}));
    // The vault sync section only while the pane is selected.
    EXPECT_EQ(accountPane(readyApprover, false),
              (AccountPaneModel{"Saved on this computer", "Replace Token\u2026", true, false, true}));
    // A missing token leaves the button enabled, as that is how one gets added, but hides both
    // sections that need a ready account.
    EXPECT_EQ(accountPane(noToken, true), (AccountPaneModel{"No token saved", "Add Token\u2026", true, false, false}));
    EXPECT_EQ(accountPane(notLoaded, true),
              (AccountPaneModel{"Saved on this computer", "Replace Token\u2026", false, false, false}));
    // Without the right to approve, the saved token is still reported, but the button is disabled
    // and both sections stay hidden.
    EXPECT_EQ(accountPane(requesterOnly, true),
              (AccountPaneModel{"Saved on this computer", "Replace Token\u2026", false, false, false}));

    // Deleting needs a saved token and no deletion already running; the two variants below each
    // break one of these conditions.
    EXPECT_TRUE(advancedPane(readyApprover).deleteTokenEnabled);
    EXPECT_FALSE(advancedPane(noToken).deleteTokenEnabled);
    EXPECT_FALSE(advancedPane(deleting).deleteTokenEnabled);
    // The two errors have different texts, so mixing up the connection error and the vault error
    // would show. The middle false comes from the missing token.
    auto failing = noToken;
    failing.error = "Could not load";
    failing.vaultSettingsError = "Delete failed";
    EXPECT_EQ(advancedPane(failing), (AdvancedPaneModel{"Could not load", false, "Delete failed"}));
}

}  // namespace preferences_route_test
}  // namespace
}  // namespace velthor::app::preferences
