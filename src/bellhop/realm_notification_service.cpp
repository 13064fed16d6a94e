/*
 * Joins the delivery coordinator to the core. A push given to the service goes to the coordinator,
 * which runs the render step built in the constructor. That step hands renderPreview a function
 * that asks the core through requestPreview, and the content it returns goes back to the
 * coordinator for delivery. An error from the call or from decoding the reply leaves
 * requestPreview as an exception.
 */
#include "bellhop/realm_notification_service.hpp"

#include <utility>

#include "protocol/realm_reply.hpp"
#include "protocol/realm_request.hpp"
#include "schema/json_codec.hpp"

namespace velthor::bellhop {

namespace asio = boost::asio;
namespace Content = notification_support::RealmNotificationContent;

// The coroutine keeps only a reference to `perform`, so the caller must keep the function alive
// until the awaitable has finished.
asio::awaitable<Content::Preview> requestPreview(const CorePerform& perform, Bytes packet, Bytes requestID) {
    const protocol::MacRealmRequest request(protocol::realm_operation::PreviewNotification{std::move(packet), std::move(requestID)});
    Bytes encoded = request.encoded();
    const Bytes reply = co_await perform(std::move(encoded), Coordinator::deliveryBudget,
                                         protocol::MacCoreClientRole::notificationService);
    auto preview = schema::decodeJsonData<protocol::MacRealmNotificationPreview>(reply);
    co_return Content::Preview{std::move(preview.request), std::move(preview.rootPublicKey),
                               std::move(preview.origin)};
}

RealmNotificationService::RealmNotificationService(asio::any_io_executor executor,
                                                   platform::async::Clock& continuousClock,
                                                   platform::async::Clock& wallClock, CorePerform perform) {
    // Shared ownership lets the render closure and each preview function made from it use one
    // CorePerform, even when the closures are copied.
    auto sharedPerform = std::make_shared<const CorePerform>(std::move(perform));
    Coordinator::Render render = [sharedPerform, &wallClock](NotificationContent content)
        -> asio::awaitable<NotificationContent> {
        Content::PreviewFunction preview = [sharedPerform](Bytes packet, Bytes requestID) {
            return requestPreview(*sharedPerform, std::move(packet), std::move(requestID));
        };
        co_return co_await Content::renderPreview(std::move(content), std::move(preview), wallClock);
    };
    // The coordinator takes a cleanup step, so one that finishes at once is supplied.
    Coordinator::Cleanup cleanup = [](std::optional<std::string>, Coordinator::Instant,
                                      Coordinator::CleanupScope) -> asio::awaitable<void> { co_return; };
    coordinator_ = Coordinator::make(std::move(executor), continuousClock, Coordinator::deliveryBudget,
                                     std::move(render), std::move(cleanup));
}

void RealmNotificationService::didReceive(const NotificationRequest& request, Coordinator::ContentHandler handler) {
    coordinator_->didReceive(request, std::move(handler));
}

void RealmNotificationService::serviceExtensionTimeWillExpire() { coordinator_->serviceExtensionTimeWillExpire(); }

}  // namespace velthor::bellhop
