/*
 * Checks the request path without a network: the MAC against fixed values, the counter, URL
 * resolution, and whole requests over an in-memory transport. In SessionTest the transport is
 * answer(), which records requests in sent and takes its answers from replies. requestOutcome()
 * drives one request to its end and gives "ok" or the name of the error, leaving the value in
 * last. A test queues its replies first, then compares the outcome with sent, which tells a
 * refusal before sending from one after it. No test here signs in, so authenticated requests are
 * seen only being refused.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/vault/errors.hpp"
#include "core/vault/test_support.hpp"
#include "core/vault/native_session.hpp"
#include "core/vault/settings.hpp"
#include "http/url_reference.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::core::vault {
namespace {

namespace async = platform::async;

using testing::outcome;

// Dereferences the parse result without a test, so it is only for literal texts that are known to
// parse.
http::URL url(std::string_view text) {
    return *http::URL::parse(text);
}

// The MAC of a request, checked against values computed independently with
//   /usr/bin/python3 -c "import hmac,hashlib,base64
//   k=bytes(range(32)); sid='ABCDEFGHIJKLMNOPQRSTUVWXYZ'
//   m=sid+'|GET|velthor-test.1password.com/api/v1/account?attrs=vaults,me|v1|2'
//   d=hmac.new(k,m.encode(),hashlib.sha256).digest()[:12]
//   print('v1|2|'+base64.urlsafe_b64encode(d).decode().rstrip('='))"
// (and the same for "POST", "/api/v2/auth/complete" without query, counter 1).
TEST(RequestMAC, MatchesAnIndependentComputation) {
    // Bytes 0 to 31, the same key as bytes(range(32)) in the recipe above.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    const std::string sessionID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const auto account = url("https://velthor-test.1password.com/api/v1/account?attrs=vaults,me");
    // The input text is compared apart from the header, so a failure shows whether the text or the
    // MAC over it has changed.
    EXPECT_EQ(requestMACInput(sessionID, "GET", account, 2),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZ|GET|velthor-test.1password.com/api/v1/account?attrs=vaults,me|v1|2");
    EXPECT_EQ(requestMACHeader(key, sessionID, "GET", account, 2), "v1|2|5fZMXVXv-V7pnvoA");
    const auto complete = url("https://velthor-test.1password.com/api/v2/auth/complete");
    // This URL has no query, yet the text keeps the "?" after the path; a recomputation of the
    // expected MAC must include it.
    EXPECT_EQ(requestMACInput(sessionID, "POST", complete, 1),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZ|POST|velthor-test.1password.com/api/v2/auth/complete?|v1|1");
    EXPECT_EQ(requestMACHeader(key, sessionID, "POST", complete, 1), "v1|1|qAcgEOymvKLunGKu");
}

// Works on a bare RequestAuthentication without a session. A refused call must leave the counter
// alone, at the start (1) as well as at the limit.
TEST(RequestMAC, CounterStartsAtOneGrowsByOneAndStopsAtTwoToThe32) {
    RequestAuthentication state;
    const auto target = url("https://my.1password.com/api/v1/account/keysets");
    EXPECT_EQ(outcome([&] { (void)takeRequestMAC(state, "GET", target); }), "locked");  // no key yet
    EXPECT_EQ(state.counter, 1);
    state.sessionID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    state.macKey = SecretBytes(ByteView(Bytes(32, 1)));
    EXPECT_TRUE(takeRequestMAC(state, "GET", target).starts_with("v1|1|"));
    EXPECT_TRUE(takeRequestMAC(state, "GET", target).starts_with("v1|2|"));
    EXPECT_EQ(state.counter, 3);

    // Jumps to the last usable value, 4294967296 - 1 = 4294967295. That call succeeds and moves
    // the counter to the limit, so the next one is refused and the counter neither grows nor
    // wraps.
    state.counter = settings::kCounterLimit - 1;
    const std::string last = takeRequestMAC(state, "GET", target);
    EXPECT_TRUE(last.starts_with("v1|4294967295|"));
    // The last bar ends the counter, as the base64url alphabet has no bar. Twelve MAC bytes are 96
    // bits, at 6 bits a character 16 characters, with no padding.
    const std::string code = last.substr(last.rfind('|') + 1);
    EXPECT_EQ(code.size(), 16u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(outcome([&] { (void)takeRequestMAC(state, "GET", target); }), "locked");
    EXPECT_EQ(state.counter, settings::kCounterLimit);
}

// The resolver by itself accepts another host and plain http; refusing those is the work of the
// session's send(), which a later test covers. In "/a/./b/../c" the single dot vanishes and ".."
// removes b, which leaves "/a/c".
TEST(URLReference, ResolvesAgainstTheOrigin) {
    const auto origin = url("https://my.1password.com");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/account?attrs=vaults,me", "https://my.1password.com/api/v1/account?attrs=vaults,me"},
        {"//evil.example/x", "https://evil.example/x"},
        {"http://my.1password.com/x", "http://my.1password.com/x"},
        {"/a/./b/../c", "https://my.1password.com/a/c"},
        {"relative/path", "https://my.1password.com/relative/path"},
        {"?q=1", "https://my.1password.com/?q=1"},
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = http::resolveReference(origin, reference);
        // Must be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->string(), expected) << reference;
    }
    // Two references that give no URL at all: a scheme other than http or https, and an unescaped
    // space.
    EXPECT_FALSE(http::resolveReference(origin, "ftp://my.1password.com/x"));
    EXPECT_FALSE(http::resolveReference(origin, "/path with space"));
}

// A session over an in-memory transport that records each request and answers
// from a queue.
class SessionTest : public ::testing::Test {
protected:
    // The defaults describe a plain success with an empty object. When set, before is awaited
    // after the request is recorded and before the answer is returned, so a test can act while the
    // session waits for its reply.
    struct Reply {
        int status = 200;
        std::string body = "{}";
        std::function<asio::awaitable<void>()> before{};
    };

    // The transport captures this fixture, so the session must not send after the fixture is gone.
    SessionTest() {
        session = NativeSession::create(loop.executor(), "my.1password.com", "abcdefghijklmnopqrstuvwxyz",
                                        [this](http::HTTPRequest request) { return answer(std::move(request)); });
    }

    asio::awaitable<http::HTTPResult> answer(http::HTTPRequest request) {
        // Recorded before anything else, so sent also counts requests whose reply the session
        // refuses afterwards.
        sent.push_back(request);
        // Copies the front entry before it is popped, so the reply stays valid in this frame while
        // before runs. With an empty queue the default reply is used.
        Reply reply = replies.empty() ? Reply{} : replies.front();
        if (!replies.empty()) {
            replies.pop_front();
        }
        if (reply.before) {
            co_await reply.before();
        }
        http::HTTPResult result;
        result.response.statusCode = reply.status;
        result.body.assign(reply.body.begin(), reply.body.end());
        co_return result;
    }

    // Capturing by reference works because loop.run() has finished the coroutine before this
    // function returns. When the request fails, last keeps its earlier value, so it means
    // something only after "ok".
    std::string requestOutcome(std::string path, std::optional<NativeValue> body = std::nullopt,
                               bool authenticated = false, bool ignoresReply = false) {
        return outcome([&] {
            auto step = [&]() -> asio::awaitable<NativeValue> {
                co_return co_await session->request(path, body, authenticated, ignoresReply);
            };
            last = loop.run(std::move(step));
        });
    }

    // Declared before the session, so it exists when the constructor asks for its executor and is
    // destroyed after the session.
    async::TestLoop loop;
    std::shared_ptr<NativeSession> session;
    std::vector<http::HTTPRequest> sent;
    std::deque<Reply> replies;
    NativeValue last;
};

TEST_F(SessionTest, SendsTheFixedHeadersInOrderAndAJSONBody) {
    replies.push_back({200, R"({"status":"ok"})"});
    ASSERT_EQ(requestOutcome("/api/v3/auth/start", NativeValue(NativeValue::Object{{"email", "a@b"}})), "ok");
    EXPECT_EQ(last, NativeValue(NativeValue::Object{{"status", "ok"}}));
    // An ASSERT, since sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = sent[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.string(), "https://my.1password.com/api/v3/auth/start");
    EXPECT_EQ(request.timeout, std::chrono::seconds(30));
    // Compared as a whole, so order counts and an additional header fails the test. Content-Type
    // comes last because it is appended with the body. The system version is taken from the
    // running machine and cannot be a literal.
    const std::vector<http::HTTPHeaderField> expected = {
        {"Accept", "application/json"},
        {"OP-Data-Consistency", "eventual"},
        {"OP-User-Agent", "1|SDK|999999999|abcdefghijklmnopqrstuvwxyz|||Fetch API|Fetch API|darwin|" +
                              operatingSystemVersion() + "|x64"},
        {"X-AgileBits-Client", "1Password SDK/0050002"},
        {"User-Agent", "1Password JS SDK/0050002 Velthor/3.0"},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(request.headers, expected);  // no session ID header yet
    EXPECT_EQ(std::string(request.body.begin(), request.body.end()), R"({"email":"a@b"})");
    const std::string& version = operatingSystemVersion();
    // Two dots hold on every machine, because the version is put together from three numbers or is
    // the fixed "0.0.0".
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2);
}

TEST_F(SessionTest, StatusesBodiesAndReplyHandling) {
    // The two quotes and kMaxBodyBytes - 2 letters add up to exactly the limit and form a valid
    // JSON string, so "ok" shows that the size is allowed and the text is read. One space more
    // must give invalidResponse.
    const std::string limitBody = "\"" + std::string(settings::kMaxBodyBytes - 2, 'a') + "\"";
    struct Case {
        std::string name;
        Reply reply;
        bool ignoresReply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"302 not followed", {302, ""}, false, "invalidResponse"},
        {"401", {401, "{}"}, false, "sessionRejected"},
        {"403", {403, "{}"}, false, "sessionRejected"},
        {"500", {500, "{}"}, false, "invalidResponse"},
        {"body of exactly 10 MiB", {200, limitBody}, false, "ok"},
        {"body one byte more", {200, limitBody + " "}, false, "invalidResponse"},
        {"reply ignored", {200, "not json"}, true, "ok"},
        {"reply not JSON", {200, "not json"}, false, "json"},
    };
    for (const auto& c : cases) {
        // Replaces the whole queue, so nothing left from one case can answer the next.
        replies = {c.reply};
        EXPECT_EQ(requestOutcome("/api/v1/device", NativeValue(NativeValue::Object{}), false, c.ignoresReply),
                  c.expected)
            << c.name;
        if (c.ignoresReply) {
            EXPECT_TRUE(last.isNull()) << c.name;
        }
    }
    // One request for each case: a redirect that was followed or a retry after an error would
    // raise the number.
    EXPECT_EQ(sent.size(), cases.size());
}

TEST_F(SessionTest, RefusesOtherHostsAndSchemesBeforeSending) {
    // In turn: another host without a scheme, the right host over http, a sibling host over https,
    // and a text that is no URL.
    for (const std::string path : {"//evil.example/api", "http://my.1password.com/api", "https://other.1password.com/",
                                   "/bad path"}) {
        EXPECT_EQ(requestOutcome(path), "invalidResponse") << path;
    }
    EXPECT_TRUE(sent.empty());
    // An authenticated request before the sign-in has no MAC key.
    EXPECT_EQ(requestOutcome("/api/v1/account/keysets", std::nullopt, true), "locked");
    EXPECT_TRUE(sent.empty());
    // The refusal came before the counter step, so the first value is still unused.
    EXPECT_EQ(loop.run(session->observe()).counter, 1);
}

TEST_F(SessionTest, AReplyAfterClosingIsRefusedAndAClosedSessionSendsNothing) {
    Reply closing{200, "{}"};
    // Closes the session from inside its own pending request. This can finish only because the
    // actor admits other work during an await; if close() had to wait for the request, both would
    // hang.
    closing.before = [this]() -> asio::awaitable<void> { co_await session->close(); };
    replies.push_back(closing);
    EXPECT_EQ(requestOutcome("/api/v3/auth/start", NativeValue(NativeValue::Object{})), "locked");
    EXPECT_EQ(sent.size(), 1u);
    // The second request stops at the closed test before the transport, so the count stays at one,
    // whereas the first was sent and refused on its return.
    EXPECT_EQ(requestOutcome("/api/v3/auth/start", NativeValue(NativeValue::Object{})), "locked");
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(loop.run(session->observe()).closed);
}

TEST_F(SessionTest, ACancelledCallerSendsNothing) {
    auto step = [this]() -> asio::awaitable<NativeValue> {
        co_return co_await session->request("/api/v3/auth/start", std::nullopt, false, false);
    };
    auto task = async::spawn(loop.executor(), std::move(step));
    // Cancels before runUntilIdle() drives the loop. The finished check matters: an empty sent
    // alone could also mean that the task was still waiting.
    task.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_TRUE(sent.empty());
}

TEST(SessionCreation, AnAddressThatGivesNoURLIsInvalidToken) {
    async::TestLoop loop;
    // Only fills the parameter: create() fails while parsing the address, which has a space in its
    // host, and no request is made.
    NativeTransport none = [](http::HTTPRequest) -> asio::awaitable<http::HTTPResult> { co_return http::HTTPResult{}; };
    EXPECT_EQ(outcome([&] { (void)NativeSession::create(loop.executor(), "bad host/x", "d", none); }), "invalidToken");
}

}  // namespace
}  // namespace velthor::core::vault
