// The preferences window drawn by a real X server (Xvfb) for a ready approver,
// each pane in turn: the screenshots are written to the build tree and must
// be images of the window's size that are not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <set>

#include "VelthorApp/preferences/notification_settings_section.hpp"
#include "VelthorApp/preferences/preferences_view.hpp"
#include "VelthorApp/updates/mac_updater.hpp"
#include "platform/testing/xvfb_server.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app {
namespace {
namespace preferences_screenshot_xvfb_test {

// Samples every second pixel in both directions, so a 4x4 image is judged by the four pixels at
// (0,0), (2,0), (0,2) and (2,2). An image of one flat colour gives 1, and a null image gives 0
// because its height is 0.
std::size_t distinctColours(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    return colours.size();
}

// A stand-in for a view another feature provides.
PaneContentFactory sample(const char* text) {
    // The lambda keeps the pointer and not the characters, so the text must outlive the factory;
    // the string literals passed below do.
    return [text](QWidget* parent) -> QWidget* {
        auto* label = new QLabel(QString::fromUtf8(text), parent);
        label->setWordWrap(true);
        return label;
    };
}

TEST(PreferencesScreenshotTest, EachPaneIsDrawn) {
    // Declared before the QApplication, so it is destroyed after it and the display lasts as long
    // as its client.
    platform::testing::XvfbServer server;
    ASSERT_TRUE(server.start("1280x1024x24")) << "Xvfb could not start (scripts/setup installs it)";
    // Has to come before the QApplication, which chooses its platform and connects to the display
    // while it is constructed.
    server.exportForQt();
    int argc = 1;
    char name[] = "velthor_preferences_screenshot";
    // QApplication keeps referring to argc and argv, so both are locals that outlive it, and the
    // array ends with the usual null.
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    {
        MacUpdater updater([](bool) {}, MacUpdater::Environment{
                                            .configuration = [] { return MacUpdaterConfiguration::make(std::nullopt, std::nullopt); },
                                            .makeController = {},
                                            .activateApplication = {}});
        updater.start();
        MacNotificationSettingsFeature::State notifications;
        notifications.authorization = PushAuthorizationStatus::denied;
        PreferencesContent content{
            .loginItems =
                [](QWidget* parent) -> QWidget* {
                    return new QCheckBox(QStringLiteral("Launch Velthor at login"), parent);
                },
            .notifications =
                [&notifications](QWidget* parent) -> QWidget* {
                    // The section asks for a refresh when it is shown, but this send drops it, so
                    // the row stays at the denied state set above. The state is read by reference
                    // and is declared before the view, so it outlives the section.
                    return new NotificationSettingsSection(
                        {.read = [&notifications] { return notifications; },
                         .send = [](MacNotificationSettingsFeature::Action) {},
                         .openSystemSettings = [] {}},
                        parent);
                },
            .vaultSync = sample("Synced Vaults: Private (12 items)"),
            .setupRequestControls = {},
            .deviceSetup = sample("Set up another device from its setup request."),
            .tokenEditor = {},
            .ssh = {},
        };
        auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
        MacPreferencesView view(
            PreferencesBinding{.read =
                                   [] {
                                       return PreferencesInputs{.loaded = true,
                                                                .enabled = true,
                                                                .canApprove = true,
                                                                .tokenPresent = true,
                                                                .error = "Could not load this device\u2019s Velthor "
                                                                         "setup. Retry to continue."};
                                   },
                               .send = [](PreferencesIntent) {}},
            std::move(content), updater, defaults, [](bool) {});
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        const auto directory = std::filesystem::path(VELTHOR_BUILD_DIR) / "artifacts";
        std::filesystem::create_directories(directory);
        // Starts as a null image, so the first pane differs from it as soon as anything is grabbed
        // and is judged by its colour count alone.
        QImage previous;
        for (const auto pane : kPreferencesPanes) {
            view.selectPane(pane);
            // The server shows the new tab in its own time: grab until the
            // picture changed from the previous pane's (bounded).
            QImage shot;
            // qWaitFor processes events between polls, which lets the widgets paint. A grab with
            // exactly 16 sampled colours still counts as blank; 17 are needed.
            const bool drawn = QTest::qWaitFor([&] {
                shot = view.screen()->grabWindow(view.winId()).toImage();
                return distinctColours(shot) > 16 && shot != previous;
            });
            // After a timeout `shot` still holds the last grab. It is saved before `drawn` is
            // checked, so a failing run leaves its picture behind.
            previous = shot;
            const auto file = directory / ("preferences-" + std::string(rawValue(pane)) + ".png");
            ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
            EXPECT_TRUE(drawn) << "the screenshot looks blank: " << file;
            // The grab is measured in device pixels and the view in logical ones: an 800x600 view
            // at ratio 2 must give a 1600x1200 image.
            EXPECT_EQ(shot.size(), view.size() * view.devicePixelRatio());
            EXPECT_EQ(view.windowTitle().toStdString(), paneLabel(pane));
        }
    }
}

}  // namespace preferences_screenshot_xvfb_test
}  // namespace
}  // namespace velthor::app
