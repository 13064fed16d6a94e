/*
 * Bridges tokens to std::stop_callback registrations and to the TaskCancelled exception.
 */
#include "platform/async/cancellation.hpp"

#include "platform/async/errors.hpp"

namespace velthor::platform::async {

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    // Calling an empty function would throw under noexcept and terminate.
    if (!token_.stop_possible() || !callback) {
        return {};
    }
    // std::stop_callback is immovable; holding it by pointer lets registrations move.
    return CancellationRegistration(
        std::make_unique<CancellationRegistration::Callback>(token_, std::move(callback)));
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) {
        throw TaskCancelled();
    }
}

}  // namespace velthor::platform::async
