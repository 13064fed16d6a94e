// The relay map: its JSON reading, the fetch and cache against the loopback
// relay's map service over real TLS (time-outs and freshness on the test loop's
// manual clock), region resolution, the latency race in virtual time and the
// latency probe against the relay nodes.

#include "fernhop/relay/derp_map.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/broker/drive.hpp"
#include "fakes/broker/test_pki.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "http/client.hpp"
#include "http/types.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/bundle.hpp"

namespace velthor::fernhop {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using velthor::testing::FakeRelay;
using velthor::testing::FakeRelayOptions;
using velthor::testing::MapFault;

// Every name is 127.0.0.1 at the port asked for, so relay host names with
// their own ports reach the loopback nodes.
class LoopbackAnyPort final : public http::NameResolver {
public:
    void lookup(std::string, std::uint16_t port, bool, Completion done) override {
        done({}, Endpoints{{asio::ip::address_v4::loopback(), port}});
    }
};

nlohmann::json region(std::int64_t id, std::vector<nlohmann::json> nodes) {
    return {{"RegionID", id}, {"RegionCode", "r" + std::to_string(id)}, {"RegionName", "R"}, {"Nodes", nodes}};
}
// The RegionID inside a node is fixed at 1 whatever region holds it. A port of 0 stands for no
// port of its own: the probe URL then uses 443.
nlohmann::json node(std::string host, bool stunOnly = false, std::int64_t derpPort = 0) {
    return {{"Name", "n"}, {"RegionID", 1}, {"HostName", host}, {"DERPPort", derpPort}, {"STUNOnly", stunOnly}};
}
DERPRegion regionValue(std::int64_t id, std::vector<nlohmann::json> nodes) {
    return region(id, std::move(nodes)).get<DERPRegion>();
}

// Answers what(), which is the code name alone, as in "noRelay", or the code name, a colon and the
// detail. Other exception types pass through, so a test that expects an HTTPError catches it
// itself.
template <class F>
std::string fernhopFailure(F body) {
    try {
        body();
    } catch (const FernhopError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no FernhopError";
    return "";
}

TEST(DERPMapDecode, RegionMemberNamesMustBePositiveIntegersEqualToTheRegionID) {
    const std::string invalid = "invalidAddress: invalid DERP map region ID";
    struct Case {
        std::string name;
        std::int64_t regionID;
        bool accepted;
    };
    // The member name is read as a number and compared with RegionID: +5 and 05 both give 5. 0 and
    // -3 equal their IDs and are refused all the same, for not being positive; the 20-digit name
    // does not fit in 64 bits.
    const std::vector<Case> cases = {
        {"5", 5, true},      {"+5", 5, true},    {"05", 5, true},   {"0", 0, false},
        {"-3", -3, false},   {"abc", 5, false},  {" 5", 5, false},  {"5", 6, false},
        {"", 5, false},      {"99999999999999999999", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("member \"" + c.name + "\"");
        const std::string json =
            nlohmann::json{{"Regions", {{c.name, region(c.regionID, {node("a.example")})}}}, {"Other", 1}}.dump();
        if (c.accepted) {
            const auto map = DERPMap::decode(json);
            ASSERT_EQ(map.regions.size(), 1u);
            EXPECT_EQ(map.regions.at(5).nodes.at(0).hostName, "a.example");
        } else {
            EXPECT_EQ(fernhopFailure([&] { DERPMap::decode(json); }), invalid);
        }
    }
    // A missing Regions member or a region without its required members surfaces as the JSON
    // library's own exception, not as a FernhopError.
    EXPECT_THROW(DERPMap::decode(R"({"Other": {}})"), nlohmann::json::exception);
    EXPECT_THROW(DERPMap::decode(R"({"Regions": {"1": {"RegionCode": "x"}}})"), nlohmann::json::exception);
}

TEST(DERPMapBundle, TheMapURLIsASettingOfTheBundle) {
    const auto info = platform::InfoDictionary::parse(R"({"FernhopRelayMapURL": "https://maps.example/derp.json"})");
    EXPECT_EQ(relayMapURL(info)->string(), "https://maps.example/derp.json");
    // A value that is not a string counts as no setting, like an absent one, and does not throw.
    EXPECT_FALSE(relayMapURL(platform::InfoDictionary::parse(R"({"FernhopRelayMapURL": 7})")));
    EXPECT_FALSE(relayMapURL(platform::InfoDictionary::parse("{}")));
}

class DERPMapFetchTest : public ::testing::Test {
protected:
    // The client trusts the relay's own certificate authority and resolves through
    // LoopbackAnyPort, so the TLS handshake is checked for real while the host names lead to
    // loopback.
    DERPMapFetchTest()
        : relay_(FakeRelayOptions{.nodes = 2, .mapService = true}),
          http_(loop_.clock(), http::TestTrustAnchors{relay_.certificateAuthorityPEM()},
                http::HTTPClientOptions{.resolver = std::make_shared<LoopbackAnyPort>()}),
          url_(*URL::parse(relay_.mapURL())) {}

    RelayMapServices services() { return {&http_, &loop_.clock()}; }

    async::Task<DERPMap> startFetch(FernhopMode mode = FernhopMode::client, DERPMapCache* cache = nullptr) {
        return async::spawn(loop_.executor(), fetchDERPMap(url_, cache ? *cache : cache_, mode, services()));
    }
    DERPMap fetch(FernhopMode mode = FernhopMode::client, DERPMapCache* cache = nullptr) {
        auto task = startFetch(mode, cache);
        return velthor::testing::finishTask(loop_.context(), task);
    }
    std::optional<DERPMapCacheEntry> entry() { return loop_.run(cache_.entry(url_)); }
    // A fetch whose server never answers: the clock passes the 10 s time-out.
    DERPMap fetchTimingOut() {
        // The count is taken before the start so that the wait below sees this request and not an
        // earlier one.
        const auto before = relay_.mapCounters().requests;
        auto task = startFetch();
        EXPECT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return relay_.mapCounters().requests > before; }));
        // Moved only once the relay has counted the request: on the manual clock an earlier jump
        // could pass before the time-out had begun to run.
        loop_.advance(10s);
        return velthor::testing::finishTask(loop_.context(), task);
    }

    // Order matters: http_ takes the loop's clock and the relay's certificate, and url_ the
    // relay's address, so loop_ and relay_ must be built before them and destroyed after them.
    async::TestLoop loop_;
    FakeRelay relay_;
    http::HTTPClient http_;
    URL url_;
    MemoryDERPMapCache cache_;
};

TEST_F(DERPMapFetchTest, AFreshMapIsServedFromTheCacheForAnHourThenRevalidatedWith304) {
    const auto first = fetch(FernhopMode::server);
    ASSERT_EQ(first.regions.count(900), 1u);
    EXPECT_EQ(first.regions.at(900).nodes.size(), 2u);
    auto counters = relay_.mapCounters();
    EXPECT_EQ(counters.requests, 1u);
    EXPECT_EQ(counters.lastMode, "server");
    EXPECT_EQ(counters.lastIfNoneMatch, "");
    const auto stored = entry();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->etag, "\"map-1\"");
    EXPECT_EQ(stored->storedAt, loop_.clock().now());

    // At 3599 s the entry is still fresh. The next fetch runs in client mode though the entry came
    // from a server-mode fetch, so one entry serves both modes.
    loop_.advance(3599s);
    fetch();
    EXPECT_EQ(relay_.mapCounters().requests, 1u);
    // Age exactly 3600 s: the hour is over and the relay is asked again, with the stored ETag.
    loop_.advance(1s);
    const auto revalidated = fetch();
    counters = relay_.mapCounters();
    EXPECT_EQ(counters.requests, 2u);
    EXPECT_EQ(counters.notModified, 1u);
    EXPECT_EQ(counters.lastMode, "client");
    EXPECT_EQ(counters.lastIfNoneMatch, "\"map-1\"");
    EXPECT_EQ(revalidated.regions.at(900), first.regions.at(900));
    const auto refreshed = entry();
    // Revalidation leaves data and ETag alone and moves storedAt to now; that is what starts the
    // next hour.
    EXPECT_EQ(refreshed->data, stored->data);
    EXPECT_EQ(refreshed->etag, stored->etag);
    EXPECT_EQ(refreshed->storedAt, loop_.clock().now());
    fetch();  // fresh again for an hour
    EXPECT_EQ(relay_.mapCounters().requests, 2u);
}

TEST_F(DERPMapFetchTest, AnEntryWithoutETagSendsNoIfNoneMatchAndANewMapReplacesIt) {
    // Two hours old, so it is not served as fresh, and the text {} lacks Regions, so it cannot be
    // decoded. The empty ETag gives nothing to send.
    DERPMapCacheEntry broken{{'{', '}'}, "", loop_.clock().now() - 2h};
    loop_.run(cache_.store(std::move(broken), url_));
    fetch();  // the cached data does not decode: no cached map, no header
    EXPECT_EQ(relay_.mapCounters().lastIfNoneMatch, "");
    relay_.setMapBody(FakeRelay::paddedMap(region(7, {node("seven.example")}), 300));
    loop_.advance(3600s);
    const auto map = fetch();
    // The old ETag was sent but no longer fitted the new body, so a whole map came back, and its
    // ETag replaces the old one.
    EXPECT_EQ(relay_.mapCounters().lastIfNoneMatch, "\"map-1\"");
    ASSERT_EQ(map.regions.count(7), 1u);
    EXPECT_EQ(entry()->etag, "\"map-2\"");
}

TEST_F(DERPMapFetchTest, FailuresFallBackToTheCachedMapWhateverItsAgeAndFailWithoutOne) {
    // Without a cached map.
    relay_.setMapFault(MapFault::serverError);
    EXPECT_EQ(fernhopFailure([&] { fetch(); }), "noRelay");
    relay_.setMapFault(MapFault::emptyRegions);
    EXPECT_EQ(fernhopFailure([&] { fetch(); }), "noRelay");
    relay_.setMapFault(MapFault::stall);
    // Written out here because the time-out comes as an HTTPError, which fernhopFailure() does not
    // catch.
    try {
        fetchTimingOut();
        ADD_FAILURE() << "the time-out did not fail the fetch";
    } catch (const http::HTTPError& error) {
        EXPECT_EQ(error.code(), http::HTTPErrorCode::timedOut);
    }
    EXPECT_FALSE(entry());

    // With one, two hours old.
    relay_.setMapFault(MapFault::none);
    const auto good = fetch();
    // Past the hour, so the fetches below go to the relay and meet the fault instead of being
    // answered from the cache.
    loop_.advance(2h);
    for (const auto fault : {MapFault::serverError, MapFault::emptyRegions}) {
        relay_.setMapFault(fault);
        EXPECT_EQ(fetch().regions, good.regions);
    }
    relay_.setMapFault(MapFault::stall);
    EXPECT_EQ(fetchTimingOut().regions, good.regions);
    // The clock moved 2 h and then the 10 s of the time-out. An entry used as a fallback is not
    // marked fresh, so the next fetch asks the relay again.
    EXPECT_EQ(entry()->storedAt, loop_.clock().now() - 2h - 10s);  // left as it was
}

TEST_F(DERPMapFetchTest, TwoTextsOfOneURLKeepTwoCacheEntries) {
    fetch();
    // The same URL with its scheme in capitals: another text, another entry.
    std::string shouted = relay_.mapURL();
    shouted.replace(0, 5, "HTTPS");
    const URL other = *URL::parse(shouted);
    // The premise: the two compare equal as URLs, so a cache keyed by URL equality would find the
    // first entry for the second.
    ASSERT_EQ(other, url_);
    EXPECT_TRUE(entry());
    EXPECT_FALSE(loop_.run(cache_.entry(other)));
    auto task = async::spawn(loop_.executor(), fetchDERPMap(other, cache_, FernhopMode::client, services()));
    velthor::testing::finishTask(loop_.context(), task);
    EXPECT_EQ(relay_.mapCounters().requests, 2u);
    EXPECT_TRUE(loop_.run(cache_.entry(other)));
}

TEST_F(DERPMapFetchTest, ACancelledFetchFailsWithTheCancellationAndNeverWithTheCachedMap) {
    // Fills the cache, so that a fallback map is at hand; without it the test could not show that
    // a cancellation passes the fallback by.
    fetch();
    loop_.advance(2h);  // the cached map is due for revalidation
    relay_.setMapFault(MapFault::stall);
    const auto before = relay_.mapCounters().requests;
    auto task = startFetch();
    // Waits until the request is under way, so the cancellation hits the wait for the answer
    // rather than a fetch that has not begun.
    ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return relay_.mapCounters().requests > before; }));
    task.cancel();
    ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return task.isFinished(); }));
    try {
        task.takeResult();
        ADD_FAILURE() << "the cancelled fetch answered a map";
    } catch (...) {
        EXPECT_TRUE(async::isCancellation(std::current_exception()));
    }
}

TEST_F(DERPMapFetchTest, ABodyOfExactly4MiBIsDecodedAndOneByteMoreIsRefused) {
    const auto big = region(3, {node("three.example")});
    relay_.setMapBody(FakeRelay::paddedMap(big, kMaxDERPMapBytes));
    EXPECT_EQ(fetch().regions.count(3), 1u);
    loop_.advance(1h);
    relay_.setMapBody(FakeRelay::paddedMap(big, kMaxDERPMapBytes + 1));
    // An empty cache leaves the refusal with nothing to fall back on, so it shows as noRelay. The
    // last fetch meets the same body with the first map cached and answers that map.
    MemoryDERPMapCache empty;
    EXPECT_EQ(fernhopFailure([&] { fetch(FernhopMode::client, &empty); }), "noRelay");
    EXPECT_EQ(fetch().regions.count(3), 1u);  // with the cached map: that map
}

TEST_F(DERPMapFetchTest, TheLatencyProbeCountsAnyStatusBelow500) {
    DERPRegion live = relay_.regionJSON().get<DERPRegion>();
    struct Case {
        int status;
        bool answers;
    };
    // 499 and 503 lie on either side of the limit. A 404 counts as well: what matters is that the
    // node answers, not what it serves.
    for (const auto& c : std::vector<Case>{{200, true}, {404, true}, {499, true}, {503, false}}) {
        SCOPED_TRACE(c.status);
        relay_.setLatencyAnswer(0, c.status, 0ms);
        auto task = async::spawn(loop_.executor(), probeLatency(live, http_));
        EXPECT_EQ(velthor::testing::finishTask(loop_.context(), task).has_value(), c.answers);
    }
    DERPRegion nobody = live;
    // A STUN-only node and a node without a host leave no one to ask, so the probe answers empty
    // and does not throw.
    nobody.nodes.at(0).stunOnly = true;
    nobody.nodes.at(1).hostName = "";
    auto task = async::spawn(loop_.executor(), probeLatency(nobody, http_));
    EXPECT_FALSE(velthor::testing::finishTask(loop_.context(), task));
}

// A one-shot map server on a thread of its own: it accepts one connection,
// reads the request head, writes `opening`, then one byte of `paced` for each
// release(), each in a TLS record of its own, and keeps the connection open
// until it is destroyed.
class PacedMapServer {
public:
    // Port 0 lets the kernel choose a free port. The acceptor listens from the initializer list
    // on, so a client can connect before the thread reaches accept().
    PacedMapServer(std::string opening, std::string paced)
        : opening_(std::move(opening)), paced_(std::move(paced)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        velthor::testing::TestCertificateAuthority authority;
        authorityPEM_ = authority.certificatePEM();
        const auto identity = authority.issueServerCertificate({"map.paced.test"}, {"127.0.0.1"});
        context_.use_certificate_chain(asio::buffer(identity.certificatePEM));
        context_.use_private_key(asio::buffer(identity.privateKeyPEM), asio::ssl::context::pem);
        thread_ = std::thread([this] { serve(); });
    }
    // Sets the flag, wakes the waits, frees a blocked accept and then joins; the thread uses the
    // members, so it must have ended before they are destroyed.
    ~PacedMapServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // The condition variable cannot wake a thread that sits in accept(); a short connection of
        // our own makes accept() return.
        if (!accepted_) {  // unblock the accept
            boost::system::error_code ignored;
            asio::ip::tcp::socket poke(io_);
            poke.connect(acceptor_.local_endpoint(), ignored);
        }
        thread_.join();
    }
    PacedMapServer(const PacedMapServer&) = delete;
    PacedMapServer& operator=(const PacedMapServer&) = delete;

    URL url() const {
        return *URL::parse("https://map.paced.test:" + std::to_string(acceptor_.local_endpoint().port()) +
                           "/derpmap/default.json");
    }
    const std::string& authorityPEM() const { return authorityPEM_; }
    bool openingSent() const { return openingSent_; }
    std::size_t pacedSent() const { return pacedSent_; }
    // A count and not a flag, so that releases made before the thread wakes are not lost. The lock
    // keeps the change from falling between the thread's test and its sleep.
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++released_;
        }
        changed_.notify_all();
    }

private:
    // Until the client's kernel has acknowledged every byte written: from then
    // on the client's loop sees them as soon as it next polls.
    void awaitAcknowledged(asio::ip::tcp::socket& socket) {
        int unacknowledged = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;  // a guard against a client that went away
        // Ends when the send queue is empty, when the query fails, on destruction or after 10 s of
        // real time; this clock is not the test loop's, so advancing the loop does not shorten it.
        while (!stopping() && std::chrono::steady_clock::now() < until &&
               ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Takes the mutex, which is not recursive: the caller must not hold it, and serve() releases
    // it before awaitAcknowledged().
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void serve() {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        accepted_ = true;
        if (error) return;
        // The stream holds a reference to the socket, so the plain socket stays at hand for the
        // queue query; it must outlive the stream.
        asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, context_);
        tls.handshake(asio::ssl::stream_base::server, error);
        std::string head;
        if (!error) asio::read_until(tls, asio::dynamic_buffer(head), "\r\n\r\n", error);
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        if (!error) asio::write(tls, asio::buffer(opening_), error);
        awaitAcknowledged(socket);
        openingSent_ = !error;
        for (std::size_t at = 0; !error && at < paced_.size(); ++at) {
            {
                std::unique_lock lock(mutex_);
                // Byte `at` needs at + 1 releases: byte 0 goes out once released_ is 1. The
                // condition is tested before sleeping and after each wake-up, so an early release
                // is seen and a stray wake-up sends nothing.
                changed_.wait(lock, [&] { return stopping_ || released_ > at; });
                if (stopping_) return;
            }
            asio::write(tls, asio::buffer(paced_.data() + at, 1), error);
            awaitAcknowledged(socket);
            // Counted after the wait for the acknowledgement, so a test that sees the count can
            // run its loop and find the byte waiting.
            ++pacedSent_;
        }
        // Keeps the connection open and silent; closing it here would end the answer instead of
        // leaving the client idle.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_; });
    }

    std::string opening_;
    std::string paced_;
    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_;
    std::string authorityPEM_;
    // Guards stopping_ and released_. The atomics further down are written by the server thread
    // and read by the test without it.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t released_ = 0;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> openingSent_{false};
    std::atomic<std::size_t> pacedSent_{0};
    std::thread thread_;
};

// The map request's time-out is an idle limit: a map whose last 12 bytes
// arrive a second apart is read in whole, while one that stops arriving fails
// 10 s after its last byte (and not 10 s after the request began).
TEST_F(DERPMapFetchTest, TheMapRequestFailsOnlyOnceItStaysIdleFor10Seconds) {
    const std::string map = nlohmann::json{{"Regions", {{"900", relay_.regionJSON()}}}}.dump();
    constexpr std::size_t pacedBytes = 12;
    struct Case {
        const char* name;
        std::size_t released;  // paced bytes sent, a second apart
        bool whole;
    };
    // In the first row the answer takes 12 s, longer than the limit of 10 s, yet no gap exceeds 1
    // s. In the second the last byte comes at 5 s, so the failure is due at 15 s.
    for (const Case& c : {Case{"a byte a second for 12 s", pacedBytes, true}, Case{"silent after 5 s", 5, false}}) {
        SCOPED_TRACE(c.name);
        // Content-Length counts the whole map while the opening holds back its last 12 bytes, so
        // the client has to go on waiting for them.
        PacedMapServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(map.size()) + "\r\n\r\n" + map.substr(0, map.size() - pacedBytes),
                              map.substr(map.size() - pacedBytes));
        const http::HTTPClient client(loop_.clock(), http::TestTrustAnchors{server.authorityPEM()},
                                      http::HTTPClientOptions{.resolver = std::make_shared<LoopbackAnyPort>()});
        MemoryDERPMapCache empty;
        const URL url = server.url();
        auto task = async::spawn(loop_.executor(), fetchDERPMap(url, empty, FernhopMode::client, {&client, &loop_.clock()}));
        ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return server.openingSent(); }));
        // Lets the client read what has arrived before the clock moves, so that the idle time is
        // counted from there.
        loop_.runUntilIdle();
        for (std::size_t sent = 1; sent <= c.released; ++sent) {
            loop_.advance(1s);
            loop_.runUntilIdle();
            if (task.isFinished()) {
                try {
                    task.takeResult();
                    FAIL() << "answered after " << sent << " s";
                } catch (const http::HTTPError& error) {
                    FAIL() << "failed after " << sent << " s with " << http::rawValue(error.code());
                }
            }
            server.release();
            ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return server.pacedSent() == sent; }));
            loop_.runUntilIdle();
        }
        if (c.whole) {
            EXPECT_EQ(velthor::testing::finishTask(loop_.context(), task).regions.count(900), 1u);
            continue;
        }
        // 5 s and 9 s make 14 s since the request began, so a limit on the whole request would
        // have failed by now.
        loop_.advance(9s);
        loop_.runUntilIdle();
        if (task.isFinished()) {
            try {
                task.takeResult();
                FAIL() << "answered while idle for 9 s only";
            } catch (const http::HTTPError& error) {
                FAIL() << "failed while idle for 9 s only with " << http::rawValue(error.code());
            } catch (const std::exception& error) {
                FAIL() << "failed while idle for 9 s only with " << error.what();
            }
        }
        loop_.advance(1s);
        try {
            velthor::testing::finishTask(loop_.context(), task);
            ADD_FAILURE() << "an idle request did not fail";
        } catch (const http::HTTPError& error) {
            EXPECT_EQ(error.code(), http::HTTPErrorCode::timedOut);
        }
    }
}

TEST(DERPMapLatency, TheProbeURLTakesTheFirstRelayNodeWithAHostAndItsPort) {
    EXPECT_EQ(latencyCheckURL(regionValue(1, {node("a.example")}))->string(), "https://a.example/derp/latency-check");
    EXPECT_EQ(latencyCheckURL(regionValue(1, {node("a.example", false, 8443)}))->port(), 8443);
    EXPECT_EQ(latencyCheckURL(regionValue(1, {node("a.example", false, 0)}))->port(), 443);
    EXPECT_EQ(latencyCheckURL(regionValue(1, {node("s.example", true), node(""), node("b.example")}))->host(),
              "b.example");
    EXPECT_FALSE(latencyCheckURL(regionValue(1, {node("s.example", true), node("")})));
}

// ---- Region choice, in virtual time ----

class RegionChoiceTest : public ::testing::Test {
protected:
    RegionChoiceTest() : http_(loop_.clock()), url_(*URL::parse("https://maps.example/derp.json")) {}

    void cacheMap(const std::vector<nlohmann::json>& regions) {
        nlohmann::json members = nlohmann::json::object();
        for (const auto& r : regions) members[std::to_string(r.at("RegionID").get<std::int64_t>())] = r;
        const std::string body = nlohmann::json{{"Regions", members}}.dump();
        // Stored as of now, so the map is fresh and resolving needs no request to maps.example;
        // the tests must stay within an hour of it.
        DERPMapCacheEntry entry{base::Bytes(body.begin(), body.end()), "", loop_.clock().now()};
        loop_.run(cache_.store(std::move(entry), url_));
    }
    // A probe that answers for the regions in `delays` after their delay.
    LatencyProbe probe(std::map<std::int64_t, std::chrono::milliseconds> delays) {
        // The coroutine uses the captures from the lambda object, which must live until it ends;
        // the region is a parameter by value and so lies in the coroutine itself.
        return [this, delays](DERPRegion region) -> asio::awaitable<std::optional<DERPRegion>> {
            ++probes_;
            const auto found = delays.find(region.regionID);
            if (found == delays.end()) {
                // A region without an entry stays silent for 3 s and then gives no answer.
                co_await loop_.clock().sleepFor(3s);
                co_return std::nullopt;
            }
            co_await loop_.clock().sleepFor(found->second);
            co_return region;
        };
    }
    async::Task<FernhopAddress> resolve(FernhopAddress address, LatencyProbe latency = {}) {
        return async::spawn(loop_.executor(), resolvingRegion(std::move(address), url_, cache_, FernhopMode::client,
                                                              {&http_, &loop_.clock()}, std::move(latency)));
    }
    static FernhopAddress address(std::vector<DERPRegion> regions, std::int64_t regionID) {
        return FernhopAddress(NodePrivateKey::generate().publicKey(), std::nullopt, std::nullopt, std::move(regions),
                              regionID);
    }

    async::TestLoop loop_;
    http::HTTPClient http_;
    URL url_;
    MemoryDERPMapCache cache_;
    int probes_ = 0;
};

TEST_F(RegionChoiceTest, AddressesResolveToExactlyOneRegion) {
    cacheMap({region(1, {node("one.example")}), region(5, {node("five.example", true)}),
              region(2, {node("two.example")})});
    const auto mixed = regionValue(4, {node("stun.example", true), node("relay.example")});
    const auto stunOnly = regionValue(4, {node("stun.example", true)});
    const std::string needOne = "invalidAddress: exactly one usable region is required";
    struct Case {
        const char* name;
        FernhopAddress input;
        std::string failure;  // empty: resolves
        std::int64_t regionID;
    };
    // In the first row the region carried by the address wins over ID 9, which stays in the
    // result. ID 5 is accepted although its region is STUN-only in the map, while an address that
    // carries such a region is refused.
    const std::vector<Case> cases = {
        {"one usable region kept whole", address({mixed}, 9), "", 4},
        {"one STUN-only region", address({stunOnly}, 4), needOne, 0},
        {"two regions", address({mixed, mixed}, 4), needOne, 0},
        {"no region, ID 0", address({}, 0), "invalidAddress: missing region", 0},
        {"ID 5 taken as it is", address({}, 5), "", 5},
        {"ID 7 not in the map", address({}, 7), "noRelay", 0},
        {"ID -2", address({}, -2), "noRelay", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = resolve(c.input);
        // The clock stands still here: with the map fresh in the cache these cases must finish
        // without waiting for a timer.
        loop_.runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        if (c.failure.empty()) {
            const auto resolved = task.result();
            ASSERT_EQ(resolved.regions.size(), 1u);
            EXPECT_EQ(resolved.regions[0].regionID, c.regionID);
            EXPECT_EQ(resolved.regionID, c.input.regionID);
            if (c.input.regions.size() == 1) {
                EXPECT_EQ(resolved.regions[0], c.input.regions[0]);
            }
        } else {
            EXPECT_EQ(fernhopFailure([&] { task.result(); }), c.failure);
        }
    }
}

TEST_F(RegionChoiceTest, TheFastestRegionWinsTheRaceAndNoAnswerPicksAUsableOneAtRandom) {
    cacheMap({region(1, {node("one.example")}), region(2, {node("two.example")}),
              region(3, {node("three.example", true)})});
    // Region 2 answers after 50 ms and region 1 after 200 ms, so 2 must win though 1 comes first
    // in the map.
    auto raced = resolve(address({}, -1), probe({{1, 200ms}, {2, 50ms}}));
    const auto winner = loop_.finish(raced);
    EXPECT_EQ(winner.regions.at(0).regionID, 2);
    EXPECT_EQ(winner.regionID, -1);
    EXPECT_EQ(probes_, 2);  // STUN-only regions are not raced
    EXPECT_EQ(loop_.clock().sleeperCount(), 0u);  // the slower probe was cancelled

    std::set<std::int64_t> picked;
    // With an even choice the chance of seeing one region alone in 40 rounds is 2 in 2^40. Even at
    // 3 s a round the 40 rounds take 2 minutes, so the cached map stays fresh.
    for (int round = 0; round < 40; ++round) {
        auto silent = resolve(address({}, -1), probe({}));
        picked.insert(loop_.finish(silent).regions.at(0).regionID);
    }
    EXPECT_EQ(picked, (std::set<std::int64_t>{1, 2}));

    // Replaces the map under the same URL. With a STUN-only region alone there is nothing to race
    // or pick, so the failure comes without the clock moving.
    cacheMap({region(3, {node("three.example", true)})});
    auto none = resolve(address({}, -1), probe({}));
    loop_.runUntilIdle();
    EXPECT_EQ(fernhopFailure([&] { none.result(); }), "noRelay");
}

}  // namespace
}  // namespace velthor::fernhop
