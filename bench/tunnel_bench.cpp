// WireGuard transport data on one core: encrypt plus decrypt of a 1,280-byte
// inner packet (the tunnel's largest) as the engine does them (the packet
// copied once into a buffer with room, then sealed and opened where it
// lies), beside bare ChaCha20-Poly1305 seal plus open of the same 1,280
// bytes in the same run. The difference is what the
// transport framing, padding, replay window and inner-packet cut cost.
//
// Then the realm link's road side by side, one scenario per row (real time):
// kernel TCP on loopback; two stacks back to back; engines over the in-memory
// transport; engines over the real transport with the loopback relay, through
// the relay only (no STUN, and a UDP socket that reaches nothing and has no
// address to offer, so that no direct path can form: the row fails if one
// does) and over the direct path (both ways: the row waits until
// the server has verified its own path to the client too, else the server's
// packets, the stream's acknowledgements, go through the relay). Each row
// gives the connect time (for engines: admission and handshake), the time of
// one message of 115 B, 64 KiB and 2,097,266 B (connect, write, half-close,
// read to the end), and a 64 MiB stream in MB/s, with its ratio to kernel
// TCP's stream.
//
// The first three rows run on one thread. Over the real transport the client
// and the server engine each run on an io_context and thread of their own, as
// they run in two processes in real use; the row's label says so.
//
// On a virtual machine the direct row's stream comes out in two clusters
// from run to run (the slower one when the two threads keep waking on idle
// CPUs); pinned to a few CPUs (`taskset -c 1,2,3`) it is steady, and that is
// the reading to compare changes with, interleaved, several runs each.
#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include "fakes/network/fake_network.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/engine/fernhop_server.hpp"
#include "fernhop/engine/system_services.hpp"
#include "fernhop/discovery/udp_channel.hpp"
#include "fernhop/transport/fernhop_network_transport.hpp"
#include "fernhop/tunnel/ip_stack.hpp"


#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/wireguard.hpp"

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
        // Built with the sealing room and handed over, as the stack's
        // packets and the received datagrams are in the engine.
        Bytes packet;
        packet.reserve(inner.size() + packet::kSealingRoom);
        packet.assign(inner.begin(), inner.end());
        auto result = b.receive(a.encrypt(std::move(packet), kNow), kNow);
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
using namespace velthor::fernhop::engine;
namespace asio = boost::asio;
namespace async = velthor::platform::async;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kMessages[] = {115, 65536, 2'097'266};
// The stream of each road: 64 MiB, or 1 MiB in the smoke run (a sanitizer build
// streams over the relay at a few hundred KB/s).
const std::size_t kStream = velthor_bench::smokeRun() ? 1u << 20 : 64u << 20;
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

struct Row {
    double connect = 0;
    double message[3] = {0, 0, 0};
    double stream = 0;     // MB/s
    double streamCPU = 0;  // seconds of all threads during the stream
};

// CPU time of all threads of the process: the stream's cost, which other
// loads of the machine change less than its wall time.
double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Kernel TCP's stream of this run (its row runs first), for the ratio.
double kernelStream = 0;

void report(benchmark::State& state, const Row& row) {
    state.counters["connect_ms"] = row.connect * 1e3;
    state.counters["115B_ms"] = row.message[0] * 1e3;
    state.counters["64KiB_ms"] = row.message[1] * 1e3;
    state.counters["2MiB_ms"] = row.message[2] * 1e3;
    state.counters["stream_MBps"] = row.stream;
    if (row.streamCPU > 0) state.counters["stream_cpu_ms"] = row.streamCPU * 1e3;
    if (kernelStream > 0) state.counters["vs_kernel"] = row.stream / kernelStream;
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

// One message: connect, write, half-close, until the receiver (on its own
// executor) saw the end.
asio::awaitable<double> tunnelTransfer(asio::any_io_executor receiver, FernhopListener listener, Opener open,
                                       std::size_t size) {
    const auto start = Steady::now();
    auto receiving = async::spawn(receiver, receiveAll(listener));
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

// The sender runs on `sender`, the receiver on `receiver`; `finish` waits
// for a task.
template <class Finish>
Row tunnelRow(Finish finish, asio::any_io_executor sender, asio::any_io_executor receiver, double connect,
              const FernhopListener& listener, const Opener& open) {
    Row row;
    row.connect = connect;
    for (int i = 0; i < 3; ++i) {
        auto task = async::spawn(sender, tunnelTransfer(receiver, listener, open, kMessages[i]));
        row.message[i] = finish(task);
    }
    const double cpuBefore = processCPUSeconds();
    auto task = async::spawn(sender, tunnelTransfer(receiver, listener, open, kStream));
    row.stream = static_cast<double>(kStream) / 1e6 / finish(task);
    row.streamCPU = processCPUSeconds() - cpuBefore;
    return row;
}

Row tunnelRow(asio::io_context& io, double connect, const FernhopListener& listener, const Opener& open) {
    auto finish = [&io](auto& task) { return finishReal(io, task); };
    return tunnelRow(finish, io.get_executor(), io.get_executor(), connect, listener, open);
}

// An io_context run by a thread of its own until stop().
struct Side {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;

    Side() : work(io.get_executor()), thread([this] { io.run(); }) {}
    ~Side() { stop(); }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
    asio::any_io_executor executor() { return io.get_executor(); }
    void stop() {
        if (!thread.joinable()) return;
        work.reset();
        io.stop();
        thread.join();
    }
};

// Waits on this thread for a task that runs on another (or 60 s: then it throws).
template <class T>
T finishElsewhere(async::Task<T>& task) {
    const auto giveUp = Steady::now() + std::chrono::seconds(60);
    while (!task.isFinished()) {
        if (Steady::now() > giveUp) throw std::runtime_error("scenario hangs");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return task.takeResult();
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
        const double cpuBefore = processCPUSeconds();
        auto task = async::spawn(io.get_executor(), kernelTransfer(acceptor, kStream, nullptr));
        row.stream = static_cast<double>(kStream) / 1e6 / finishReal(io, task);
        row.streamCPU = processCPUSeconds() - cpuBefore;
        kernelStream = row.stream;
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
        services.makeTransport = [&network](const SecretBytes&, ByteView publicKey, const SecretBytes&,
                                            std::vector<DERPNode>) {
            return std::static_pointer_cast<NetworkTransport>(network.join(Bytes(publicKey.begin(), publicKey.end())));
        };
        engines.start(services, benchRegion());
        report(state, engines.row());
        engines.stop();
    }
}

// A UDP socket that nothing reaches and that reaches nothing: no interface
// address to offer, every send dropped. Over it no direct path can form.
class UnreachableChannel final : public DatagramChannel {
public:
    std::uint16_t port() const override { return 9; }
    asio::awaitable<void> send(Bytes, DiscoveryEndpoint) override { co_return; }
    std::size_t sendBatchNow(const std::vector<Bytes>& payloads, const DiscoveryEndpoint&) override {
        return payloads.size();
    }
    void close() override {}
    std::vector<DiscoveryEndpoint> localInterfaceAddresses() const override { return {}; }
};

// The program's services; `relayOnly`: their transport's UDP socket is an
// UnreachableChannel.
FernhopServices realServices(asio::any_io_executor executor, const std::shared_ptr<const DERPTrust>& trust,
                             bool relayOnly) {
    FernhopServices services = systemFernhopServices(executor, {.relayTrust = trust});
    if (!relayOnly) return services;
    services.makeTransport = [executor, trust, clock = services.wallClock, sleepClock = services.sleepClock](
                                 const SecretBytes& privateKey, ByteView publicKey, const SecretBytes& discoKey,
                                 std::vector<DERPNode> relayNodes) {
        FernhopNetworkTransport::Dependencies dependencies;
        dependencies.executor = executor;
        dependencies.clock = clock;
        dependencies.sleepClock = sleepClock;
        dependencies.relayDependencies.trust = trust;
        dependencies.openChannel = [](DatagramChannel::Handler) { return std::make_shared<UnreachableChannel>(); };
        return std::static_pointer_cast<NetworkTransport>(FernhopNetworkTransport::make(
            privateKey.clone(), Bytes(publicKey.begin(), publicKey.end()), discoKey.clone(), std::move(relayNodes),
            std::move(dependencies)));
    };
    return services;
}

// The client and the server engine each on a thread of its own.
struct ThreadedEngines {
    Side serverSide;
    Side clientSide;
    std::shared_ptr<FernhopServer> server;
    std::shared_ptr<FernhopClient> client;
    std::optional<FernhopListener> listening;
    double connect = 0;

    ThreadedEngines() = default;
    ThreadedEngines(const ThreadedEngines&) = delete;
    ThreadedEngines& operator=(const ThreadedEngines&) = delete;
    ~ThreadedEngines() {
        // Both threads end before anything that runs on them goes away.
        clientSide.stop();
        serverSide.stop();
    }

    void start(const std::shared_ptr<const DERPTrust>& trust, DERPRegion region, bool relayOnly) {
        FernhopServerConfiguration configuration;
        configuration.region = std::move(region);
        server = FernhopServer::make(std::move(configuration), realServices(serverSide.executor(), trust, relayOnly));
        auto listen = async::spawn(serverSide.executor(), server->listen(7000));
        listening.emplace(finishElsewhere(listen));
        auto addressing = async::spawn(serverSide.executor(), server->address());
        const auto address = finishElsewhere(addressing);
        const auto begin = Steady::now();
        auto clientServices = realServices(clientSide.executor(), trust, relayOnly);
        auto connecting = async::spawn(clientSide.executor(), FernhopClient::connect(address, {}, clientServices));
        client = finishElsewhere(connecting);
        connect = secondsSince(begin);
    }
    Row row() {
        auto c = client;
        Opener open = [c] { return c->connect(7000); };
        auto finish = [](auto& task) { return finishElsewhere(task); };
        return tunnelRow(finish, clientSide.executor(), serverSide.executor(), connect, *listening, open);
    }
    void stop() {
        auto a = async::spawn(clientSide.executor(), client->close());
        finishElsewhere(a);
        auto b = async::spawn(serverSide.executor(), server->close());
        finishElsewhere(b);
    }
    // The server's verified direct path to the client, if any.
    bool serverDirect() {
        auto s = server;
        auto key = client->publicKey();
        auto asking = async::spawn(serverSide.executor(), [s, key] { return s->directEndpoint(key); });
        return finishElsewhere(asking).has_value();
    }
    // One small message from the client to the server and its end.
    void exchange() {
        auto c = client;
        Opener open = [c] { return c->connect(7000); };
        auto task = async::spawn(clientSide.executor(), tunnelTransfer(serverSide.executor(), *listening, open, kMessages[0]));
        finishElsewhere(task);
    }
};

void realTransportRow(benchmark::State& state, bool direct) {
    for (auto _ : state) {
        velthor::testing::FakeRelayOptions options;
        if (!direct) options.stunAddress = "";
        velthor::testing::FakeRelay relay(options);
        ThreadedEngines engines;
        engines.start(DERPTrust::testAnchors(relay.certificateAuthorityPEM()), relay.regionJSON().get<DERPRegion>(),
                      !direct);
        if (direct) {
            const auto giveUp = Steady::now() + std::chrono::seconds(30);
            while (!engines.client->directEndpoint() && Steady::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // The server verifies its own path to the client apart, by a
            // probe sweep of its own that the client's disco traffic or its
            // own relay sends start, each behind a guard of a second or more:
            // until then its packets (the stream's acknowledgements) go
            // through the relay. Small messages keep both sides sending while
            // the row waits.
            while (engines.client->directEndpoint() && !engines.serverDirect() && Steady::now() < giveUp) {
                engines.exchange();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!engines.client->directEndpoint() || !engines.serverDirect()) {
                state.SkipWithError("no direct path");
                engines.stop();
                return;
            }
        }
        report(state, engines.row());
        const bool clientDirect = engines.client->directEndpoint().has_value();
        const bool serverDirect = engines.serverDirect();
        state.counters["direct"] = clientDirect ? 1 : 0;
        state.counters["server_direct"] = serverDirect ? 1 : 0;
        if (!direct && (clientDirect || serverDirect)) {
            state.SkipWithError("a direct path formed in the relay row");
            engines.stop();
            return;
        }
        state.SetLabel("client and server engines on threads of their own (two processes in real use)");
        engines.stop();
    }
}

void BM_Road4EnginesRealTransportRelay(benchmark::State& state) { realTransportRow(state, false); }
void BM_Road5EnginesRealTransportDirect(benchmark::State& state) { realTransportRow(state, true); }

}  // namespace

BENCHMARK(BM_Road1KernelTCPLoopback)->Iterations(velthor_bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road2StacksBackToBack)->Iterations(velthor_bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road3EnginesOverMemoryTransport)->Iterations(velthor_bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road4EnginesRealTransportRelay)->Iterations(velthor_bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road5EnginesRealTransportDirect)->Iterations(velthor_bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
