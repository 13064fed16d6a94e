/*
 * Builds the live and the test form of the registration client as a set of callables. The live
 * endpoints share their inputs through const shared pointers, so copies of the client work on the
 * same objects and keep them alive. A push registration runs detached and reports through the
 * settings callback, while the core endpoints are awaited by their caller.
 */
#include "app/notifications/notification_registration_client.hpp"

#include "base/source_location.hpp"
#include <utility>

#include "platform/async/task.hpp"
#include "platform/async/detach.hpp"

namespace velthor::app::notifications {

namespace {

namespace async = platform::async;
using Client = MacNotificationRegistrationClient;

// The push service's registration, its outcome handed on as the delegate would.
asio::awaitable<void> registerWithPushService(std::shared_ptr<platform::PushService> service,
                                              std::function<void(clients::MacNotificationSettingsAction)> settings) {
    // Stays empty without a service and after a PushServiceError, so both end as
    // SystemRegistrationFailed.
    std::optional<base::Bytes> token;
    if (service) {
        try {
            auto registration = co_await service->registerForRemoteNotifications();
            token = base::Bytes(registration.deviceToken.begin(), registration.deviceToken.end());
        } catch (const platform::PushServiceError&) {
            // reported below as a failed registration; the error itself is not passed on
        }
    }
    // Checked only after the attempt, so the registration is made even when nobody listens for its
    // outcome.
    if (!settings) {
        co_return;
    }
    if (token) {
        settings(clients::notification_settings::SystemTokenReceived{std::move(*token)});
    } else {
        settings(clients::notification_settings::SystemRegistrationFailed{});
    }
}

}  // namespace

Client Client::live(System system, clients::RealmAppIO io, clients::APNSEnvironmentClient environment) {
    auto shared = std::make_shared<const System>(std::move(system));
    auto core = std::make_shared<const clients::RealmAppIO>(std::move(io));
    auto apns = std::make_shared<const clients::APNSEnvironmentClient>(std::move(environment));
    Client client;
    // No permission to read or ask for: pushes never wait for a notification server.
    client.authorizationStatus = []() -> asio::awaitable<PushAuthorizationStatus> {
        co_return PushAuthorizationStatus::authorized;
    };
    client.requestPermission = []() -> asio::awaitable<PushAuthorizationStatus> {
        co_return PushAuthorizationStatus::authorized;
    };
    client.requestSystemRegistration = [shared] {
        // Without an executor no coroutine can be started, so the failure is reported from within
        // the call, before it returns.
        if (!shared->executor) {
            if (shared->settings) {
                shared->settings(clients::notification_settings::SystemRegistrationFailed{});
            }
            return;
        }
        // Nobody cancels the registration: its outcome reaches the settings.
        async::detach(shared->executor, platform::Logger(platform::kLogCategoryRealm), "push registration",
                      registerWithPushService(shared->pushService, shared->settings));
    };
    // A coroutine lambda reads its captures from the closure, so the client must stay alive until
    // the awaited call ends. This holds for the two endpoints below as well.
    client.submitToken = [core, apns](base::Bytes token) -> asio::awaitable<void> {
        co_await core->registerPush(std::move(token), *apns);
    };
    client.pushStatus = [core]() -> asio::awaitable<protocol::RealmPushStatus> { co_return co_await core->requestPushStatus(); };
    client.refreshPush = [core]() -> asio::awaitable<void> { co_await core->refreshPush(); };
    return client;
}

// No executor is set here, so each requestSystemRegistration takes the early failure branch in
// live().
Client Client::liveValue() {
    System system;
    system.settings = [](clients::MacNotificationSettingsAction action) {
        // Looked up for each outcome, so a sink installed after the client was built is still
        // found; without one the outcome is dropped.
        if (auto sink = clients::processAnnouncements().notificationSettings) {
            sink(std::move(action));
        }
    };
    return live(std::move(system), clients::RealmAppIO::live(), clients::APNSEnvironmentClient::production());
}

Client Client::testValue() {
    const auto report = [](const char* endpoint) {
        store::detail::reportUnimplemented(std::string("MacNotificationRegistrationClient.") + endpoint,
                                    base::SourceLocation::current());
    };
    Client client;
    // The second argument is the answer given after the report, which lets the caller carry on.
    // submitToken has none and throws instead.
    client.authorizationStatus = store::unimplemented<asio::awaitable<PushAuthorizationStatus>()>(
        "MacNotificationRegistrationClient.authorizationStatus", PushAuthorizationStatus::notDetermined);
    client.requestPermission = store::unimplemented<asio::awaitable<PushAuthorizationStatus>()>(
        "MacNotificationRegistrationClient.requestPermission", PushAuthorizationStatus::notDetermined);
    client.requestSystemRegistration = [report] { report("requestSystemRegistration"); };
    client.submitToken =
        store::unimplemented<asio::awaitable<void>(base::Bytes)>("MacNotificationRegistrationClient.submitToken");
    client.pushStatus = store::unimplemented<asio::awaitable<protocol::RealmPushStatus>()>(
        "MacNotificationRegistrationClient.pushStatus", protocol::RealmPushStatus::waiting);
    client.refreshPush = [report]() -> asio::awaitable<void> {
        report("refreshPush");
        // Makes the lambda a coroutine, so the report comes when the call is awaited.
        co_return;
    };
    return client;
}

}  // namespace velthor::app::notifications
