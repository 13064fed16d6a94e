// The HTTP client against the loopback broker stand-in (real sockets and TLS),
// and the mapping of socket and parser failures to error codes.

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "fakes/broker/drive.hpp"
#include "fakes/broker/fake_broker.hpp"
#include "fakes/broker/held_resolver.hpp"
#include "fakes/broker/test_pki.hpp"
#include "http/error_mapping.hpp"
#include "http/tls_context.hpp"

namespace velthor::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BrokerFault;
using testing::FakeBroker;
using testing::HeldResolver;

HTTPRequest get(const std::string& url) {
    return HTTPRequest(*URL::parse(url));
}

// Each test gets a new broker, io_context and client, so request and connection counts start from
// zero. The broker answers paths it does not know with 404, and the tests take that status as the
// sign that a whole exchange succeeded.
class HTTPClientTest : public ::testing::Test {
protected:
    // The caps are small so that tests can cross them cheaply: 1024 body bytes and 16 KiB of
    // headers. Only the broker's own CA is trusted, which is why its certificate passes here and
    // fails with a client built without anchors.
    HTTPClientTest() : client(clock, TestTrustAnchors{broker.certificateAuthorityPEM()}, HTTPClientOptions{1024, 16 * 1024}) {}

    // Spawns the exchange on the fixture's io_context and drives that context on the test thread
    // until the task ends. An HTTPError is not caught here, so an unexpected one fails the test.
    HTTPResult fetch(HTTPRequest request, const HTTPClient& using_) {
        auto task = platform::async::spawn(context.get_executor(), using_.fetch(std::move(request)));
        return testing::finishTask(context, task);
    }
    HTTPResult fetch(HTTPRequest request) { return fetch(std::move(request), client); }

    // Runs a request that is expected to fail and gives back its code. Only HTTPError is caught;
    // cancellation or an abandoned continuation still reaches the test.
    HTTPErrorCode failure(HTTPRequest request, const HTTPClient& using_) {
        auto task = platform::async::spawn(context.get_executor(), using_.fetch(std::move(request)));
        try {
            testing::finishTask(context, task);
        } catch (const HTTPError& error) {
            return error.code();
        }
        // This records the failure even when the caller expects invalidRequest, so the value
        // returned below, needed only to satisfy the return type, cannot make such a test pass by
        // accident.
        ADD_FAILURE() << "no HTTPError";
        return HTTPErrorCode::invalidRequest;
    }
    HTTPErrorCode failure(HTTPRequest request) { return failure(std::move(request), client); }

    std::string url(const std::string& path) const { return broker.origin() + path; }

    // The broker holds a pointer to this clock, so it has to be declared first and destroyed last.
    // No test advances it, which is why a broker delay of an hour keeps a response back for good
    // instead of slowing the test.
    platform::async::ManualClock brokerClock;
    FakeBroker broker{[&] {
        FakeBroker::Options options;
        options.clock = &brokerClock;
        return options;
    }()};
    asio::io_context context;
    platform::async::ContinuousClock clock;
    // Has to stay below broker and clock: members are initialised in declaration order, and the
    // constructor reads the broker's CA and passes on the clock.
    HTTPClient client;
};

TEST_F(HTTPClientTest, SendsTheRequestAndReadsTheResponse) {
    HTTPRequest request = get(url("/v3/unknown?x=1"));
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    // Three bytes, so the client has to produce a Content-Length of "3" itself; the request sets
    // only Content-Type.
    request.body = {1, 2, 3};
    const HTTPResult result = fetch(request);
    EXPECT_EQ(result.response.statusCode, 404);
    EXPECT_TRUE(result.body.empty());
    EXPECT_FALSE(result.response.header("connection")) << "the connection stays open for the next request";

    const auto received = broker.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/v3/unknown?x=1");
    EXPECT_EQ(received[0].body, (Bytes{1, 2, 3}));
    EXPECT_EQ(received[0].header("Content-Type"), "application/octet-stream");
    // The port belongs in Host because the broker does not listen on the default HTTPS port.
    EXPECT_EQ(received[0].header("Host"), "localhost:" + std::to_string(broker.port()));
    EXPECT_EQ(received[0].header("Content-Length"), "3");
    EXPECT_FALSE(received[0].header("Connection")) << "HTTP/1.1 keep-alive";
}

// Keep-alive: the stand-in counts the connections it accepted.
TEST_F(HTTPClientTest, LaterRequestsToTheOriginReuseTheConnection) {
    EXPECT_EQ(fetch(get(url("/one"))).response.statusCode, 404);
    HTTPRequest post = get(url("/two"));
    post.method = "POST";
    post.body = {1};
    EXPECT_EQ(fetch(post).response.statusCode, 404);
    // A fault applies to one request: /three gets the redirect and /four is back to 404. The 307
    // also shows that a redirect response leaves its connection fit for reuse.
    broker.addFault(BrokerFault{.redirectTo = url("/elsewhere")});
    EXPECT_EQ(fetch(get(url("/three"))).response.statusCode, 307);
    EXPECT_EQ(fetch(get(url("/four"))).response.statusCode, 404);
    EXPECT_EQ(broker.requestCount(), 4u);
    // Four requests, among them a POST with a body and a redirect, went over the one connection
    // opened by /one.
    EXPECT_EQ(broker.acceptedConnections(), 1u);

    // Another host text is another origin, with a peer check of its own.
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(broker.port());
    EXPECT_EQ(fetch(get(byAddress + "/five")).response.statusCode, 404);
    EXPECT_EQ(fetch(get(byAddress + "/six")).response.statusCode, 404);
    EXPECT_EQ(broker.acceptedConnections(), 2u);

    // Copies share the pool; a client of its own does not.
    const HTTPClient copy = client;
    // The copy finds the idle localhost connection that the original client left in the pool, so
    // the count stays at 2.
    EXPECT_EQ(fetch(get(url("/copy")), copy).response.statusCode, 404);
    EXPECT_EQ(broker.acceptedConnections(), 2u);
    // Same broker and same trust, yet a separately constructed client starts with an empty pool
    // and opens the third connection.
    HTTPClient other(clock, TestTrustAnchors{broker.certificateAuthorityPEM()});
    EXPECT_EQ(fetch(get(url("/other")), other).response.statusCode, 404);
    EXPECT_EQ(broker.acceptedConnections(), 3u);
}

// Three reasons for not reusing a connection, checked against one running count of accepted
// connections: closed by the server (2), idle beyond the limit (4), and pooling switched off (6).
TEST_F(HTTPClientTest, ConnectionsTheServerClosedOrThatIdledTooLongAreNotUsed) {
    EXPECT_EQ(fetch(get(url("/first"))).response.statusCode, 404);
    // The server counts the connection idle once it waits for the next request,
    // which can be just after the client has read the response: wait for that.
    std::size_t closed = 0;
    // Tries for at most about five seconds (1000 times 5 ms). If the connection never turns idle,
    // closed stays 0 and the check below fails instead of the test hanging.
    for (int attempt = 0; attempt < 1000 && closed == 0; ++attempt) {
        closed = broker.closeIdleConnections();
        if (closed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(closed, 1u);
    // Not even a POST fails: the closed connection is noticed before sending.
    HTTPRequest post = get(url("/after-close"));
    post.method = "POST";
    post.body = {1};
    EXPECT_EQ(fetch(post).response.statusCode, 404);
    // The broker saw /first and /after-close once each. A POST is not repeated after a failed
    // send, so its success means that the dead connection was replaced before anything was
    // written.
    EXPECT_EQ(broker.requestCount(), 2u);
    EXPECT_EQ(broker.acceptedConnections(), 2u);

    // The idle limit runs on the injected clock.
    platform::async::ManualClock manual;
    HTTPClient idling(manual, TestTrustAnchors{broker.certificateAuthorityPEM()},
                      HTTPClientOptions{.idleConnectionTimeout = 30s});
    EXPECT_EQ(fetch(get(url("/a")), idling).response.statusCode, 404);
    // Exactly at the limit the connection still counts as usable; only a longer idle time retires
    // it.
    manual.advance(30s);
    EXPECT_EQ(fetch(get(url("/b")), idling).response.statusCode, 404);
    EXPECT_EQ(broker.acceptedConnections(), 3u) << "idle for 30 s: still used";
    // The idle time starts again with each use: /b used the connection at 30 s, so /c finds it
    // idle for 30 s and 1 ns, not for the sum of both advances.
    manual.advance(30s + 1ns);
    EXPECT_EQ(fetch(get(url("/c")), idling).response.statusCode, 404);
    EXPECT_EQ(broker.acceptedConnections(), 4u) << "idle for longer: replaced";

    // Without a pool every request has a connection of its own.
    HTTPClient unpooled(clock, TestTrustAnchors{broker.certificateAuthorityPEM()},
                        HTTPClientOptions{.maxIdleConnectionsPerOrigin = 0});
    EXPECT_EQ(fetch(get(url("/d")), unpooled).response.statusCode, 404);
    // The result is kept because both directions are checked: the client sends Connection: close
    // when it will not pool, and the broker answers with the same header.
    const HTTPResult unpooledResult = fetch(get(url("/e")), unpooled);
    EXPECT_EQ(unpooledResult.response.statusCode, 404);
    EXPECT_EQ(unpooledResult.response.header("Connection"), "close") << "the server closes it too";
    EXPECT_EQ(broker.requests().back().header("Connection"), "close");
    // Four connections up to here, plus one each for /d and /e.
    EXPECT_EQ(broker.acceptedConnections(), 6u);
}

// A reused connection that breaks after the request went out and before any byte
// of the response: an idempotent request is sent once more, on a new connection;
// a POST never is.
TEST_F(HTTPClientTest, BrokenReusedConnectionIsRetriedOnceAndNeverForAPost) {
    struct Case {
        const char* name;
        const char* method;
        std::size_t drops;  // requests the stand-in drops after reading them
        // No value means that the request has to succeed in the end, with the broker's 404.
        std::optional<HTTPErrorCode> failure;
        std::size_t requests;     // received in all, the first (opening) request included
        std::size_t connections;  // accepted in all
    };
    // The counts include the opening request. GET with one drop: /open, /again dropped, /again
    // repeated on a new connection, so 3 requests and 2 connections. With two drops the repeat is
    // lost as well and no third try follows, so the counts are the same but the result is an
    // error. POST stops after its first loss: 2 requests, 1 connection.
    const std::vector<Case> cases = {
        {"GET, one drop: sent again", "GET", 1, std::nullopt, 3, 2},
        {"GET, two drops: sent again only once", "GET", 2, HTTPErrorCode::networkConnectionLost, 3, 2},
        {"PUT, one drop: sent again", "PUT", 1, std::nullopt, 3, 2},
        {"POST, one drop: never sent again", "POST", 1, HTTPErrorCode::networkConnectionLost, 2, 1},
    };
    for (const Case& c : cases) {
        // A broker and a client per case keep the counts absolute and leave no unused fault or
        // pooled connection for the next case.
        FakeBroker server;
        HTTPClient pooled(clock, TestTrustAnchors{server.certificateAuthorityPEM()});
        // Puts a connection into the pool. Without it /again would go out on a new connection,
        // where no repeat is made even for a GET.
        EXPECT_EQ(fetch(get(server.origin() + "/open"), pooled).response.statusCode, 404) << c.name;
        for (std::size_t drop = 0; drop < c.drops; ++drop) {
            // Each fault uses up one request, so two of them hit the first attempt and its repeat.
            // They are added after /open so that the opening request is not dropped.
            server.addFault(BrokerFault{.dropConnection = true});
        }
        HTTPRequest request = get(server.origin() + "/again");
        request.method = c.method;
        request.body = {7};
        if (c.failure) {
            EXPECT_EQ(failure(request, pooled), *c.failure) << c.name;
        } else {
            EXPECT_EQ(fetch(request, pooled).response.statusCode, 404) << c.name;
        }
        EXPECT_EQ(server.requestCount(), c.requests) << c.name;
        EXPECT_EQ(server.acceptedConnections(), c.connections) << c.name;
    }
}

// The redirect comes back as an ordinary result with its Location header. The single request at
// the broker shows that the client did not go on to /elsewhere by itself.
TEST_F(HTTPClientTest, RedirectIsReturnedNotFollowed) {
    broker.addFault(BrokerFault{.redirectTo = url("/elsewhere")});
    const HTTPResult result = fetch(get(url("/start")));
    EXPECT_EQ(result.response.statusCode, 307);
    EXPECT_EQ(result.response.header("Location"), url("/elsewhere"));
    EXPECT_EQ(broker.requestCount(), 1u);
}

TEST_F(HTTPClientTest, BodyCapIsEnforcedWhileReading) {
    // The cap is inclusive: a body of 1024 bytes is delivered whole, while 1025 bytes fail the
    // request instead of returning a shortened body.
    broker.addFault(BrokerFault{.oversizedBody = 1024});
    EXPECT_EQ(fetch(get(url("/at-cap"))).body.size(), 1024u);
    broker.addFault(BrokerFault{.oversizedBody = 1025});
    EXPECT_EQ(failure(get(url("/over-cap"))), HTTPErrorCode::dataLengthExceedsMaximum);
    broker.addFault(BrokerFault{.oversizedBody = 8 * 1024 * 1024});
    EXPECT_EQ(failure(get(url("/far-over-cap"))), HTTPErrorCode::dataLengthExceedsMaximum);
}

// This is the first request of the client, so its connection is new. The repeat for idempotent
// requests covers only reused connections, and the GET fails at once.
TEST_F(HTTPClientTest, DroppedConnectionIsALostConnection) {
    broker.addFault(BrokerFault{.dropConnection = true});
    EXPECT_EQ(failure(get(url("/drop"))), HTTPErrorCode::networkConnectionLost);
    EXPECT_EQ(broker.requestCount(), 1u) << "a new connection is never tried again";
}

TEST_F(HTTPClientTest, CertificateChecks) {
    // The certificate names localhost and 127.0.0.1: both forms are accepted.
    EXPECT_EQ(fetch(get("https://127.0.0.1:" + std::to_string(broker.port()) + "/x")).response.statusCode, 404);

    // A client that trusts only the system store does not know the test CA.
    HTTPClient systemTrust(clock);
    EXPECT_EQ(failure(get(url("/x")), systemTrust), HTTPErrorCode::serverCertificateUntrusted);

    // Its certificate names neither localhost nor 127.0.0.1. As the next client trusts this
    // broker's CA, the chain is valid and only the host check can refuse the connection. A wrong
    // name and an unknown CA are reported with the same code.
    FakeBroker otherName(FakeBroker::Options{.hostNames = {"broker.invalid"}, .ipAddresses = {}});
    HTTPClient trusting(clock, TestTrustAnchors{otherName.certificateAuthorityPEM()});
    const std::string port = std::to_string(otherName.port());
    EXPECT_EQ(failure(get("https://localhost:" + port + "/x"), trusting), HTTPErrorCode::serverCertificateUntrusted);
    EXPECT_EQ(failure(get("https://127.0.0.1:" + port + "/x"), trusting), HTTPErrorCode::serverCertificateUntrusted);
    EXPECT_EQ(otherName.requestCount(), 0u) << "nothing is sent to an unverified server";
}

// One TLS context per trust configuration: the system store's is made once for
// the process, and clients trusting the same certificates share theirs. The
// host check belongs to each connection: on a shared context a connection to a
// name the certificate lacks is still refused, before and after accepted ones.
TEST_F(HTTPClientTest, ClientsOfOneTrustShareTheirContextAndEachConnectionChecksItsHost) {
    // A null pointer selects the system store. Asking twice has to yield the same context, as it
    // does for equal anchors below, while different anchors have to yield different contexts.
    EXPECT_EQ(clientTLSContext(nullptr), clientTLSContext(nullptr));
    const TestTrustAnchors anchors{broker.certificateAuthorityPEM()};
    EXPECT_EQ(clientTLSContext(&anchors), clientTLSContext(&anchors));
    EXPECT_NE(clientTLSContext(&anchors), clientTLSContext(nullptr));

    // Reachable under both names, but its certificate covers only localhost. The URL's host text
    // alone therefore decides whether a connection is accepted.
    FakeBroker namedOnly(FakeBroker::Options{.hostNames = {"localhost"}, .ipAddresses = {}});
    const TestTrustAnchors namedAnchors{namedOnly.certificateAuthorityPEM()};
    EXPECT_NE(clientTLSContext(&namedAnchors), clientTLSContext(&anchors));
    const std::string port = std::to_string(namedOnly.port());
    // Unpooled, so that every request opens (and checks) a connection of its own.
    HTTPClient first(clock, namedAnchors, HTTPClientOptions{.maxIdleConnectionsPerOrigin = 0});
    HTTPClient second(clock, namedAnchors, HTTPClientOptions{.maxIdleConnectionsPerOrigin = 0});
    // The four requests alternate so that one client sees an accepted connection first and the
    // other a refused one. An outcome remembered in the shared context, rather than decided per
    // connection, would show up in one of the two orders.
    EXPECT_EQ(fetch(get("https://localhost:" + port + "/x"), first).response.statusCode, 404);
    EXPECT_EQ(failure(get("https://127.0.0.1:" + port + "/x"), second), HTTPErrorCode::serverCertificateUntrusted);
    EXPECT_EQ(failure(get("https://127.0.0.1:" + port + "/x"), first), HTTPErrorCode::serverCertificateUntrusted);
    EXPECT_EQ(fetch(get("https://localhost:" + port + "/x"), second).response.statusCode, 404);
    // Only the two localhost requests arrived; both refusals came before any HTTP was sent.
    EXPECT_EQ(namedOnly.requestCount(), 2u) << "nothing is sent to an unverified server";

    // The system store's context knows no test CA, however many clients use it.
    HTTPClient systemTrust(clock);
    HTTPClient otherSystemTrust(clock);
    EXPECT_EQ(failure(get(url("/x")), systemTrust), HTTPErrorCode::serverCertificateUntrusted);
    EXPECT_EQ(failure(get(url("/x")), otherSystemTrust), HTTPErrorCode::serverCertificateUntrusted);
}

TEST_F(HTTPClientTest, RefusedConnectionCannotConnect) {
    // Binding to port 0 lets the system choose a free port. Closing the acceptor then leaves that
    // port without a listener, so the connection is refused straight away.
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    EXPECT_EQ(failure(get("https://127.0.0.1:" + std::to_string(port) + "/")), HTTPErrorCode::cannotConnectToHost);
}

// The whole exchange's time-out, and an idle time-out that ends a request
// receiving nothing well inside its whole time-out, both on the injected clock.
TEST_F(HTTPClientTest, TimeOutRunsOnTheInjectedClock) {
    struct Case {
        const char* name;
        std::chrono::seconds timeout;
        std::optional<std::chrono::seconds> idleTimeout;
        // How far the clock has to move before the request fails: the smaller of the two limits.
        // In the second case the idle limit of 10 s fires long before the hour for the whole
        // exchange.
        std::chrono::seconds firesAfter;
    };
    for (const Case& c : {Case{"the whole exchange", 30s, std::nullopt, 30s},
                          Case{"idle, inside the whole exchange", 1h, 10s, 10s}}) {
        platform::async::ManualClock manual;
        HTTPClient timed(manual, TestTrustAnchors{broker.certificateAuthorityPEM()});
        broker.addFault(BrokerFault{.delay = 1h});
        HTTPRequest request = get(url("/slow"));
        request.timeout = c.timeout;
        request.idleTimeout = c.idleTimeout;
        // Both cases share the fixture's broker, so the wait below looks for one request more than
        // before, not for a fixed count.
        const auto before = broker.requestCount();
        auto task = platform::async::spawn(context.get_executor(), timed.fetch(request));
        // The clock may move only once the broker has the request, so that the time-out hits an
        // exchange waiting for its response and not one still connecting.
        ASSERT_TRUE(testing::runUntil(context, [&] { return broker.requestCount() == before + 1; })) << c.name;
        EXPECT_FALSE(task.isFinished()) << c.name;
        // Stops one second short, at 29 s or 9 s, to show that nothing fires early; the last
        // second is added after the check.
        manual.advance(c.firesAfter - 1s);
        // An io_context that has run out of work or was stopped returns from poll at once until it
        // is restarted. Without this call, a time-out that fired too early could go unnoticed.
        context.restart();
        context.poll();
        EXPECT_FALSE(task.isFinished()) << c.name;
        manual.advance(1s);
        try {
            testing::finishTask(context, task);
            ADD_FAILURE() << c.name << ": no time-out";
        } catch (const HTTPError& error) {
            EXPECT_EQ(error.code(), HTTPErrorCode::timedOut) << c.name;
        }
    }
}

TEST_F(HTTPClientTest, TimeOutHoldsWhileTheNameLookupNeverAnswers) {
    platform::async::ManualClock manual;
    // Keeps each lookup open until answerAll is called, so the test decides when, and whether, a
    // name is resolved.
    auto resolver = std::make_shared<HeldResolver>();
    HTTPClient timed(manual, TestTrustAnchors{broker.certificateAuthorityPEM()},
                     HTTPClientOptions{.resolver = resolver});
    HTTPRequest request = get(url("/never-resolved"));
    request.timeout = 1s;
    auto task = platform::async::spawn(context.get_executor(), timed.fetch(request));
    // Waits for the sleeper as well as the lookup: the clock must not be advanced before the
    // time-out is registered on it, or the 999 ms would not count towards its one second.
    ASSERT_TRUE(testing::runUntil(context, [&] { return resolver->lookupCount() == 1 && manual.sleeperCount() == 1; }));
    manual.advance(999ms);
    context.restart();
    context.poll();
    EXPECT_FALSE(task.isFinished());
    manual.advance(1ms);
    try {
        testing::finishTask(context, task);
        ADD_FAILURE() << "no time-out";
    } catch (const HTTPError& error) {
        EXPECT_EQ(error.code(), HTTPErrorCode::timedOut);
    }

    // The abandoned lookup answers late, from another thread: nobody waits any more
    // and nothing is connected.
    const NameResolver::Endpoints loopback{{asio::ip::make_address("127.0.0.1"), broker.port()}};
    // The thread is joined before the context is polled, so whatever the late answer queued there
    // is run by that poll and would show as a request at the broker.
    std::thread late([&] { resolver->answerAll({}, loopback); });
    late.join();
    context.restart();
    context.poll();
    EXPECT_EQ(broker.requestCount(), 0u);
}

TEST_F(HTTPClientTest, LookupAnswersUnderTheInjectedResolver) {
    auto resolver = std::make_shared<HeldResolver>();
    HTTPClient resolving(clock, TestTrustAnchors{broker.certificateAuthorityPEM()},
                         HTTPClientOptions{.resolver = resolver});
    auto found = platform::async::spawn(context.get_executor(), resolving.fetch(get(url("/found"))));
    ASSERT_TRUE(testing::runUntil(context, [&] { return resolver->lookupCount() == 1; }));
    // The injected resolver supplies complete endpoints, port included. The URL still says
    // localhost, and that is the name the certificate is checked against.
    resolver->answerAll({}, {{asio::ip::make_address("127.0.0.1"), broker.port()}});
    EXPECT_EQ(testing::finishTask(context, found).response.statusCode, 404);
    EXPECT_EQ(fetch(get(url("/again")), resolving).response.statusCode, 404);
    EXPECT_EQ(resolver->lookupCount(), 1u) << "a reused connection needs no lookup";

    // Two ways of finding nothing: a lookup that fails, and one that succeeds with an empty list.
    // Both have to end as cannotFindHost.
    for (const auto& [error, endpoints] : std::vector<std::pair<boost::system::error_code, NameResolver::Endpoints>>{
             {asio::error::host_not_found, {}}, {{}, {}}}) {
        // The resolver's count covers the whole test, so each round waits for one lookup more than
        // it started with.
        const std::size_t before = resolver->lookupCount();
        // A host not used before, so the pooled localhost connection does not fit and a lookup is
        // unavoidable.
        const std::string elsewhere = "https://unknown.invalid:" + std::to_string(broker.port()) + "/missing";
        auto missing = platform::async::spawn(context.get_executor(), resolving.fetch(get(elsewhere)));
        ASSERT_TRUE(testing::runUntil(context, [&] { return resolver->lookupCount() == before + 1; }));
        resolver->answerAll(error, endpoints);
        try {
            testing::finishTask(context, missing);
            ADD_FAILURE() << "no failure";
        } catch (const HTTPError& failure) {
            EXPECT_EQ(failure.code(), HTTPErrorCode::cannotFindHost);
        }
    }
}

TEST_F(HTTPClientTest, ClientAndClockMayEndWhileALookupIsInFlight) {
    auto resolver = std::make_shared<HeldResolver>();
    // The clock and the client are held by pointer so that the test can destroy each of them while
    // the request is still running.
    auto manual = std::make_unique<platform::async::ManualClock>();
    auto timed = std::make_unique<HTTPClient>(*manual, TestTrustAnchors{broker.certificateAuthorityPEM()},
                                              HTTPClientOptions{.resolver = resolver});
    auto task = platform::async::spawn(context.get_executor(), timed->fetch(get(url("/orphan"))));
    ASSERT_TRUE(testing::runUntil(context, [&] { return resolver->lookupCount() == 1 && manual->sleeperCount() == 1; }));
    // The task has to own, or share, what it still needs from the client. The poll afterwards
    // would run any step that ends the request too early.
    timed.reset();
    context.restart();
    context.poll();
    EXPECT_FALSE(task.isFinished()) << "the request outlives its client";
    manual.reset();  // the time-out's sleeper is abandoned, which ends the request
    // The abandoned sleeper surfaces as its own exception type and is not turned into an
    // HTTPError.
    EXPECT_THROW(testing::finishTask(context, task), platform::async::ContinuationAbandoned);
    // The lookup is still held by the resolver after its request has ended. Answering it now must
    // neither reach for the destroyed client and clock nor open a connection.
    resolver->answerAll({}, {{asio::ip::make_address("127.0.0.1"), broker.port()}});
    context.restart();
    context.poll();
    EXPECT_EQ(broker.requestCount(), 0u);
}

TEST_F(HTTPClientTest, CancellationEndsTheExchangeAtOnce) {
    broker.addFault(BrokerFault{.delay = 1h});
    auto task = platform::async::spawn(context.get_executor(), client.fetch(get(url("/held"))));
    // Cancels only after the broker has the request, so the task is waiting for a response that
    // the delay holds back.
    ASSERT_TRUE(testing::runUntil(context, [&] { return broker.requestCount() == 1; }));
    task.cancel();
    // Cancellation arrives as TaskCancelled, not as an HTTPError code, so callers can tell it from
    // a network failure.
    EXPECT_THROW(testing::finishTask(context, task), platform::async::TaskCancelled);
}

TEST_F(HTTPClientTest, RequestsThatCannotBeSentAsGiven) {
    EXPECT_EQ(failure(get("http://localhost:" + std::to_string(broker.port()) + "/")), HTTPErrorCode::badURL);
    // The CR LF in a value would start a second header line, and an empty name or one with a space
    // is no valid field name. Host, Content-Length and Transfer-Encoding are refused whatever
    // their value, since the client writes the host and the framing of the message itself.
    for (const HTTPHeaderField& field : std::vector<HTTPHeaderField>{
             {"X-Bad", "a\r\nInjected: yes"}, {"Bad Name", "v"}, {"Host", "evil.example"}, {"Content-Length", "0"},
             {"Transfer-Encoding", "chunked"}, {"", "v"}}) {
        HTTPRequest request = get(url("/x"));
        request.headers.push_back(field);
        EXPECT_EQ(failure(request), HTTPErrorCode::invalidRequest) << field.name;
    }
    HTTPRequest badMethod = get(url("/x"));
    // The space would place a second target in the request line, so the method is checked just as
    // the header fields are.
    badMethod.method = "GET /other";
    EXPECT_EQ(failure(badMethod), HTTPErrorCode::invalidRequest);
    // All of these are turned down before anything is sent, as the broker's count shows.
    EXPECT_EQ(broker.requestCount(), 0u);
}

// A one-shot TLS server on a thread of its own: it accepts one connection, reads
// the request head and answers `response` byte for byte, then closes (with a TLS
// close_notify). `maxVersion` limits the protocol versions it speaks.
class RawTLSServer {
public:
    // The acceptor is already listening when the constructor returns, so url() is valid and a
    // client may connect before the thread reaches accept. A maxVersion of 0 keeps the library's
    // default protocol versions.
    explicit RawTLSServer(std::string response, int maxVersion = 0)
        : response_(std::move(response)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        testing::TestCertificateAuthority authority;
        authorityPEM_ = authority.certificatePEM();
        const auto identity = authority.issueServerCertificate({"localhost"}, {"127.0.0.1"});
        context_.use_certificate_chain(asio::buffer(identity.certificatePEM));
        context_.use_private_key(asio::buffer(identity.privateKeyPEM), asio::ssl::context::pem);
        if (maxVersion != 0) {
            // Old versions need the lowest security level even to be offered.
            SSL_CTX_set_security_level(context_.native_handle(), 0);
            SSL_CTX_set_cipher_list(context_.native_handle(), "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_VERSION);
            SSL_CTX_set_max_proto_version(context_.native_handle(), maxVersion);
        }
        // Started last, because serve() uses the TLS context and the response without a lock;
        // neither is changed after this point.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawTLSServer() {
        // If the thread has taken a connection but not yet set the flag, the extra connection just
        // waits in the queue and does no harm.
        if (!accepted_) {  // unblock the accept
            boost::system::error_code ignored;
            // The socket closes at the end of this block, before the join. The handshake in
            // serve() then fails and the thread ends; a socket still open during the join would
            // leave both sides waiting.
            asio::ip::tcp::socket poke(io_);
            poke.connect(acceptor_.local_endpoint(), ignored);
        }
        thread_.join();
    }
    // The thread holds a pointer to this object, so the object must stay where it is.
    RawTLSServer(const RawTLSServer&) = delete;
    RawTLSServer& operator=(const RawTLSServer&) = delete;

    std::string url() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    const std::string& authorityPEM() const { return authorityPEM_; }
    bool handshakeSucceeded() const { return handshakeSucceeded_; }

private:
    // Runs on the server's thread. Errors go into an error_code because an exception leaving a
    // thread function would end the whole process.
    void serve() {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        accepted_ = true;
        if (error) {
            return;
        }
        // The stream only refers to the socket, which therefore has to be declared before it and
        // outlive it.
        asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, context_);
        tls.handshake(asio::ssl::stream_base::server, error);
        if (error) {
            return;
        }
        // Set before the response is written, so a client that has received a response finds it
        // true. It is atomic because the test thread reads it.
        handshakeSucceeded_ = true;
        std::string head;
        asio::read_until(tls, asio::dynamic_buffer(head), "\r\n\r\n", error);
        asio::write(tls, asio::buffer(response_), error);
        // The close_notify marks a proper end of the stream. A body without a length ends only
        // with the connection, and a close without this message would look like a truncated one.
        tls.shutdown(error);
    }

    std::string response_;
    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_;
    std::string authorityPEM_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> handshakeSucceeded_{false};
    // Declared after everything the thread uses; the destructor joins it before any of those
    // members is destroyed.
    std::thread thread_;
};

class HTTPClientRawServerTest : public ::testing::Test {
protected:
    // The fixture's caps: 1024 body bytes, 256 header bytes.
    std::variant<HTTPResult, HTTPErrorCode> fetchFrom(const RawTLSServer& server, std::string method = "GET") {
        // A client per call means that no connection is carried over, which suits a server that
        // accepts just one.
        HTTPClient client(clock, TestTrustAnchors{server.authorityPEM()}, HTTPClientOptions{1024, 256});
        HTTPRequest request(*URL::parse(server.url()));
        request.method = std::move(method);
        auto task = platform::async::spawn(context.get_executor(), client.fetch(std::move(request)));
        // Only an HTTPError becomes a value of the variant; any other exception leaves the
        // function and fails the test.
        try {
            return testing::finishTask(context, task);
        } catch (const HTTPError& error) {
            return error.code();
        }
    }

    asio::io_context context;
    platform::async::ContinuousClock clock;
};

TEST_F(HTTPClientRawServerTest, ServerSpeakingOnlyTLS11IsRefused) {
    // The response itself is valid, so only the protocol version can make the request fail.
    RawTLSServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", TLS1_1_VERSION);
    const auto outcome = fetchFrom(server);
    ASSERT_TRUE(std::holds_alternative<HTTPErrorCode>(outcome));
    EXPECT_EQ(std::get<HTTPErrorCode>(outcome), HTTPErrorCode::secureConnectionFailed);
    EXPECT_FALSE(server.handshakeSucceeded());
}

// A HEAD answer announces the length of a body that never comes: the client
// reads the head only, and the validator header is there for the caller.
TEST_F(HTTPClientRawServerTest, HeadReadsOnlyTheHeadAndKeepsTheETag) {
    // The announced 5000 bytes are also above the 1024-byte body cap, so the test shows that the
    // cap is not applied to a length that a HEAD response merely announces.
    RawTLSServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 5000\r\nETag: \"v7\"\r\n\r\n");
    const auto outcome = fetchFrom(server, "HEAD");
    ASSERT_TRUE(std::holds_alternative<HTTPResult>(outcome));
    const auto& result = std::get<HTTPResult>(outcome);
    EXPECT_EQ(result.response.statusCode, 404);
    EXPECT_TRUE(result.body.empty());
    // Looked up in lower case although the server sent ETag: header names match regardless of
    // case.
    EXPECT_EQ(result.response.header("etag"), "\"v7\"");
}

TEST_F(HTTPClientRawServerTest, CapsHoldWithoutContentLength) {
    // Builds one chunk with its size in hexadecimal: 600 gives "258", CR LF, 600 letters, CR LF.
    // The caller adds the final zero chunk.
    const auto chunk = [](std::size_t size) {
        std::ostringstream hexSize;
        hexSize << std::hex << size;
        return hexSize.str() + "\r\n" + std::string(size, 'a') + "\r\n";
    };
    struct Case {
        const char* name;
        std::string response;
        std::optional<HTTPErrorCode> failure;
    };
    // The cap counts the decoded body without the chunk framing: 600 + 424 = 1024 passes and 600 +
    // 425 = 1025 fails, although neither chunk is too long alone. The header cases exceed 256
    // bytes with a single field of 300 characters and end in the same code as a body that is too
    // long.
    const std::vector<Case> cases = {
        {"chunked, at the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(600) + chunk(424) + "0\r\n\r\n",
         std::nullopt},
        {"chunked, over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(600) + chunk(425) + "0\r\n\r\n",
         HTTPErrorCode::dataLengthExceedsMaximum},
        {"chunked, far over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(64 * 1024) + "0\r\n\r\n",
         HTTPErrorCode::dataLengthExceedsMaximum},
        {"close-delimited, at the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1024, 'b'), std::nullopt},
        {"close-delimited, over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'b'),
         HTTPErrorCode::dataLengthExceedsMaximum},
        {"header block over the cap", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'h') + "\r\nContent-Length: 0\r\n\r\n",
         HTTPErrorCode::dataLengthExceedsMaximum},
        {"header block over the cap, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Long: " +
                                                   std::string(300, 'h') + "\r\n\r\n0\r\n\r\n",
         HTTPErrorCode::dataLengthExceedsMaximum},
    };
    for (const Case& c : cases) {
        // The server handles one connection and then stops, so each case needs its own.
        RawTLSServer server(c.response);
        const auto outcome = fetchFrom(server);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<HTTPErrorCode>(outcome)) << c.name;
            EXPECT_EQ(std::get<HTTPErrorCode>(outcome), *c.failure) << c.name;
        } else {
            // The message is evaluated only when the check fails, so std::get does not throw for
            // an outcome that holds a result.
            ASSERT_TRUE(std::holds_alternative<HTTPResult>(outcome))
                << c.name << ": " << static_cast<int>(std::get<HTTPErrorCode>(outcome));
            EXPECT_EQ(std::get<HTTPResult>(outcome).body.size(), 1024u) << c.name;
        }
    }
}

// Calls the mapping directly with an error and the phase in which it occurred, which covers
// failures that are hard to provoke over a real connection.
TEST(HTTPErrorMappingTest, FailuresMapToTheirCodes) {
    using detail::classify;
    using detail::Phase;
    namespace error = asio::error;
    namespace beast_http = boost::beast::http;
    struct Case {
        boost::system::error_code error;
        Phase phase;
        HTTPErrorCode code;
    };
    // An end of stream during the handshake counts as a lost connection, whereas an error of the
    // SSL category there is secureConnectionFailed. A connect time-out reported by the system
    // shares its code with the client's own time-out. A truncated TLS stream and a partial message
    // are losses, not malformed responses.
    const std::vector<Case> cases = {
        {error::host_not_found, Phase::resolve, HTTPErrorCode::cannotFindHost},
        {error::host_not_found_try_again, Phase::resolve, HTTPErrorCode::cannotFindHost},
        {error::connection_refused, Phase::connect, HTTPErrorCode::cannotConnectToHost},
        {error::host_unreachable, Phase::connect, HTTPErrorCode::cannotConnectToHost},
        {error::network_unreachable, Phase::connect, HTTPErrorCode::notConnectedToInternet},
        {error::timed_out, Phase::connect, HTTPErrorCode::timedOut},
        {error::eof, Phase::handshake, HTTPErrorCode::networkConnectionLost},
        {asio::ssl::error::stream_truncated, Phase::read, HTTPErrorCode::networkConnectionLost},
        {error::connection_reset, Phase::write, HTTPErrorCode::networkConnectionLost},
        {beast_http::error::partial_message, Phase::read, HTTPErrorCode::networkConnectionLost},
        {beast_http::error::body_limit, Phase::read, HTTPErrorCode::dataLengthExceedsMaximum},
        {beast_http::error::header_limit, Phase::read, HTTPErrorCode::dataLengthExceedsMaximum},
        {beast_http::error::bad_version, Phase::read, HTTPErrorCode::badServerResponse},
        {boost::system::error_code(1, asio::error::get_ssl_category()), Phase::handshake,
         HTTPErrorCode::secureConnectionFailed},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the error's own text identifies the one that failed.
        EXPECT_EQ(classify(c.error, c.phase), c.code) << c.error.message();
    }
}

}  // namespace
}  // namespace velthor::http
