/*
 * Drives the live setup client over recorded effects and checks what it sends, in which order, and
 * which errors come through. SetupEffects supplies the effects and one log shared by them all, so
 * the order between core requests, the core start and the enrollment service is visible. A
 * TestLoop runs each awaitable to its end and hands back its value or exception. The last test
 * covers the test value, which needs no effects.
 */
#include "app/onboarding/setup_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "enrollment/enrollment_error.hpp"
#include "protocol/realm_request.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/failures.hpp"

namespace velthor::app::onboarding {
namespace {
namespace setup_client_test {

using namespace std::chrono_literals;
using enrollment::EnrollmentAuthorizationError;
using enrollment::EnrollmentAuthorizationErrorCode;
using enrollment::MacEnrollmentVault;
using protocol::MacCoreClientRole;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using platform::async::TestLoop;
namespace op = protocol::realm_operation;

base::Bytes asBytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Every effect of the setup client, recorded in the order it happens; each
// answers from a script or throws what the test set.
struct SetupEffects {
    // One decoded core request with the timeout and role it was sent with, kept so that a test can
    // check more than the operation name in the log.
    struct CoreCall {
        protocol::MacRealmRequest request;
        std::optional<platform::async::Clock::Duration> timeout;
        MacCoreClientRole role;
    };
    std::vector<std::string> log;
    std::vector<CoreCall> coreCalls;
    // The default reply is empty; a test replaces it to answer by operation or to throw.
    std::function<base::Bytes(const protocol::MacRealmRequest&)> coreReply = [](const protocol::MacRealmRequest&) {
        return base::Bytes{};
    };
    std::exception_ptr startFailure;
    std::exception_ptr enrollRealmFailure;

    // The closures capture this, so the SetupEffects object must stay in place and outlive the
    // client made from them.
    RealmSetupIO io() {
        return RealmSetupIO{
            .perform = [this](base::Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                              MacCoreClientRole role) -> boost::asio::awaitable<base::Bytes> {
                // Decoding the bytes with the protocol's own decoder also checks that the client
                // sent a well-formed request.
                auto decoded = protocol::MacRealmRequest::decode(request);
                log.push_back("core:" + std::string(decoded.operationName()));
                // The call is recorded before the reply is made, so a coreReply that throws still
                // leaves its request in the log and in coreCalls.
                coreCalls.push_back({decoded, timeout, role});
                co_return coreReply(coreCalls.back().request);
            },
            .ensureCoreStarted = [this]() -> boost::asio::awaitable<void> {
                log.push_back("start");
                if (startFailure) std::rethrow_exception(startFailure);
                co_return;
            },
            .importToken = [this](base::SecretBytes token) -> boost::asio::awaitable<void> {
                // Logs only the length, which is enough to show that the token arrived and keeps
                // its bytes out of the test output.
                log.push_back("importToken:" + std::to_string(token.size()));
                co_return;
            },
            .removeToken = [this]() -> boost::asio::awaitable<void> {
                log.push_back("removeToken");
                co_return;
            },
            .checkCLI = [this]() -> boost::asio::awaitable<void> {
                log.push_back("checkCLI");
                throw EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::cliNotInstalled);
                // Never reached, but it makes the lambda a coroutine, so the error appears on
                // awaiting, as it would from a real service.
                co_return;
            },
            .listVaults = [this]() -> boost::asio::awaitable<std::vector<MacEnrollmentVault>> {
                log.push_back("listVaults");
                co_return std::vector<MacEnrollmentVault>{{"v1", "Private"}};
            },
            .enrollRealm = [this](std::string key, std::string vaultID, std::string title,
                                  bool canApprove) -> boost::asio::awaitable<std::string> {
                // All four arguments go into the entry, so an exchanged vault and title would show
                // as a different log line.
                log.push_back("enrollRealm:" + key + "," + vaultID + "," + title + "," + (canApprove ? "yes" : "no"));
                if (enrollRealmFailure) std::rethrow_exception(enrollRealmFailure);
                co_return R"({"enrollment":1})";
            },
        };
    }
};

// Sends the three plain core requests through one client and compares log, timeouts, role and
// payload. The log shows that publicKey and enrollDevice start the core first, while configure
// goes straight to the request.
TEST(RealmSetupClient, CoreRequestsCarryTheirOperationTimeoutAndRoleAndStartTheCoreWhereNeeded) {
    TestLoop loop;
    SetupEffects effects;
    effects.coreReply = [](const protocol::MacRealmRequest& request) {
        // The byte 0xFF cannot occur in UTF-8. The text result must hold the replacement character
        // in its place, bytes EF BF BD, with "2bNd" and "R4" around it intact.
        if (std::holds_alternative<op::PublicKey>(request.operation)) return asBytes("2bNd\xffR4");
        if (std::holds_alternative<op::EnrollApprover>(request.operation)) return asBytes(R"({"issued":true})");
        // Configure returns nothing, so its reply must have no effect whatever it holds.
        return asBytes("ignored");
    };
    const auto client = RealmSetupClient::live(effects.io());

    loop.run(client.configure(asBytes(R"({"doc":1})")));
    EXPECT_EQ(loop.run(client.publicKey()), "2bNd\xEF\xBF\xBDR4");
    EXPECT_EQ(loop.run(client.enrollDevice("devkey", {"approver", "auditor"})), R"({"issued":true})");

    EXPECT_EQ(effects.log, (std::vector<std::string>{"core:configure", "start", "core:publicKey", "start",
                                                     "core:enrollApprover"}));
    // An assertion that ends the test, because the loop and the lookups below index the three
    // calls directly.
    ASSERT_EQ(effects.coreCalls.size(), 3u);
    const std::vector<platform::async::Clock::Duration> timeouts{60s, 60s, 300s};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(effects.coreCalls[i].timeout, timeouts[i]) << i;
        EXPECT_EQ(effects.coreCalls[i].role, MacCoreClientRole::ui) << i;
        EXPECT_EQ(effects.coreCalls[i].request.domain, "realm") << i;
    }
    // A plain configure must carry the document unchanged and no root item; the enrollMac test
    // covers the form with one.
    EXPECT_EQ(std::get<op::Configure>(effects.coreCalls[0].request.operation),
              (op::Configure{asBytes(R"({"doc":1})"), std::nullopt}));
    EXPECT_EQ(std::get<op::EnrollApprover>(effects.coreCalls[2].request.operation),
              (op::EnrollApprover{"devkey", {"approver", "auditor"}}));
}

// Each case lists the exact log up to the step that fails. With a failing core start the log is
// just "start": no key is read, and neither the enrollment service nor configure is reached. With
// a failing service the key has been read, but nothing is configured.
TEST(RealmSetupClient, EnrollMacTakesTheKeyEnrollsAndConfiguresWithTheRootItemStoppingAtTheFirstError) {
    const struct {
        const char* name;
        bool startFails;
        bool enrollFails;
        std::vector<std::string> log;
    } cases[] = {
        {"success", false, false, {"start", "core:publicKey", "enrollRealm:key,vault-1,Root Title,yes", "core:configure"}},
        {"the key step fails", true, false, {"start"}},
        {"the enrollment service fails", false, true, {"start", "core:publicKey", "enrollRealm:key,vault-1,Root Title,yes"}},
    };
    for (const auto& c : cases) {
        TestLoop loop;
        SetupEffects effects;
        // Both core requests get this reply. It matters for publicKey, whose text must turn up as
        // the first argument of enrollRealm in the log.
        effects.coreReply = [](const protocol::MacRealmRequest&) { return asBytes("key"); };
        if (c.startFails) effects.startFailure = std::make_exception_ptr(MacCoreIPCError(MacCoreIPCErrorCode::unavailable));
        if (c.enrollFails) {
            effects.enrollRealmFailure =
                std::make_exception_ptr(EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::authorizationFailed));
        }
        const auto client = RealmSetupClient::live(effects.io());
        try {
            loop.run(client.enrollMac("vault-1", "Root Title"));
            // Reached only when enrollMac returned normally, which is right just for the success
            // case. Each handler below makes the matching check, so an error of the wrong step
            // fails the test as well.
            EXPECT_FALSE(c.startFails || c.enrollFails) << c.name;
        } catch (const MacCoreIPCError& error) {
            EXPECT_TRUE(c.startFails) << c.name;
            EXPECT_EQ(error.code(), MacCoreIPCErrorCode::unavailable);
        } catch (const EnrollmentAuthorizationError& error) {
            EXPECT_TRUE(c.enrollFails) << c.name;
            EXPECT_EQ(error.code(), EnrollmentAuthorizationErrorCode::authorizationFailed);
        }
        EXPECT_EQ(effects.log, c.log) << c.name;
        // Only the success case makes two core requests, publicKey and then configure, so the
        // payload is checked there alone; in the other cases the log comparison does the work.
        if (effects.coreCalls.size() == 2) {
            // The configured bytes are the enrollment service's answer, not the key reply, and the
            // root item has the title first and the vault second, the reverse of enrollMac's
            // arguments.
            EXPECT_EQ(std::get<op::Configure>(effects.coreCalls[1].request.operation),
                      (op::Configure{asBytes(R"({"enrollment":1})"), protocol::MacRealmRootItem{"Root Title", "vault-1"}}));
            EXPECT_EQ(effects.coreCalls[1].timeout, std::optional<platform::async::Clock::Duration>(60s));
        }
    }
}

// These endpoints add no step of their own: each leaves a single log entry, and an error comes out
// with its type and code unchanged. Configure is included to show the same for an enrollment
// failure raised by the core.
TEST(RealmSetupClient, TokenAndEnrollmentServiceEndpointsPassThroughWithTheirErrors) {
    TestLoop loop;
    SetupEffects effects;
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void, which does not fit coreReply.
    effects.coreReply = [](const protocol::MacRealmRequest&) -> base::Bytes {
        throw schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::forAnotherDevice);
    };
    const auto client = RealmSetupClient::live(effects.io());

    // Twelve bytes, which the log must report as "importToken:12".
    loop.run(client.importToken(base::SecretBytes(std::vector<std::uint8_t>(12, 7))));
    loop.run(client.removeToken());
    EXPECT_EQ(loop.run(client.listVaults()), (std::vector<MacEnrollmentVault>{{"v1", "Private"}}));
    try {
        loop.run(client.checkCLI());
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "checkCLI did not fail";
    } catch (const EnrollmentAuthorizationError& error) {
        EXPECT_EQ(error.code(), EnrollmentAuthorizationErrorCode::cliNotInstalled);
    }
    try {
        loop.run(client.configure(asBytes("{}")));
        FAIL() << "configure did not fail";
    } catch (const schema::RealmEnrollmentFailureError& error) {
        EXPECT_EQ(error.failure(), schema::RealmEnrollmentFailure::forAnotherDevice);
    }
    EXPECT_EQ(effects.log,
              (std::vector<std::string>{"importToken:12", "removeToken", "listVaults", "checkCLI", "core:configure"}));
}

// Each closure runs one endpoint to its end, because the error comes only when the awaitable is
// run, not when the endpoint is called.
TEST(RealmSetupClient, TheTestValueAnswersUnavailableFromEveryEndpoint) {
    TestLoop loop;
    const auto client = RealmSetupClient::testValue();
    const std::vector<std::function<void()>> calls{
        [&] { loop.run(client.configure({})); },
        [&] { loop.run(client.importToken({})); },
        [&] { loop.run(client.publicKey()); },
        [&] { loop.run(client.removeToken()); },
        [&] { loop.run(client.checkCLI()); },
        [&] { loop.run(client.enrollDevice("k", {"approver"})); },
        [&] { loop.run(client.enrollMac("v", "t")); },
        [&] { loop.run(client.listVaults()); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            // Does not end the test, unlike FAIL, so the remaining endpoints are still tried and
            // one run reports each that did not throw. The index in the message is the position in
            // the list above.
            ADD_FAILURE() << "endpoint " << i << " did not fail";
        } catch (const schema::RealmRequestError& error) {
            EXPECT_EQ(error.kind(), schema::RealmRequestError::Case::unavailable) << i;
        }
    }
}

}  // namespace setup_client_test
}  // namespace
}  // namespace velthor::app::onboarding
