/*
 * Checks both forms of the presence and the path from signals and later launches to the callbacks.
 * CommandLog records which command ran, so the buttons and the menu entries are tested by using
 * them. The DesktopEvents test uses real signals and a real control socket in a temporary
 * directory, and calls processEvents by hand since no event loop is running.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop/presence_qt.hpp"
#include "app/process/single_instance.hpp"
#include "app/process/termination.hpp"

// The QApplication comes from the environment in root_view_test.cpp.

namespace velthor::app::desktop {
namespace {
namespace presence_qt_test {

// The callbacks capture this object's address, so the log has to outlive the presence that holds
// them.
struct CommandLog {
    std::vector<std::string> ran;
    PresenceCommands commands() {
        return {.openMainWindow = [this] { ran.push_back("open"); },
                .openSettings = [this] { ran.push_back("settings"); },
                .quit = [this] { ran.push_back("quit"); }};
    }
};

TEST(QtPresenceTest, WithoutATrayASmallWindowOffersTheThreeCommands) {
    CommandLog log;
    QtPresence presence(log.commands(), false);
    EXPECT_EQ(presence.tray(), nullptr);
    auto* window = presence.fallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // Finds the buttons by object name, so renaming one in the command table breaks this lookup.
    for (const char* name : {"openVelthor", "settings", "quit"})
        window->findChild<QPushButton*>(QString::fromLatin1(name))->click();
    EXPECT_EQ(log.ran, (std::vector<std::string>{"open", "settings", "quit"}));
    presence.setPolicy(process::ActivationPolicy::accessory);
    EXPECT_TRUE(window->isVisible()) << "the window stays whatever the policy";
}

TEST(QtPresenceTest, WithATrayTheMenuOffersTheThreeCommands) {
    CommandLog log;
    QtPresence presence(log.commands(), true);
    EXPECT_EQ(presence.fallbackWindow(), nullptr);
    ASSERT_NE(presence.tray(), nullptr);
    EXPECT_EQ(presence.tray()->contextMenu(), presence.trayMenu());
    std::vector<QString> titles;
    for (auto* action : presence.trayMenu()->actions()) {
        titles.push_back(action->text());
        action->trigger();
    }
    EXPECT_EQ(titles, (std::vector<QString>{QStringLiteral("Open Velthor"), QString::fromUtf8("Settings\u2026"),
                                            QStringLiteral("Quit")}));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"open", "settings", "quit"}));
}

TEST(DesktopEventsTest, SignalsAndLaterLaunchesReachTheEventLoop) {
    // mkdtemp replaces the X characters in place, so the string must be writable. The unique name
    // keeps parallel runs apart.
    std::string pattern = (std::filesystem::temp_directory_path() / "velthor-desktop-events-XXXXXX").string();
    const std::filesystem::path directory = ::mkdtemp(pattern.data());
    {
        // The inner block destroys the notifiers, then the instance and the signal handling,
        // before the directory is removed.
        process::TerminationSignals termination;
        auto instance = process::claimSingleInstance(directory);
        ASSERT_TRUE(instance.has_value());
        int terminations = 0;
        int activations = 0;
        DesktopEvents events(termination, &*instance, [&] { ++terminations; }, [&] { ++activations; });
        // The second claim fails because the first still holds the directory, and it leaves an
        // activation waiting. The handler sees that only in processEvents, hence the count of 1
        // after it.
        EXPECT_FALSE(process::claimSingleInstance(directory).has_value());
        QCoreApplication::processEvents();
        EXPECT_EQ(activations, 1);
        EXPECT_EQ(terminations, 0);
        // Both signals are raised before events are processed, so they are waiting together when
        // the notifier fires.
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGHUP), 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(terminations, 1) << "two signals waiting end the app once";
        EXPECT_EQ(activations, 1);
    }
    std::filesystem::remove_all(directory);
}

}  // namespace presence_qt_test
}  // namespace
}  // namespace velthor::app::desktop
