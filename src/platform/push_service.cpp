#include "platform/push_service.hpp"

namespace velthor::platform {

namespace {

const char* describe(PushServiceErrorCode code) {
    switch (code) {
        case PushServiceErrorCode::unavailable:
            return "Push notifications are not available on this platform.";
        case PushServiceErrorCode::failed:
            return "The push registration failed.";
    }
    return "The push registration failed.";
}

}  // namespace

PushServiceError::PushServiceError(PushServiceErrorCode code) : PlatformError(code, describe(code)) {}

boost::asio::awaitable<PushRegistration> LinuxPushService::registerForRemoteNotifications() {
    throw PushServiceError(PushServiceErrorCode::unavailable);
    co_return PushRegistration{};  // makes this a coroutine: the failure is the awaiter's
}

void InMemoryPushService::setRegistration(PushRegistration registration) {
    std::lock_guard lock(mutex_);
    registration_ = std::move(registration);
}

void InMemoryPushService::setFailure(PushServiceErrorCode code) {
    std::lock_guard lock(mutex_);
    registration_.reset();
    failure_ = code;
}

std::size_t InMemoryPushService::registrationCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

boost::asio::awaitable<PushRegistration> InMemoryPushService::registerForRemoteNotifications() {
    std::optional<PushRegistration> answer;
    PushServiceErrorCode failure = PushServiceErrorCode::unavailable;
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        answer = registration_;
        failure = failure_;
    }
    if (!answer) {
        throw PushServiceError(failure);
    }
    co_return *answer;
}

}  // namespace velthor::platform
