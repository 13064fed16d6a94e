// The app's token client against the core's own token dispatcher (its
// admission and JSON), and the mapping of replies the dispatcher would not
// give; RealmAppIO's importToken and removeToken over it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/clients/app_token_client.hpp"
#include "app/clients/realm_app_client.hpp"
#include "core/runtime/token_domain.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::clients {
namespace {
namespace app_token_client_test {

using namespace std::chrono_literals;
using protocol::MacCoreClientRole;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using platform::async::TestLoop;
using protocol::ServiceAccountTokenError;
using protocol::ServiceAccountTokenErrorCode;

// The core side: the real token dispatcher over recorded token actions.
struct TokenCoreOfTest {
    // Declared first and so destroyed last: the dispatcher below is made over this loop's executor
    // and goes away before it.
    TestLoop loop;
    // Answer of the core's isPresent; it is read when the request runs, so a test can flip it
    // between two calls on one client.
    bool stored = false;
    std::optional<ServiceAccountTokenErrorCode> refusal;  // thrown by replace and remove
    std::vector<std::string> actions;                      // "replace <token>", "remove"
    // One entry for each call that reaches the transport, added before a reply or failure is
    // chosen. Its size therefore counts requests sent, including those that fail.
    std::vector<std::optional<platform::async::Clock::Duration>> timeouts;
    std::vector<MacCoreClientRole> roles;
    // Counts attempts to start the core, the failing ones included.
    int starts = 0;
    bool failStart = false;
    // When set, answers every request instead of the dispatcher.
    std::optional<std::string> scriptedReply;
    // When set, the connection fails with it instead.
    std::optional<MacCoreIPCErrorCode> scriptedFailure;
    std::shared_ptr<core::runtime::MacLocalTokenDispatcher> dispatcher;

    TokenCoreOfTest() {
        // Only isPresent is filled in, because the two mutations reach the dispatcher as separate
        // functions. Another endpoint of this client would fail as unimplemented if the dispatcher
        // used it.
        protocol::ServiceAccountTokenClient token = protocol::ServiceAccountTokenClient::unimplemented();
        token.isPresent = [this]() -> asio::awaitable<bool> { co_return stored; };
        dispatcher = core::runtime::MacLocalTokenDispatcher::make(
            loop.executor(),
            core::runtime::MacLocalTokenDispatcher::Dependencies{
                .token = std::move(token),
                .remove = [this]() -> asio::awaitable<void> {
                    // Recorded before the refusal is looked at, so a refused removal still appears
                    // in `actions`; replace does the same.
                    actions.push_back("remove");
                    if (refusal) throw ServiceAccountTokenError(*refusal);
                    co_return;
                },
                .replace = [this](base::SecretBytes token) -> asio::awaitable<void> {
                    actions.push_back("replace " + std::string(token.view()));
                    if (refusal) throw ServiceAccountTokenError(*refusal);
                    co_return;
                },
            });
    }

    // Both closures capture this object, so it must outlive the client. They read its fields on
    // each call, which lets a test change the script after the client is made.
    protocol::ServiceAccountTokenClient client() {
        CorePerform perform = [this](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                                     MacCoreClientRole role) -> asio::awaitable<Bytes> {
            timeouts.push_back(timeout);
            roles.push_back(role);
            // A scripted failure wins over a scripted reply, and either one keeps the request from
            // the dispatcher.
            if (scriptedFailure) {
                throw MacCoreIPCError(*scriptedFailure);
            }
            if (scriptedReply) {
                co_return Bytes(scriptedReply->begin(), scriptedReply->end());
            }
            co_return co_await dispatcher->handle(role, std::move(request));
        };
        return appServiceAccountTokenClient(std::move(perform), [this]() -> asio::awaitable<void> {
            // Counted before the failure is thrown, so that a test can tell a failed start from
            // one that was not tried.
            ++starts;
            if (failStart) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
            co_return;
        });
    }
};

// Passes only if `run` throws an Error with this code. Error has to be named at the call, since it
// appears only in the catch clause, while Code is deduced from the argument. An exception of an
// unrelated type is not caught here and leaves the helper, which fails the test.
template <class Error, class Code>
void expectErrorOfTest(const std::function<void()>& run, Code code, const std::string& name) {
    try {
        run();
        ADD_FAILURE() << name << ": no failure";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), code) << name;
    }
}

// Runs the endpoints through the real dispatcher, first on success and then with each token error
// set as the refusal.
TEST(AppTokenClientTest, EndpointsReachTheCoreTokenDomainAndReadItsReplies) {
    TokenCoreOfTest core;
    const auto client = core.client();

    core.stored = true;
    EXPECT_TRUE(core.loop.run(client.isPresent()));
    core.stored = false;
    EXPECT_FALSE(core.loop.run(client.isPresent()));
    core.loop.run(client.replace(base::SecretBytes(std::string_view("ops_token-one"))));
    core.loop.run(client.remove());
    // Only the two mutations are recorded; the two isPresent calls answer from `stored`. Hence two
    // actions here, against four starts, timeouts and roles below.
    EXPECT_EQ(core.actions, (std::vector<std::string>{"replace ops_token-one", "remove"}));
    EXPECT_EQ(core.starts, 4);
    EXPECT_EQ(core.timeouts, (std::vector<std::optional<platform::async::Clock::Duration>>(4, 60s)));
    EXPECT_EQ(core.roles, std::vector<MacCoreClientRole>(4, MacCoreClientRole::ui));

    // The core's token errors come back case for case, from both mutations.
    for (const auto code : {ServiceAccountTokenErrorCode::invalidToken, ServiceAccountTokenErrorCode::missingToken,
                            ServiceAccountTokenErrorCode::storageUnavailable}) {
        // The refusal is thrown inside the core's action, travels back as a reply and must come
        // out of the client as the same code.
        core.refusal = code;
        const std::string name = protocol::rawName(code);
        expectErrorOfTest<ServiceAccountTokenError>(
            [&] { core.loop.run(client.replace(base::SecretBytes(std::string_view("ops_x")))); }, code, name);
        expectErrorOfTest<ServiceAccountTokenError>([&] { core.loop.run(client.remove()); }, code, name);
    }
}

// Every endpoint against every kind of reply: "<deadline>" stands for a core
// that does not answer within the 60 s the connection was given.
TEST(AppTokenClientTest, RepliesMapAsEachEndpointSays) {
    // The same reply can mean different things. `present` with false gives "false" for isPresent
    // but "done" for replace, which discards any reply that decodes and is no token error.
    // `success` is "done" for replace and "unavailable" for isPresent, which needs the Bool.
    const struct {
        const char* reply;
        const char* endpoint;
        const char* outcome;  // "done", "true", "false", "unavailable", "deadline", "decoding", or the token error
    } rows[] = {
        {R"({"present":{"_0":true}})", "isPresent", "true"},
        {R"({"present":{"_0":false}})", "isPresent", "false"},
        {R"({"success":{}})", "isPresent", "unavailable"},
        {R"({"tokenError":{"_0":{"missingToken":{}}}})", "isPresent", "missingToken"},
        {R"({"success":{}})", "replace", "done"},
        {R"({"present":{"_0":false}})", "replace", "done"},
        {R"({"tokenError":{"_0":{"invalidToken":{}}}})", "replace", "invalidToken"},
        {R"({"tokenError":{"_0":{"storageUnavailable":{}}}})", "replace", "storageUnavailable"},
        {R"({"success":{}})", "remove", "done"},
        {R"({"present":{"_0":true}})", "remove", "done"},
        {R"({"tokenError":{"_0":{"missingToken":{}}}})", "remove", "missingToken"},
        {R"({"done":{}})", "remove", "decoding"},
        {R"({"present":{"_0":"yes"}})", "isPresent", "decoding"},
        {R"({"success":{},"present":{"_0":true}})", "isPresent", "decoding"},
        {"", "isPresent", "decoding"},
        {"<deadline>", "isPresent", "deadline"},
        {"<deadline>", "replace", "deadline"},
        {"<deadline>", "remove", "deadline"},
    };
    for (const auto& row : rows) {
        // A new core for each row keeps scripts from leaking into the next row and lets the
        // timeout check below expect exactly one entry.
        TokenCoreOfTest core;
        const std::string reply = row.reply;
        // The marker is not sent as reply bytes; it selects a failure thrown by the transport, as
        // a connection does when its time runs out.
        if (reply == "<deadline>") {
            core.scriptedFailure = MacCoreIPCErrorCode::deadline;
        } else {
            // An empty text still sets the optional, so the row with "" hands zero bytes to the
            // decoder instead of falling through to the dispatcher.
            core.scriptedReply = reply;
        }
        const auto client = core.client();
        const std::string endpoint = row.endpoint;
        std::string outcome;
        try {
            if (endpoint == "isPresent") {
                outcome = core.loop.run(client.isPresent()) ? "true" : "false";
            } else if (endpoint == "replace") {
                core.loop.run(client.replace(base::SecretBytes(std::string_view("ops_x"))));
                outcome = "done";
            } else {
                // Takes each endpoint name other than the two above, so a misspelt name in a row
                // would run remove.
                core.loop.run(client.remove());
                outcome = "done";
            }
        } catch (const MacCoreIPCError& error) {
            // Codes other than these two collapse into a text that no row expects, so such an
            // error fails the comparison and is not mistaken for a known outcome.
            outcome = error.code() == MacCoreIPCErrorCode::unavailable ? "unavailable"
                      : error.code() == MacCoreIPCErrorCode::deadline  ? "deadline"
                                                                        : "other ipc error";
        } catch (const ServiceAccountTokenError& error) {
            // The rows spell token errors by their raw names, so the code can be compared as text.
            outcome = protocol::rawName(error.code());
        } catch (const schema::JsonDecodingError&) {
            outcome = "decoding";
        }
        EXPECT_EQ(outcome, row.outcome) << row.endpoint << " " << row.reply;
        // A single entry of 60 s shows that the request went out once, with no second try after a
        // failure or an undecodable reply.
        EXPECT_EQ(core.timeouts, (std::vector<std::optional<platform::async::Clock::Duration>>{60s})) << row.reply;
    }
}

// Load runs first, while starting would still succeed, so the zero starts below come from load
// itself and not from a start that failed.
TEST(AppTokenClientTest, LoadAndAFailedStartSendNothing) {
    TokenCoreOfTest core;
    const auto client = core.client();
    expectErrorOfTest<MacCoreIPCError>([&] { core.loop.run(client.load()); }, MacCoreIPCErrorCode::unauthorized,
                                       "load");
    EXPECT_EQ(core.starts, 0);

    core.failStart = true;
    expectErrorOfTest<MacCoreIPCError>([&] { core.loop.run(client.isPresent()); }, MacCoreIPCErrorCode::unavailable,
                                       "isPresent");
    expectErrorOfTest<MacCoreIPCError>(
        [&] { core.loop.run(client.replace(base::SecretBytes(std::string_view("ops_x")))); },
        MacCoreIPCErrorCode::unavailable, "replace");
    expectErrorOfTest<MacCoreIPCError>([&] { core.loop.run(client.remove()); }, MacCoreIPCErrorCode::unavailable,
                                       "remove");
    // One attempt for each of the three calls: a failed start is not remembered, and the next call
    // tries again.
    EXPECT_EQ(core.starts, 3);
    // The transport records before it does anything else, so an empty list means that it was not
    // called at all.
    EXPECT_TRUE(core.timeouts.empty());
    EXPECT_TRUE(core.actions.empty());
}

// The two RealmAppIO functions take the client as an argument, so this core can record what they
// send without the live transport.
TEST(AppTokenClientTest, ImportAndRemoveGoThroughTheTokenClient) {
    TokenCoreOfTest core;
    const auto client = core.client();
    core.loop.run(RealmAppIO::importToken("ops_imported", client));
    core.loop.run(RealmAppIO::removeToken(client));
    EXPECT_EQ(core.actions, (std::vector<std::string>{"replace ops_imported", "remove"}));
    // The set refusal causes the error, not the text "bad": the recorded core action does not
    // examine the token.
    core.refusal = ServiceAccountTokenErrorCode::invalidToken;
    expectErrorOfTest<ServiceAccountTokenError>([&] { core.loop.run(RealmAppIO::importToken("bad", client)); },
                                                ServiceAccountTokenErrorCode::invalidToken, "importToken");
}

}  // namespace app_token_client_test
}  // namespace
}  // namespace velthor::app::clients
