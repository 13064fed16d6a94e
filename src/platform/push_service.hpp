#pragma once
// Push registration with the system's push service (APNs on the original
// platform). Registration yields this device's push token with its APNs
// environment, or a typed failure. Linux has no APNs: the real backend answers
// the token of the app's push inbox (platform/push_inbox.hpp), to which the
// local broker stand-in delivers; tests use InMemoryPushService and feed the
// push registration machinery with tokens of their own.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velthor::platform {

enum class PushServiceErrorCode {
    unavailable,  // the platform offers no push service
    failed,       // the service refused or failed the registration
};

class PushServiceError : public PlatformError<PushServiceErrorCode> {
public:
    explicit PushServiceError(PushServiceErrorCode code);
};

// A successful registration: the device token and its environment
// ("production" or "sandbox").
struct PushRegistration {
    std::vector<std::uint8_t> deviceToken;
    std::string environment;

    bool operator==(const PushRegistration&) const = default;
};

class PushService {
public:
    virtual ~PushService() = default;

    // Registers for remote pushes; throws PushServiceError.
    virtual boost::asio::awaitable<PushRegistration> registerForRemoteNotifications() = 0;
};

// The Linux backend: the device token is the push inbox token naming
// `inboxSocketPath`, in the "production" environment. A path that no token can
// name (relative, too long) fails with PushServiceErrorCode::unavailable. Whether
// the inbox listens is the app's business: pushes that find nobody are lost, as
// they are when the device is offline.
class LinuxPushService final : public PushService {
public:
    explicit LinuxPushService(std::filesystem::path inboxSocketPath);
    boost::asio::awaitable<PushRegistration> registerForRemoteNotifications() override;

private:
    std::filesystem::path inboxSocketPath_;
};

// The test backend: answers the registration or the failure it was given
// (unavailable until one is set) and counts the calls. Thread safe.
class InMemoryPushService final : public PushService {
public:
    void setRegistration(PushRegistration registration);
    void setFailure(PushServiceErrorCode code);
    std::size_t registrationCount() const;

    boost::asio::awaitable<PushRegistration> registerForRemoteNotifications() override;

private:
    mutable std::mutex mutex_;
    std::optional<PushRegistration> registration_;
    PushServiceErrorCode failure_ = PushServiceErrorCode::unavailable;
    std::size_t calls_ = 0;
};

}  // namespace velthor::platform
