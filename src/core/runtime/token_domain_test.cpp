// The "token" domain: its JSON with the one-key enumerations, the
// dispatcher's admission order, its exclusive mutations, and its two changes
// run by the realm runtime with the SSH key leases dropped around them.

#include <gtest/gtest.h>

#include "core/runtime/token_domain.hpp"
#include "core/runtime/realm_runtime_test_support.hpp"
#include "core/ssh/realm_ssh.hpp"
#include "core/ssh/testing/in_memory_realm_session.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::runtime {
namespace {

namespace async = platform::async;
using protocol::MacCoreClientRole;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;

const std::string kDomainToken = "ops_first-token";
const std::string kNewToken = "ops_second-token";

base::Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string textOf(const base::Bytes& bytes) {
    return std::string(base::asText(bytes));
}

std::string replaceRequest(std::string_view token) {
    protocol::MacTokenRequest request{.domain = "token", .operation = protocol::token_operation::Replace{SecretBytes(token)}};
    return std::string(protocol::encodeMacTokenRequest(request).view());
}

TEST(TokenDomainJSON, RequestsAndRepliesRoundTripInTheirOneKeyForms) {
    // The token travels as Base64: the five bytes of ops_x become b3Bz for "ops" and X3g= for
    // "_x", the padding filling the last group of four.
    EXPECT_EQ(replaceRequest("ops_x"), R"({"domain":"token","operation":{"replace":{"_0":"b3BzX3g="}}})");
    const auto decoded = protocol::decodeMacTokenRequest(base::asBytes(replaceRequest(kDomainToken)));
    ASSERT_TRUE(std::holds_alternative<protocol::token_operation::Replace>(decoded.operation));
    EXPECT_EQ(std::get<protocol::token_operation::Replace>(decoded.operation).token.view(), kDomainToken);

    const struct {
        protocol::MacTokenReply reply;
        const char* json;
    } replies[] = {
        {protocol::token_reply::Present{true}, R"({"present":{"_0":true}})"},
        {protocol::token_reply::Success{}, R"({"success":{}})"},
        {protocol::token_reply::TokenError{protocol::ServiceAccountTokenErrorCode::invalidToken}, R"({"tokenError":{"_0":{"invalidToken":{}}}})"},
        {protocol::token_reply::TokenError{protocol::ServiceAccountTokenErrorCode::storageUnavailable},
         R"({"tokenError":{"_0":{"storageUnavailable":{}}}})"},
    };
    for (const auto& c : replies) {
        EXPECT_EQ(textOf(protocol::encodeMacTokenReply(c.reply)), c.json);
        EXPECT_EQ(protocol::decodeMacTokenReply(base::asBytes(std::string_view(c.json))), c.reply) << c.json;
    }
    EXPECT_EQ(protocol::encodeServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::missingToken), R"({"missingToken":{}})");
}

// Only known operation names count towards the one expected key. Two known names fail, and so do
// an empty object and the lone unknown "remove", which both count as zero; "delete" beside the
// unknown "note" counts as one and decodes.
TEST(TokenDomainJSON, DecodingFailuresAndTheirTexts) {
    using Kind = schema::JsonDecodingError::Kind;
    const std::string kWrongKeys = "Invalid number of keys found, expected one.";
    const struct {
        const char* json;
        std::optional<Kind> kind;  // none: decodes
        // Where this is empty, the error's text is not compared, only its kind.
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
            (void)protocol::decodeMacTokenRequest(base::asBytes(std::string_view(c.json)));
            // Reached only when the decode did not throw, so a row that names a kind fails here
            // instead of passing unnoticed.
            EXPECT_FALSE(c.kind) << c.json;
        } catch (const schema::JsonDecodingError& error) {
            ASSERT_TRUE(c.kind) << c.json;
            EXPECT_EQ(error.kind(), *c.kind) << c.json;
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description) << c.json;
            }
        }
    }
    try {
        (void)protocol::decodeServiceAccountTokenError(R"({"invalidToken":{},"missingToken":{}})");
        ADD_FAILURE() << "two cases decoded";
    } catch (const schema::JsonDecodingError& error) {
        EXPECT_EQ(error.description(), kWrongKeys);
    }
}

// The dispatcher as the core wires it, over the realm runtime of the runtime
// harness (realm_runtime_test_support.hpp), the token storage over an
// in-memory keychain, and the realm's SSH side behind the runtime's key-lease
// hook: one key lease exists before each change.
class TokenDispatcherTest : public ::testing::Test, public runtime_testing::RuntimeHarness {
protected:
    TokenDispatcherTest() {
        // The realm comes from a callback rather than a value, so a test can enroll after the
        // fixture is built, or not at all, and the token client still works with the runtime's
        // state at the time.
        protocol::ServiceAccountTokenClient client = liveServiceAccountTokenClient(
            [this] { return runtime->enrolledRealm(); }, RealmApprovalTokens::live(storage));
        dispatcher = MacLocalTokenDispatcher::make(loop.executor(),
                                                   tokenDispatcherDependencies(runtime, client, "production"));
        sshSession->keys = {ReplicaSSHKey{.item = "item-id", .publicKey = "ssh-ed25519 AQID", .title = "Key",
                                          .vault = "vault-id"}};
        // The time in the answer is 60 seconds past the wall clock given to the SSH runtime below.
        // That clock is fixed and does not move when a test advances the loop; the monotonic one
        // does.
        sshSession->answer = [](const identity::RealmOperation&) {
            return core::ssh::testing::sshResponse(identity::RealmOutcome::approved, identity::RealmResultKind::sshKey,
                                        base::asBytes(std::string_view("exported-key")), 1'700'000'060);
        };
        auto native = std::make_shared<core::ssh::RealmNativeCryptoProvider>();
        native->install({.srp = core::ssh::unavailableNativeFunction,
                         .ssh = [](base::ByteView) { return SecretBytes(std::string_view("signature")); }});
        sshSide = core::ssh::RealmSSHRuntime::make(
            loop.executor(),
            {.monotonicClock = loop.clock(),
             .wallSeconds = [] { return 1'700'000'000.0; },
             .session = [this]() -> asio::awaitable<std::shared_ptr<core::ssh::RealmSSHSession>> { co_return sshSession; },
             .isEnrolled = [this] { return runtime->isEnrolled(); },
             .native = native});
    }

    // One signature with an exported key leaves its lease.
    void grantLease() {
        (void)loop.run(sshSide->signSSH(Bytes{1, 2, 3}, Bytes{9}, 0, std::nullopt));
        // A fatal assertion in a helper leaves only the helper, so the calling test goes on with
        // the failure recorded. The check matters because a later count of zero leases proves
        // nothing unless one existed before the change.
        ASSERT_EQ(leases(), 1U);
    }
    std::size_t leases() { return loop.run(sshSide->leaseCount()); }

    async::Task<base::Bytes> send(std::string_view json, MacCoreClientRole role = MacCoreClientRole::ui) {
        // The request is copied into the closure because the view may point at a temporary, such
        // as the string from replaceRequest, that is gone before the coroutine runs.
        auto body = [this, role, request = bytesOf(json)]() -> asio::awaitable<base::Bytes> {
            co_return co_await dispatcher->handle(role, request);
        };
        // The closure itself is handed over, not the awaitable from calling it. A lambda coroutine
        // reads its captures from the closure object, and the local one ends when send returns,
        // while the task may still be waiting.
        return async::spawn(loop.executor(), std::move(body));
    }
    // The reply's JSON, or the thrown error: "ipc:<case>" or "json".
    std::string outcome(async::Task<base::Bytes>& task) {
        // Runs what is ready without moving the clock, so a task blocked on a held step reports
        // "waiting" and may be asked again after loop.advance.
        loop.runUntilIdle();
        if (!task.isFinished()) {
            return "waiting";
        }
        try {
            return textOf(task.takeResult());
        } catch (const MacCoreIPCError& error) {
            return "ipc:" + std::to_string(error.rawValue());
        } catch (const schema::JsonDecodingError&) {
            return "json";
        } catch (const schema::RealmRequestError&) {
            // Any RealmRequestError gives this one text. It marks a refusal by the runtime, where
            // "ipc:0" marks one by the dispatcher, and the tests tell the two apart by it.
            return "realm:unavailable";
        }
    }
    std::string handle(std::string_view json, MacCoreClientRole role = MacCoreClientRole::ui) {
        auto task = send(json, role);
        return outcome(task);
    }
    std::optional<std::string> stored(const std::string& realm) {
        auto token = storage->read(realm);
        return token ? std::optional<std::string>(std::string(token->view())) : std::nullopt;
    }
    std::optional<std::string> storedForRealm() { return stored(world.rootText); }

    const std::string unauthorized = "ipc:1";
    const std::string invalidRequest = "ipc:2";
    const std::string unavailable = "ipc:0";
    const std::string isPresent = R"({"domain":"token","operation":{"isPresent":{}}})";
    identity::testing::EnrollmentRealm world;
    platform::InMemorySecretStore store;
    // Must stay below store: members are initialised in the order of their declaration, and this
    // initialiser already uses it. The fixture's constructor then builds the token client on the
    // finished storage.
    std::shared_ptr<ServiceAccountTokenStorage> storage =
        std::make_shared<ServiceAccountTokenStorage>(ServiceAccountTokenStorage::Items::secretStore(store));
    std::shared_ptr<core::ssh::testing::InMemoryRealmSSHSession> sshSession = std::make_shared<core::ssh::testing::InMemoryRealmSSHSession>();
    std::shared_ptr<MacLocalTokenDispatcher> dispatcher;
};

TEST_F(TokenDispatcherTest, RoleThenSizeThenDecodingThenDomain) {
    enroll(world);
    keyLeaseInvalidations = 0;  // the import's reset
    // Each role is tried with a request that is valid apart from its sender and with one a byte
    // too long. Both are unauthorized, although the second would be invalidRequest from the ui
    // role, which puts the role check ahead of the size check.
    for (const auto role : {MacCoreClientRole::sshAgent, MacCoreClientRole::requester,
                            MacCoreClientRole::notificationService}) {
        EXPECT_EQ(handle(replaceRequest(kDomainToken), role), unauthorized);
        EXPECT_EQ(handle(std::string(protocol::MacCoreIdentity::maximumMessageBytes + 1, ' '), role), unauthorized);
    }
    EXPECT_FALSE(storedForRealm());
    EXPECT_EQ(keyLeaseInvalidations, 0);

    std::string exact = isPresent;
    // JSON allows trailing spaces, so the padding brings a valid request to exactly the limit
    // without changing its meaning. One more space then exceeds it, and length is the only thing
    // that differs.
    exact.resize(protocol::MacCoreIdentity::maximumMessageBytes, ' ');
    EXPECT_EQ(handle(exact), R"({"present":{"_0":false}})");
    EXPECT_EQ(handle(exact + " "), invalidRequest);
    EXPECT_EQ(handle("{}"), "json");
    // Both this text and the next decode, so it is the domain that is refused; the comparison
    // minds the case of letters.
    EXPECT_EQ(handle(R"({"domain":"Token","operation":{"isPresent":{}}})"), invalidRequest);
    EXPECT_EQ(handle(R"({"domain":"realm","operation":{"delete":{}}})"), invalidRequest);
}

TEST_F(TokenDispatcherTest, ReplaceStoresTheTokenWithTheLeasesDroppedAroundIt) {
    enroll(world);
    grantLease();
    // Cleared after enrolling and granting, so the count covers the replace alone.
    keyLeaseInvalidations = 0;
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), R"({"success":{}})");
    EXPECT_EQ(storedForRealm(), kDomainToken);
    EXPECT_EQ(keyLeaseInvalidations, 2);  // before and after the write
    EXPECT_EQ(leases(), 0U);
    EXPECT_FALSE(state().tokenMutationInProgress);
    EXPECT_EQ(handle(isPresent), R"({"present":{"_0":true}})");
}

TEST_F(TokenDispatcherTest, AnInvalidTokenIsAnsweredAndStillEmptiesTheLeases) {
    enroll(world);
    // A good token is stored first so that the later check can tell an old token kept from nothing
    // written. The lease is granted afterwards, since this replace drops leases too.
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), R"({"success":{}})");
    grantLease();
    keyLeaseInvalidations = 0;
    EXPECT_EQ(handle(replaceRequest("ops_a b")), R"({"tokenError":{"_0":{"invalidToken":{}}}})");
    EXPECT_EQ(storedForRealm(), kDomainToken);
    EXPECT_EQ(leases(), 0U);
    EXPECT_EQ(keyLeaseInvalidations, 2);
    EXPECT_FALSE(state().tokenMutationInProgress);
}

TEST_F(TokenDispatcherTest, AReplaceWithoutAnEnrollmentIsMissingToken) {
    EXPECT_EQ(handle(replaceRequest(kNewToken)), R"({"tokenError":{"_0":{"missingToken":{}}}})");
    // The whole service is listed, not one realm, so a token filed under any account name would
    // show.
    EXPECT_TRUE(store.listAccounts(kServiceAccountTokenService).empty());
}

TEST_F(TokenDispatcherTest, ASecondReplaceWhileOneRunsIsUnavailableAndIsPresentIsAnswered) {
    enroll(world);
    // A session build held open: the first replace waits for it to retire
    // its vault connection.
    sessions->holdBuild = true;
    auto building = start(runtime->session());
    auto first = send(replaceRequest(kDomainToken));
    EXPECT_EQ(outcome(first), "waiting");
    // The refusal is the dispatcher's own and comes at once: a second change is not queued behind
    // the first. The delete below shares the same exclusion, while isPresent does not.
    EXPECT_EQ(handle(replaceRequest(kNewToken)), unavailable);
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"delete":{}}})"), unavailable);
    EXPECT_EQ(handle(isPresent), R"({"present":{"_0":false}})");
    loop.advance(runtime_testing::heldFor);
    EXPECT_EQ(outcome(first), R"({"success":{}})");
    EXPECT_EQ(storedForRealm(), kDomainToken);
    // Retiring the connection ends the build that the first replace was waiting on, so its caller
    // gets a cancellation and not a session.
    EXPECT_EQ(runtime_testing::outcomeOf(building), "cancelled");
}

TEST_F(TokenDispatcherTest, TheRuntimeRefusesDuringAConfigurationChangeOrAnotherTokenAction) {
    enroll(world);
    // A finished session is needed first: without one the configuration change would have no old
    // session to close and could not be held there.
    ASSERT_EQ(runtime_testing::outcomeOf(start(runtime->session())), "ok");
    // A configuration change held while the old session closes.
    sessions->holdClose = true;
    auto configure = start(runtime->configure(enrollmentIn(world), std::nullopt));
    ASSERT_TRUE(state().configurationChanging);
    // Taken while the change is under way, so that its own invalidations are in the baseline and
    // only one from the refused replace would show.
    const int duringConfiguration = keyLeaseInvalidations;
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), "realm:unavailable");
    EXPECT_EQ(keyLeaseInvalidations, duringConfiguration);
    loop.advance(runtime_testing::heldFor);
    sessions->holdClose = false;
    ASSERT_FALSE(state().configurationChanging);
    // A token change through another door of the runtime, held in its change.
    auto slowChange = [this](SecretBytes) -> asio::awaitable<void> {
        // Stores nothing, so the final check for an absent token also shows that neither refused
        // replace wrote one.
        co_await loop.clock().sleepFor(runtime_testing::heldFor);
    };
    // Goes to the runtime directly, so the dispatcher has no mutation of its own running; the
    // refusal that follows comes from the runtime.
    auto change = start(runtime->changeTokenRefreshingPush(slowChange, SecretBytes(std::string_view("ops_other"))));
    ASSERT_TRUE(state().tokenMutationInProgress);
    const int duringChange = keyLeaseInvalidations;
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), "realm:unavailable");
    EXPECT_EQ(keyLeaseInvalidations, duringChange);
    loop.advance(runtime_testing::heldFor);
    EXPECT_EQ(runtime_testing::outcomeOf(change), "ok");
    EXPECT_FALSE(storedForRealm());
}

TEST_F(TokenDispatcherTest, DeleteWithoutARealmRemovesEveryToken) {
    // Two tokens under different names and no enrollment: there is no current realm to pick one of
    // them, and the delete clears the entire service.
    storage->write(base::asBytes(kDomainToken), "R");
    storage->write(base::asBytes(kDomainToken), "S");
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"delete":{}}})"), R"({"success":{}})");
    EXPECT_TRUE(store.listAccounts(kServiceAccountTokenService).empty());
}

TEST_F(TokenDispatcherTest, DeleteRemovesTheRealmsTokenWithTheLeasesDropped) {
    enroll(world);
    EXPECT_EQ(handle(replaceRequest(kDomainToken)), R"({"success":{}})");
    grantLease();
    EXPECT_EQ(handle(R"({"domain":"token","operation":{"delete":{}}})"), R"({"success":{}})");
    EXPECT_FALSE(storedForRealm());
    EXPECT_EQ(leases(), 0U);
    EXPECT_EQ(handle(isPresent), R"({"present":{"_0":false}})");
}

}  // namespace
}  // namespace velthor::core::runtime
