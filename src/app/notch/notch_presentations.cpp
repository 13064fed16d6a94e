/*
 * Connects the notch controller to the presentation coordinator in both directions. What the
 * controller shows is turned into observations and handed to the coordinator together with the
 * requests and the time. For an observation, the coordinator can call the sender made here, which
 * encodes a receipt and passes it to the core.
 */
#include "app/notch/notch_presentations.hpp"

#include <chrono>

#include "protocol/realm_request.hpp"

namespace velthor::app::notch {

namespace {

// A coroutine of its own with its arguments in its frame, so a receipt in
// flight does not depend on the function object that started it.
boost::asio::awaitable<void> sendNotchReceipt(clients::CorePerform perform,
                                              activity::RealmPresentationCoordinator::Observation observation) {
    const protocol::MacRealmRequest request(
        protocol::realm_operation::ReportPresentation{observation.identity.requestID, observation.identity.digest});
    base::Bytes bytes = request.encoded();
    const std::optional<platform::async::Clock::Duration> deadline = std::chrono::seconds(5);
    // The reply is dropped, but an exception from the call passes on to whoever awaits the
    // receipt.
    co_await perform(std::move(bytes), deadline, protocol::MacCoreClientRole::ui);
}

}  // namespace

activity::RealmPresentationCoordinator::SendReceipt presentationReceiptSender(clients::CorePerform perform) {
    return [perform = std::move(perform)](activity::RealmPresentationCoordinator::Observation observation) {
        // Copies the callable for each receipt, so one sender can serve many.
        return sendNotchReceipt(perform, std::move(observation));
    };
}

void attachPresentations(MacNotchEnvironment& environment,
                         std::shared_ptr<activity::RealmPresentationCoordinator> coordinator) {
    // Both callbacks share ownership, so the coordinator lives at least as long as either of them.
    environment.observePresentation = [coordinator](std::vector<schema::RealmPresentationRequest> shown,
                                                    std::int64_t now) {
        activity::RealmPresentationCoordinator::Observations observations;
        for (const auto& request : shown) {
            observations.insert(activity::RealmPresentationCoordinator::Observation{
                std::string(kNotchSurface), Identity{request.requestID, request.digest}});
        }
        coordinator->observe(std::move(observations), std::move(shown), now);
    };
    environment.stopPresentation = [coordinator] { coordinator->stop(); };
}

}  // namespace velthor::app::notch
