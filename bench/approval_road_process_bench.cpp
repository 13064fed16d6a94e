// The approval road through real processes and sockets, without the human: the
// local realm services, the core of a requesting device and the core of an
// approving device (tests/e2e/road_stack.sh starts and enrolls them once, outside
// the measurement), then per repetition one access request: bin/requester in,
// the push to the approving device's inbox, the admission, the decision by the
// approver stand-in over the ui socket, the reply over the tunnel, the outcome
// out. The script times each road from the requester's start to its exit (its
// own polling for the push looks every 5 ms); the median aggregate over 20
// repetitions is the figure.

#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include "road_stack.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {
namespace approval_road_process_bench {

using velthor_bench::roadStackCommand;

// The running stack: started on first use, stopped at exit.
class RoadStack {
public:
    RoadStack() : directory_(std::filesystem::temp_directory_path() / "velthor-road-bench") {
        stop();
        started_ = std::system(roadStackCommand("start", directory_).c_str()) == 0;
    }
    ~RoadStack() { stop(); }
    RoadStack(const RoadStack&) = delete;
    RoadStack& operator=(const RoadStack&) = delete;

    bool started() const noexcept { return started_; }

    // One road: its nanoseconds, or a negative number when it failed.
    long long road() const {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(roadStackCommand("road", directory_).c_str(), "r"), ::pclose);
        if (!pipe) return -1;
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return -1;
        return std::atoll(line) > 0 ? std::atoll(line) : -1;
    }

private:
    void stop() const {
        if (std::system(roadStackCommand("stop", directory_).c_str()) != 0) {
            std::fprintf(stderr, "approval road bench: stopping the stack failed\n");
        }
    }

    std::filesystem::path directory_;
    bool started_ = false;
};

RoadStack& stack() {
    static RoadStack running;
    return running;
}

void BM_ApprovalRoadThroughProcesses(benchmark::State& state) {
    if (!stack().started()) {
        state.SkipWithError("the stack did not start");
        return;
    }
    for (auto _ : state) {
        const long long nanoseconds = stack().road();
        if (nanoseconds < 0) {
            state.SkipWithError("the road failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
    }
}

BENCHMARK(BM_ApprovalRoadThroughProcesses)
    ->Iterations(velthor_bench::iterations(1))
    ->Repetitions(velthor_bench::repetitions(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace approval_road_process_bench
}  // namespace

