/*
 * Checks the vault sync client with its on-screen texts, and the APNs environment client. The sync
 * endpoints run on a test loop over a fake core that decodes and records each request, then
 * answers from a closure the test sets beforehand; assertions look at both the recorded call and
 * the decoded result. Replies are encoded with the schema's own codec, except where a wrong shape
 * is wanted. The environment tests need no loop, since that endpoint is a plain function.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/apns_environment_client.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "protocol/realm_request.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::clients {
namespace {

using namespace std::chrono_literals;
using protocol::MacCoreClientRole;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using platform::async::TestLoop;
using schema::VaultSyncFailure;

// The texts are written out here with the typographic apostrophe as it appears
// on screen, so that a change of a single byte shows.
TEST(VaultSyncTextsTest, EveryFailureHasItsFixedText) {
    const std::vector<std::pair<VaultSyncFailure, std::string>> table{
        {VaultSyncFailure::missingToken, "Add a 1Password service account token to sync vaults."},
        {VaultSyncFailure::invalidToken,
         "The saved token isn’t a supported 1Password service account token. Replace it and try again."},
        {VaultSyncFailure::tokenStorageUnavailable, "Velthor couldn’t read the service account token from its secret store."},
        {VaultSyncFailure::authenticationRejected,
         "1Password rejected the service account session. Check that the token is active and has vault access."},
        {VaultSyncFailure::networkUnavailable,
         "Velthor couldn’t reach 1Password. Check your connection and try again."},
        {VaultSyncFailure::incompatibleData,
         "Vault sync couldn’t verify the vault data. Any items already synced remain available."},
        {VaultSyncFailure::accessUnavailable, "Velthor couldn’t unlock the vault data or the local vault copy."},
        {VaultSyncFailure::setupUnavailable, "Velthor couldn’t open this device’s realm enrollment."},
        {VaultSyncFailure::replicaUnavailable, "Velthor couldn’t open or read its local vault copy."},
        {VaultSyncFailure::interrupted, "Vault sync was interrupted. Try again."},
        {VaultSyncFailure::other, "Vault sync couldn’t complete. Try again."},
    };
    // Ties the table to the enum: a failure added there without a row here stops the test. Only
    // the number is compared, so a duplicated row could hide a missing one.
    ASSERT_EQ(table.size(), schema::EnumTraits<VaultSyncFailure>::cases.size());
    for (const auto& [failure, text] : table) {
        EXPECT_EQ(userMessage(failure), text) << schema::rawValue(failure);
        // Rejects the straight ASCII apostrophe in each text, the likely slip when a text is
        // retyped.
        EXPECT_EQ(userMessage(failure).find('\''), std::string_view::npos) << schema::rawValue(failure);
    }
    // These bytes are the UTF-8 form of U+2019. Written as escapes, they check the apostrophe in
    // "couldn’t" even if an editor changed both this table and the texts in the same way.
    EXPECT_NE(std::string(userMessage(VaultSyncFailure::other)).find("\xE2\x80\x99"), std::string::npos);
}

// Only the deadline code has a text of its own. Other connection errors, an unrelated exception
// and even a cancellation share the background service text.
TEST(VaultSyncTextsTest, ThrownErrorsGetTheDeadlineOrTheBackgroundServiceText) {
    const std::string deadline = "Vault sync did not respond in time. Try again.";
    const std::string background = "Velthor’s background service couldn’t reply. Quit and reopen Velthor, then try again.";
    EXPECT_EQ(vaultSyncErrorMessage(MacCoreIPCError(MacCoreIPCErrorCode::deadline)), deadline);
    EXPECT_EQ(vaultSyncErrorMessage(MacCoreIPCError(MacCoreIPCErrorCode::unavailable)), background);
    EXPECT_EQ(vaultSyncErrorMessage(MacCoreIPCError(MacCoreIPCErrorCode::invalidRequest)), background);
    EXPECT_EQ(vaultSyncErrorMessage(std::runtime_error("any other failure")), background);
    EXPECT_EQ(vaultSyncErrorMessage(platform::async::TaskCancelled()), background);
}

// A stand-in for the core: records each request and answers from a script.
struct FakeCore {
    // What the fake keeps of one request: the decoded operation and domain, and the timeout and
    // role that travel beside the bytes.
    struct Call {
        std::string operation;
        std::string domain;
        std::optional<platform::async::Clock::Duration> timeout;
        MacCoreClientRole role;
    };
    std::vector<Call> calls;
    // Must be set before a request runs, since calling an empty std::function throws. Tests
    // replace it between calls on the same client.
    std::function<Bytes()> reply;

    // The closure captures this object, so the fake must outlive each client built over it.
    CorePerform perform() {
        return [this](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                      MacCoreClientRole role) -> boost::asio::awaitable<Bytes> {
            // Decoding with the protocol's own decoder lets tests compare names instead of
            // depending on the layout of the JSON.
            const auto decoded = protocol::MacRealmRequest::decode(request);
            // Recorded before the reply is produced, so a reply that throws still leaves its call
            // in the list.
            calls.push_back({std::string(decoded.operationName()), decoded.domain, timeout, role});
            co_return reply();
        };
    }
};

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RealmVaultSyncClientTest, EndpointsSendTheirOperationAsUiWithTheirTimeoutAndDecodeTheReply) {
    TestLoop loop;
    FakeCore core;
    const auto client = RealmVaultSyncClient::live(core.perform());

    core.reply = [] { return schema::encodeJsonData(schema::VaultSyncResult::failed(VaultSyncFailure::networkUnavailable)); };
    const auto result = loop.run(client.sync());
    EXPECT_EQ(result.failure(), VaultSyncFailure::networkUnavailable);  // a result, not an error

    schema::VaultSyncSnapshot snapshot;
    snapshot.confirmedEmpty = true;
    core.reply = [&] { return schema::encodeJsonData(snapshot); };
    EXPECT_EQ(loop.run(client.snapshot()), snapshot);

    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(core.calls.size(), 2U);
    EXPECT_EQ(core.calls[0].operation, "syncVaults");
    // The two endpoints have their own limits: 905 s for a whole sync and 5 s for reading the
    // snapshot.
    EXPECT_EQ(core.calls[0].timeout, std::optional<platform::async::Clock::Duration>(905s));
    EXPECT_EQ(core.calls[1].operation, "vaultSyncSnapshot");
    EXPECT_EQ(core.calls[1].timeout, std::optional<platform::async::Clock::Duration>(5s));
    for (const auto& call : core.calls) {
        EXPECT_EQ(call.domain, "realm");
        EXPECT_EQ(call.role, MacCoreClientRole::ui);
    }
}

TEST(RealmVaultSyncClientTest, TransportAndDecodingFailuresAreThrown) {
    TestLoop loop;
    FakeCore core;
    const auto client = RealmVaultSyncClient::live(core.perform());

    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not fit `reply`.
    core.reply = []() -> Bytes { throw MacCoreIPCError(MacCoreIPCErrorCode::deadline); };
    try {
        loop.run(client.snapshot());
        FAIL() << "the deadline was not thrown";
    } catch (const MacCoreIPCError& error) {
        EXPECT_EQ(error.code(), MacCoreIPCErrorCode::deadline);
        EXPECT_EQ(vaultSyncErrorMessage(error), "Vault sync did not respond in time. Try again.");
    }

    // Well-formed JSON with an unknown case, so it is the decoder that fails and not the parser.
    core.reply = [] { return textBytes(R"({"finished": {}})"); };
    try {
        loop.run(client.sync());
        FAIL() << "a reply of another shape was accepted";
    } catch (const schema::JsonDecodingError& error) {
        EXPECT_EQ(vaultSyncErrorMessage(error),
                  "Velthor’s background service couldn’t reply. Quit and reopen Velthor, then try again.");
    }
}

// The calling task is cancelled while the core works; the reply that arrives
// afterwards is dropped.
TEST(RealmVaultSyncClientTest, ACancelledCallerGetsTheCancellationEvenWhenTheReplyArrives) {
    TestLoop loop;
    FakeCore core;
    const auto client = RealmVaultSyncClient::live(core.perform());
    // Optional because the reply closure must refer to the task before it exists; it is filled in
    // by the spawn below.
    std::optional<platform::async::Task<schema::VaultSyncResult>> task;
    core.reply = [&] {
        // Cancelling from inside the reply fixes the order: the request has been sent, the
        // cancellation comes next, and the valid result returns last.
        task->cancel();
        return schema::encodeJsonData(schema::VaultSyncResult::failed(VaultSyncFailure::other));
    };
    // The coroutine must not reach the reply before emplace has stored the task, because the
    // closure dereferences it. The loop is driven only afterwards, by finish.
    task.emplace(platform::async::spawn(loop.executor(), client.sync()));
    EXPECT_THROW(loop.finish(*task), platform::async::TaskCancelled);
    // The call was recorded, so the cancellation did not simply stop the request from being sent.
    EXPECT_EQ(core.calls.size(), 1U);
}

// The two endpoints are inert in different ways: sync returns a failed result, while snapshot
// throws.
TEST(RealmVaultSyncClientTest, TheTestValueIsInert) {
    TestLoop loop;
    const auto client = RealmVaultSyncClient::testValue();
    EXPECT_EQ(loop.run(client.sync()).failure(), VaultSyncFailure::other);
    try {
        loop.run(client.snapshot());
        FAIL() << "the test snapshot answered";
    } catch (const MacCoreIPCError& error) {
        EXPECT_EQ(error.code(), MacCoreIPCErrorCode::unavailable);
    }
}

TEST(APNSEnvironmentClientTest, PreparedValuesAnswerOrFail) {
    EXPECT_EQ(APNSEnvironmentClient::production().current(), APNSEnvironment::production);
    EXPECT_EQ(APNSEnvironmentClient::sandbox().current(), APNSEnvironment::sandbox);
    EXPECT_EQ(rawValue(APNSEnvironmentClient::production().current()), "production");
    EXPECT_EQ(rawValue(APNSEnvironmentClient::sandbox().current()), "sandbox");
    // Creating these clients outside the try block also shows that they can be built without
    // failing; the error belongs to the call.
    for (const auto& client : {APNSEnvironmentClient::liveValue(), APNSEnvironmentClient::testValue()}) {
        try {
            client.current();
            FAIL() << "an unconfigured environment answered";
        } catch (const APNSEnvironmentError& error) {
            EXPECT_EQ(error.code(), APNSEnvironmentErrorCode::unconfigured);
        }
    }
}

TEST(APNSEnvironmentClientTest, AClientWithoutEndpointReportsAndFails) {
    store::testing::IssueCapture issues;
    // Registered before the call, because the endpoint reports the issue first and throws
    // afterwards.
    issues.expect("Unimplemented: 'APNSEnvironmentClient.current'");
    const APNSEnvironmentClient client;
    try {
        client.current();
        FAIL() << "the unimplemented endpoint answered";
    } catch (const store::UnimplementedEndpoint& error) {
        // The error carries just the last part of the name, while the reported issue has the full
        // "APNSEnvironmentClient.current".
        EXPECT_EQ(error.endpoint(), "current");
    }
}

TEST(APNSEnvironmentClientTest, OnlyTheTwoRawTextsAreEnvironments) {
    EXPECT_EQ(apnsEnvironment("production"), APNSEnvironment::production);
    EXPECT_EQ(apnsEnvironment("sandbox"), APNSEnvironment::sandbox);
    // Matching is exact: a change of case or a space at either end gives nothing, as does an
    // unknown word.
    for (const char* text : {"", "Production", "SANDBOX", "development", " production", "production "}) {
        EXPECT_EQ(apnsEnvironment(text), std::nullopt) << text;
    }
    // JSON uses the same raw texts, but an unknown one throws here where apnsEnvironment returns
    // an empty optional.
    EXPECT_EQ(schema::decodeJsonText<APNSEnvironment>(R"("sandbox")"), APNSEnvironment::sandbox);
    EXPECT_THROW(schema::decodeJsonText<APNSEnvironment>(R"("development")"), schema::JsonDecodingError);
    EXPECT_EQ(schema::encodeJsonText(APNSEnvironment::production), R"("production")");
}

}  // namespace
}  // namespace velthor::app::clients
