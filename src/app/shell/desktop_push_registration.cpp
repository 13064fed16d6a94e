// The app's push permission and registration client on this desktop: there is
// no permission to wait for (a notification server only adds banners), the
// registration for pushes is the push inbox (its token names the inbox
// socket), and the outcome of a registration reaches the notification
// settings the way the application delegate would hand it on.
#include <cstdio>
#include <string>

#include "app/shell/desktop_app.hpp"
#include "platform/push_inbox.hpp"
#include "platform/push_service.hpp"

namespace velthor::app::shell {

namespace {

void registrationNote(const std::string& line) {
    std::fputs(("Velthor: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

asio::awaitable<void> submitAndSay(notifications::MacNotificationRegistrationClient client, std::string inboxPath,
                                   base::Bytes token) {
    co_await client.submitToken(std::move(token));
    registrationNote("pushes arrive at " + inboxPath);
}

}  // namespace

notifications::MacNotificationRegistrationClient desktopRegistrationClient(const asio::any_io_executor& executor,
                                                            const DesktopShell::NotificationWiring& wiring,
                                                            const clients::RealmAppIO& io) {
    notifications::MacNotificationRegistrationClient::System system;
    system.executor = executor;
    std::string inboxPath;
    if (wiring.inbox) {
        inboxPath = wiring.inbox->socketPath().string();
        system.pushService = std::make_shared<platform::LinuxPushService>(wiring.inbox->socketPath());
    }
    // The process's settings sink: the app store's notifications, once installed.
    system.settings = [](clients::MacNotificationSettingsAction action) {
        if (auto sink = clients::processAnnouncements().notificationSettings) {
            sink(std::move(action));
        }
    };
    auto client = notifications::MacNotificationRegistrationClient::live(std::move(system), io,
                                                                         clients::APNSEnvironmentClient::production());
    // Says where pushes arrive once the core took the inbox token.
    client.submitToken = [core = client, inboxPath](base::Bytes token) {
        return submitAndSay(core, inboxPath, std::move(token));
    };
    return client;
}

}  // namespace velthor::app::shell
