// Access requests on the local demo as a new user meets it (scripts/run without
// a display): the local realm services and one core, from a demo bundle, that is
// enrolled as requester and approver, so that it both asks and approves.
// tests/e2e/road_stack.sh starts and enrolls it once, outside the measurement;
// then the requests go one after another: bin/requester in, the push to the
// core's inbox, the decision by the approver stand-in over the ui socket, the
// items out.
//
// The figures of the row: "core_cpu_ms" is the core's CPU time (user + system,
// all its threads, from /proc/<pid>/stat) per request over all requests;
// "p50_ms" and "p90_ms" are the request times from the requester's start to its
// exit; "rss_MB_<n>" the core's resident memory after n requests, one per batch
// (also printed as each batch ends, with that batch's CPU per request). How the
// cost grows with the requests the core has stored: "cpu_ms_first_batch" and
// "cpu_ms_last_batch" are the core's CPU per request in the first and the last
// batch, "cpu_ms_second_batch" in the second (the first includes the core's
// first sign-in to 1Password and its first connections), and
// "rss_KB_per_request" the growth of its resident memory per request after
// the first 100 requests. The row's own time is the mean request time.
//
// The number of requests is the row's argument: 60, or VELTHOR_DEMO_REQUESTS
// when set (2 in the smoke run); a batch is 20 requests, or VELTHOR_DEMO_BATCH.
//
// The second row, BM_DemoRequestsAtOnce, has the core store
// VELTHOR_DEMO_STORED requests first (default 3,000, in bursts of 20, at most
// VELTHOR_DEMO_FILL_PER_MINUTE a minute: 180, so about 17 minutes), then
// asks VELTHOR_DEMO_AT_ONCE (default 100) at once, each approved as the
// approver's list shows it (road_stack.sh burst): "peak_rss_MB" is the core's
// highest resident memory during those requests (VmHWM, reset before them),
// "rss_MB_before" and "rss_MB_after" its resident memory before and after
// them, "core_cpu_ms" its CPU per request among them. Run it on its own
// (--benchmark_filter=AtOnce): it shares the stack with the first row.

#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include "road_stack.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
namespace demo_request_bench {

using velthor_bench::roadStackCommand;

// The running stack: started on first use, stopped at exit.
class DemoStack {
public:
    DemoStack()
        : directory_(std::filesystem::temp_directory_path() / ("velthor-demo-bench-" + std::to_string(::getpid()))) {
        stop();
        started_ = std::system(roadStackCommand("start-demo", directory_).c_str()) == 0;
        std::ifstream pidFile(directory_ / "core.pid");
        pidFile >> corePID_;
        started_ = started_ && corePID_ > 0;
    }
    ~DemoStack() { stop(); }
    DemoStack(const DemoStack&) = delete;
    DemoStack& operator=(const DemoStack&) = delete;

    bool started() const noexcept { return started_; }

    // One request: its nanoseconds, or a negative number when it failed.
    long long request() const {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(roadStackCommand("road", directory_).c_str(), "r"),
                                                   ::pclose);
        if (!pipe) return -1;
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return -1;
        return std::atoll(line) > 0 ? std::atoll(line) : -1;
    }

    // The core's CPU time so far (user + system of every thread, the ended ones
    // included), in milliseconds; negative when it cannot be read.
    double coreCPUMilliseconds() const {
        std::ifstream stat("/proc/" + std::to_string(corePID_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command name, which ends at the last ')'.
        const auto end = text.rfind(')');
        if (end == std::string::npos) return -1;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::atoll(field.c_str());
            if (index == 15) {
                stime = std::atoll(field.c_str());
                break;
            }
        }
        return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // The core's resident memory, in megabytes (VmRSS); negative when unknown.
    double coreResidentMegabytes() const { return coreStatusMegabytes("VmRSS:"); }
    // Its highest resident memory since its start or the last resetPeak (VmHWM).
    double corePeakMegabytes() const { return coreStatusMegabytes("VmHWM:"); }
    // Starts the count of VmHWM again from the current resident memory.
    bool resetPeak() const {
        std::ofstream clear("/proc/" + std::to_string(corePID_) + "/clear_refs");
        clear << "5";
        clear.flush();
        return static_cast<bool>(clear);
    }

    // `count` requests at once (road_stack.sh burst): the nanoseconds until
    // the last one ended, or a negative number when one failed.
    long long burst(std::size_t count) const {
        const std::string command =
            "VELTHOR_BURST=" + std::to_string(count) + " " + roadStackCommand("burst", directory_);
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) return -1;
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return -1;
        return std::atoll(line) > 0 ? std::atoll(line) : -1;
    }

private:
    double coreStatusMegabytes(std::string_view key) const {
        std::ifstream status("/proc/" + std::to_string(corePID_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
        }
        return -1;
    }

    void stop() const {
        if (std::system(roadStackCommand("stop", directory_).c_str()) != 0) {
            std::fprintf(stderr, "demo request bench: stopping the stack failed\n");
        }
    }

    std::filesystem::path directory_;
    long corePID_ = 0;
    bool started_ = false;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A positive count from the environment, else `fallback`.
std::size_t countFrom(const char* name, std::size_t fallback) {
    const char* given = std::getenv(name);
    return given != nullptr && std::atoll(given) > 0 ? static_cast<std::size_t>(std::atoll(given)) : fallback;
}

// The stack both rows use, started at the first.
DemoStack& demoStack() {
    static DemoStack stack;
    return stack;
}

void BM_DemoAccessRequests(benchmark::State& state) {
    DemoStack& stack = demoStack();
    if (!stack.started()) {
        state.SkipWithError("the demo stack did not start");
        return;
    }
    const std::size_t measured = velthor_bench::smokeRun() ? 2 : static_cast<std::size_t>(state.range(0));
    const std::size_t requests = countFrom("VELTHOR_DEMO_REQUESTS", measured);
    const std::size_t batch = countFrom("VELTHOR_DEMO_BATCH", 20);
    std::vector<double> milliseconds;
    std::vector<double> batchCPU;  // per request, batch by batch
    double retries = 0;
    double rssAfter100 = -1;
    const double cpuStart = stack.coreCPUMilliseconds();
    double batchStart = cpuStart;
    for (auto _ : state) {
        for (std::size_t done = 0; done < requests; ++done) {
            long long nanoseconds = stack.request();
            // A road whose push inbox never reported itself registered sent no
            // request: it is tried again (at most twice) and counted in "retries".
            for (int again = 0; nanoseconds < 0 && again < 2; ++again) {
                retries += 1;
                nanoseconds = stack.request();
            }
            if (nanoseconds < 0) {
                state.SkipWithError("a request failed");
                return;
            }
            milliseconds.push_back(static_cast<double>(nanoseconds) / 1e6);
            if (milliseconds.size() % batch == 0 || milliseconds.size() == requests) {
                const double cpu = stack.coreCPUMilliseconds();
                const double rss = stack.coreResidentMegabytes();
                const std::size_t inBatch = (milliseconds.size() - 1) % batch + 1;
                batchCPU.push_back((cpu - batchStart) / static_cast<double>(inBatch));
                std::fprintf(stderr, "demo requests: after %zu: core CPU %.1f ms per request in this batch, RSS %.1f MB\n",
                             milliseconds.size(), batchCPU.back(), rss);
                state.counters["rss_MB_" + std::to_string(milliseconds.size())] = rss;
                if (milliseconds.size() <= 100) rssAfter100 = rss;
                batchStart = cpu;
            }
        }
        state.SetIterationTime(std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0) / 1e3 /
                               static_cast<double>(requests));
    }
    state.counters["core_cpu_ms"] = (stack.coreCPUMilliseconds() - cpuStart) / static_cast<double>(requests);
    state.counters["p50_ms"] = percentile(milliseconds, 0.5);
    state.counters["p90_ms"] = percentile(milliseconds, 0.9);
    state.counters["retries"] = retries;
    if (!batchCPU.empty()) {
        state.counters["cpu_ms_first_batch"] = batchCPU.front();
        state.counters["cpu_ms_last_batch"] = batchCPU.back();
        if (batchCPU.size() > 1) state.counters["cpu_ms_second_batch"] = batchCPU[1];
    }
    if (requests > 100 && rssAfter100 > 0) {
        state.counters["rss_KB_per_request"] =
            (stack.coreResidentMegabytes() - rssAfter100) * 1024.0 / static_cast<double>(requests - 100);
    }
}

void BM_DemoRequestsAtOnce(benchmark::State& state) {
    DemoStack& stack = demoStack();
    if (!stack.started()) {
        state.SkipWithError("the demo stack did not start");
        return;
    }
    // A smoke run (VELTHOR_BENCH_SMOKE) only shows that the row runs.
    const bool brief = velthor_bench::smokeRun();
    const std::size_t stored = countFrom("VELTHOR_DEMO_STORED", brief ? 2 : 3000);
    const std::size_t atOnce =
        countFrom("VELTHOR_DEMO_AT_ONCE", brief ? 2 : static_cast<std::size_t>(state.range(0)));
    // Each request is answered through a new peer of the requesting core's
    // reply server, which keeps at most 1,024 peers, each for 300 s after its
    // last traffic: the store fills at no more than VELTHOR_DEMO_FILL_PER_MINUTE
    // requests a minute (default 180), so that the peers of the fill and of
    // the requests at once stay within that bound.
    constexpr std::size_t kFill = 20;
    const std::size_t perMinute = countFrom("VELTHOR_DEMO_FILL_PER_MINUTE", 180);
    const auto fillStart = std::chrono::steady_clock::now();
    for (std::size_t made = 0; made < stored;) {
        const std::size_t count = std::min(kFill, stored - made);
        if (stack.burst(count) < 0) {
            state.SkipWithError("a request failed while the store filled");
            return;
        }
        made += count;
        if (made % 500 < kFill) std::fprintf(stderr, "demo requests at once: %zu stored\n", made);
        std::this_thread::sleep_until(fillStart + std::chrono::milliseconds(60'000 * made / perMinute));
    }
    const double rssBefore = stack.coreResidentMegabytes();
    if (!stack.resetPeak()) {
        state.SkipWithError("the core's peak memory cannot be reset");
        return;
    }
    const double cpuStart = stack.coreCPUMilliseconds();
    long long nanoseconds = 0;
    for (auto _ : state) {
        nanoseconds = stack.burst(atOnce);
        if (nanoseconds < 0) {
            state.SkipWithError("a request failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
    }
    state.counters["core_cpu_ms"] = (stack.coreCPUMilliseconds() - cpuStart) / static_cast<double>(atOnce);
    state.counters["peak_rss_MB"] = stack.corePeakMegabytes();
    state.counters["rss_MB_before"] = rssBefore;
    state.counters["rss_MB_after"] = stack.coreResidentMegabytes();
    state.counters["stored"] = static_cast<double>(stored);
}

BENCHMARK(BM_DemoAccessRequests)
    ->Arg(60)
    ->Iterations(velthor_bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoRequestsAtOnce)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace demo_request_bench
}  // namespace
