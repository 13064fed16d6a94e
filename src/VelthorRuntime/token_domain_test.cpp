// The "token" domain: its JSON with the one-key enumerations, the
// dispatcher's admission order, its exclusive mutations, and the replace
// action's order around the runtime's leases and push.

#include <gtest/gtest.h>

#include "VelthorRuntime/token_domain.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::runtime {
namespace {

namespace async = platform::async;
using ipc::MacCoreClientRole;
using ipc::MacCoreIPCError;
using ipc::MacCoreIPCErrorCode;

// The tests feed JSON bytes to the token codec and to a MacLocalTokenDispatcher, and compare
// replies, thrown errors and runtime calls as plain strings. In the fixture a request goes through
// start(), which spawns dispatcher->handle() on the test loop, and outcome(), which drives that
// loop and turns the result into text. The dispatcher, the token client and the test share one
// in-memory storage, the `enrolled` realm and a FakeRuntime whose event list records the order of
// calls. A request parked inside the runtime is finished by resuming `held` and asking outcome()
// again.
const std::string kDomainToken = "ops_first-token";
const std::string kNewToken = "ops_second-token";

base::Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string textOf(const base::Bytes& bytes) {
    return std::string(base::asText(bytes));
}

// Goes through the production encoder, so the dispatcher tests lean on the literal comparison in
// the first JSON test to pin what this produces.
std::string replaceRequest(std::string_view token) {
    MacTokenRequest request{.domain = "token", .operation = token_operation::Replace{SecretBytes(token)}};
    return std::string(encodeMacTokenRequest(request).view());
}

TEST(TokenDomainJSON, RequestsAndRepliesRoundTripInTheirOneKeyForms) {
    // The token travels as padded Base64 of its bytes: "ops" gives "b3Bz", and the two bytes left
    // over, "_x", give "X3g=".
    EXPECT_EQ(replaceRequest("ops_x"), R"({"domain":"token","operation":{"replace":{"_0":"b3BzX3g="}}})");
    const auto decoded = decodeMacTokenRequest(base::asBytes(replaceRequest(kDomainToken)));
    // ASSERT rather than EXPECT, since std::get on the next line would throw if another
    // alternative were held.
    ASSERT_TRUE(std::holds_alternative<token_operation::Replace>(decoded.operation));
    EXPECT_EQ(std::get<token_operation::Replace>(decoded.operation).token.view(), kDomainToken);

    const struct {
        MacTokenReply reply;
        const char* json;
    } replies[] = {
        {token_reply::Present{true}, R"({"present":{"_0":true}})"},
        {token_reply::Success{}, R"({"success":{}})"},
        {token_reply::TokenError{ServiceAccountTokenErrorCode::invalidToken}, R"({"tokenError":{"_0":{"invalidToken":{}}}})"},
        {token_reply::TokenError{ServiceAccountTokenErrorCode::storageUnavailable},
         R"({"tokenError":{"_0":{"storageUnavailable":{}}}})"},
    };
    // One literal serves both directions, so encoder and decoder cannot drift apart together
    // without a row failing.
    for (const auto& c : replies) {
        EXPECT_EQ(textOf(encodeMacTokenReply(c.reply)), c.json);
        EXPECT_EQ(decodeMacTokenReply(base::asBytes(std::string_view(c.json))), c.reply) << c.json;
    }
    // On its own the error has the bare one-key form; inside a reply the same object sits under
    // "tokenError" and "_0".
    EXPECT_EQ(encodeServiceAccountTokenError(ServiceAccountTokenErrorCode::missingToken), R"({"missingToken":{}})");
}

TEST(TokenDomainJSON, DecodingFailuresAndTheirTexts) {
    using Kind = schema::JsonDecodingError::Kind;
    // The count is of recognised keys only. "delete" with "isPresent" gives two and fails,
    // "remove" alone gives none and fails with the same text, while "delete" beside the unknown
    // "note" still counts one and decodes.
    const std::string kWrongKeys = "Invalid number of keys found, expected one.";
    const struct {
        const char* json;
        std::optional<Kind> kind;  // none: decodes
        // Empty means the text is not compared for that row, only the kind.
        std::string description;
    } cases[] = {
        {R"({"domain":"token","operation":{"delete":{},"isPresent":{}}})", Kind::typeMismatch, kWrongKeys},
        {R"({"domain":"token","operation":{}})", Kind::typeMismatch, kWrongKeys},
        {R"({"domain":"token","operation":{"remove":{}}})", Kind::typeMismatch, kWrongKeys},
        {R"({"domain":"token","operation":{"delete":{},"note":1}})", std::nullopt, ""},
        {R"({"domain":"token","operation":{"delete":true}})", Kind::typeMismatch, ""},
        {R"({"domain":"token","operation":{"replace":{}}})", Kind::keyNotFound, ""},
        {R"({"domain":"token","operation":{"replace":{"_0":"b3B-X3g"}}})", Kind::dataCorrupted,
         "Encountered Data is not valid Base64."},
        {R"({"operation":{"isPresent":{}}})", Kind::keyNotFound, ""},
        {R"({"domain":"token"})", Kind::keyNotFound, ""},
        {"not json", Kind::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        try {
            (void)decodeMacTokenRequest(base::asBytes(std::string_view(c.json)));
            // Reached only when decoding returned, so a row that names a kind fails here.
            EXPECT_FALSE(c.kind) << c.json;
        } catch (const schema::JsonDecodingError& error) {
            // Stops the test before the empty optional would be dereferenced on the next line. An
            // exception of another type is not caught and fails the test through gtest.
            ASSERT_TRUE(c.kind) << c.json;
            EXPECT_EQ(error.kind(), *c.kind) << c.json;
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description) << c.json;
            }
        }
    }
    try {
        (void)decodeServiceAccountTokenError(R"({"invalidToken":{},"missingToken":{}})");
        // Without this a successful decode would pass unnoticed, because the check on the text
        // sits in the catch block.
        ADD_FAILURE() << "two cases decoded";
    } catch (const schema::JsonDecodingError& error) {
        EXPECT_EQ(error.description(), kWrongKeys);
    }
}

// The realm runtime's token state; while `holdLeases` is set each lease
// invalidation waits until the test resumes it.
class FakeRuntime final : public RealmTokenRuntime {
public:
    bool configurationChanging() const override { return changing; }
    bool tokenMutationInProgress() const override { return mutation; }
    // Both edges of the flag are recorded, so a test can see what ran between "mark" and "unmark"
    // and that the mark was taken back.
    void setTokenMutationInProgress(bool running) override {
        mutation = running;
        events.push_back(running ? "mark" : "unmark");
    }
    void clearSnapshotDownload() override { events.push_back("dropSnapshot"); }
    // The event and the emptied leases are visible before the wait begins, so a test can look at
    // them while the caller is still parked here.
    asio::awaitable<void> invalidateSSHLeases() override {
        events.push_back("invalidate");
        leases = 0;
        if (holdLeases) {
            // Parks the caller by moving its continuation into `held`. There is one slot, so only
            // one invalidation can be held at a time.
            auto keep = [this](async::Continuation<void> resume) { held = std::move(resume); };
            co_await async::withContinuation<void>(keep);
        }
    }
    void refreshPush() override { events.push_back("pushRefresh"); }
    asio::awaitable<void> connectPush() override {
        events.push_back("connectPush");
        throw std::runtime_error("no identity");
        // Never reached, but it makes the function a coroutine: the event and the exception then
        // come when the caller awaits it, not at the call itself.
        co_return;
    }

    bool changing = false;
    bool mutation = false;
    bool holdLeases = false;
    // Starts above zero so that a zero afterwards proves an invalidation ran.
    int leases = 3;
    async::Continuation<void> held;
    std::vector<std::string> events;
};

class TokenDispatcherTest : public ::testing::Test {
protected:
    TokenDispatcherTest() {
        // The realm is read from `enrolled` through `this` at the time of each call, so a test can
        // change or reset it after the dispatcher was built.
        ServiceAccountTokenClient client = ServiceAccountTokenClient::live(
            [this]() -> asio::awaitable<std::optional<std::string>> { co_return enrolled; },
            RealmApprovalTokens::live(storage));
        // The coroutine reads `runtime` and `client` through the closure, not from its own frame,
        // so the closure must outlive a running replace. It is moved into the dispatcher's
        // dependencies below.
        auto replace = [this, client](SecretBytes token) -> asio::awaitable<void> {
            co_await replaceServiceAccountToken(runtime, client, std::move(token));
        };
        dispatcher = MacLocalTokenDispatcher::make(
            loop.executor(), {.token = client, .remove = client.remove, .replace = std::move(replace)});
    }

    async::Task<base::Bytes> start(std::string_view json, MacCoreClientRole role = MacCoreClientRole::ui) {
        // The JSON is copied into the closure because callers pass temporaries: in
        // `start(replaceRequest(...))` the string dies with the statement while the task may still
        // be waiting.
        auto body = [this, role, request = bytesOf(json)]() -> asio::awaitable<base::Bytes> {
            co_return co_await dispatcher->handle(role, request);
        };
        return async::spawn(loop.executor(), std::move(body));
    }
    // The reply's JSON, or the thrown error: "ipc:<case>" or "json".
    std::string outcome(async::Task<base::Bytes>& task) {
        // Runs everything that can run now. A task still unfinished is parked on something the
        // test controls, and since it is taken by reference the same task can be asked again after
        // a resume.
        loop.runUntilIdle();
        if (!task.isFinished()) {
            return "waiting";
        }
        // takeResult() rethrows what the handler threw, so refusals are compared as strings just
        // like replies.
        try {
            return textOf(task.takeResult());
        } catch (const MacCoreIPCError& error) {
            return "ipc:" + std::to_string(error.rawValue());
        } catch (const schema::JsonDecodingError&) {
            return "json";
        } catch (const schema::RealmRequestError&) {
            // Every RealmRequestError gives this one text; its case is not looked at. It stays
            // distinct from "ipc:0", which tells the runtime's refusal from the dispatcher's own.
            return "realm:unavailable";
        }
    }
    std::string handle(std::string_view json, MacCoreClientRole role = MacCoreClientRole::ui) {
        auto task = start(json, role);
        return outcome(task);
    }
    // Reads the storage directly, past the dispatcher, so it works for a realm that is no longer
    // enrolled.
    std::optional<std::string> stored(const std::string& realm) {
        auto token = storage->read(realm);
        return token ? std::optional<std::string>(std::string(token->view())) : std::nullopt;
    }

    // These are the texts outcome() builds from the raw values of the IPC error codes, so
    // renumbering the codes breaks the comparisons.
    const std::string unauthorized = "ipc:1";
    const std::string invalidRequest = "ipc:2";
    const std::string unavailable = "ipc:0";
    async::TestLoop loop;
    platform::InMemorySecretStore store;
    // Members are initialised in declaration order, so `store` must stay above this line. The
    // dispatcher comes last and is therefore destroyed before the runtime and storage it works on.
    std::shared_ptr<ServiceAccountTokenStorage> storage =
        std::make_shared<ServiceAccountTokenStorage>(ServiceAccountTokenStorage::Items::secretStore(store));
    std::optional<std::string> enrolled = "R";
    FakeRuntime runtime;
    std::shared_ptr<MacLocalTokenDispatcher> dispatcher;
};

TEST_F(TokenDispatcherTest, RoleThenSizeThenDecodingThenDomain) {
    const std::string isPresent = R"({"domain":"token","operation":{"isPresent":{}}})";
    for (const auto role : {MacCoreClientRole::sshAgent, MacCoreClientRole::requester,
                            MacCoreClientRole::notificationService}) {
        EXPECT_EQ(handle(replaceRequest(kDomainToken), role), unauthorized);
        // This request is too large as well, yet the answer is still "unauthorized", which shows
        // that the role is checked before the size.
        EXPECT_EQ(handle(std::string(ipc::MacCoreIdentity::maximumMessageBytes + 1, ' '), role), unauthorized);
    }
    EXPECT_FALSE(stored("R"));
    EXPECT_TRUE(runtime.events.empty());

    // Trailing spaces are legal JSON, so padding brings a valid request to exactly the maximum
    // size. One more space then fails on size alone.
    std::string exact = isPresent;
    exact.resize(ipc::MacCoreIdentity::maximumMessageBytes, ' ');
    EXPECT_EQ(handle(exact), R"({"present":{"_0":false}})");
    EXPECT_EQ(handle(exact + " "), invalidRequest);
    // Small enough to pass the size check but without the required keys, so it fails in decoding.
    // The next two decode and fail on the domain, which is compared with case.
    EXPECT_EQ(handle("{}"), "json");
    EXPECT_EQ(handle(R"({"domain":"Token","operation":{"isPresent":{}}})"), invalidRequest);
    EXPECT_EQ(handle(R"({"domain":"realm","operation":{"delete":{}}})"), invalidRequest);
}

TEST_F(TokenDispatcherTest, ReplaceInvalidatesAroundTheWriteAndRefreshesPush) {
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), R"({"success":{}})");
    EXPECT_EQ(stored("R"), kDomainToken);
    // The write to storage leaves no event, so the list shows only the runtime's calls.
    // connectPush() throws in the fake, and the reply above is a success all the same.
    EXPECT_EQ(runtime.events, (std::vector<std::string>{"mark", "dropSnapshot", "invalidate", "invalidate", "unmark",
                                                        "pushRefresh", "connectPush"}));
    EXPECT_FALSE(runtime.mutation);
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"isPresent":{}}})"), R"({"present":{"_0":true}})");
}

TEST_F(TokenDispatcherTest, AnInvalidTokenIsAnsweredAndStillEmptiesTheLeases) {
    // Puts a valid token in place first, so the checks below can tell "kept the old token" from
    // "never stored one".
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), R"({"success":{}})");
    runtime.events.clear();
    runtime.leases = 2;
    // The space inside the token makes it invalid. Both invalidations still run and the mark is
    // removed, but the push steps are left out.
    EXPECT_EQ(handle(replaceRequest("ops_a b")), R"({"tokenError":{"_0":{"invalidToken":{}}}})");
    EXPECT_EQ(stored("R"), kDomainToken);
    EXPECT_EQ(runtime.leases, 0);
    EXPECT_EQ(runtime.events, (std::vector<std::string>{"mark", "dropSnapshot", "invalidate", "invalidate", "unmark"}));

    // With no realm enrolled even a well-formed token has nowhere to go, and what is stored under
    // "R" stays untouched.
    enrolled.reset();
    EXPECT_EQ(handle(replaceRequest(kNewToken)), R"({"tokenError":{"_0":{"missingToken":{}}}})");
    EXPECT_EQ(stored("R"), kDomainToken);
}

TEST_F(TokenDispatcherTest, ASecondReplaceWhileOneRunsIsUnavailableAndIsPresentIsAnswered) {
    runtime.holdLeases = true;
    auto first = start(replaceRequest(kDomainToken));
    // Drives the first replace until it parks in its first lease invalidation, which also fills
    // `held` for the resume below.
    EXPECT_EQ(outcome(first), "waiting");
    EXPECT_EQ(handle(replaceRequest(kNewToken)), unavailable);
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"delete":{}}})"), unavailable);
    // Still false: the replace is waiting in its first invalidation and has not written yet.
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"isPresent":{}}})"), R"({"present":{"_0":false}})");
    // Must come before the resume, or the second invalidation of the same replace would park again
    // and the task would never finish.
    runtime.holdLeases = false;
    runtime.held.resume();
    EXPECT_EQ(outcome(first), R"({"success":{}})");
    EXPECT_EQ(stored("R"), kDomainToken);
}

TEST_F(TokenDispatcherTest, TheRuntimeRefusesDuringAConfigurationChangeOrAnotherTokenAction) {
    runtime.changing = true;
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), "realm:unavailable");
    runtime.changing = false;
    // Set directly rather than through the setter, so that no "mark" is recorded and the empty
    // event list below shows the refusal comes before any side effect.
    runtime.mutation = true;
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), "realm:unavailable");
    EXPECT_TRUE(runtime.events.empty());
    EXPECT_FALSE(stored("R"));
}

TEST_F(TokenDispatcherTest, DeleteWithoutARealmRemovesEveryToken) {
    storage->write(base::asBytes(kDomainToken), "R");
    // "S" is never the enrolled realm here, so its removal shows the delete is not limited to one
    // account.
    storage->write(base::asBytes(kDomainToken), "S");
    enrolled.reset();
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"delete":{}}})"), R"({"success":{}})");
    // Asks the secret store itself, so a leftover under any account of the service would show.
    EXPECT_TRUE(store.listAccounts(kServiceAccountTokenService).empty());
}

}  // namespace
}  // namespace velthor::runtime
