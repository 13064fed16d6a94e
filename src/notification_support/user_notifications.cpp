/*
 * Stores requests in memory under one mutex, which also guards the one-shot failure flag, so
 * adding, listing and arming a failure can come from different threads.
 */
#include "notification_support/user_notifications.hpp"

#include <stdexcept>

namespace velthor::notification_support {

boost::asio::awaitable<void> InMemoryNotificationCenter::add(NotificationRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (failNext_) {
            // Cleared before the throw, so just one `add` fails; its request is not stored.
            failNext_ = false;
            throw std::runtime_error("The notification centre refused the notification.");
        }
        added_.push_back(std::move(request));
    }
    co_return;
}

std::vector<NotificationRequest> InMemoryNotificationCenter::added() const {
    std::lock_guard lock(mutex_);
    return added_;
}

void InMemoryNotificationCenter::failNextAdd() {
    std::lock_guard lock(mutex_);
    failNext_ = true;
}

}  // namespace velthor::notification_support
