// One small request to the core over the real sockets, as a command-line program
// makes it: connect, peer check on both ends, handshake, request, reply, close.
// Reports the median and the 99th percentile of the round trip.
#include <benchmark/benchmark.h>

#include "smoke.hpp"
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "protocol/mac_core_connection.hpp"
#include "protocol/mac_core_listener.hpp"
#include "protocol/realm_reply.hpp"
#include "schema/json_codec.hpp"
#include "platform/ipc/unix_socket.hpp"

namespace {

using namespace velthor;

void BM_CoreRoundTrip(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velthor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path runtime = pattern;
    boost::asio::io_context core;
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed{
        {std::string(protocol::MacCoreIdentity::serviceIdentifier), {"/proc/self/exe"}}};
    auto handler = [](protocol::MacCoreClientRole, base::Bytes request) -> boost::asio::awaitable<base::Bytes> {
        co_return request;
    };
    protocol::MacCoreListener listener(core.get_executor(), handler,
                                  std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)),
                                  platform::Logger("bench"));
    listener.resume(runtime);
    auto work = boost::asio::make_work_guard(core);
    std::thread coreThread([&] { core.run(); });

    const base::Bytes request(64, 'q');
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = protocol::MacCoreConnection::performBlocking(request, std::chrono::seconds(5),
                                                             protocol::MacCoreClientRole::ui, runtime);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    listener.invalidate();
    work.reset();
    core.stop();
    coreThread.join();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
}
BENCHMARK(BM_CoreRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(velthor_bench::minTime(2.0));

// The JSON text of a snapshot page as the core answers it: one base64 text of
// the page's bytes (64 KiB, about what a snapshot of 100 requests encodes to).
// The reference row writes the same document with nlohmann's serializer.
schema::Json snapshotPageDocument() {
    protocol::MacRealmSnapshotPage page;
    page.payload.resize(64 * 1024);
    for (std::size_t i = 0; i < page.payload.size(); ++i) page.payload[i] = static_cast<std::uint8_t>(i * 131);
    return schema::encodeJson(page);
}

void BM_SnapshotPageText(benchmark::State& state) {
    const schema::Json document = snapshotPageDocument();
    for (auto _ : state) benchmark::DoNotOptimize(schema::dumpJson(document));
}
BENCHMARK(BM_SnapshotPageText)->Unit(benchmark::kMicrosecond);

void BM_SnapshotPageTextByNlohmann(benchmark::State& state) {
    const schema::Json document = snapshotPageDocument();
    for (auto _ : state) {
        benchmark::DoNotOptimize(document.dump(-1, ' ', false, schema::Json::error_handler_t::strict));
    }
}
BENCHMARK(BM_SnapshotPageTextByNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace
