// The updater in the app's setting: the backend on the GUI thread's executor
// (Qt) fetches a loopback HTTPS feed, and the user's check ends in the Qt
// alert; closing it ends the session and the button is enabled again.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/preferences/update_controls.hpp"
#include "app/store/qt/qt_executor.hpp"
#include "app/updates/feed_updater.hpp"
#include "fakes/broker/loopback_https_server.hpp"
#include "fakes/broker/test_pki.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/temp_directory.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::preferences {
namespace {
namespace update_window_test {

namespace fakes = velthor::testing;

TEST(UpdateWindowTest, AUserCheckOnTheGUIThreadEndsInTheAlert) {
    fakes::TestCertificateAuthority authority;
    // The feed offers version 1.0, equal to currentVersion below, so the check ends in the "up to
    // date" alert and not in showUpdate().
    const std::string feed =
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
        "<sparkle:version>1.0</sparkle:version><enclosure url=\"https://127.0.0.1/v.deb\" length=\"3\" "
        "sparkle:edSignature=\"c2ln\"/></item></channel></rss>";
    fakes::LoopbackHttpsServer server(
        authority.issueServerCertificate({"localhost"}, {"127.0.0.1"}), 1024,
        [feed](fakes::LoopbackRequest request) -> boost::asio::awaitable<fakes::LoopbackResponse> {
            // Any other path gets a 404, so the expected alert depends on the updater asking for
            // the configured path.
            if (request.target != "/appcast.xml") co_return fakes::LoopbackResponse(404);
            co_return fakes::LoopbackResponse(200, std::vector<std::uint8_t>(feed.begin(), feed.end()));
        });
    platform::testing::TempDirectory scratch;
    // The updater's work runs on the GUI thread, so it moves forward only while that thread's
    // event loop is turning. Declared before the updater, this context also outlives it.
    store::qt::QtExecutionContext gui(QCoreApplication::instance());
    platform::async::ContinuousClock clock;
    auto userInterface = std::make_shared<QtUpdateUserInterface>();
    std::vector<bool> visibility;
    updates::MacUpdater updater(
        [&](bool visible) { visibility.push_back(visible); },
        updates::MacUpdater::Environment{
            .configuration =
                [&] {
                    // The port is known only once the server exists, so the address is put
                    // together here, and in the same way for the controller.
                    return updates::MacUpdaterConfiguration::make(
                        "https://127.0.0.1:" + std::to_string(server.port()) + "/appcast.xml",
                        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
                },
            .makeController =
                [&](updates::UpdaterUserDriverDelegate& delegate) -> std::unique_ptr<updates::UpdaterController> {
                return std::make_unique<updates::FeedUpdater>(updates::FeedUpdater::Parts{
                    .executor = gui.get_executor(),
                    .clock = clock,
                    .feedURL = "https://127.0.0.1:" + std::to_string(server.port()) + "/appcast.xml",
                    .publicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
                    .currentVersion = "1.0",
                    .downloadDirectory = scratch.path() / "Updates",
                    .defaults = std::make_shared<platform::InMemoryUserDefaults>(),
                    .userInterface = userInterface,
                    .delegate = delegate,
                    .trust = http::TestTrustAnchors{authority.certificatePEM()}});
            },
            .activateApplication = [] {}});
    // Made before start(), so it begins disabled and has to be enabled by the updater's
    // notification.
    MacCheckForUpdatesButton button(updater);
    EXPECT_FALSE(button.isEnabled());
    updater.start();
    ASSERT_TRUE(updater.isConfigured());
    ASSERT_TRUE(button.isEnabled());
    button.click();
    EXPECT_FALSE(button.isEnabled());  // the session runs
    // Waiting turns the event loop, which lets the fetch proceed; it gives up after 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return userInterface->current() != nullptr; }, 20000));
    QMessageBox* alert = userInterface->current();
    EXPECT_EQ(alert->objectName().toStdString(), "update.alert");
    EXPECT_EQ(alert->text().toStdString(), "You\u2019re up to date!");
    // Closing the alert runs its closed callback during the click, so the button is expected to be
    // enabled again with no further wait.
    alert->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(button.isEnabled());
    // Repeated values are passed on here, unlike in MacPreferencesWindowHandle: three times true
    // while the session runs, then false once the alert closes.
    EXPECT_EQ(visibility, (std::vector<bool>{true, true, true, false}));
}

}  // namespace update_window_test
}  // namespace
}  // namespace velthor::app::preferences
