// Sign-in and session opening end to end: the client over loopback TLS against
// the 1Password server stand-in, with the SRP values of the crypto bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "core/vault/errors.hpp"
#include "core/vault/native_session.hpp"
#include "core/vault/settings.hpp"
#include "core/vault/transport.hpp"
#include "core/vault/fake_server_test_support.hpp"
#include "core/vault/test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace velthor::core::vault {
namespace {

namespace async = platform::async;
using testing::bridgeSRP;
using testing::vaultID;
using velthor::testing::FakeVault;
using velthor::testing::FakeVaultAccess;
using velthor::testing::VaultFault;

FakeVault::Options accountOptions() {
    FakeVault::Options options;
    options.keysetCount = 3;
    options.keysetReplyOrder = {2, 0, 1};  // the chain is not in reply order
    // Bit 0x20 (32) makes an entry usable. In vault b, 31 sets the five bits below it and 64 the
    // one above, so neither entry qualifies; 0x21 in vault c has it along with bit 1. Vault c's
    // first entry has the bit too but names vault z, so it must be passed over.
    options.vaults = {
        {vaultID('a'), "Usable", {FakeVaultAccess{.acl = 0x20, .keyset = 2}}},
        {vaultID('b'), "No key bit", {FakeVaultAccess{.acl = 31, .keyset = 0}, FakeVaultAccess{.acl = 64, .keyset = 1}}},
        {vaultID('c'),
         "Other vault's entry first",
         {FakeVaultAccess{.acl = 0x20, .vaultUuid = vaultID('z'), .keyset = 0},
          FakeVaultAccess{.acl = 0x21, .keyset = 1}}},
        {vaultID('d'), "Malformed", {FakeVaultAccess{.acl = 0x20, .keyset = 0, .malformed = true}}},
    };
    return options;
}

class SessionOpeningTest : public testing::FakeServerTest {
protected:
    SessionOpeningTest() : FakeServerTest(accountOptions()) {}

    std::shared_ptr<NativeSession> open(const std::string& token) {
        // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame,
        // so run is given the lambda itself and not a coroutine already made from a temporary. The
        // other helpers do the same.
        auto step = [this, token]() -> asio::awaitable<std::shared_ptr<NativeSession>> {
            co_return co_await openSession(context.get_executor(), SecretBytes(std::string_view(token)), bridgeSRP,
                                           transport);
        };
        return run(std::move(step));
    }

    // Gives "ok" or the error's raw name, so that tables can compare plain texts. Exceptions of
    // other types are not caught and fail the test.
    std::string openOutcome(const std::string& token) {
        try {
            (void)open(token);
            return "ok";
        } catch (const protocol::OnePasswordError& error) {
            return rawName(error.code());
        }
    }

    // Opens a session this test holds, so that it can look at it after a failure.
    std::string openHeld(std::shared_ptr<NativeSession>& session) {
        const ServiceToken token = readServiceToken(
            ByteView(reinterpret_cast<const std::uint8_t*>(vault.token().data()), vault.token().size()));
        // The session is stored in the caller's pointer before the opening starts. openSession
        // hands its session back as a result, so a throw there would leave nothing to look at.
        session = NativeSession::create(context.get_executor(), token.signInAddress, token.deviceUuid, transport);
        try {
            auto step = [&]() -> asio::awaitable<void> { co_await openCreatedSession(session, token, bridgeSRP); };
            run(std::move(step));
            return "ok";
        } catch (const protocol::OnePasswordError& error) {
            return rawName(error.code());
        }
    }

    // Also works on a session that a failed opening has closed, which the failure tests rely on.
    NativeSession::Observation observe(const std::shared_ptr<NativeSession>& session) {
        auto step = [session]() -> asio::awaitable<NativeSession::Observation> { co_return co_await session->observe(); };
        return run(std::move(step));
    }

    // The list covers the requests of all openings in a test, not just the latest one, so later
    // checks count entries or compare with an earlier size.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& target : vault.targets()) {
            out.push_back(target);
        }
        return out;
    }
};

TEST_F(SessionOpeningTest, SignsInRegisteringTheDeviceAndOpensAChainOfThreeKeysets) {
    const auto session = open(vault.token());
    // The server does not know the device at first, so the first start leads to a registration and
    // a second start before the key exchange goes on.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/v3/auth/start", "/api/v1/device", "/api/v3/auth/start",
                                                 "/api/v2/auth", "/api/v2/auth/confirm-key", "/api/v2/auth/complete",
                                                 "/api/v1/account/keysets"}));
    EXPECT_EQ(vault.registeredDevices(), 1u);

    // The indexes follow the path list above: 0 is the first start, 1 the registration, 2 the
    // second start, 5 the completion and 6 the keysets.
    const auto requests = vault.requests();
    // The device registration carries the session ID of the first start; the
    // second start carries none.
    EXPECT_TRUE(requests[1].header("X-AgileBits-Session-ID"));
    EXPECT_FALSE(requests[2].header("X-AgileBits-Session-ID"));
    EXPECT_NE(std::string(requests[0].body.begin(), requests[0].body.end()).find("\"robot.account@example.com\""),
              std::string::npos);
    // The number after "v1|" is the request counter: the completion uses 1 and the keysets request
    // 2, which leaves 3 as the value observed below.
    EXPECT_TRUE(requests[5].header("X-AgileBits-MAC").value_or("").starts_with("v1|1|"));
    EXPECT_TRUE(requests[6].header("X-AgileBits-MAC").value_or("").starts_with("v1|2|"));
    EXPECT_EQ(requests[6].header("Host"), vault.signInAddress());

    const auto state = observe(session);
    EXPECT_EQ(state.counter, 3);
    EXPECT_EQ(state.accountID, vault.accountUuid());
    std::vector<std::string> expectedAES = vault.keysetUuids();
    // Besides one AES key per keyset the session holds one named "mp", which has no RSA
    // counterpart. The expected lists are sorted because the observed ones are compared in sorted
    // order.
    expectedAES.push_back("mp");
    std::sort(expectedAES.begin(), expectedAES.end());
    EXPECT_EQ(state.aesKids, expectedAES);
    std::vector<std::string> expectedRSA = vault.keysetUuids();
    std::sort(expectedRSA.begin(), expectedRSA.end());
    EXPECT_EQ(state.rsaKids, expectedRSA);

    // A registered device signs in without registering again.
    (void)open(vault.token());
    EXPECT_EQ(vault.registeredDevices(), 1u);
    // The list spans both openings, so a count of 1 means the second one did not register.
    const auto all = paths();
    EXPECT_EQ(std::count(all.begin(), all.end(), "/api/v1/device"), 1);
}

TEST_F(SessionOpeningTest, VaultKeysNeedTheAccessBitAndTheRightVault) {
    const auto session = open(vault.token());
    auto list = [session]() -> asio::awaitable<std::vector<NativeSession::VaultAccess>> {
        co_return co_await session->vaultAccesses();
    };
    const auto accesses = run(std::move(list));
    ASSERT_EQ(accesses.size(), 3u);  // vault b has no usable entry
    // The order follows the account's vault list with b left out: a, c, then d.
    EXPECT_EQ(std::get<NativeSession::Granted>(accesses[0]).id, vaultID('a'));
    EXPECT_EQ(std::get<NativeSession::Granted>(accesses[1]).id, vaultID('c'));
    // Keyset 1 belongs to vault c's second entry. Keyset 0 here would mean that the entry naming
    // vault z had been used.
    EXPECT_EQ(std::get<NativeSession::Granted>(accesses[1]).key.kid, vault.keysetUuids()[1]);
    // A malformed entry is reported for its own vault and does not make the whole listing fail, so
    // a and c stay usable.
    const auto& invalid = std::get<NativeSession::Invalid>(accesses[2]);
    try {
        // rethrow_exception does not return, so the code check in the handler runs whenever the
        // error is of this type.
        std::rethrow_exception(invalid.error);
    } catch (const protocol::OnePasswordError& error) {
        EXPECT_EQ(error.code(), protocol::OnePasswordErrorCode::invalidResponse);
    }

    // Reports the outcome of loading one vault key as text, in the same way as openOutcome.
    const auto load = [&](std::string id) {
        try {
            auto step = [session, id]() -> asio::awaitable<void> { co_await session->loadVaultKey(id); };
            run(std::move(step));
            return std::string("ok");
        } catch (const protocol::OnePasswordError& error) {
            return std::string(rawName(error.code()));
        }
    };
    EXPECT_EQ(load(vaultID('a')), "ok");
    const std::size_t afterFirst = vault.requests().size();
    EXPECT_EQ(load(vaultID('a')), "ok");
    EXPECT_EQ(vault.requests().size(), afterFirst);  // a loaded vault sends nothing
    // Vault b is missing from the access list, yet loading it gives "locked" and not "notFound":
    // the account has the vault but no entry that opens it.
    EXPECT_EQ(load(vaultID('b')), "locked");
    EXPECT_EQ(load(vaultID('c')), "ok");
    // Twenty-six capital letters form a well-formed identifier, so this fails for being unknown
    // and not for its shape.
    EXPECT_EQ(load(std::string(26, 'A')), "notFound");
    EXPECT_EQ(load(vaultID('y')), "notFound");

    const auto state = observe(session);
    // The refused loads of b and of the two unknown vaults leave no entry behind.
    EXPECT_EQ(state.loadedVaults, (std::set<std::string>{vaultID('a'), vaultID('c')}));
    EXPECT_NE(std::find(state.aesKids.begin(), state.aesKids.end(), vault.vaultKeyKid(vaultID('a'))),
              state.aesKids.end());
}

TEST_F(SessionOpeningTest, FailuresOfTheServerBecomeTypedErrors) {
    struct Case {
        std::string name;
        VaultFault fault;
        std::string expected;
    };
    // A false server proof is detected by the client and gives "authenticationFailed", whereas
    // refusals by the server through 401, 403 or a rejected MAC give "sessionRejected". The
    // oversized body is one byte above the limit.
    const std::vector<Case> cases = {
        {"wrong server proof", {.path = "/api/v2/auth/confirm-key", .badServerProof = true}, "authenticationFailed"},
        {"401 at start", {.path = "/api/v3/auth/start", .status = 401}, "sessionRejected"},
        {"403 at keysets", {.path = "/api/v1/account/keysets", .status = 403}, "sessionRejected"},
        {"redirect", {.path = "/api/v3/auth/start", .redirectTo = "https://velthor-test.1password.com/x"},
         "invalidResponse"},
        {"oversized body", {.path = "/api/v2/auth", .oversizedBody = settings::kMaxBodyBytes + 1}, "invalidResponse"},
        {"wrong kid", {.path = "/api/v2/auth/complete", .wrongKid = true}, "invalidResponse"},
        {"MAC refused", {.path = "/api/v1/account/keysets", .rejectMAC = true}, "sessionRejected"},
    };
    for (const auto& c : cases) {
        // The rows share one server, so a fault has to be used up within its row. If the 401 at
        // the start stayed in force, the rows after it would not reach their own faults.
        vault.addFault(c.fault);
        // The request log keeps growing from row to row, so the redirect check needs the count
        // from before this opening.
        const std::size_t before = vault.requests().size();
        EXPECT_EQ(openOutcome(vault.token()), c.expected) << c.name;
        if (c.fault.redirectTo) {
            // Not followed: the start was the only request.
            EXPECT_EQ(vault.requests().size(), before + 1) << c.name;
        }
    }
}

TEST_F(SessionOpeningTest, AFailedOpeningClosesTheSession) {
    // The keysets request is the last step of the opening. By then the session has its ID, account
    // and keys, so finding them gone below shows that closing clears them.
    vault.addFault({.path = "/api/v1/account/keysets", .status = 500});
    std::shared_ptr<NativeSession> session;
    EXPECT_EQ(openHeld(session), "invalidResponse");
    const auto state = observe(session);
    EXPECT_TRUE(state.closed);
    EXPECT_FALSE(state.sessionID);
    EXPECT_FALSE(state.accountID);
    EXPECT_FALSE(state.hasSessionKey);
    EXPECT_FALSE(state.hasMACKey);
    EXPECT_TRUE(state.aesKids.empty());
    EXPECT_EQ(state.counter, 3);  // closing keeps the counter

    // This failure comes earlier, before the completion. openHeld puts a new session into the
    // pointer, so the closed state seen next is not the first session's.
    vault.addFault({.path = "/api/v2/auth/confirm-key", .badServerProof = true});
    EXPECT_EQ(openHeld(session), "authenticationFailed");
    EXPECT_TRUE(observe(session).closed);
}

TEST_F(SessionOpeningTest, ATokenThatDoesNotReadSendsNothing) {
    std::string token = vault.token();
    // The prefix becomes "Ops_", which the case-sensitive comparison refuses before anything is
    // decoded.
    token[0] = 'O';
    EXPECT_EQ(openOutcome(token), "invalidToken");
    // A Secret Key of the wrong format is refused before the start.
    std::string json = vault.tokenJSON();
    const auto at = json.find("\"A3-");
    // The match begins at the opening quote, so at + 1 is the "A", and the two characters "A3"
    // give way to "A2". The token reader accepts any text as the Secret Key, so the refusal comes
    // from a later step of the opening.
    json.replace(at + 1, 2, "A2");
    EXPECT_EQ(openOutcome(FakeVault::tokenFromJSON(json)), "invalidToken");
    // Checked once at the end, which covers both tokens.
    EXPECT_TRUE(vault.requests().empty());
}

TEST_F(SessionOpeningTest, ASecretKeyInLowerCaseSignsInAndAWrongSRPValueFails) {
    std::string json = vault.tokenJSON();
    const auto at = json.find("\"A3-");
    const auto end = json.find('"', at + 1);
    // The range runs from the opening quote up to the closing one, so the key alone is lowered;
    // tolower leaves the quote, hyphens and digits as they are.
    std::transform(json.begin() + static_cast<std::ptrdiff_t>(at), json.begin() + static_cast<std::ptrdiff_t>(end),
                   json.begin() + static_cast<std::ptrdiff_t>(at), [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(openOutcome(FakeVault::tokenFromJSON(json)), "ok");

    // Another x gives another password proof, which the server refuses.
    std::string wrong = vault.tokenJSON();
    // The searched text, from the quote before srpX to the quote that opens its value, is 8
    // characters long, so x is the position of the value's first digit.
    const auto x = wrong.find("\"srpX\":\"") + 8;
    // Picking "2" when the digit is already "1" guarantees a change and keeps the value
    // hexadecimal.
    wrong[x] = wrong[x] == '1' ? '2' : '1';
    EXPECT_EQ(openOutcome(FakeVault::tokenFromJSON(wrong)), "sessionRejected");
}

// The stand-in's transport with the replies to the sign-in start rewritten by
// `rewrite` (given the reply object and its number among the start replies,
// from 1): the checks of those replies, through the real exchange otherwise.
using StartRewrite = std::function<void(NativeValue::Object& reply, int number)>;

// The parameters are taken by value because the coroutine's frame must own them: it goes on after
// the lambda that called it has returned.
asio::awaitable<http::HTTPResult> rewrittenStart(NativeTransport inner, StartRewrite rewrite,
                                                 std::shared_ptr<int> starts, http::HTTPRequest request) {
    // The path is read before the request is moved into the inner transport; afterwards the URL
    // could be empty.
    const bool start = request.url.path() == "/api/v3/auth/start";
    http::HTTPResult result = co_await inner(std::move(request));
    if (start) {
        NativeValue reply = readNativeValue(ByteView(result.body));
        // The count rises on start replies alone and before the call, so the first start is number
        // 1 whatever other requests lie between.
        rewrite(*reply.mutableObject(), ++*starts);
        const std::string text = writeNativeValue(reply);
        result.body.assign(text.begin(), text.end());
    }
    co_return result;
}

class SignInReplyTest : public SessionOpeningTest {
protected:
    // Opens a session of the stand-in's token through `through`; `seen` gets
    // the session's state afterwards.
    std::string openThrough(NativeTransport through, NativeSession::Observation* seen = nullptr) {
        const ServiceToken token = readServiceToken(
            ByteView(reinterpret_cast<const std::uint8_t*>(vault.token().data()), vault.token().size()));
        auto session = NativeSession::create(context.get_executor(), token.signInAddress, token.deviceUuid,
                                             std::move(through));
        std::string result = "ok";
        try {
            auto step = [&]() -> asio::awaitable<void> { co_await openCreatedSession(session, token, bridgeSRP); };
            run(std::move(step));
        } catch (const protocol::OnePasswordError& error) {
            result = rawName(error.code());
        }
        // Filled after a success and after a failure alike, since the session is created here and
        // outlives the opening.
        if (seen != nullptr) {
            *seen = observe(session);
        }
        return result;
    }

    NativeTransport rewritingStart(StartRewrite rewrite) {
        // Copies of the returned transport share this counter through the pointer, so the
        // numbering holds even if the session copies its transport. A new call of rewritingStart
        // begins at 1 again.
        auto starts = std::make_shared<int>(0);
        return [inner = transport, rewrite = std::move(rewrite), starts](http::HTTPRequest request) {
            return rewrittenStart(inner, rewrite, starts, std::move(request));
        };
    }
};

// The start replies: "accountKeyUuid" is compared exactly (another letter case
// fails), and a second "device-not-registered" fails after exactly one
// registration.
TEST_F(SignInReplyTest, StartRepliesAreComparedExactlyAndRegistrationHappensOnce) {
    // The stand-in does not know the device yet: its first start answers
    // "device-not-registered"; the second is made to answer it again.
    EXPECT_EQ(openThrough(rewritingStart([](NativeValue::Object& reply, int number) {
                  // Reply 1 goes through untouched, so the registration takes place. Changing
                  // reply 2 then shows that the client gives up and does not register a second
                  // time.
                  if (number == 2) reply["status"] = NativeValue("device-not-registered");
              })),
              "authenticationFailed");
    EXPECT_EQ(targets("/api/v1/device").size(), 1u);
    EXPECT_EQ(targets("/api/v3/auth/start").size(), 2u);

    // The device is registered by now, so this opening has a single start. Lowering the letters of
    // the UUID leaves the same identifier in another spelling, which must not match.
    EXPECT_EQ(openThrough(rewritingStart([](NativeValue::Object& reply, int) {
                  if (const auto* uuid = reply["accountKeyUuid"].asString()) {
                      std::string lower = *uuid;
                      std::transform(lower.begin(), lower.end(), lower.begin(),
                                     [](char c) { return static_cast<char>(std::tolower(c)); });
                      reply["accountKeyUuid"] = NativeValue(lower);
                  }
              })),
              "authenticationFailed");
    // The log holds both openings, so neither of them went on to the key confirmation.
    EXPECT_TRUE(targets("/api/v2/auth/confirm-key").empty()) << "nothing after the start";
    // Unchanged replies sign in.
    EXPECT_EQ(openThrough(rewritingStart([](NativeValue::Object&, int) {})), "ok");
}

// The completion reply: "mfa" must be absent or null; an "accountUuid" that is
// no identifier is no failure but leaves the account unset.
TEST_F(SignInReplyTest, CompletionRepliesAcceptOnlyANullMFAAndKeepOnlyAnIdentifierAsAccount) {
    // Twenty-six letters are the length isOnePasswordIdentifier asks for. The last row uses 25, so
    // the opening succeeds while the account stays unset.
    const std::string account = std::string(26, 'A');
    const std::string members = R"("accountUuid":")" + account + R"(","userUuid":"user")";
    const struct {
        const char* name;
        std::string reply;
        std::string expected;
        std::optional<std::string> accountID;
    } cases[] = {
        {"mfa as an object", R"({"mfa":{"type":"totp"},)" + members + "}", "authenticationFailed", std::nullopt},
        {"mfa as text", R"({"mfa":"totp",)" + members + "}", "authenticationFailed", std::nullopt},
        {"mfa false", R"({"mfa":false,)" + members + "}", "authenticationFailed", std::nullopt},
        {"mfa null", R"({"mfa":null,)" + members + "}", "ok", account},
        {"no mfa, an account of 25 characters",
         R"({"accountUuid":")" + std::string(25, 'A') + R"(","userUuid":"user"})", "ok", std::nullopt},
    };
    for (const auto& c : cases) {
        // The given text takes the place of the completion reply, and the requests before and
        // after it run as usual.
        vault.addFault(VaultFault{.path = "/api/v2/auth/complete", .reply = c.reply});
        NativeSession::Observation seen;
        EXPECT_EQ(openThrough(transport, &seen), c.expected) << c.name;
        // State is compared for successful openings; for the refused rows the error name is the
        // whole check.
        if (c.expected == "ok") {
            EXPECT_EQ(seen.accountID, c.accountID) << c.name;
            EXPECT_EQ(seen.counter, 3) << c.name;  // the completion, then the keysets
        }
    }
}

// An account whose e-mail has non-ASCII characters, written in the token with
// other letter cases and surrounded by white space: the start carries it
// trimmed and lower-cased, and only the SRP identity uses its compatibility
// decomposition (the stand-in checks both).
FakeVault::Options nonASCIIOptions() {
    FakeVault::Options options = accountOptions();
    // With the device already known there is one start and no registration, which the test's final
    // count relies on.
    options.deviceRegistered = true;
    // An \x escape takes in as many hex digits as follow it. These end correctly because "l" and
    // "@" are not hex digits; a letter from a to f right after one would become part of the
    // escape.
    options.email = "\xC3\xA9lodie.\xEF\xAC\x81@example.com";              // "élodie.ﬁ@example.com"
    // The single character "é" (C3 A9) becomes "e" with a combining accent (CC 81), and the
    // ligature becomes the two letters "fi".
    options.identityEmail = "e\xCC\x81lodie.fi@example.com";                // its NFKD form
    return options;
}

// Built directly on the server fixture because the account options are fixed at construction, and
// SessionOpeningTest passes its own.
class NonASCIIAccountTest : public testing::FakeServerTest {
protected:
    NonASCIIAccountTest() : FakeServerTest(nonASCIIOptions()) {}
};

TEST_F(NonASCIIAccountTest, TheStartCarriesTheTrimmedLowerCaseAddressAndOnlyTheIdentityIsDecomposed) {
    std::string json = vault.tokenJSON();
    const std::string stored = "\"email\":\"\xC3\xA9lodie.\xEF\xAC\x81@example.com\"";
    const auto at = json.find(stored);
    // Stops here if the stored spelling is not found, as replace would throw on npos.
    ASSERT_NE(at, std::string::npos);
    // The doubled backslashes put the JSON escapes for tab and newline into the text, since raw
    // control characters are not valid inside a JSON string. Capital "É" (C3 89) lowers to the
    // stored "é" (C3 A9), while the ligature has no other case and must reach the start unchanged.
    json.replace(at, stored.size(), "\"email\":\"\\t \xC3\x89lodie.\xEF\xAC\x81@Example.COM \\n\"");
    const std::string token = FakeVault::tokenFromJSON(json);
    auto step = [this, token]() -> asio::awaitable<void> {
        (void)co_await openSession(context.get_executor(), SecretBytes(std::string_view(token)), bridgeSRP, transport);
    };
    EXPECT_EQ(testing::outcome([&] { run(std::move(step)); }), "ok");
    ASSERT_EQ(targets("/api/v3/auth/start").size(), 1u);
}

}  // namespace
}  // namespace velthor::core::vault
