#pragma once
// The notification service: one coordinator (2.5 s budget) whose render step asks
// the core for the verified preview of the realm request a push carries and
// renders it, and whose cleanup step does nothing. It keeps no state of its own;
// all it shows comes from the core and is verified again before it is shown
// (RealmNotificationContent::renderPreview). Whenever anything fails or takes too
// long, the push is delivered as it arrived.
//
// What crosses to the core, once per push whose "realm_request" and
// "realm_request_id" decode with an id of exactly 32 bytes: one request on the
// notification service's socket with the role notificationService,
//   {"domain":"realm","operation":{"previewNotification":{"packet":b64,"requestID":b64}}}
// with the budget (2.5 s, counted from the call) as its timeout; the reply is a
// MacRealmNotificationPreview {"origin","request","rootPublicKey"}.
//
// Cancellation: the coordinator cancels the worker at the deadline or at
// expiry, which cancels the core call; a late answer is dropped. The service
// must outlive nothing: its tasks hold the coordinator weakly, so destroying the
// service drops every push not yet delivered without calling its handler.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "protocol/mac_core_identity.hpp"
#include "base/bytes.hpp"
#include "notification_support/notification_content.hpp"
#include "notification_support/notification_service_coordinator.hpp"
#include "platform/async/clock.hpp"

namespace velthor::bellhop {

using base::Bytes;
using notification_support::NotificationContent;
using notification_support::NotificationRequest;
using Coordinator = notification_support::RealmNotificationServiceCoordinator;

// One core call with the shape of MacCoreConnection::perform: (request bytes,
// timeout, role) -> reply bytes, or fails.
using CorePerform = std::function<boost::asio::awaitable<Bytes>(
    Bytes request, std::optional<platform::async::Clock::Duration> timeout, protocol::MacCoreClientRole role)>;

// The preview request for (packet, 32-byte request id): encodes the
// previewNotification request, performs it with the delivery budget as timeout
// and the role notificationService, and decodes the reply. Fails with the
// encoding's, the call's or the decoding's error.
boost::asio::awaitable<notification_support::RealmNotificationContent::Preview> requestPreview(
    const CorePerform& perform, Bytes packet, Bytes requestID);

class RealmNotificationService {
public:
    // `continuousClock` times the budget and `wallClock` is the now against which
    // tokens are verified; both must outlive the service and its tasks.
    RealmNotificationService(boost::asio::any_io_executor executor, platform::async::Clock& continuousClock,
                             platform::async::Clock& wallClock, CorePerform perform);

    // Registers the push; `handler` is called exactly once, within the budget,
    // from whichever task delivers it. Returns at once.
    void didReceive(const NotificationRequest& request, Coordinator::ContentHandler handler);
    // Delivers every push not yet delivered, at once.
    void serviceExtensionTimeWillExpire();

private:
    std::shared_ptr<Coordinator> coordinator_;
};

}  // namespace velthor::bellhop
