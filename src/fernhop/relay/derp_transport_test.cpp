// The relay client against the loopback relay of tests/fakes/relay over real
// TLS, with every timer on the test loop's manual clock: bulk exchange in
// order, the handshake faults with their errors, node walk, liveness and
// reconnection delays, the send cap, pacing and close.

#include "fernhop/relay/derp_transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_cursor.hpp"
#include "crypto/curve25519.hpp"
#include "crypto/nacl_box.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/broker/test_pki.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fernhop/discovery/stun.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/testing/raised_exceptions.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"

namespace velthor::fernhop {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using velthor::testing::FakeRelay;
using velthor::testing::FakeRelayOptions;
using velthor::testing::RelayFault;
using Code = TransportErrorCode;

Bytes numbered(std::uint32_t index, std::size_t size) {
    Bytes packet(size);
    for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(index + i);
    if (size >= 4) base::storeU32BE(packet.data(), index);
    return packet;
}

// Sends `count` numbered packets, at most `window` ahead of what the receiver
// has taken, so that the receiving client's 256-packet buffer never overflows.
asio::awaitable<void> sendAll(std::shared_ptr<DERPTransport> from, Bytes to, std::uint32_t count,
                              std::shared_ptr<std::atomic<std::uint32_t>> taken) {
    constexpr std::uint32_t window = 128;
    const auto executor = co_await asio::this_coro::executor;
    for (std::uint32_t index = 0; index < count; ++index) {
        while (index >= taken->load() + window) {
            co_await asio::post(executor, asio::use_awaitable);
        }
        co_await from->send(numbered(index, 1200), to);
    }
}

// Takes `count` packets and checks that they come from `source`, whole and
// numbered in order with none missing.
asio::awaitable<void> receiveAll(async::AsyncStream<DERPPacket> packets, Bytes source, std::uint32_t count,
                                 std::shared_ptr<std::atomic<std::uint32_t>> taken) {
    for (std::uint32_t expected = 0; expected < count; ++expected) {
        auto packet = co_await packets.next();
        if (!packet || packet->source != source || packet->payload.size() != 1200) {
            throw std::runtime_error("unexpected packet or end of stream");
        }
        const std::uint32_t index = base::loadU32BE(packet->payload.data());
        if (index != expected || packet->payload != numbered(index, 1200)) {
            throw std::runtime_error("packet " + std::to_string(expected) + " lost, damaged or out of order");
        }
        taken->store(expected + 1);
    }
}

// The TransportError a finished task failed with (a test failure otherwise).
template <class T>
TransportError errorOf(const async::Task<T>& task) {
    try {
        task.takeResult();
    } catch (const TransportError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        return TransportError(Code::invalidNonce);
    }
    ADD_FAILURE() << "the task succeeded";
    return TransportError(Code::invalidNonce);
}

// A client that speaks to the loopback relay by hand, so that it can break the
// rules a DERPTransport keeps. Set-up steps block (the relay answers them at
// once); whether the relay ends the connection is waited for with a limit.
class RawRelayClient {
public:
    RawRelayClient(const FakeRelay& relay, const std::string& authorityPEM) : stream_(io_, tls_) {
        tls_.add_certificate_authority(asio::buffer(authorityPEM));
        tls_.set_verify_mode(asio::ssl::verify_peer);
        SSL_set_tlsext_host_name(stream_.native_handle(), relay.hostName(0).c_str());
        stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port(0)});
    }

    void handshakeTLS() {
        stream_.handshake(asio::ssl::stream_base::client);
        tlsUp_ = true;
    }

    // The upgrade, the server key, the client info, the server info.
    Bytes registerKey() {
        handshakeTLS();
        const std::string request = "GET /derp HTTP/1.1\r\nHost: relay\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
        asio::write(stream_, asio::buffer(request));
        asio::streambuf head;
        const std::size_t headSize = asio::read_until(stream_, head, "\r\n\r\n");
        head.consume(headSize);
        buffered_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        const Bytes keyFrame = readFrame(1);
        const Bytes serverKey(keyFrame.begin() + 8, keyFrame.begin() + 40);
        const NodePrivateKey key = NodePrivateKey::generate();
        const Bytes privateKey(key.rawValue().span().begin(), key.rawValue().span().end());
        const Bytes nonce = NaClBox::randomBytes(24);
        const std::string info = R"({"version":2})";
        Bytes payload = NaClBox::publicKey(privateKey);
        payload.insert(payload.end(), nonce.begin(), nonce.end());
        const Bytes sealed = NaClBox::seal(Bytes(info.begin(), info.end()), nonce, serverKey, privateKey);
        payload.insert(payload.end(), sealed.begin(), sealed.end());
        writeFrame(2, payload);
        readFrame(3);
        return NaClBox::publicKey(privateKey);
    }

    void writeFrame(std::uint8_t type, const Bytes& payload) {
        Bytes frame{type, 0, 0, 0, 0};
        base::storeU32BE(frame.data() + 1, static_cast<std::uint32_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        asio::write(stream_, asio::buffer(frame));
    }

    // True when the relay ends the connection within the limit (what it still
    // sends is read and dropped).
    bool endedWithin(std::chrono::seconds limit) {
        bool ended = false;
        std::function<void()> readOn;
        std::array<std::uint8_t, 16 * 1024> chunk{};
        auto next = [&](const boost::system::error_code& error, std::size_t) {
            if (error) {
                ended = true;
            } else {
                readOn();
            }
        };
        // Before its TLS handshake the connection is read as plain TCP.
        readOn = [&] {
            if (tlsUp_) {
                stream_.async_read_some(asio::buffer(chunk), next);
            } else {
                stream_.next_layer().async_read_some(asio::buffer(chunk), next);
            }
        };
        readOn();
        io_.restart();
        io_.run_for(limit);
        if (!ended) {
            boost::system::error_code ignored;
            stream_.next_layer().cancel(ignored);
            io_.restart();
            io_.run();
        }
        return ended;
    }

private:
    // The payload of the next frame, which must be of the given type.
    Bytes readFrame(std::uint8_t type) {
        fill(5);
        const std::uint32_t length = base::loadU32BE(buffered_.data() + 1);
        EXPECT_EQ(buffered_[0], type);
        fill(5 + length);
        Bytes payload(buffered_.begin() + 5, buffered_.begin() + 5 + length);
        buffered_.erase(buffered_.begin(), buffered_.begin() + 5 + length);
        return payload;
    }
    void fill(std::size_t count) {
        while (buffered_.size() < count) {
            std::array<std::uint8_t, 4096> chunk{};
            const std::size_t read = stream_.read_some(asio::buffer(chunk));
            buffered_.insert(buffered_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read));
        }
    }

    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    Bytes buffered_;
    bool tlsUp_ = false;
};

// The test loop's clock, whose sleeps fail with an error that no relay step
// documents (a broken invariant) while `failing` is set.
class FailingSleepClock final : public async::Clock {
public:
    explicit FailingSleepClock(async::Clock& inner) : inner_(inner) {}
    TimePoint now() const override { return inner_.now(); }
    asio::awaitable<void> sleepUntil(TimePoint deadline) override {
        if (failing) {
            throw std::logic_error("broken sleep");
        }
        co_await inner_.sleepUntil(deadline);
    }
    bool failing = false;

private:
    async::Clock& inner_;
};

// What TCP_NODELAY says on the connected TCP sockets of this process with
// `port` at one end: the client side (the peer's port) and the server side
// (the local port), counted apart.
struct NoDelayCount {
    int clientSide = 0;
    int clientSideOn = 0;
    int serverSide = 0;
    int serverSideOn = 0;
};

std::uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

NoDelayCount noDelayAt(std::uint16_t port) {
    NoDelayCount found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            portOf(local) == 0) {
            continue;
        }
        int on = 0;
        socklen_t onLength = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLength) != 0) continue;
        if (portOf(peer) == port) {
            ++found.clientSide;
            found.clientSideOn += on != 0 ? 1 : 0;
        }
        if (portOf(local) == port) {
            ++found.serverSide;
            found.serverSideOn += on != 0 ? 1 : 0;
        }
    }
    return found;
}

class DERPTransportTest : public ::testing::Test {
protected:
    struct Client {
        Bytes publicKey;
        std::shared_ptr<DERPTransport> transport;
    };

    void TearDown() override {
        for (const auto& client : clients_) {
            loop_.run(client->close());
        }
        loop_.runUntilIdle();
    }

    FakeRelay& startRelay(FakeRelayOptions options = {}) {
        relay_ = std::make_unique<FakeRelay>(std::move(options));
        trust_ = DERPTrust::testAnchors(relay_->certificateAuthorityPEM());
        return *relay_;
    }

    DERPNode node(std::size_t index) const { return relay_->nodeJSON(index).get<DERPNode>(); }
    std::vector<DERPNode> allNodes() const {
        std::vector<DERPNode> nodes;
        for (std::size_t i = 0; i < relay_->nodeCount(); ++i) nodes.push_back(node(i));
        return nodes;
    }

    Client client(std::vector<DERPNode> nodes, std::shared_ptr<const DERPTrust> trust = nullptr,
                  async::Clock* clock = nullptr) {
        const NodePrivateKey key = NodePrivateKey::generate();
        const auto publicKey = key.publicKey().rawValue();
        auto transport = DERPTransport::make(
            nodes, key.rawValue().clone(),
            {loop_.executor(), clock ? clock : &loop_.clock(), trust ? trust : trust_, nullptr});
        clients_.push_back(transport);
        return {Bytes(publicKey.begin(), publicKey.end()), transport};
    }
    Client client() { return client({node(0)}); }

    // Runs the loop until the task has ended, whatever its outcome.
    template <class T>
    const async::Task<T>& done(const async::Task<T>& task) {
        runUntil([&] { return task.isFinished(); });
        return task;
    }
    template <class T>
    T finish(async::Task<T> task) {
        return velthor::testing::finishTask(loop_.context(), task);
    }
    void connect(const Client& client) { finish(async::spawn(loop_.executor(), client.transport->ensureConnected())); }

    // Runs the loop (real sockets) until `done` holds.
    template <class Done>
    void runUntil(Done done) {
        ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), done)) << "timed out";
    }
    DERPTransport::Status status(const Client& client) { return loop_.run(client.transport->status()); }
    void advance(async::Clock::Duration by) { loop_.advance(by); }

    async::TestLoop loop_;
    std::unique_ptr<FakeRelay> relay_;
    std::shared_ptr<const DERPTrust> trust_;
    std::vector<std::shared_ptr<DERPTransport>> clients_;
};

TEST_F(DERPTransportTest, TwoClientsExchangeTenThousandPacketsEachWayInOrder) {
    FakeRelay& relay = startRelay();
    const Client a = client();
    const Client b = client();
    // Two callers at once share one attempt.
    auto first = async::spawn(loop_.executor(), a.transport->ensureConnected());
    auto second = async::spawn(loop_.executor(), a.transport->ensureConnected());
    finish(first);
    finish(second);
    connect(b);
    EXPECT_EQ(relay.counters().handshakes, 2u);
    EXPECT_EQ(relay.counters().notePreferred, 2u);

    constexpr std::uint32_t count = 10'000;
    auto takenAtB = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto takenAtA = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto atB = async::spawn(loop_.executor(), receiveAll(b.transport->packets(), a.publicKey, count, takenAtB));
    auto atA = async::spawn(loop_.executor(), receiveAll(a.transport->packets(), b.publicKey, count, takenAtA));
    auto fromA = async::spawn(loop_.executor(), sendAll(a.transport, b.publicKey, count, takenAtB));
    auto fromB = async::spawn(loop_.executor(), sendAll(b.transport, a.publicKey, count, takenAtA));
    // Generous: 20,000 packets through TLS take a while in a sanitizer build.
    constexpr auto limit = std::chrono::seconds(240);
    velthor::testing::finishTask(loop_.context(), fromA, limit);
    velthor::testing::finishTask(loop_.context(), fromB, limit);
    velthor::testing::finishTask(loop_.context(), atB, limit);
    velthor::testing::finishTask(loop_.context(), atA, limit);
    EXPECT_EQ(relay.counters().packetsForwarded, 2u * count);
    EXPECT_EQ(relay.counters().handshakes, 2u);
}

TEST_F(DERPTransportTest, PacketSizesAtTheEdges) {
    startRelay();
    const Client a = client();
    const Client b = client();
    connect(a);
    connect(b);
    auto packets = b.transport->packets();
    finish(async::spawn(loop_.executor(), a.transport->send(Bytes{}, b.publicKey)));
    finish(async::spawn(loop_.executor(), a.transport->send(numbered(7, 65'536), b.publicKey)));
    const auto empty = finish(async::spawn(loop_.executor(), packets.next()));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->source, a.publicKey);
    EXPECT_TRUE(empty->payload.empty());
    const auto largest = finish(async::spawn(loop_.executor(), packets.next()));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->payload, numbered(7, 65'536));

    auto tooLarge = async::spawn(loop_.executor(), a.transport->send(Bytes(65'537), b.publicKey));
    auto shortKey = async::spawn(loop_.executor(), a.transport->send(Bytes{1}, Bytes(31)));
    EXPECT_EQ(errorOf(done(tooLarge)).code(), Code::oversizedPacket);
    EXPECT_EQ(errorOf(done(shortKey)).code(), Code::invalidKey);
}

TEST_F(DERPTransportTest, HandshakeFaultsFailWithTheirErrors) {
    struct Case {
        RelayFault fault;
        TransportError expected;
    };
    const Case cases[] = {
        {RelayFault::wrongStatus, TransportError(Code::connectionFailed, "DERP HTTP upgrade rejected")},
        {RelayFault::wrongHeaders, TransportError(Code::malformedPacket)},
        {RelayFault::oversizedHead, TransportError(Code::oversizedPacket)},
        {RelayFault::badKeyFrame, TransportError(Code::malformedPacket)},
        {RelayFault::serverInfoVersion1, TransportError(Code::malformedPacket)},
        {RelayFault::oversizedFrame, TransportError(Code::oversizedPacket)},
        // The TLS handshake never ends: the 15 s readiness time-out.
        {RelayFault::neverAnswerTLS, TransportError(Code::timeout)},
        // The upgrade is never answered: the 20 s handshake timer cancels the stream.
        {RelayFault::neverAnswerUpgrade, TransportError(Code::closed)},
    };
    FakeRelay& relay = startRelay();
    for (const auto& [fault, expected] : cases) {
        SCOPED_TRACE(expected.what());
        relay.setFault(0, fault);
        const auto before = relay.counters();
        const Client c = client();
        auto attempt = async::spawn(loop_.executor(), c.transport->ensureConnected());
        if (fault == RelayFault::neverAnswerTLS) {
            runUntil([&] { return relay.counters().connectionsAccepted > before.connectionsAccepted; });
            advance(14'999ms);
            EXPECT_FALSE(attempt.isFinished());
            advance(1ms);
        } else if (fault == RelayFault::neverAnswerUpgrade) {
            runUntil([&] { return relay.counters().upgradeRequests > before.upgradeRequests; });
            advance(19'999ms);
            EXPECT_FALSE(attempt.isFinished());
            advance(1ms);
        }
        EXPECT_EQ(errorOf(done(attempt)), expected);
        const auto after = status(c);
        EXPECT_FALSE(after.connected);
        EXPECT_FALSE(after.connecting);
        EXPECT_EQ(relay.counters().handshakes, before.handshakes);
    }
}

TEST_F(DERPTransportTest, CertificateAndEndpointRules) {
    FakeRelay& relay = startRelay();
    const auto connectFails = [&](const DERPNode& target, std::shared_ptr<const DERPTrust> trust) {
        const Client c = client({target}, std::move(trust));
        return errorOf(done(async::spawn(loop_.executor(), c.transport->ensureConnected())));
    };
    const auto connects = [&](const DERPNode& target, std::shared_ptr<const DERPTrust> trust) {
        const Client c = client({target}, std::move(trust));
        connect(c);
        return status(c).connected;
    };
    velthor::testing::TestCertificateAuthority stranger;
    const auto strangerTrust = DERPTrust::testAnchors(stranger.certificatePEM());

    const TransportError rejected(Code::connectionFailed, "DERP TLS certificate rejected");
    EXPECT_EQ(connectFails(node(0), strangerTrust), rejected);
    DERPNode insecure = node(0);
    insecure.insecureForTests = true;
    EXPECT_TRUE(connects(insecure, strangerTrust));
    // The skipped check was that stream's alone: the TLS context is shared by
    // every stream of the same trust, and the next one checks again.
    EXPECT_EQ(connectFails(node(0), DERPTrust::testAnchors(stranger.certificatePEM())), rejected);

    // The certificate names relay0 only.
    DERPNode viaCertName = node(0);
    viaCertName.hostName = "elsewhere.fernhop.test";
    viaCertName.certName = relay.hostName(0);
    EXPECT_TRUE(connects(viaCertName, trust_));
    DERPNode wrongCertName = node(0);
    wrongCertName.certName = "elsewhere.fernhop.test";
    EXPECT_EQ(connectFails(wrongCertName, trust_), rejected);

    DERPNode farPort = node(0);
    farPort.derpPort = 70'000;
    EXPECT_EQ(connectFails(farPort, trust_).code(), Code::invalidEndpoint);
    DERPNode lineBreak = node(0);
    lineBreak.hostName = "relay0.fernhop.test\r\nX: y";
    EXPECT_EQ(connectFails(lineBreak, trust_).code(), Code::invalidEndpoint);
    DERPNode stunOnly = node(0);
    stunOnly.stunOnly = true;
    EXPECT_EQ(connectFails(stunOnly, trust_).code(), Code::invalidEndpoint);

    const auto shortKey = DERPTransport::make({node(0)}, SecretBytes(31), {loop_.executor(), &loop_.clock(), trust_, nullptr});
    clients_.push_back(shortKey);
    EXPECT_EQ(errorOf(done(async::spawn(loop_.executor(), shortKey->ensureConnected()))).code(),
              Code::invalidKey);

    // The stream's own choices.
    DERPNode sixOnly = node(0);
    sixOnly.ipv4 = "none";
    sixOnly.ipv6 = "::1";
    sixOnly.derpPort = -4;
    const auto stream = DERPStream::make(sixOnly, {loop_.executor(), &loop_.clock(), trust_, nullptr});
    EXPECT_EQ(stream->remoteHost(), "::1");
    EXPECT_EQ(stream->port(), 443);
    EXPECT_EQ(stream->serverName(), relay.hostName(0));
    EXPECT_EQ(stream->verification(), DERPStream::Verification::hostName);
    sixOnly.ipv6 = "";
    sixOnly.certName = sixOnly.hostName;
    EXPECT_EQ(DERPStream::make(sixOnly, {loop_.executor(), &loop_.clock(), trust_, nullptr})->remoteHost(), relay.hostName(0));
}

// A relay's TLS session is offered again only by a stream that dials the same
// relay and checks the same names on the same trust; any other stream makes a
// full handshake, which checks the certificate.
TEST_F(DERPTransportTest, ATLSSessionIsResumedOnlyByAStreamThatChecksTheSameNames) {
    FakeRelay& relay = startRelay();
    // Opens a stream, reads the relay's first answer (its session tickets come
    // before it) and ends the stream: whether the handshake resumed a session.
    const auto resumed = [&](const DERPNode& target, std::shared_ptr<const DERPTrust> trust) {
        const auto stream = DERPStream::make(target, {loop_.executor(), &loop_.clock(), std::move(trust), nullptr});
        finish(async::spawn(loop_.executor(), stream->start()));
        const std::string upgrade = "GET /derp HTTP/1.1\r\nHost: relay\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
        finish(async::spawn(loop_.executor(), stream->send(Bytes(upgrade.begin(), upgrade.end()))));
        EXPECT_FALSE(finish(async::spawn(loop_.executor(), stream->receive())).empty());
        stream->cancel();
        return stream->resumedSession();
    };
    EXPECT_FALSE(resumed(node(0), trust_)) << "nothing kept yet";
    EXPECT_TRUE(resumed(node(0), trust_));
    EXPECT_TRUE(resumed(node(0), trust_)) << "the session the last stream got";

    DERPNode otherName = node(0);
    otherName.hostName = "elsewhere.fernhop.test";
    otherName.certName = relay.hostName(0);
    EXPECT_FALSE(resumed(otherName, trust_)) << "another server name";
    EXPECT_TRUE(resumed(otherName, trust_));
    DERPNode wrongCertName = node(0);
    wrongCertName.certName = "elsewhere.fernhop.test";
    const Client wrong = client({wrongCertName}, trust_);
    EXPECT_EQ(errorOf(done(async::spawn(loop_.executor(), wrong.transport->ensureConnected()))),
              TransportError(Code::connectionFailed, "DERP TLS certificate rejected"))
        << "a name never checked gets no session";

    // A stream that checks nothing neither offers nor keeps a session.
    velthor::testing::TestCertificateAuthority stranger;
    const auto strangerTrust = DERPTrust::testAnchors(stranger.certificatePEM());
    DERPNode unchecked = node(0);
    unchecked.insecureForTests = true;
    EXPECT_FALSE(resumed(unchecked, strangerTrust));
    EXPECT_FALSE(resumed(unchecked, strangerTrust));
    EXPECT_FALSE(resumed(unchecked, trust_)) << "not even with a session of its address kept";
}

TEST_F(DERPTransportTest, ACancelledWaiterEndsTheAttemptForAllAndCloseEndsAHandshake) {
    FakeRelay& relay = startRelay({.nodes = 2});
    relay.setFault(0, RelayFault::neverAnswerUpgrade);
    relay.setFault(1, RelayFault::neverAnswerUpgrade);
    const Client c = client(allNodes());
    // The creator of the attempt runs on the client's actor, so that what it
    // sees when its call ends is the client's state at that very moment.
    auto creator = async::spawn(c.transport->strand(), [transport = c.transport]() -> asio::awaitable<DERPTransport::Status> {
        std::exception_ptr failure;
        try {
            co_await transport->ensureConnected();
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_TRUE(failure && async::isCancellation(failure));
        co_return co_await transport->status();
    });
    auto joiner = async::spawn(loop_.executor(), c.transport->ensureConnected());
    runUntil([&] { return relay.counters().upgradeRequests == 1; });
    creator.cancel();
    // A caller that comes while the cancelled attempt unwinds joins it.
    auto late = async::spawn(loop_.executor(), c.transport->ensureConnected());
    // The cancelled creator returns only once the attempt has ended: the
    // attempt has moved past the node it was cancelled on, and `connecting`
    // was cleared by the creator only then.
    const auto seen = finish(creator);
    EXPECT_EQ(seen.nodeIndex, 1u);
    EXPECT_FALSE(seen.connecting);
    for (const auto* task : {&joiner, &late}) {
        done(*task);
        EXPECT_THROW(task->takeResult(), std::exception);
    }
    auto after = status(c);
    EXPECT_FALSE(after.connected || after.connecting);
    EXPECT_EQ(relay.counters().upgradeRequests, 1u) << "one attempt in all";

    // close() in the middle of a handshake: the send waiting for it fails with
    // TransportError closed, and nothing connects afterwards.
    auto sending = async::spawn(loop_.executor(), c.transport->send(Bytes{1}, Bytes(32, 7)));
    runUntil([&] { return relay.counters().upgradeRequests == 2; });
    loop_.run(c.transport->close());
    EXPECT_EQ(errorOf(done(sending)).code(), Code::closed);
    after = status(c);
    EXPECT_TRUE(after.closed);
    EXPECT_FALSE(after.connected || after.connecting);
    EXPECT_EQ(status(c).pendingSends, 0);
    EXPECT_EQ(errorOf(done(async::spawn(loop_.executor(), c.transport->ensureConnected()))).code(), Code::closed);
    EXPECT_EQ(relay.counters().handshakes, 0u);
}

TEST_F(DERPTransportTest, WalksTheRegionsNodesFromTheNextOne) {
    FakeRelay& relay = startRelay({.nodes = 3});
    relay.setFault(0, RelayFault::down);
    relay.setFault(1, RelayFault::down);
    const Client c = client(allNodes());
    connect(c);
    EXPECT_EQ(status(c).nodeIndex, 2u);
    EXPECT_EQ(relay.counters().handshakes, 1u);

    relay.setFault(2, RelayFault::down);
    const Client refused = client(allNodes());
    const TransportError error = errorOf(done(async::spawn(loop_.executor(), refused.transport->ensureConnected())));
    EXPECT_EQ(error.code(), Code::connectionFailed);
    EXPECT_TRUE(error.detail().starts_with("DERP connect:")) << error.detail();
    EXPECT_EQ(status(refused).nodeIndex, 0u);
}

// The single-node form is the list form over that one node: it connects to
// that node whatever the region's others are.
TEST_F(DERPTransportTest, TheSingleNodeFormUsesThatNodeAlone) {
    FakeRelay& relay = startRelay({.nodes = 3});
    relay.setFault(0, RelayFault::down);
    relay.setFault(2, RelayFault::down);
    const NodePrivateKey key = NodePrivateKey::generate();
    auto transport = DERPTransport::make(node(1), key.rawValue().clone(), {loop_.executor(), &loop_.clock(), trust_, nullptr});
    clients_.push_back(transport);
    const Client single{{}, transport};
    connect(single);
    EXPECT_TRUE(status(single).connected);
    EXPECT_EQ(status(single).nodeIndex, 0u);
    EXPECT_EQ(relay.counters().handshakes, 1u);

    relay.setFault(1, RelayFault::down);
    auto alone = DERPTransport::make(node(1), key.rawValue().clone(), {loop_.executor(), &loop_.clock(), trust_, nullptr});
    clients_.push_back(alone);
    const TransportError error = errorOf(done(async::spawn(loop_.executor(), alone->ensureConnected())));
    EXPECT_EQ(error.code(), Code::connectionFailed);
}

TEST_F(DERPTransportTest, RelayPingsAreEchoedAndTheWatchdogPings) {
    FakeRelay& relay = startRelay();
    const Client c = client();
    connect(c);
    const Bytes ping{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(relay.sendPing(c.publicKey, ping));
    runUntil([&] { return !relay.pongs(c.publicKey).empty(); });
    EXPECT_EQ(relay.pongs(c.publicKey), std::vector<Bytes>{ping});

    advance(29s);
    EXPECT_EQ(relay.counters().pingsReceived, 0u);
    advance(1s);
    runUntil([&] { return relay.counters().pingsReceived == 1; });
    // Traffic keeps the connection: three more minutes with a frame now and then.
    for (int minute = 0; minute < 6; ++minute) {
        advance(30s);
        runUntil([&] { return relay.counters().pingsReceived == 2u + static_cast<std::size_t>(minute); });
    }
    EXPECT_TRUE(status(c).connected);
    EXPECT_EQ(relay.counters().handshakes, 1u);
}

// A connection's time limits (the handshake's and the stream's) are cancelled
// as their ordinary end when the handshake succeeds: a connect raises no
// exception on the client's side.
TEST_F(DERPTransportTest, AConnectThatSucceedsRaisesNoException) {
    startRelay();
    const Client c = client();
    const auto raised = platform::testing::raisedExceptions();
    connect(c);
    loop_.runUntilIdle();
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u);
    EXPECT_TRUE(status(c).connected);
}

// Each frame is a packet that someone waits for, so both ends of a relay
// connection send with Nagle off: a small frame written while the one before
// is still unacknowledged leaves at once instead of waiting for the peer's
// delayed acknowledgement (up to 40 ms on Linux, on every exchange).
TEST_F(DERPTransportTest, BothEndsOfARelayConnectionSendWithoutDelay) {
    FakeRelay& relay = startRelay();
    const Client c = client();
    connect(c);
    const NoDelayCount found = noDelayAt(relay.port(0));
    EXPECT_EQ(found.clientSide, 1);
    EXPECT_EQ(found.clientSideOn, 1);
    EXPECT_EQ(found.serverSide, 1);
    EXPECT_EQ(found.serverSideOn, 1);
}

// The handshake's box to the server and the server's answer share one box key
// (the fake relay boxes with libsodium directly, uncounted).
TEST_F(DERPTransportTest, AHandshakeDerivesOneBoxKey) {
    startRelay();
    const Client c = client();
    const std::size_t before = crypto::naclBoxKeysDerived();
    connect(c);
    loop_.runUntilIdle();
    EXPECT_TRUE(status(c).connected);
    EXPECT_EQ(crypto::naclBoxKeysDerived() - before, 1u);
}

// The node's public key goes into every handshake's client info. Given, it is
// never derived; else the first handshake derives it and a reconnection's
// handshake reuses it. The relay admitting the client under that key shows
// it is the right one.
TEST_F(DERPTransportTest, TheNodesPublicKeyIsTakenAsGivenOrDerivedOnceForEveryHandshake) {
    FakeRelay& relay = startRelay();
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "given" : "derived");
        const NodePrivateKey key = NodePrivateKey::generate();
        const auto raw = key.publicKey().rawValue();
        const Bytes publicKey(raw.begin(), raw.end());
        const DERPTransport::Dependencies dependencies{loop_.executor(), &loop_.clock(), trust_, nullptr};
        const std::size_t before = crypto::x25519PublicKeysDerived();
        auto transport = DERPTransport::make({node(0)}, key.rawValue().clone(), dependencies,
                                             given ? std::optional(publicKey) : std::nullopt);
        clients_.push_back(transport);
        const Client c{publicKey, transport};
        connect(c);
        EXPECT_TRUE(relay.isConnected(publicKey));
        EXPECT_EQ(crypto::x25519PublicKeysDerived() - before, given ? 0u : 1u);

        const std::size_t handshakes = relay.counters().handshakes;
        relay.closeClient(publicKey);
        runUntil([&] { return !status(c).connected; });
        advance(250ms);
        runUntil([&] { return relay.counters().handshakes == handshakes + 1 && status(c).connected; });
        EXPECT_TRUE(relay.isConnected(publicKey));
        EXPECT_EQ(crypto::x25519PublicKeysDerived() - before, given ? 0u : 1u) << "the reconnection derived it again";
        loop_.run(transport->close());
    }
}

TEST_F(DERPTransportTest, StalledRelayIsTornDownAfter120Seconds) {
    FakeRelay& relay = startRelay();
    relay.setFault(0, RelayFault::stall);
    const Client c = client();
    connect(c);
    advance(119s);
    EXPECT_TRUE(status(c).connected);
    advance(1s);
    const auto after = status(c);
    EXPECT_FALSE(after.connected);
    EXPECT_TRUE(after.reconnecting);
    runUntil([&] { return relay.counters().connectionsEnded == 1; });
    relay.setFault(0, RelayFault::none);
    advance(250ms);
    runUntil([&] { return relay.counters().handshakes == 2; });
}

// Reconnection waits: a restart notice's own delay (capped at 60 s), 0.25 s for
// a broken connection or a frame that breaks its rule.
TEST_F(DERPTransportTest, ReconnectsAfterTheDelayOfEachKindOfLoss) {
    struct Case {
        const char* name;
        std::function<void(FakeRelay&, const Bytes&)> lose;
        async::Clock::Duration delay;
    };
    const Case cases[] = {
        {"restart in 5,000 ms", [](FakeRelay& r, const Bytes& k) { r.sendRestarting(k, 5'000); }, 5s},
        {"restart in 120,000 ms", [](FakeRelay& r, const Bytes& k) { r.sendRestarting(k, 120'000); }, 60s},
        {"restart at once", [](FakeRelay& r, const Bytes& k) { r.sendRestarting(k, 0); }, 0s},
        {"abrupt close", [](FakeRelay& r, const Bytes& k) { r.closeClient(k); }, 250ms},
        {"oversized frame", [](FakeRelay& r, const Bytes& k) { r.sendRaw(k, {9, 0x00, 0x10, 0x00, 0x41}); }, 250ms},
        {"keep-alive with a byte", [](FakeRelay& r, const Bytes& k) { r.sendFrame(k, 6, {0}); }, 250ms},
        {"31-byte packet", [](FakeRelay& r, const Bytes& k) { r.sendFrame(k, 5, Bytes(31)); }, 250ms},
    };
    FakeRelay& relay = startRelay();
    for (const auto& [name, lose, delay] : cases) {
        SCOPED_TRACE(name);
        const Client c = client();
        connect(c);
        const std::size_t handshakes = relay.counters().handshakes;
        lose(relay, c.publicKey);
        if (delay > 0s) {
            runUntil([&] { return !status(c).connected; });
            advance(delay - 1ms);
            const auto waiting = status(c);
            EXPECT_TRUE(waiting.reconnecting && !waiting.connecting && !waiting.connected);
            advance(1ms);
            // The attempt has begun (over loopback it may even have ended).
            const auto begun = status(c);
            EXPECT_TRUE(begun.connecting || begun.connected);
        }
        runUntil([&] { return relay.counters().handshakes == handshakes + 1 && status(c).connected; });
        EXPECT_EQ(relay.counters().handshakes, handshakes + 1);
        loop_.run(c.transport->close());
    }
}

// A lost connection (the stream's errors) reconnects without an error line; a
// failure that no relay step documents ends its task as a cancelled sleep
// would, but is logged by type.
TEST_F(DERPTransportTest, FailuresOtherThanTransportErrorsAreLoggedByType) {
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    const platform::ScopedLogSink scoped(sink);
    const auto errorLines = [&sink] {
        std::vector<std::string> lines;
        for (const auto& line : sink->lines()) {
            if (line.level == platform::LogLevel::error && line.category == "fernhop") lines.push_back(line.message);
        }
        return lines;
    };
    FakeRelay& relay = startRelay();
    FailingSleepClock clock(loop_.clock());
    const Client c = client({node(0)}, nullptr, &clock);
    connect(c);

    relay.closeClient(c.publicKey);
    runUntil([&] { return !status(c).connected; });
    advance(250ms);
    runUntil([&] { return relay.counters().handshakes == 2 && status(c).connected; });
    EXPECT_EQ(errorLines(), std::vector<std::string>{});

    // The watchdog's next sleep fails after its ping: the watchdog ends, logged.
    clock.failing = true;
    advance(30s);
    runUntil([&] { return !errorLines().empty(); });
    EXPECT_EQ(errorLines(), std::vector<std::string>{"relay watchdog sleep: unexpected std::logic_error"});
    EXPECT_TRUE(status(c).connected);

    // The reconnect task's sleep fails: that task ends, logged, with no attempt.
    relay.closeClient(c.publicKey);
    runUntil([&] { return errorLines().size() == 2; });
    EXPECT_EQ(errorLines().back(), "relay reconnect sleep: unexpected std::logic_error");
    EXPECT_FALSE(status(c).reconnecting);
    EXPECT_EQ(relay.counters().handshakes, 2u);
    clock.failing = false;
}

// A read ended by the relay is a lost connection, noted in a debug line; one
// ended by the transport's own close is not (a per-message client closes its
// transport after every message).
TEST_F(DERPTransportTest, OnlyAReadTheRelayEndedIsNotedAsALostConnection) {
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    const platform::ScopedLogSink scoped(sink);
    const auto readLines = [&sink] {
        std::size_t count = 0;
        for (const auto& line : sink->lines()) {
            if (line.category == "fernhop" && line.message.starts_with("relay read")) ++count;
        }
        return count;
    };
    FakeRelay& relay = startRelay();
    const Client c = client({node(0)});
    connect(c);
    relay.closeClient(c.publicKey);
    runUntil([&] { return readLines() == 1; });
    advance(250ms);
    runUntil([&] { return relay.counters().handshakes == 2 && status(c).connected; });

    loop_.run(c.transport->close());
    loop_.runUntilIdle();
    EXPECT_EQ(readLines(), 1U);
    EXPECT_EQ(relay.counters().handshakes, 2U);
}

TEST_F(DERPTransportTest, ATeardownMovesToTheNextNodeAndReconnectPausesDoubleUpTo30Seconds) {
    FakeRelay& relay = startRelay({.nodes = 2});
    const Client c = client(allNodes());
    connect(c);
    EXPECT_EQ(status(c).nodeIndex, 0u);
    relay.setFault(0, RelayFault::wrongStatus);
    relay.setFault(1, RelayFault::wrongStatus);
    relay.closeClient(c.publicKey);
    runUntil([&] { return !status(c).connected; });
    EXPECT_EQ(status(c).nodeIndex, 1u) << "the next attempt starts after the node that failed";
    // Each attempt walks both nodes (from node 1) and fails; the pause before
    // the next one doubles from 250 ms and stays at 30 s.
    const std::vector<async::Clock::Duration> pauses = {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (const auto pause : pauses) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
        const std::size_t requests = relay.counters().upgradeRequests;
        advance(pause - 1ms);
        EXPECT_EQ(relay.counters().upgradeRequests, requests);
        advance(1ms);
        runUntil([&] {
            const auto now = status(c);
            return relay.counters().upgradeRequests == requests + 2 && !now.connecting;
        });
        const auto after = status(c);
        EXPECT_TRUE(after.reconnecting);
        EXPECT_EQ(after.nodeIndex, 1u);
    }
    relay.setFault(1, RelayFault::none);
    advance(30s);
    runUntil([&] { return status(c).connected; });
    EXPECT_EQ(relay.counters().handshakes, 2u);
    EXPECT_FALSE(status(c).reconnecting);
}

TEST_F(DERPTransportTest, SkippedFramesCountAsTraffic) {
    // A stalled relay answers no pings: the skipped frame is the only traffic.
    FakeRelay& relay = startRelay();
    relay.setFault(0, RelayFault::stall);
    const Client c = client();
    connect(c);
    advance(100s);
    ASSERT_TRUE(relay.sendFrame(c.publicKey, 9, Bytes(3)));
    runUntil([&] { return status(c).lastReceived == loop_.clock().now(); });
    // Watchdog checks at 120, 150, 180 and 210 s find at most 110 s of silence.
    advance(110s);
    EXPECT_TRUE(status(c).connected);
    advance(30s);
    EXPECT_FALSE(status(c).connected);
    EXPECT_EQ(relay.counters().handshakes, 1u);
}

TEST_F(DERPTransportTest, The257thConcurrentSendIsRefusedAndCloseFailsTheOthers) {
    FakeRelay& relay = startRelay();
    relay.setFault(0, RelayFault::neverAnswerTLS);
    const Client c = client();
    const Bytes peer(32, 7);
    std::vector<async::Task<void>> sends;
    for (int i = 0; i < 256; ++i) {
        sends.push_back(async::spawn(loop_.executor(), c.transport->send(Bytes{1}, peer)));
    }
    loop_.runUntilIdle();
    EXPECT_EQ(status(c).pendingSends, 256);
    auto refused = async::spawn(loop_.executor(), c.transport->send(Bytes{1}, peer));
    EXPECT_EQ(errorOf(done(refused)), TransportError(Code::connectionFailed, "DERP send queue is full"));

    auto packets = c.transport->packets();
    auto next = async::spawn(loop_.executor(), packets.next());
    loop_.run(c.transport->close());
    for (auto& send : sends) {
        EXPECT_EQ(errorOf(done(send)).code(), Code::closed);
    }
    EXPECT_FALSE(finish(next).has_value());
    EXPECT_EQ(status(c).pendingSends, 0);
    loop_.run(c.transport->close());
    auto late = async::spawn(loop_.executor(), c.transport->send(Bytes{1}, peer));
    EXPECT_EQ(errorOf(done(late)).code(), Code::closed);
}

TEST_F(DERPTransportTest, TokenBucketPacesAtTheAnnouncedRate) {
    FakeRelay& relay = startRelay({.tokenBucketBytesPerSecond = 1'000, .tokenBucketBytesBurst = 2'000});
    const Client a = client();
    const Client b = client();
    connect(a);
    connect(b);
    EXPECT_EQ(status(a).tokenRate, 1'000);
    EXPECT_EQ(status(a).tokenBurst, 2'000);
    // 963 bytes of packet make 1,000 bytes on the wire.
    finish(async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey)));
    finish(async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey)));
    auto third = async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey));
    runUntil([&] { return status(a).rateWaiters == 1; });
    advance(999ms);
    EXPECT_FALSE(third.isFinished());
    EXPECT_EQ(status(a).rateWaiters, 1u);
    advance(1ms);
    finish(third);
    EXPECT_EQ(status(a).rateWaiters, 0u);
    runUntil([&] { return relay.counters().packetsForwarded == 3; });

    // The bucket is in debt now: both wait, and close() wakes them with
    // TransportError closed.
    auto waiting = async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey));
    auto debtor = async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey));
    runUntil([&] { return status(a).rateWaiters == 2; });
    loop_.run(a.transport->close());
    EXPECT_EQ(errorOf(done(waiting)).code(), Code::closed);
    EXPECT_EQ(errorOf(done(debtor)).code(), Code::closed);
    EXPECT_EQ(status(a).rateWaiters, 0u);
    EXPECT_EQ(relay.counters().packetsForwarded, 3u);
}

TEST_F(DERPTransportTest, ASendWaitingForTokensWhenTheConnectionIsLostGoesOnTheNextOne) {
    FakeRelay& relay = startRelay({.tokenBucketBytesPerSecond = 1'000, .tokenBucketBytesBurst = 2'000});
    const Client a = client();
    const Client b = client();
    connect(a);
    connect(b);
    finish(async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey)));
    finish(async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey)));
    auto waiting = async::spawn(loop_.executor(), a.transport->send(Bytes(963), b.publicKey));
    runUntil([&] { return status(a).rateWaiters == 1 && relay.counters().packetsForwarded == 2; });
    // The connection goes while the send waits: its wait ends at once, it
    // pauses 250 ms and sends on the next connection, whose bucket is full.
    relay.closeClient(a.publicKey);
    runUntil([&] { return !status(a).connected; });
    EXPECT_EQ(status(a).rateWaiters, 0u);
    EXPECT_FALSE(waiting.isFinished());
    advance(249ms);
    EXPECT_FALSE(waiting.isFinished());
    advance(1ms);
    finish(waiting);
    runUntil([&] { return relay.counters().packetsForwarded == 3; });
    EXPECT_EQ(relay.counters().handshakes, 3u);
    EXPECT_EQ(status(a).pendingSends, 0);
}

TEST_F(DERPTransportTest, FrameAboveTheBurstFailsAfterThreePauses) {
    startRelay({.tokenBucketBytesPerSecond = 1'000, .tokenBucketBytesBurst = 500});
    const Client a = client();
    connect(a);
    auto send = async::spawn(loop_.executor(), a.transport->send(Bytes(963), Bytes(32, 1)));
    loop_.runUntilIdle();
    for (const auto pause : {250ms, 500ms, 1000ms}) {
        EXPECT_FALSE(send.isFinished());
        advance(pause - 1ms);
        EXPECT_FALSE(send.isFinished());
        advance(1ms);
        loop_.runUntilIdle();
    }
    ASSERT_TRUE(send.isFinished());
    EXPECT_EQ(errorOf(send).code(), Code::oversizedPacket);
}

// The loopback relay's own limits: no client can end another's connection or
// hold the relay's memory.
TEST_F(DERPTransportTest, TheLoopbackRelayRefusesOversizedPacketsAndBadPingsAndBoundsItsQueues) {
    FakeRelay& relay = startRelay({.maxQueuedBytes = 256 * 1024});
    const Client b = client();
    connect(b);
    // A packet of 65,537 bytes would end the receiver's connection (it takes at
    // most 65,536): the sender loses its own instead, and nothing is forwarded.
    RawRelayClient oversized(relay, relay.certificateAuthorityPEM());
    oversized.registerKey();
    Bytes payload = b.publicKey;
    payload.resize(32 + 65'537, 0x5A);
    oversized.writeFrame(4, payload);
    EXPECT_TRUE(oversized.endedWithin(10s));
    RawRelayClient badPing(relay, relay.certificateAuthorityPEM());
    badPing.registerKey();
    badPing.writeFrame(18, Bytes(7));
    EXPECT_TRUE(badPing.endedWithin(10s));
    EXPECT_EQ(relay.counters().protocolViolations, 2u);
    EXPECT_EQ(relay.counters().packetsForwarded, 0u);
    loop_.runUntilIdle();
    EXPECT_TRUE(status(b).connected);

    // A client that never reads: what passes its queue's bound is dropped.
    RawRelayClient sleeper(relay, relay.certificateAuthorityPEM());
    const Bytes sleeperKey = sleeper.registerKey();
    constexpr std::size_t packets = 400;
    for (std::size_t i = 0; i < packets; ++i) {
        finish(async::spawn(loop_.executor(), b.transport->send(Bytes(65'536, 0x33), sleeperKey)));
    }
    runUntil([&] {
        const auto counters = relay.counters();
        return counters.packetsForwarded + counters.packetsDropped == packets;
    });
    EXPECT_GT(relay.counters().packetsDropped, 0u);
    EXPECT_TRUE(status(b).connected);
}

TEST_F(DERPTransportTest, TheLoopbackRelayClosesSlowHandshakesAndCapsItsConnections) {
    FakeRelay& relay = startRelay({.handshakeTimeout = 200ms, .maxConnections = 2});
    RawRelayClient silent(relay, relay.certificateAuthorityPEM());
    RawRelayClient quiet(relay, relay.certificateAuthorityPEM());
    RawRelayClient third(relay, relay.certificateAuthorityPEM());
    // Two are open: the third is closed as it is accepted; the two that never
    // start their handshake are closed when its time is up.
    EXPECT_TRUE(third.endedWithin(10s));
    EXPECT_EQ(relay.counters().connectionsRefused, 1u);
    EXPECT_TRUE(silent.endedWithin(10s));
    EXPECT_TRUE(quiet.endedWithin(10s));
    runUntil([&] { return relay.counters().handshakesTimedOut == 2; });
    // The ended connections leave the relay's list: a new one is taken.
    RawRelayClient later(relay, relay.certificateAuthorityPEM());
    later.registerKey();
    EXPECT_EQ(relay.counters().connectionsRefused, 1u);
    EXPECT_EQ(relay.counters().handshakes, 1u);
}

TEST_F(DERPTransportTest, StunResponderAnswersWithTheSendersAddress) {
    FakeRelay& relay = startRelay();
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Bytes transaction = NaClBox::randomBytes(STUN::transactionIDSize);
    const Bytes request = STUN::bindingRequest(transaction);
    socket.send_to(asio::buffer(request), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                  static_cast<std::uint16_t>(node(0).stunPort)));
    Bytes answer(1500);
    asio::ip::udp::endpoint from;
    answer.resize(socket.receive_from(asio::buffer(answer), from));
    const DiscoveryEndpoint seen = STUN::parseBindingResponse(answer, transaction);
    EXPECT_EQ(seen.host, "127.0.0.1");
    EXPECT_EQ(seen.port, socket.local_endpoint().port());
    EXPECT_EQ(relay.counters().stunRequests, 1u);
}

}  // namespace
}  // namespace velthor::fernhop
