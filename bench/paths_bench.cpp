// One-way latency of a 1,200-byte payload between two network transports on
// loopback: over their verified direct UDP path, and through the loopback relay
// (DERP over TLS). Both transports run on one io_context on this thread; an
// iteration is one send on A until B's reader has the payload. Payloads that
// begin with "meow" always take the relay, so both paths are measured on the
// same pair once its direct path is up.
//
// Beside them, on one core, the sealing of one disco ping as a node seals
// every ping, pong and invitation: with the sender's disco public key derived
// for the packet (kept:0) and with the key the transport keeps (kept:1).
#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fakes/relay/fake_relay.hpp"
#include "fernhop/discovery/discovery.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/transport/fernhop_network_transport.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace {

using namespace velthor;
using fernhop::Bytes;
using fernhop::FernhopNetworkTransport;
namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;

constexpr std::size_t payloadSize = 1200;

struct Node {
    Bytes key;
    Bytes disco;
    std::shared_ptr<FernhopNetworkTransport> transport;
};

class Pair {
public:
    Pair() {
        const auto trust = fernhop::DERPTrust::testAnchors(relay_.certificateAuthorityPEM());
        a_ = make(trust);
        b_ = make(trust);
        finish(a_.transport->addPeer(b_.key, b_.disco, {}));
        finish(b_.transport->addPeer(a_.key, a_.disco, {}));
        finish(a_.transport->start());
        finish(b_.transport->start());
        auto read = [this]() -> asio::awaitable<void> {
            while (auto packet = co_await b_.transport->packets().next()) {
                ++received_;
                lastViaRelay_ = packet->viaRelay;
            }
        };
        reader_.emplace(async::spawn(io_.get_executor(), std::move(read)));
        // Relay traffic makes the nodes probe and invite each other until A has
        // a verified path to B.
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (!a_.transport->directEndpoint(b_.key)) {
            if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("no direct path within 60 s");
            finish(a_.transport->send(Bytes(16, 1), b_.key));
            runFor(250ms);
        }
    }

    // Sends one payload and waits until B has it; false when it came by the
    // other path.
    bool oneWay(const Bytes& payload, bool viaRelay) {
        const auto before = received_;
        auto sent = async::spawn(io_.get_executor(), a_.transport->send(payload, b_.key));
        io_.restart();
        while (received_ == before || !sent.isFinished()) {
            io_.run_one_for(100ms);
        }
        sent.takeResult();
        return lastViaRelay_ == viaRelay;
    }

    ~Pair() {
        finish(a_.transport->close());
        finish(b_.transport->close());
    }

private:
    Node make(const std::shared_ptr<const fernhop::DERPTrust>& trust) {
        const auto key = fernhop::NodePrivateKey::generate();
        const auto raw = key.publicKey().rawValue();
        FernhopNetworkTransport::Dependencies dependencies;
        dependencies.executor = io_.get_executor();
        dependencies.clock = &clock_;
        dependencies.relayDependencies.trust = trust;
        const std::vector<fernhop::DERPNode> nodes{relay_.nodeJSON(0).get<fernhop::DERPNode>()};
        return Node{Bytes(raw.begin(), raw.end()), key.discoPublicKey(),
                    FernhopNetworkTransport::make(key.rawValue().clone(), key.discoPrivateKey(), nodes,
                                                  std::move(dependencies))};
    }
    template <class T>
    T finish(asio::awaitable<T> operation) {
        auto task = async::spawn(io_.get_executor(), std::move(operation));
        while (!task.isFinished()) {
            io_.restart();
            io_.run_one_for(100ms);
        }
        return task.takeResult();
    }
    void runFor(std::chrono::milliseconds span) {
        io_.restart();
        io_.run_for(span);
    }

    testing::FakeRelay relay_;
    asio::io_context io_;
    async::WallClock clock_;
    Node a_;
    Node b_;
    std::uint64_t received_ = 0;
    bool lastViaRelay_ = false;
    std::optional<async::Task<void>> reader_;  // B's reader, for as long as the pair lives
};

// Made once and left running until the process ends (its relay thread and
// sockets go with the process).
Pair& pair() {
    static Pair* shared = new Pair();
    return *shared;
}

void oneWay(benchmark::State& state, bool viaRelay) {
    Pair& nodes = pair();
    Bytes payload(payloadSize, 0x5A);
    if (viaRelay) std::memcpy(payload.data(), "meow", 4);
    std::uint64_t wrongPath = 0;
    for (auto _ : state) {
        if (!nodes.oneWay(payload, viaRelay)) ++wrongPath;
    }
    if (wrongPath > 0) state.SkipWithError("some payloads took the other path");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_OneWayDirect(benchmark::State& state) { oneWay(state, false); }
void BM_OneWayRelay(benchmark::State& state) { oneWay(state, true); }

BENCHMARK(BM_OneWayDirect)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(velthor_bench::minTime(2.0));
BENCHMARK(BM_OneWayRelay)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(velthor_bench::minTime(2.0));

void BM_DiscoSealPing(benchmark::State& state) {
    const bool kept = state.range(0) != 0;
    const auto node = fernhop::NodePrivateKey::generate();
    const base::SecretBytes discoPrivate = node.discoPrivateKey();
    const Bytes discoPublic = node.discoPublicKey();
    const Bytes peerDisco = fernhop::NodePrivateKey::generate().discoPublicKey();
    const auto nodeKey = node.publicKey().rawValue();
    const auto ping = fernhop::DiscoveryMessage::ping(Bytes(12, 7), Bytes(nodeKey.begin(), nodeKey.end()));
    for (auto _ : state) {
        const Bytes packet = kept ? fernhop::Discovery::seal(ping, peerDisco, discoPrivate.span(), discoPublic)
                                  : fernhop::Discovery::seal(ping, peerDisco, discoPrivate.span());
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DiscoSealPing)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
