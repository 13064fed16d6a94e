// Packets through the loopback relay between two relay clients over real TLS:
// each iteration sends a batch of 1,200-byte packets and waits until the other
// side has them all. Reports packets per second and bytes per second (the
// packets' own bytes), one way and both ways at once.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "fakes/relay/fake_relay.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/relay/derp_transport.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace {

using namespace velthor;
using fernhop::Bytes;
using fernhop::DERPTransport;
namespace asio = boost::asio;
namespace async = platform::async;

constexpr std::size_t packetSize = 1200;
constexpr std::uint32_t batch = 2000;

asio::awaitable<void> sendBatch(std::shared_ptr<DERPTransport> from, Bytes to) {
    const Bytes packet(packetSize, 0x5A);
    for (std::uint32_t i = 0; i < batch; ++i) {
        co_await from->send(packet, to);
    }
}

asio::awaitable<void> receiveBatch(async::AsyncStream<fernhop::DERPPacket> packets) {
    for (std::uint32_t i = 0; i < batch; ++i) {
        if (!co_await packets.next()) throw std::runtime_error("packet stream ended");
    }
}

template <class... Tasks>
void runUntilFinished(asio::io_context& io, const Tasks&... tasks) {
    while (!(tasks.isFinished() && ...)) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
    }
    (tasks.takeResult(), ...);
}

struct Pair {
    Pair() {
        const auto trust = fernhop::DERPTrust::testAnchors(relay.certificateAuthorityPEM());
        const std::vector<fernhop::DERPNode> nodes{relay.nodeJSON(0).get<fernhop::DERPNode>()};
        const auto keyA = fernhop::NodePrivateKey::generate();
        const auto keyB = fernhop::NodePrivateKey::generate();
        const auto rawA = keyA.publicKey().rawValue();
        const auto rawB = keyB.publicKey().rawValue();
        publicA.assign(rawA.begin(), rawA.end());
        publicB.assign(rawB.begin(), rawB.end());
        a = DERPTransport::make(nodes, keyA.rawValue().clone(), {io.get_executor(), &clock, trust, nullptr});
        b = DERPTransport::make(nodes, keyB.rawValue().clone(), {io.get_executor(), &clock, trust, nullptr});
        runUntilFinished(io, async::spawn(io.get_executor(), a->ensureConnected()),
                         async::spawn(io.get_executor(), b->ensureConnected()));
    }
    ~Pair() {
        runUntilFinished(io, async::spawn(io.get_executor(), a->close()),
                         async::spawn(io.get_executor(), b->close()));
        io.restart();
        io.poll();
    }

    testing::FakeRelay relay;
    asio::io_context io{1};
    async::ContinuousClock clock;
    Bytes publicA;
    Bytes publicB;
    std::shared_ptr<DERPTransport> a;
    std::shared_ptr<DERPTransport> b;
};

void BM_RelayOneWay(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) {
        auto received = async::spawn(pair.io.get_executor(), receiveBatch(pair.b->packets()));
        auto sent = async::spawn(pair.io.get_executor(), sendBatch(pair.a, pair.publicB));
        runUntilFinished(pair.io, sent, received);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * packetSize);
}
BENCHMARK(BM_RelayOneWay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayBothWays(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) {
        auto atB = async::spawn(pair.io.get_executor(), receiveBatch(pair.b->packets()));
        auto atA = async::spawn(pair.io.get_executor(), receiveBatch(pair.a->packets()));
        auto fromA = async::spawn(pair.io.get_executor(), sendBatch(pair.a, pair.publicB));
        auto fromB = async::spawn(pair.io.get_executor(), sendBatch(pair.b, pair.publicA));
        runUntilFinished(pair.io, fromA, fromB, atA, atB);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch * 2);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * 2 * packetSize);
}
BENCHMARK(BM_RelayBothWays)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
