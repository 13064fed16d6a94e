// The user-space TCP between two stacks back to back in one process (each
// stack hands its packets straight to the other's receive on its strand),
// beside the kernel's TCP over loopback measured by the same program:
//   *Message2MiB  one realm-link message: connect, write 2,097,266 bytes,
//                 half-close, close; the receiver accepts and reads to the
//                 end. Median of the repetitions = p50.
//   *Stream64MiB  64 MiB through one connection (1 MiB writes, 64 KiB reads);
//                 bytes_per_second is the throughput.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "smoke.hpp"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/socket_handles.hpp"

namespace {

using namespace velthor;
using namespace velthor::fernhop;
namespace asio = boost::asio;

constexpr std::size_t kMessage = 2'097'266;
constexpr std::size_t kStream = 64u << 20;
constexpr std::size_t kWrite = 1u << 20;

asio::awaitable<void> handTo(std::shared_ptr<IPStack>* target, Bytes packet) {
    auto stack = *target;
    asio::post(stack->strand(), [stack, packet = std::move(packet)] { stack->receive(packet); });
    co_return;
}

struct BackToBack {
    asio::io_context context;
    platform::async::UptimeClock clock;
    std::shared_ptr<IPStack> a;
    std::shared_ptr<IPStack> b;
    BackToBack() {
        a = IPStack::make(address(1), {.executor = context.get_executor(), .uptimeClock = clock,
                                       .sendPacket = [this](Bytes p) { return handTo(&b, std::move(p)); }});
        b = IPStack::make(address(2), {.executor = context.get_executor(), .uptimeClock = clock,
                                       .sendPacket = [this](Bytes p) { return handTo(&a, std::move(p)); }});
    }
    ~BackToBack() {
        a->close();
        b->close();
        context.poll();
    }
    static Bytes address(std::uint8_t last) {
        return Bytes{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    }
    template <class T>
    T run(const platform::async::Task<T>& task) {
        while (!task.isFinished()) context.run_one();
        return task.takeResult();
    }
};

asio::awaitable<void> sendAll(std::shared_ptr<IPStack> stack, Bytes to, std::size_t total, std::size_t chunk) {
    auto open = [stack, to] { return stack->connect(to, 7000); };
    const FernhopConnection connection = co_await stack->onActor(std::move(open));
    const Bytes data(chunk, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += chunk) co_await connection.write(data);
    co_await connection.closeWrite();
    co_await connection.close();
}

asio::awaitable<std::size_t> readAll(FernhopListener listener) {
    const FernhopConnection connection = co_await listener.accept();
    std::size_t total = 0;
    for (;;) {
        const Bytes chunk = co_await connection.read(65536);
        if (chunk.empty()) break;
        total += chunk.size();
    }
    co_await connection.close();
    co_return total;
}

// A finished connection stays in its stack for 120 s, and a listener takes
// at most 256 live connections (a stack 1,024): a pair of stacks serves this
// many messages, then a fresh pair takes over, outside the timed part.
constexpr std::size_t kMessagesPerPair = IPStack::kListenerConnectionLimit - 16;

void stackTransfer(benchmark::State& state, std::size_t total, std::size_t chunk) {
    std::unique_ptr<BackToBack> pair;
    std::optional<FernhopListener> listener;
    std::size_t served = kMessagesPerPair;
    for (auto _ : state) {
        if (served == kMessagesPerPair) {
            state.PauseTiming();
            listener.reset();
            pair = std::make_unique<BackToBack>();
            listener.emplace(pair->b->listen(7000));
            served = 0;
            state.ResumeTiming();
        }
        ++served;
        auto reader = platform::async::spawn(pair->context.get_executor(), readAll(*listener));
        auto writer =
            platform::async::spawn(pair->context.get_executor(), sendAll(pair->a, pair->b->address(), total, chunk));
        // A failed transfer (a refused connect among them) fails this run
        // of the benchmark, not the program.
        try {
            pair->run(writer);
            if (pair->run(reader) != total) state.SkipWithError("bytes lost");
        } catch (const std::exception&) {
            state.SkipWithError("the transfer failed");
        }
        if (state.error_occurred()) {
            reader.cancel();
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_StackMessage2MiB(benchmark::State& state) {
    stackTransfer(state, kMessage, kMessage);
}

void BM_StackStream64MiB(benchmark::State& state) {
    stackTransfer(state, kStream, kWrite);
}

// Kernel TCP over loopback: a listener thread reads to the end of the stream.
void kernelTransfer(benchmark::State& state, std::size_t total, std::size_t chunk) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        state.SkipWithError("loopback listener");
        return;
    }
    const Bytes data(chunk, 0x5a);
    Bytes buffer(65536);
    for (auto _ : state) {
        std::size_t received = 0;
        std::thread server([&] {
            const int peer = ::accept(listener, nullptr, nullptr);
            for (;;) {
                const ssize_t n = ::read(peer, buffer.data(), buffer.size());
                if (n <= 0) break;
                received += static_cast<std::size_t>(n);
            }
            ::close(peer);
        });
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("connect");
        for (std::size_t sent = 0; sent < total;) {
            const ssize_t n = ::write(client, data.data(), std::min(chunk, total - sent));
            if (n <= 0) throw std::runtime_error("write");
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        server.join();
        ::close(client);
        if (received != total) state.SkipWithError("bytes lost");
    }
    ::close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_KernelMessage2MiB(benchmark::State& state) {
    kernelTransfer(state, kMessage, kMessage);
}

void BM_KernelStream64MiB(benchmark::State& state) {
    kernelTransfer(state, kStream, kWrite);
}

}  // namespace

BENCHMARK(BM_StackMessage2MiB)->Unit(benchmark::kMillisecond)->Repetitions(velthor_bench::repetitions(15))->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_KernelMessage2MiB)->Unit(benchmark::kMillisecond)->Repetitions(velthor_bench::repetitions(15))->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_StackStream64MiB)->Unit(benchmark::kMillisecond)->Iterations(velthor_bench::iterations(3))->UseRealTime();
BENCHMARK(BM_KernelStream64MiB)->Unit(benchmark::kMillisecond)->Iterations(velthor_bench::iterations(3))->UseRealTime();
