/*
 * Drives both push backends through a test loop and compares the error code or registration that
 * comes out.
 */
#include "platform/push_service.hpp"

#include <gtest/gtest.h>

#include "platform/async/test_loop.hpp"

namespace velthor::platform {
namespace {

PushServiceErrorCode failureOf(async::TestLoop& loop, PushService& service) {
    try {
        loop.run(service.registerForRemoteNotifications());
    } catch (const PushServiceError& error) {
        return error.code();
    }
    // Reached when the registration succeeds; an exception of another type leaves this helper and
    // fails the test by itself.
    ADD_FAILURE() << "the registration did not fail";
    return PushServiceErrorCode::failed;
}

TEST(PushServiceTest, LinuxRegistrationIsUnavailableWhenNoInboxTokenNamesThePath) {
    async::TestLoop loop;
    LinuxPushService relative("velthor/me.qlx.velthor.app.push.sock");
    EXPECT_EQ(failureOf(loop, relative), PushServiceErrorCode::unavailable);
    // This path is absolute, so it passes the first check and is refused when the token is made.
    LinuxPushService tooLong("/" + std::string(200, 'x') + "/me.qlx.velthor.app.push.sock");
    EXPECT_EQ(failureOf(loop, tooLong), PushServiceErrorCode::unavailable);
}

TEST(PushServiceTest, TheTestBackendAnswersWhatItWasGiven) {
    async::TestLoop loop;
    InMemoryPushService service;
    EXPECT_EQ(failureOf(loop, service), PushServiceErrorCode::unavailable);
    const PushRegistration registration{std::vector<std::uint8_t>(32, 0x5a), "sandbox"};
    service.setRegistration(registration);
    EXPECT_EQ(loop.run(service.registerForRemoteNotifications()), registration);
    service.setFailure(PushServiceErrorCode::failed);
    EXPECT_EQ(failureOf(loop, service), PushServiceErrorCode::failed);
    // Failed calls count too: two failures and one success make 3.
    EXPECT_EQ(service.registrationCount(), 3u);
}

}  // namespace
}  // namespace velthor::platform
