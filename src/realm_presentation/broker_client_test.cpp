// The broker client driven by a scripted loading function in virtual time: request
// shapes, status handling, the retry sequence and the deadline race.

#include "realm_presentation/broker_client.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "crypto/p256.hpp"
#include "identity/base58.hpp"
#include "identity/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"
#include "schema/failures.hpp"

namespace velthor::realm_presentation {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using schema::RealmRequestError;

// Encodes the 33 bytes of a newly generated compressed P-256 public key. The text differs on each
// call, so tests build their expected paths from the returned value and never from a fixed string.
std::string freshRealm() {
    const auto compressed = crypto::P256PrivateKey::generate().publicKey().compressed();
    return identity::base58Encode(compressed);
}

// One scripted answer of the loading function.
struct Step {
    // The factories fill the struct by position, so the order of the fields below (code, body,
    // error, hangs) is part of their meaning.
    static Step status(int code, Bytes body = {}) { return Step{code, std::move(body), std::nullopt, false}; }
    static Step failure(http::HTTPErrorCode code) { return Step{0, {}, code, false}; }
    static Step hang() { return Step{0, {}, std::nullopt, true}; }

    // Stays 0 for failures and hangs; the loading function checks hangs and error first, so that 0
    // never reaches an answer.
    int code = 0;
    Bytes body;
    std::optional<http::HTTPErrorCode> error;
    bool hangs = false;
};

// Plays the steps in order, one per request, and records what was asked and when. The function it
// hands out points back to this object, so the object must outlive each client built on it.
class ScriptedFetch {
public:
    explicit ScriptedFetch(async::Clock& clock) : clock_(clock) {}

    // Appends to what is left, so a test can add steps after earlier ones were used up.
    void script(std::initializer_list<Step> steps) { steps_.insert(steps_.end(), steps); }

    RealmBrokerClient::Fetch function() {
        // The captured pointer lives in the lambda object and not in the coroutine's frame, so the
        // function object has to stay alive while a request it started is still running.
        return [this](http::HTTPRequest request) -> asio::awaitable<http::HTTPResult> {
            // Recorded before the script is consulted, so failing, hanging and unscripted requests
            // count too, and times[i] belongs to requests[i].
            requests.push_back(request);
            times.push_back(clock_.now());
            // A logic_error rather than an HTTPError: a request too many shows up as a fault and
            // cannot pass for a network failure that a test expects.
            if (steps_.empty()) {
                throw std::logic_error("unscripted request");
            }
            // Taken off the queue before any suspension, so a hanging request has already used its
            // step and the next request gets the following one.
            Step step = steps_.front();
            steps_.pop_front();
            if (step.hangs) {
                // Ignores cancellation, so a late answer can still arrive.
                co_return co_await async::withContinuation<http::HTTPResult>(
                    [this](async::Continuation<http::HTTPResult> resume) { hanging.push_back(resume); });
            }
            if (step.error) {
                throw http::HTTPError(*step.error);
            }
            http::HTTPResult result;
            result.response.statusCode = step.code;
            result.body = std::move(step.body);
            co_return result;
        };
    }

    std::vector<http::HTTPRequest> requests;
    std::vector<async::Clock::TimePoint> times;
    // One entry per hanging request, in request order; resuming an entry delivers that request's
    // late answer.
    std::vector<async::Continuation<http::HTTPResult>> hanging;

private:
    async::Clock& clock_;
    std::deque<Step> steps_;
};

// Builds the result that tests hand to a hanging request's continuation.
http::HTTPResult answer(int status, Bytes body = {}) {
    http::HTTPResult result;
    result.response.statusCode = status;
    result.body = std::move(body);
    return result;
}

// The members depend on each other in declaration order: the loop owns the clock, the scripted
// function reads it, and the client uses both. Construction follows that order and destruction
// reverses it, so the client goes first. Moving a member breaks this even if the constructor's
// list stays as it is.
class BrokerClientTest : public ::testing::Test {
protected:
    BrokerClientTest()
        : realm(freshRealm()),
          fetch(loop.clock()),
          client(*http::URL::parse("https://broker.example"), realm, fetch.function(), loop.clock()) {}

    // Runs the task, moving virtual time to each next sleeper until it ends.
    template <class T>
    T finish(async::Task<T>& task) {
        // An error that ended the task is thrown from here, which the try blocks and EXPECT_THROW
        // checks below rely on.
        return loop.finish(task);
    }

    // Bodies mostly capture by reference, so the locals they name must live until the task has
    // ended.
    template <class F>
    auto start(F body) {
        return async::spawn(loop.executor(), std::move(body));
    }

    // Passes only for a rejection carrying exactly this status. An error of another type is not
    // caught here and fails the test by itself.
    void expectRejected(async::Task<void>& task, std::int64_t status) {
        try {
            finish(task);
            ADD_FAILURE() << "no error";
        } catch (const RealmRequestError& error) {
            EXPECT_EQ(error, RealmRequestError::publicationRejected(status));
        }
    }

    // Gives the gaps between neighbouring requests, one fewer than there were requests: starts at
    // 0, 250 and 750 ms give {250, 500}. Virtual time moves only when the loop moves it, so the
    // gaps can be compared exactly.
    std::vector<std::chrono::milliseconds> pausesBeforeAttempts() const {
        std::vector<std::chrono::milliseconds> pauses;
        // Starting at 1 gives an empty list for no request or a single one.
        for (std::size_t i = 1; i < fetch.times.size(); ++i) {
            pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(fetch.times[i] - fetch.times[i - 1]));
        }
        return pauses;
    }

    async::TestLoop loop;
    std::string realm;
    ScriptedFetch fetch;
    RealmBrokerClient client;
    const Bytes token{1, 2, 3, 4};
};

// Three attempts have two pauses between them, 250 ms and then 500 ms, and none after the last. A
// fourth attempt would find the script empty and end with a logic_error instead of the rejection.
TEST_F(BrokerClientTest, PublishRetriesThreeTimesOnServiceUnavailableThenRejects) {
    fetch.script({Step::status(503), Step::status(503), Step::status(503)});
    auto task = start([&] { return client.publish(token); });
    expectRejected(task, 503);
    EXPECT_EQ(fetch.requests.size(), 3u);
    EXPECT_EQ(pausesBeforeAttempts(), (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
    for (const auto& request : fetch.requests) {
        EXPECT_EQ(request, fetch.requests.front()) << "every attempt sends the same request";
    }
}

TEST_F(BrokerClientTest, PublishSucceedsAfterOnePause) {
    fetch.script({Step::status(503), Step::status(202)});
    auto task = start([&] { return client.publish(token); });
    finish(task);
    EXPECT_EQ(pausesBeforeAttempts(), (std::vector<std::chrono::milliseconds>{250ms}));
}

// Success depends on the call: 204 completes a completion but rejects a publication, and 202 is
// the reverse. The case 501 shows that not every 5xx status is retried.
TEST_F(BrokerClientTest, StatusesOutsideTheRetrySetEndAtOnce) {
    struct Case {
        bool publish;
        int status;
    };
    for (const Case c : {Case{true, 501}, Case{true, 404}, Case{true, 204}, Case{false, 202}, Case{false, 400}}) {
        // Each case gets its own script and client, so the request count starts at zero, while the
        // clock is still the fixture's and lets finish move time.
        ScriptedFetch local(loop.clock());
        local.script({Step::status(c.status)});
        RealmBrokerClient scripted(client.origin(), realm, local.function(), loop.clock());
        // The body captures the case and the client by reference; both outlive it because
        // expectRejected runs the task to its end within the same round.
        auto task = start([&]() -> asio::awaitable<void> {
            if (c.publish) {
                co_await scripted.publish(token);
            } else {
                co_await scripted.complete(token);
            }
        });
        SCOPED_TRACE(c.status);
        expectRejected(task, c.status);
        EXPECT_EQ(local.requests.size(), 1u);
    }
}

// The second step succeeds, so exactly two requests show both that the status was retried and that
// the retry's answer was used.
TEST_F(BrokerClientTest, EveryRetryableStatusIsRetried) {
    for (int status : {408, 500, 502, 503, 504}) {
        ScriptedFetch local(loop.clock());
        local.script({Step::status(status), Step::status(204)});
        RealmBrokerClient scripted(client.origin(), realm, local.function(), loop.clock());
        auto task = start([&] { return scripted.complete(token); });
        SCOPED_TRACE(status);
        finish(task);
        EXPECT_EQ(local.requests.size(), 2u);
    }
}

// Publishing through a loading function that fails `failures` times with `code`
// (then answers 202) ends with that error after `attempts` requests.
TEST_F(BrokerClientTest, LoadingFailuresAreRetriedOnlyWhenRetryable) {
    struct Case {
        http::HTTPErrorCode code;
        std::size_t attempts;
    };
    // The split is finer than "network trouble": a host that refuses the connection is tried
    // again, while one that cannot be found ends the call on the first attempt.
    const std::vector<Case> cases = {
        {http::HTTPErrorCode::timedOut, 3},
        {http::HTTPErrorCode::networkConnectionLost, 3},
        {http::HTTPErrorCode::notConnectedToInternet, 3},
        {http::HTTPErrorCode::cannotConnectToHost, 3},
        {http::HTTPErrorCode::cannotFindHost, 1},
        {http::HTTPErrorCode::serverCertificateUntrusted, 1},
        {http::HTTPErrorCode::dataLengthExceedsMaximum, 1},
    };
    for (const auto& c : cases) {
        ScriptedFetch local(loop.clock());
        // The 202 sits behind three failures and must stay unused: a fourth attempt would reach
        // it, succeed and hit the "no error" failure below.
        local.script({Step::failure(c.code), Step::failure(c.code), Step::failure(c.code), Step::status(202)});
        RealmBrokerClient scripted(client.origin(), realm, local.function(), loop.clock());
        auto task = start([&] { return scripted.publish(token); });
        SCOPED_TRACE(rawValue(c.code));
        try {
            finish(task);
            ADD_FAILURE() << "no error";
        } catch (const http::HTTPError& error) {
            EXPECT_EQ(error.code(), c.code) << "the last error passes through unchanged";
        }
        EXPECT_EQ(local.requests.size(), c.attempts);
    }
}

// Failures of the loading function go through the same pauses as bad statuses, and the third
// attempt, the last one allowed, can still succeed.
TEST_F(BrokerClientTest, TimeOutsThenSuccess) {
    fetch.script({Step::failure(http::HTTPErrorCode::timedOut), Step::failure(http::HTTPErrorCode::timedOut),
                  Step::status(202)});
    auto task = start([&] { return client.publish(token); });
    finish(task);
    EXPECT_EQ(pausesBeforeAttempts(), (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

TEST_F(BrokerClientTest, CancellationDuringThePauseEndsWithoutAnotherAttempt) {
    fetch.script({Step::status(503), Step::status(202)});
    auto task = start([&] { return client.publish(token); });
    // Runs the first attempt without moving time, which leaves the task asleep in its 250 ms
    // pause. The two assertions make sure the cancellation really hits the pause and not the
    // request.
    loop.runUntilIdle();
    ASSERT_EQ(fetch.requests.size(), 1u);
    ASSERT_EQ(loop.clock().sleeperCount(), 1u);
    task.cancel();
    loop.runUntilIdle();
    // Far longer than both pauses together (750 ms), so a retry that survived the cancellation
    // would have sent its request by now.
    loop.advance(10s);
    EXPECT_THROW(finish(task), async::TaskCancelled);
    EXPECT_EQ(fetch.requests.size(), 1u);
}

// Each call takes one step, and each 503 is followed by an accepted 204 or by the next call's
// step. If a receipt were retried after its 503, it would take the 204 and succeed, which the test
// reports as a failure.
TEST_F(BrokerClientTest, OneShotPostsMapStatusesAndNeverRetry) {
    fetch.script({Step::status(200), Step::status(503), Step::status(204), Step::status(200), Step::status(503),
                  Step::status(204)});
    auto receipt200 = start([&] { return client.receipt(token); });
    EXPECT_THROW(finish(receipt200), RealmRequestError);
    auto receipt503 = start([&] { return client.receipt(token); });
    try {
        finish(receipt503);
        ADD_FAILURE();
    } catch (const RealmRequestError& error) {
        // The same 503 reads differently by call: a receipt reports the broker as unavailable,
        // while a registration below reports a rejection with the status.
        EXPECT_EQ(error, RealmRequestError::unavailable());
    }
    auto receiptOK = start([&] { return client.receipt(token); });
    finish(receiptOK);

    auto register200 = start([&] { return client.registerSubscription(token); });
    expectRejected(register200, 200);
    auto register503 = start([&] { return client.registerSubscription(token); });
    expectRejected(register503, 503);
    auto registerOK = start([&] { return client.registerSubscription(token); });
    finish(registerOK);
    EXPECT_EQ(fetch.requests.size(), 6u);
}

TEST_F(BrokerClientTest, RequestShapes) {
    // The first four bytes force both characters in which the url-safe alphabet differs from the
    // plain one. At 32 bytes the length is no multiple of three, so padding would show as well:
    // the text has 43 characters and no "=".
    const Bytes id = {0xfb, 0xff, 0xbf, 0xfe, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                      0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0xfe};
    // The answers stand in the order of the calls below, and each one lets its call return
    // normally. The 82 byte body is the smallest packet accepted, and the final 404 is a valid
    // reply to a completion read.
    fetch.script({Step::status(202), Step::status(204), Step::status(204), Step::status(204),
                  Step::status(200, Bytes(82, 1)), Step::status(404)});
    // One coroutine makes the calls one after another, so requests[i] can be compared with
    // expected[i].
    auto run = start([&]() -> asio::awaitable<void> {
        co_await client.publish(token);
        co_await client.complete(token);
        co_await client.receipt(token);
        co_await client.registerSubscription(token);
        (void)co_await client.packet(id);
        (void)co_await client.completion(id);
    });
    finish(run);
    ASSERT_EQ(fetch.requests.size(), 6u);

    struct Expected {
        std::string method;
        std::string path;
        // Travels inside the request and differs by resource, also between the POST and the GET on
        // completions (30 s and 5 s).
        std::chrono::seconds timeout;
    };
    const std::string base = "/v3/realms/" + realm + "/";
    // "+/8=" style bytes appear url-safe and unpadded: 0xfb 0xff 0xbf -> "-_-_".
    const std::string idText = "-_-__gABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGv4";
    const std::vector<Expected> expected = {
        {"POST", base + "requests", 30s},    {"POST", base + "completions", 30s},
        {"POST", base + "receipts", 3s},     {"POST", base + "members", 60s},
        {"GET", base + "requests/" + idText, 30s}, {"GET", base + "completions/" + idText, 5s},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& request = fetch.requests[i];
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(request.method, expected[i].method);
        EXPECT_EQ(request.url.string(), "https://broker.example" + expected[i].path);
        EXPECT_EQ(request.timeout, expected[i].timeout);
        // Posts carry the token's raw bytes with a matching content type; reads carry neither body
        // nor headers, since the id is already in the path.
        if (expected[i].method == "POST") {
            EXPECT_EQ(request.body, token);
            EXPECT_EQ(request.headers,
                      (std::vector<http::HTTPHeaderField>{{"Content-Type", "application/octet-stream"}}));
        } else {
            EXPECT_TRUE(request.body.empty());
            EXPECT_TRUE(request.headers.empty());
        }
    }
}

// An origin with a trailing slash and one without must give the same URL, with neither a doubled
// nor a missing slash before "v3".
TEST_F(BrokerClientTest, OriginPathStaysInFront) {
    for (const std::string origin : {"https://broker.example/base", "https://broker.example/base/"}) {
        RealmBrokerClient withPath(*http::URL::parse(origin), realm, fetch.function(), loop.clock());
        EXPECT_EQ(withPath.resourceURL("members").string(),
                  "https://broker.example/base/v3/realms/" + realm + "/members");
    }
}

TEST_F(BrokerClientTest, RealmMustBeCanonicalBase58OfACompressedKey) {
    // Canonical base58 texts of 32 and 34 bytes: the right alphabet, the wrong size.
    // (A realm cut by one character is no fixed case: with a random realm it can
    // still spell 33 bytes.)
    const std::string shortKey = identity::base58Encode(Bytes(32, 7));
    const std::string longKey = identity::base58Encode(Bytes(34, 7));
    // The cases fail in different ways: empty, path characters that would change the request URL,
    // characters outside the base58 alphabet ("0OIl"), and wrong sizes. The extra "1" stands for a
    // leading zero byte in base58, so it turns 33 bytes into 34.
    for (const std::string& bad : {std::string(""), std::string("../x"), realm + "/x", "1" + realm,
                                  std::string("0OIl"), shortKey, longKey}) {
        // The check belongs to the constructor, so a client with a bad realm never exists and no
        // request can be built from it.
        try {
            RealmBrokerClient refused(client.origin(), bad, fetch.function(), loop.clock());
            ADD_FAILURE() << "accepted " << bad;
        } catch (const identity::VelthorIdentityError& error) {
            EXPECT_EQ(error.code(), identity::VelthorIdentityErrorCode::invalidRootPublicKey);
        }
    }
}

TEST_F(BrokerClientTest, PacketBodySizesAndStatuses) {
    struct Case {
        int status;
        std::size_t size;
        bool accepted;
    };
    // Tests both edges of the accepted range, 82 to 16384 bytes inclusive, one byte inside and one
    // outside. The 404 and 201 cases have a fitting size, so there the status alone causes the
    // refusal.
    for (const Case c : {Case{200, 81, false}, Case{200, 82, true}, Case{200, 16384, true}, Case{200, 16385, false},
                         Case{404, 100, false}, Case{200, 0, false}, Case{201, 100, false}}) {
        ScriptedFetch local(loop.clock());
        local.script({Step::status(c.status, Bytes(c.size, 7))});
        RealmBrokerClient scripted(client.origin(), realm, local.function(), loop.clock());
        auto task = start([&] { return scripted.packet(Bytes(32, 1)); });
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.size));
        if (c.accepted) {
            EXPECT_EQ(finish(task), Bytes(c.size, 7));
        } else {
            try {
                finish(task);
                ADD_FAILURE() << "accepted";
            } catch (const RealmRequestError& error) {
                // A wrong size and a wrong status give the same error, so the caller cannot tell a
                // missing packet from a malformed one.
                EXPECT_EQ(error, RealmRequestError::expired());
            }
        }
    }
}

TEST_F(BrokerClientTest, CompletionReadStatuses) {
    struct Case {
        int status;
        std::size_t size;
        // The inner level is the call's own return value: none means no completion yet, a value is
        // its body.
        std::optional<std::optional<Bytes>> result;  // outer none: unavailable
    };
    // An empty std::optional<Bytes> fills the outer level with an inner none, while std::nullopt
    // leaves the outer level empty; swapping them changes the case. A 404 counts as open whatever
    // its body, and a 200 needs 1 to 16384 bytes.
    const std::vector<Case> cases = {
        {404, 0, std::optional<Bytes>()},       {404, 10, std::optional<Bytes>()},
        {200, 1, std::optional<Bytes>(Bytes(1, 7))}, {200, 16384, std::optional<Bytes>(Bytes(16384, 7))},
        {200, 0, std::nullopt},                 {200, 16385, std::nullopt},
        {500, 0, std::nullopt},                 {204, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedFetch local(loop.clock());
        local.script({Step::status(c.status, Bytes(c.size, 7))});
        RealmBrokerClient scripted(client.origin(), realm, local.function(), loop.clock());
        auto task = start([&] { return scripted.completion(Bytes(32, 1)); });
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.size));
        if (c.result) {
            EXPECT_EQ(finish(task), *c.result);
        } else {
            try {
                finish(task);
                ADD_FAILURE() << "accepted";
            } catch (const RealmRequestError& error) {
                EXPECT_EQ(error, RealmRequestError::unavailable());
            }
        }
        EXPECT_EQ(local.requests.size(), 1u) << "reads are never retried";
    }
}

TEST_F(BrokerClientTest, ReadsPassLoadingFailuresThrough) {
    // One failure per call. Both codes would be retried when publishing, so three requests for
    // three calls show that these calls give up after the first attempt.
    fetch.script({Step::failure(http::HTTPErrorCode::cannotConnectToHost),
                  Step::failure(http::HTTPErrorCode::timedOut), Step::failure(http::HTTPErrorCode::timedOut)});
    auto packet = start([&] { return client.packet(Bytes(32, 1)); });
    EXPECT_THROW(finish(packet), http::HTTPError);
    auto completion = start([&] { return client.completion(Bytes(32, 1)); });
    EXPECT_THROW(finish(completion), http::HTTPError);
    auto receipt = start([&] { return client.receipt(token); });
    EXPECT_THROW(finish(receipt), http::HTTPError);
    EXPECT_EQ(fetch.requests.size(), 3u);
}

TEST_F(BrokerClientTest, LookupWithAPassedDeadlineSendsNothing) {
    const auto now = loop.clock().now();
    // A deadline equal to the current time already counts as passed. The script is empty, so the
    // request list at the end is what proves that nothing was sent.
    for (const auto deadline : {now, now - 1s}) {
        auto task = start([&] { return client.completionLookup(Bytes(32, 1), deadline); });
        EXPECT_EQ(finish(task), RealmCompletionLookup::unavailable());
    }
    auto packet = start([&] { return client.packet(Bytes(32, 1), now); });
    EXPECT_EQ(finish(packet), std::nullopt);
    EXPECT_TRUE(fetch.requests.empty());
}

TEST_F(BrokerClientTest, LookupMapsTheReadBeforeTheDeadline) {
    // The first four steps serve the lookups in the loop, the last two the deadline form of
    // completion. A bad status and a loading failure both become unavailable here instead of being
    // thrown.
    fetch.script({Step::status(404), Step::status(200, Bytes{9, 9}), Step::status(500),
                  Step::failure(http::HTTPErrorCode::cannotFindHost), Step::status(200, Bytes{9, 9}), Step::status(404)});
    const auto deadline = loop.clock().now() + 5s;
    const std::vector<RealmCompletionLookup> expected = {
        RealmCompletionLookup::open(), RealmCompletionLookup::found(Bytes{9, 9}), RealmCompletionLookup::unavailable(),
        RealmCompletionLookup::unavailable()};
    for (const auto& want : expected) {
        auto task = start([&] { return client.completionLookup(Bytes(32, 1), deadline); });
        // Runs ready work only and moves no time, so a task that finishes here was ended by the
        // answer and not by the deadline.
        loop.runUntilIdle();
        ASSERT_TRUE(task.isFinished()) << "answered before any time passed";
        EXPECT_EQ(finish(task), want);
    }
    auto found = start([&] { return client.completion(Bytes(32, 1), deadline); });
    EXPECT_EQ(finish(found), std::optional<Bytes>(Bytes{9, 9}));
    // In this form a 404 comes back as none, so the result alone no longer tells an open request
    // from a failed read; the lookup keeps the two apart.
    auto open = start([&] { return client.completion(Bytes(32, 1), deadline); });
    EXPECT_EQ(finish(open), std::nullopt);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "the timers of finished races are gone";
}

TEST_F(BrokerClientTest, LateAnswerIsIgnored) {
    fetch.script({Step::hang()});
    const auto deadline = loop.clock().now() + 5s;
    auto task = start([&] { return client.completionLookup(Bytes(32, 1), deadline); });
    loop.runUntilIdle();
    ASSERT_EQ(fetch.hanging.size(), 1u);
    // Reaches the deadline exactly while the request still hangs, so the lookup has to end without
    // waiting for it.
    loop.advance(5s);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(finish(task), RealmCompletionLookup::unavailable());
    // A valid completion, which would have been "found" had it come in time. The result is read
    // again afterwards to show that the settled outcome stays.
    fetch.hanging.front().resume(answer(200, Bytes{1}));
    loop.runUntilIdle();
    EXPECT_EQ(finish(task), RealmCompletionLookup::unavailable());
}

TEST_F(BrokerClientTest, PacketBeforeDeadline) {
    // The first two answers arrive without any time passing, so the third call, which hangs, still
    // has the full 30 s before the shared deadline.
    fetch.script({Step::status(200, Bytes(100, 3)), Step::status(404), Step::hang()});
    const auto deadline = loop.clock().now() + 30s;
    auto ok = start([&] { return client.packet(Bytes(32, 1), deadline); });
    EXPECT_EQ(finish(ok), std::optional<Bytes>(Bytes(100, 3)));
    auto missing = start([&] { return client.packet(Bytes(32, 1), deadline); });
    EXPECT_EQ(finish(missing), std::nullopt);
    auto late = start([&] { return client.packet(Bytes(32, 1), deadline); });
    loop.runUntilIdle();
    loop.advance(30s);
    EXPECT_EQ(finish(late), std::nullopt);
}

// Publishing reports a cancellation as TaskCancelled, but a lookup with a deadline returns its
// fallback. The hanging step ignores cancellation, so the call must not wait for its request, and
// it must remove its timer too.
TEST_F(BrokerClientTest, CancelledCallerGetsTheFallback) {
    fetch.script({Step::hang()});
    auto task = start([&] { return client.completionLookup(Bytes(32, 1), loop.clock().now() + 5s); });
    loop.runUntilIdle();
    task.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(finish(task), RealmCompletionLookup::unavailable());
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
}

// The deadline forms have ended their race when they return: the caller's client
// and clock may go at once (ASan watches for a late touch), whichever side won.
TEST_F(BrokerClientTest, NothingOfTheRaceOutlivesTheCall) {
    fetch.script({Step::status(404), Step::status(200, Bytes(100, 3))});
    // Runs one call on a client and a clock of its own, destroys both as soon as the call has
    // returned, and then lets the loop run what is left. The scripted function stays the
    // fixture's, because a hanging request may still refer to it.
    const auto withOwnClient = [&](auto call) {
        auto clock = std::make_unique<async::ManualClock>(loop.clock().now());
        // The task runs on the fixture's loop, not on this clock, so the clock is given a way to
        // run the loop's ready work.
        clock->setSettle([&] { loop.runUntilIdle(); });
        auto own = std::make_unique<RealmBrokerClient>(client.origin(), client.realm(), fetch.function(), *clock);
        auto task = start([&] { return call(*own, clock->now() + 5s); });
        loop.runUntilIdle();
        // For the answered calls the race is already over and this must change nothing; for the
        // hanging one it is what ends the race.
        clock->advance(5s);
        EXPECT_TRUE(task.isFinished());
        EXPECT_EQ(clock->sleeperCount(), 0u) << "the deadline's sleep has ended";
        // The client was built on the clock, so it goes first. The loop runs once more after both
        // are gone, which gives any leftover of the race the chance to touch them.
        own.reset();
        clock.reset();
        loop.runUntilIdle();
        return task.result();
    };
    EXPECT_EQ(withOwnClient([](RealmBrokerClient& c, RealmBrokerClient::Deadline before) {
                  return c.completionLookup(Bytes(32, 1), before);
              }),
              RealmCompletionLookup::open());
    EXPECT_EQ(withOwnClient([](RealmBrokerClient& c, RealmBrokerClient::Deadline before) {
                  return c.packet(Bytes(32, 1), before);
              }),
              std::optional<Bytes>(Bytes(100, 3)));
    fetch.script({Step::hang()});  // the deadline wins
    EXPECT_EQ(withOwnClient([](RealmBrokerClient& c, RealmBrokerClient::Deadline before) {
                  return c.packet(Bytes(32, 1), before);
              }),
              std::nullopt);
    ASSERT_EQ(fetch.hanging.size(), 1u);
    fetch.hanging.front().resume(answer(200, Bytes(100, 3)));  // the late answer lands nowhere
    loop.runUntilIdle();
}

// The deadline forms never fail: a failure that is no answer gives the fallback
// quietly; any other gives it too, and is logged by its type, never its text.
TEST_F(BrokerClientTest, EveryFailureGivesTheFallbackAndFaultsAreLogged) {
    auto sink = std::make_shared<platform::CapturingLogSink>();
    const platform::ScopedLogSink scoped(sink);
    fetch.script({Step::failure(http::HTTPErrorCode::timedOut)});
    auto timedOut = start([&] { return client.completionLookup(Bytes(32, 1), loop.clock().now() + 5s); });
    EXPECT_EQ(finish(timedOut), RealmCompletionLookup::unavailable());
    // Checked before the fault below is caused, since the sink keeps all lines and the fault adds
    // one at error level.
    for (const auto& line : sink->lines()) {
        EXPECT_NE(line.level, platform::LogLevel::error) << line.message;
    }
    // Nothing scripted: the loading function fails with a logic error (a fault).
    auto fault = start([&] { return client.packet(Bytes(32, 1), loop.clock().now() + 5s); });
    EXPECT_EQ(finish(fault), std::nullopt);
    bool logged = false;
    for (const auto& line : sink->lines()) {
        // Searches for a part of the message, because a type's name may come with a namespace or
        // in a platform's own spelling.
        if (line.level == platform::LogLevel::error && line.message.find("logic_error") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged) << "the fault is logged by its type";
}

}  // namespace
}  // namespace velthor::realm_presentation
