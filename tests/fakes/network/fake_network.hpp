#pragma once
// An in-memory network for tunnel tests: each FakeNetworkTransport joins it
// under its node key and reaches every other node of the same network by key,
// through a "relay" (payloads beginning with "meow", and every payload while
// direct paths are off) or a "direct path". Impairment happens here, in user
// space: a fixed delay on the given clock, and loss, duplication and
// reordering drawn from a seeded generator, so a run is reproducible.
//
//   FakeNetwork network({.executor = loop.executor(), .clock = loop.clock()});
//   network.setImpairment({.delay = 20ms, .loss = 0.1, .seed = 7});
//   auto a = network.join(keyA);   // std::shared_ptr<FakeNetworkTransport>
//
// Payloads to a key that no open transport holds are dropped, as a relay does
// with a node that is not connected. A payload held back for reordering waits
// for the next payload on the network. All calls run on the test's executor.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "fernhop/tunnel/network_transport.hpp"
#include "platform/async/clock.hpp"

namespace velthor::fernhop::testing {

struct Impairment {
    std::chrono::milliseconds delay{0};
    double loss = 0;       // probability that a payload is dropped
    double duplicate = 0;  // probability that it arrives twice
    double reorder = 0;    // probability that it is held back behind the next one
    std::uint32_t seed = 1;
};

class FakeNetworkTransport;

class FakeNetwork {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        platform::async::Clock& clock;
    };

    explicit FakeNetwork(Dependencies dependencies);
    FakeNetwork(const FakeNetwork&) = delete;
    FakeNetwork& operator=(const FakeNetwork&) = delete;

    void setImpairment(const Impairment& impairment);
    // Whether peers that know each other use direct paths (viaRelay false).
    void setDirectPaths(bool on) { directPaths_ = on; }
    std::shared_ptr<FakeNetworkTransport> join(base::Bytes nodeKey);

    // Payloads handed to the network, and how many it dropped.
    std::uint64_t carried() const noexcept { return carried_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    friend class FakeNetworkTransport;
    void carry(const base::Bytes& to, TransportPacket packet);
    void deliver(const base::Bytes& to, const TransportPacket& packet, int copies);
    void arrive(const base::Bytes& to, const TransportPacket& packet);
    static boost::asio::awaitable<void> arriveLater(platform::async::Clock& clock, std::chrono::milliseconds delay,
                                                    std::weak_ptr<FakeNetworkTransport> target,
                                                    TransportPacket packet, FakeNetwork* network);

    boost::asio::any_io_executor executor_;
    platform::async::Clock& clock_;
    Impairment impairment_;
    std::mt19937 random_;
    bool directPaths_ = true;
    std::map<base::Bytes, std::weak_ptr<FakeNetworkTransport>, base::BytesLess> nodes_;
    std::optional<std::pair<base::Bytes, TransportPacket>> heldBack_;
    std::uint64_t carried_ = 0;
    std::uint64_t dropped_ = 0;
};

class FakeNetworkTransport final : public NetworkTransport {
public:
    FakeNetworkTransport(FakeNetwork& network, base::Bytes nodeKey);

    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> addPeer(base::Bytes nodeKey, base::Bytes discoKey,
                                         std::vector<std::string> endpoints) override;
    boost::asio::awaitable<void> send(base::Bytes payload, base::Bytes to) override;
    void removePeer(base::ByteView nodeKey) override;
    std::optional<std::string> directEndpoint(base::ByteView nodeKey) const override;
    void resetPaths() override { peers_.clear(); }
    boost::asio::awaitable<void> close() override;
    const platform::async::AsyncStream<TransportPacket>& packets() const override { return stream_.stream; }

    // Sends to this key fail with connectionFailed from now on, as from a
    // transport that cannot reach the peer; counted in failedSends().
    void failSendsTo(base::Bytes nodeKey) { failing_.insert(std::move(nodeKey)); }
    std::uint64_t failedSends() const noexcept { return failedSends_; }

    const base::Bytes& nodeKey() const noexcept { return nodeKey_; }
    bool isStarted() const noexcept { return started_; }
    bool isClosed() const noexcept { return closed_; }

    // Set: the next send fails with it, and it is cleared.
    std::exception_ptr failNextSend;
    // With failNextSend: that send first waits this long on the network's
    // clock, as a relay send that retries across a lost stream before it
    // gives up; cleared with it.
    std::chrono::milliseconds failNextSendAfter{0};

private:
    friend class FakeNetwork;

    FakeNetwork& network_;
    base::Bytes nodeKey_;
    platform::async::StreamPair<TransportPacket> stream_;
    std::set<base::Bytes, base::BytesLess> peers_;
    std::set<base::Bytes, base::BytesLess> failing_;
    std::uint64_t failedSends_ = 0;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace velthor::fernhop::testing
