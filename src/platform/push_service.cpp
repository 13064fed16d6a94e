/*
 * Answers a push registration request either from the path of the app's push inbox socket or, in
 * the in-memory backend, from a result set beforehand. Both backends report refusal as a
 * PushServiceError thrown from the coroutine, so callers handle one error type.
 */
#include "platform/push_service.hpp"

#include "platform/push_inbox.hpp"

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

LinuxPushService::LinuxPushService(std::filesystem::path inboxSocketPath)
    : inboxSocketPath_(std::move(inboxSocketPath)) {}

boost::asio::awaitable<PushRegistration> LinuxPushService::registerForRemoteNotifications() {
    // An empty path is not absolute either, so it ends here as well.
    if (!inboxSocketPath_.is_absolute()) {
        throw PushServiceError(PushServiceErrorCode::unavailable);
    }
    base::Bytes token;
    try {
        token = pushInboxToken(inboxSocketPath_);
    } catch (const PushInboxError&) {
        // The cause held by the inbox error is dropped; callers see just the code.
        throw PushServiceError(PushServiceErrorCode::unavailable);
    }
    co_return PushRegistration{std::move(token), "production"};
}

void InMemoryPushService::setRegistration(PushRegistration registration) {
    std::lock_guard lock(mutex_);
    registration_ = std::move(registration);
}

void InMemoryPushService::setFailure(PushServiceErrorCode code) {
    std::lock_guard lock(mutex_);
    // registerForRemoteNotifications looks at failure_ only while no registration is held, so an
    // earlier registration has to go.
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
        // One lock covers the count, the registration and the failure, so a concurrent setter
        // cannot mix old and new state.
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
