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
// of 20 (also printed as each batch ends, with that batch's CPU per request).
// The row's own time is the mean request time.
//
// The number of requests is the row's argument: 60 (three batches), or
// VELTHOR_DEMO_REQUESTS when set (2 in the smoke run). The first batch
// includes the core's first sign-in to 1Password and its first connections.

#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include "road_stack.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
namespace demo_request_bench {

using velthor_bench::roadStackCommand;
constexpr std::size_t kBatch = 20;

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
    double coreResidentMegabytes() const {
        std::ifstream status("/proc/" + std::to_string(corePID_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        }
        return -1;
    }

private:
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

void BM_DemoAccessRequests(benchmark::State& state) {
    static DemoStack stack;
    if (!stack.started()) {
        state.SkipWithError("the demo stack did not start");
        return;
    }
    const char* given = std::getenv("VELTHOR_DEMO_REQUESTS");
    const auto measured = velthor_bench::smokeRun() ? 2 : state.range(0);
    const auto requests =
        static_cast<std::size_t>(given != nullptr && std::atoll(given) > 0 ? std::atoll(given) : measured);
    std::vector<double> milliseconds;
    double retries = 0;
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
            if (milliseconds.size() % kBatch == 0 || milliseconds.size() == requests) {
                const double cpu = stack.coreCPUMilliseconds();
                const double rss = stack.coreResidentMegabytes();
                const std::size_t inBatch = (milliseconds.size() - 1) % kBatch + 1;
                std::fprintf(stderr, "demo requests: after %zu: core CPU %.1f ms per request in this batch, RSS %.1f MB\n",
                             milliseconds.size(), (cpu - batchStart) / static_cast<double>(inBatch), rss);
                state.counters["rss_MB_" + std::to_string(milliseconds.size())] = rss;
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
}

BENCHMARK(BM_DemoAccessRequests)
    ->Arg(60)
    ->Iterations(velthor_bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace demo_request_bench
}  // namespace
