// WireGuard transport data on one core: encrypt plus decrypt of a 1,280-byte
// inner packet (the tunnel's largest), beside bare ChaCha20-Poly1305 seal plus
// open of the same 1,280 bytes in the same run. The difference is what the
// transport framing, padding, replay window and inner-packet cut cost.
//
// Then the realm link's road side by side, one scenario per row (real time,
// one thread): kernel TCP on loopback; two stacks back to back; engines over
// the in-memory transport; engines over the real transport with the loopback
// relay, through the relay (no STUN) and over the direct path. Each row gives
// the connect time (for engines: admission and handshake), the time of one
// message of 115 B, 64 KiB and 2,097,266 B (connect, write, half-close, read to
// the end), and a 64 MiB stream in MB/s.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "fakes/network/fake_network.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "peer-transport/engine/fernhop_client.hpp"
#include "peer-transport/engine/fernhop_server.hpp"
#include "peer-transport/engine/system_services.hpp"
#include "peer-transport/tunnel/ip_stack.hpp"


#include "peer-transport/keys/fernhop_crypto.hpp"
#include "peer-transport/keys/node_keys.hpp"
#include "peer-transport/tunnel/packet.hpp"
#include "peer-transport/tunnel/wireguard.hpp"

namespace {

using namespace velthor::fernhop;

constexpr double kNow = 1'700'000'000.0;

Bytes innerPacket() {
    const TunnelAddress a{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
    const TunnelAddress b{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 2};
    return packet::makeUDPPacket(a, b, 40000, 7000, Bytes(packet::kMaximumUDPPayload, 0x5a));
}

void BM_WireGuardEncryptDecrypt1280(benchmark::State& state) {
    const NodePrivateKey keyA = NodePrivateKey::generate();
    const NodePrivateKey keyB = NodePrivateKey::generate();
    const Bytes psk(32, 0);
    WireGuard a(keyA.rawValue(), keyB.publicKey().bytes(), psk);
    WireGuard b(keyB.rawValue(), keyA.publicKey().bytes(), psk);
    const auto response = b.receive(a.createInitiation(kNow), kNow);
    b.receive(*a.receive(*response.response, kNow).response, kNow);
    const Bytes inner = innerPacket();
    for (auto _ : state) {
        const Bytes message = a.encrypt(inner, kNow);
        auto result = b.receive(message, kNow);
        benchmark::DoNotOptimize(result.plaintext->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inner.size()));
}
BENCHMARK(BM_WireGuardEncryptDecrypt1280);

void BM_ChaChaPolySealOpen1280(benchmark::State& state) {
    const SecretBytes key = FernhopCrypto::randomBytes(32);
    const Bytes nonce(12, 0);
    const Bytes plaintext(packet::kMaximumPacketSize, 0x5a);
    for (auto _ : state) {
        const Bytes sealed = FernhopCrypto::chaChaPolySeal(key, nonce, plaintext, {});
        const SecretBytes opened = FernhopCrypto::chaChaPolyOpen(key, nonce, sealed, {});
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_ChaChaPolySealOpen1280);

}  // namespace

namespace {

using namespace velthor::fernhop;
namespace asio = boost::asio;
namespace async = velthor::platform::async;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kMessages[] = {115, 65536, 2'097'266};
constexpr std::size_t kStream = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;

double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// Runs the context until the task is done (or 60 s passed: then it throws).
template <class T>
T finishReal(asio::io_context& io, async::Task<T>& task) {
    const auto giveUp = Steady::now() + std::chrono::seconds(60);
    while (!task.isFinished()) {
        if (Steady::now() > giveUp) throw std::runtime_error("scenario hangs");
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return task.takeResult();
}

template <class Done>
bool runUntilReal(asio::io_context& io, Done done, std::chrono::seconds limit) {
    const auto giveUp = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() > giveUp) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Row {
    double connect = 0;
    double message[3] = {0, 0, 0};
    double stream = 0;  // MB/s
};

void report(benchmark::State& state, const Row& row) {
    state.counters["connect_ms"] = row.connect * 1e3;
    state.counters["115B_ms"] = row.message[0] * 1e3;
    state.counters["64KiB_ms"] = row.message[1] * 1e3;
    state.counters["2MiB_ms"] = row.message[2] * 1e3;
    state.counters["stream_MBps"] = row.stream;
}

// ---- tunnel connections ----

using Opener = std::function<asio::awaitable<FernhopConnection>()>;

asio::awaitable<std::size_t> receiveAll(FernhopListener listener) {
    FernhopConnection connection = co_await listener.accept();
    std::size_t total = 0;
    for (;;) {
        Bytes chunk = co_await connection.read(65536);
        if (chunk.empty()) break;
        total += chunk.size();
    }
    co_await connection.close();
    co_return total;
}

// One message: connect, write, half-close, until the receiver saw the end.
asio::awaitable<double> tunnelTransfer(FernhopListener listener, Opener open, std::size_t size) {
    const auto start = Steady::now();
    auto executor = co_await asio::this_coro::executor;
    auto receiving = async::spawn(executor, receiveAll(listener));
    FernhopConnection connection = co_await open();
    for (std::size_t offset = 0; offset < size; offset += kChunk) {
        co_await connection.write(Bytes(std::min(kChunk, size - offset), 0x5a));
    }
    co_await connection.closeWrite();
    const std::size_t received = co_await receiving.value();
    const double seconds = secondsSince(start);
    co_await connection.close();
    if (received != size) throw std::runtime_error("bytes lost");
    co_return seconds;
}

Row tunnelRow(asio::io_context& io, double connect, const FernhopListener& listener, const Opener& open) {
    Row row;
    row.connect = connect;
    for (int i = 0; i < 3; ++i) {
        auto task = async::spawn(io.get_executor(), tunnelTransfer(listener, open, kMessages[i]));
        row.message[i] = finishReal(io, task);
    }
    auto task = async::spawn(io.get_executor(), tunnelTransfer(listener, open, kStream));
    row.stream = static_cast<double>(kStream) / 1e6 / finishReal(io, task);
    return row;
}

// ---- kernel TCP ----

asio::awaitable<std::size_t> kernelReceive(asio::ip::tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::vector<std::uint8_t> buffer(65536);
    std::size_t total = 0;
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        total += n;
    }
    co_return total;
}

asio::awaitable<double> kernelTransfer(asio::ip::tcp::acceptor& acceptor, std::size_t size, double* connect) {
    const auto start = Steady::now();
    auto executor = co_await asio::this_coro::executor;
    auto receiving = async::spawn(executor, kernelReceive(acceptor));
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    if (connect) *connect = secondsSince(start);
    const Bytes data(kChunk, 0x5a);
    for (std::size_t offset = 0; offset < size; offset += kChunk) {
        co_await asio::async_write(socket, asio::buffer(data.data(), std::min(kChunk, size - offset)), asio::use_awaitable);
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    const std::size_t received = co_await receiving.value();
    if (received != size) throw std::runtime_error("bytes lost");
    co_return secondsSince(start);
}

void BM_Road1KernelTCPLoopback(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        Row row;
        for (int i = 0; i < 3; ++i) {
            auto task = async::spawn(io.get_executor(), kernelTransfer(acceptor, kMessages[i], i == 0 ? &row.connect : nullptr));
            row.message[i] = finishReal(io, task);
        }
        auto task = async::spawn(io.get_executor(), kernelTransfer(acceptor, kStream, nullptr));
        row.stream = static_cast<double>(kStream) / 1e6 / finishReal(io, task);
        report(state, row);
    }
}

// ---- two stacks back to back ----

asio::awaitable<void> sent() { co_return; }

void BM_Road2StacksBackToBack(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        async::UptimeClock clock;
        TunnelAddress a{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
        TunnelAddress b{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 2};
        std::shared_ptr<IPStack> stacks[2];
        auto wire = [&stacks](int to) {
            return [&stacks, to](Bytes packet) {
                auto target = stacks[to];
                asio::post(target->strand(), [target, packet = std::move(packet)] { target->receive(packet); });
                return sent();
            };
        };
        stacks[0] = IPStack::make(Bytes(a.begin(), a.end()), {.executor = io.get_executor(), .uptimeClock = clock, .sendPacket = wire(1)});
        stacks[1] = IPStack::make(Bytes(b.begin(), b.end()), {.executor = io.get_executor(), .uptimeClock = clock, .sendPacket = wire(0)});
        auto listenStep = [&] { return stacks[1]->listen(7000); };
        auto listening = async::spawn(io.get_executor(), stacks[1]->isolated(listenStep));
        FernhopListener listener = finishReal(io, listening);
        Opener open = [&stacks, b]() {
            auto stack = stacks[0];
            auto connect = [stack, b] { return stack->connect(Bytes(b.begin(), b.end()), 7000); };
            return stack->onActor(std::move(connect));
        };
        const auto start = Steady::now();
        auto first = async::spawn(io.get_executor(), open());
        auto connection = finishReal(io, first);
        const double connect = secondsSince(start);
        auto closing = async::spawn(io.get_executor(), connection.abort());
        finishReal(io, closing);
        report(state, tunnelRow(io, connect, listener, open));
        stacks[0]->close();
        stacks[1]->close();
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }
}

// ---- engines ----

struct Engines {
    asio::io_context io;
    std::shared_ptr<FernhopServer> server;
    std::shared_ptr<FernhopClient> client;
    FernhopListener* listener = nullptr;
    std::optional<FernhopListener> listening;
    double connect = 0;

    void start(FernhopServices services, DERPRegion region) {
        FernhopServerConfiguration configuration;
        configuration.region = std::move(region);
        server = FernhopServer::make(std::move(configuration), services);
        auto listen = async::spawn(io.get_executor(), server->listen(7000));
        listening.emplace(finishReal(io, listen));
        auto addressing = async::spawn(io.get_executor(), server->address());
        const auto address = finishReal(io, addressing);
        const auto begin = Steady::now();
        auto connecting = async::spawn(io.get_executor(), FernhopClient::connect(address, {}, services));
        client = finishReal(io, connecting);
        connect = secondsSince(begin);
    }
    Row row() {
        auto c = client;
        Opener open = [c] { return c->connect(7000); };
        return tunnelRow(io, connect, *listening, open);
    }
    void stop() {
        auto a = async::spawn(io.get_executor(), client->close());
        finishReal(io, a);
        auto b = async::spawn(io.get_executor(), server->close());
        finishReal(io, b);
    }
};

DERPRegion benchRegion() {
    DERPNode node;
    node.name = "1a";
    node.regionID = 901;
    node.hostName = "relay.fernhop.test";
    return DERPRegion{.regionID = 901, .regionCode = "bench", .regionName = "Bench", .nodes = {node}};
}

void BM_Road3EnginesOverMemoryTransport(benchmark::State& state) {
    for (auto _ : state) {
        Engines engines;
        async::ContinuousClock clock;
        velthor::fernhop::testing::FakeNetwork network({.executor = engines.io.get_executor(), .clock = clock});
        auto services = systemFernhopServices(engines.io.get_executor());
        services.makeTransport = [&network](const SecretBytes& key, const SecretBytes&, std::vector<DERPNode>) {
            return std::static_pointer_cast<NetworkTransport>(network.join(FernhopCrypto::x25519PublicKey(key)));
        };
        engines.start(services, benchRegion());
        report(state, engines.row());
        engines.stop();
    }
}

void realTransportRow(benchmark::State& state, bool direct) {
    for (auto _ : state) {
        velthor::testing::FakeRelayOptions options;
        if (!direct) options.stunAddress = "";
        velthor::testing::FakeRelay relay(options);
        Engines engines;
        auto services = systemFernhopServices(engines.io.get_executor(),
                                              {.relayTrust = DERPTrust::testAnchors(relay.certificateAuthorityPEM())});
        engines.start(services, relay.regionJSON().get<DERPRegion>());
        if (direct && !runUntilReal(engines.io, [&] { return engines.client->directEndpoint().has_value(); },
                                    std::chrono::seconds(30))) {
            state.SkipWithError("no direct path");
            engines.stop();
            return;
        }
        report(state, engines.row());
        state.counters["direct"] = engines.client->directEndpoint().has_value() ? 1 : 0;
        engines.stop();
    }
}

void BM_Road4EnginesRealTransportRelay(benchmark::State& state) { realTransportRow(state, false); }
void BM_Road5EnginesRealTransportDirect(benchmark::State& state) { realTransportRow(state, true); }

}  // namespace

BENCHMARK(BM_Road1KernelTCPLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road2StacksBackToBack)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road3EnginesOverMemoryTransport)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road4EnginesRealTransportRelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road5EnginesRealTransportDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
