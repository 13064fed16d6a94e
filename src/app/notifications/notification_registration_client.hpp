#pragma once
// The one client between the notification settings feature and everything
// outside it: the notification permission, the registration for pushes, and the
// core's push registration (key "macNotificationRegistration").
//
// Linux has no notification permission: both permission endpoints answer
// "authorized", whether or not a desktop notification server runs, so pushes
// reach this app either way (without a server there are only no banners; the
// card and the window still show requests, and the notification settings
// say so). The registration for pushes is the push inbox: requestSystemRegistration
// starts the push service's registration and hands its outcome to the feature
// the way the application delegate would, the inbox token as
// systemTokenReceived, a failure as systemRegistrationFailed.
//
// Endpoints, live:
//   authorizationStatus        authorized; never fails
//   requestPermission          authorized; never registers for pushes
//   requestSystemRegistration  returns at once; the outcome comes as an action
//   submitToken(token)         registerPush with the token and the APNs
//                              environment client's environment ("production"
//                              in the app), role ui, 60 s; failures thrown
//   pushStatus                 pushStatus, 60 s, the reply one RealmPushStatus;
//                              failures thrown
//   refreshPush                refreshPush, 60 s; the reply and failures dropped
// The test value reports "Unimplemented: 'MacNotificationRegistrationClient.<endpoint>'"
// for each use and then answers notDetermined (the two permission endpoints),
// waiting (pushStatus), nothing (requestSystemRegistration, refreshPush) or
// fails with UnimplementedEndpoint (submitToken).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "app/clients/apns_environment_client.hpp"
#include "app/clients/notification_settings_action.hpp"
#include "app/clients/realm_app_client.hpp"
#include "app/store/dependencies.hpp"
#include "protocol/realm_push_status.hpp"
#include "base/bytes.hpp"
#include "platform/push_service.hpp"

namespace velthor::app::notifications {

namespace asio = boost::asio;

enum class PushAuthorizationStatus { authorized, denied, notDetermined };

struct MacNotificationRegistrationClient {
    using Value = MacNotificationRegistrationClient;
    static constexpr std::string_view name = "macNotificationRegistration";

    std::function<asio::awaitable<PushAuthorizationStatus>()> authorizationStatus;
    std::function<asio::awaitable<PushAuthorizationStatus>()> requestPermission;
    std::function<void()> requestSystemRegistration;
    std::function<asio::awaitable<void>(base::Bytes token)> submitToken;
    std::function<asio::awaitable<protocol::RealmPushStatus>()> pushStatus;
    std::function<asio::awaitable<void>()> refreshPush;

    // What the live client reaches on this desktop.
    struct System {
        // Runs the push registrations that requestSystemRegistration starts.
        asio::any_io_executor executor;
        std::shared_ptr<platform::PushService> pushService;
        // Where the outcome of a registration goes (the app store's
        // notification settings); called on `executor`.
        std::function<void(clients::MacNotificationSettingsAction)> settings;
    };

    // `io` reaches the core; `environment` names the tokens' APNs environment.
    static MacNotificationRegistrationClient live(System system, clients::RealmAppIO io,
                                                  clients::APNSEnvironmentClient environment);
    // The live client of a process that installed nothing: no push service is
    // known (a registration reports a failure through the process's settings
    // sink); the core endpoints are live with the "production" environment. The
    // app installs live() with its push inbox and executor instead.
    static MacNotificationRegistrationClient liveValue();
    static MacNotificationRegistrationClient testValue();
};

}  // namespace velthor::app::notifications
