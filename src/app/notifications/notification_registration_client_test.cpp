// The live push permission and registration client against the Linux push
// service and a stand-in core transport.

#include "app/notifications/notification_registration_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/store/testing/issue_capture.hpp"
#include "protocol/mac_core_identity.hpp"
#include "base/base64.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/push_inbox.hpp"

namespace velthor::app::notifications {
namespace {
namespace notification_registration_client_test {

using namespace std::chrono_literals;
using Client = MacNotificationRegistrationClient;
using platform::async::TestLoop;

struct SentRequest {
    nlohmann::json body;
    std::optional<platform::async::Clock::Duration> timeout;
    protocol::MacCoreClientRole role;
};

// Joins live clients to a recording transport and a test loop. Clients made here capture the
// fixture, and all of them write to the same settings and sent lists.
class NotificationRegistrationClientTest : public ::testing::Test {
protected:
    // A null service is allowed: the permission and core endpoints do not use it, and a
    // registration would report a failure.
    Client client(std::shared_ptr<platform::PushService> pushService) {
        Client::System system;
        system.executor = loop.executor();
        system.pushService = std::move(pushService);
        system.settings = [this](clients::MacNotificationSettingsAction action) {
            settings.push_back(std::move(action));
        };
        clients::RealmAppIO io;
        io.perform = [this](base::Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                            protocol::MacCoreClientRole role) -> asio::awaitable<base::Bytes> {
            // Recorded before the coreDown check, so a test can also inspect a request that then
            // failed.
            sent.push_back({nlohmann::json::parse(request), timeout, role});
            if (coreDown) throw protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
            co_return base::Bytes(reply.begin(), reply.end());
        };
        // Starting the core succeeds at once, so the outcome of a request depends on perform
        // alone.
        io.ensureCoreStarted = []() -> asio::awaitable<void> { co_return; };
        // An aliasing pointer with an empty owner: it points at the loop's clock without ever
        // deleting it, so the loop has to outlive the client.
        io.clock = std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock());
        return Client::live(std::move(system), std::move(io), clients::APNSEnvironmentClient::production());
    }

    TestLoop loop;
    std::vector<clients::MacNotificationSettingsAction> settings;
    std::vector<SentRequest> sent;
    bool coreDown = false;
    // Read when a request runs, so a test sets it before awaiting the endpoint. It has to hold
    // JSON text.
    std::string reply = "{}";
};

// Linux has no notification permission: pushes are set up whether or not a
// desktop notification server runs (the live client is not even told).
TEST_F(NotificationRegistrationClientTest, NoPermissionIsNeeded) {
    auto live = client(nullptr);
    EXPECT_EQ(loop.run(live.authorizationStatus()), PushAuthorizationStatus::authorized);
    EXPECT_EQ(loop.run(live.requestPermission()), PushAuthorizationStatus::authorized);
    EXPECT_TRUE(settings.empty()) << "asking for permission registers nothing";
    // The permission endpoints answer on their own, without a request to the core.
    EXPECT_TRUE(sent.empty());
}

// The registration yields the push inbox's token, handed on as the delegate would.
TEST_F(NotificationRegistrationClientTest, SystemRegistrationYieldsTheInboxToken) {
    const std::filesystem::path inbox = "/run/user/1000/velthor/me.qlx.velthor.app.push.sock";
    // The expected token below is computed from this same path, so the test compares two
    // derivations and needs no literal token.
    auto live = client(std::make_shared<platform::LinuxPushService>(inbox));
    live.requestSystemRegistration();
    // The registration is only queued on the loop's executor at this point; runUntilIdle() carries
    // it through to the settings callback.
    EXPECT_TRUE(settings.empty()) << "returns at once";
    loop.runUntilIdle();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0], clients::MacNotificationSettingsAction(
                               clients::notification_settings::SystemTokenReceived{platform::pushInboxToken(inbox)}));

    // Both clients write to the fixture's one list, so it is emptied for the count of 1 below to
    // cover the failing registration alone.
    settings.clear();
    auto failing = std::make_shared<platform::InMemoryPushService>();
    failing->setFailure(platform::PushServiceErrorCode::failed);
    auto refused = client(failing);
    refused.requestSystemRegistration();
    loop.runUntilIdle();
    // Exactly one action: a failed registration sends the failure and no token besides.
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0],
              clients::MacNotificationSettingsAction(clients::notification_settings::SystemRegistrationFailed{}));
}

TEST_F(NotificationRegistrationClientTest, CoreRequests) {
    auto live = client(nullptr);
    // Raw bytes cannot go into JSON as they are, so the request is checked against the base64 form
    // of these 32 bytes.
    const base::Bytes token(32, 0x5A);
    loop.run(live.submitToken(token));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["domain"], "realm");
    // Comes from the APNSEnvironmentClient that the fixture passes to live(), not from the
    // submitToken call.
    EXPECT_EQ(sent[0].body["operation"]["registerPush"]["environment"], "production");
    EXPECT_EQ(sent[0].body["operation"]["registerPush"]["token"], base::encodeBase64(token));
    EXPECT_EQ(sent[0].timeout, std::optional<platform::async::Clock::Duration>(60s));
    EXPECT_EQ(sent[0].role, protocol::MacCoreClientRole::ui);

    // The inner quotes belong to the reply: the status is a JSON string, and the bare word would
    // not parse.
    reply = "\"registered\"";
    EXPECT_EQ(loop.run(live.pushStatus()), protocol::RealmPushStatus::registered);
    // sent is not cleared between the calls, so the newest request is read from the back; here it
    // is the second.
    EXPECT_TRUE(sent.back().body["operation"].contains("pushStatus"));

    // From here on the transport throws after recording. The same failure is dropped by
    // refreshPush but reaches the caller of submitToken and pushStatus.
    coreDown = true;
    loop.run(live.refreshPush());  // returns normally without a core
    EXPECT_TRUE(sent.back().body["operation"].contains("refreshPush"));
    EXPECT_THROW(loop.run(live.submitToken(token)), protocol::MacCoreIPCError);
    EXPECT_THROW(loop.run(live.pushStatus()), protocol::MacCoreIPCError);
}

TEST(MacNotificationRegistrationClientTestValue, ReportsEveryEndpoint) {
    store::testing::IssueCapture issues;
    TestLoop loop;
    const Client client = Client::testValue();
    // All six reports are announced before the first call, and each endpoint is then used once, in
    // the same order.
    for (const char* endpoint : {"authorizationStatus", "requestPermission", "requestSystemRegistration",
                                 "submitToken", "pushStatus", "refreshPush"}) {
        issues.expect(std::string("Unimplemented: 'MacNotificationRegistrationClient.") + endpoint + "'");
    }
    EXPECT_EQ(loop.run(client.authorizationStatus()), PushAuthorizationStatus::notDetermined);
    EXPECT_EQ(loop.run(client.requestPermission()), PushAuthorizationStatus::notDetermined);
    // Returns nothing and throws nothing, so only the expected report shows that the call was
    // noticed.
    client.requestSystemRegistration();
    // An awaitable without a value has no fallback answer to give, so the failure shows as an
    // exception once it is awaited.
    EXPECT_THROW(loop.run(client.submitToken(base::Bytes{1})), store::UnimplementedEndpoint);
    EXPECT_EQ(loop.run(client.pushStatus()), protocol::RealmPushStatus::waiting);
    // Has to be run and not merely called, since the report is made inside the coroutine; it then
    // ends normally.
    loop.run(client.refreshPush());
}

}  // namespace notification_registration_client_test
}  // namespace
}  // namespace velthor::app::notifications
