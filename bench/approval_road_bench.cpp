// The road of one access request inside one process, without any human wait:
// the requester mints and publishes (HTTPS to the loopback broker stand-in), the
// approver fetches the packet, opens, admits, decides and seals, the loopback
// send delivers the reply, and the requester opens and verifies it. One
// iteration is one request from the call to its answer; every repetition is one
// iteration, so the median aggregate is the median road.

#include <benchmark/benchmark.h>

#include "VelthorCore/approval_road_test_support.hpp"

namespace {

using velthor::core::testing::road::ApprovalRoad;

void BM_ApprovalRoad(benchmark::State& state) {
    ApprovalRoad road;
    std::size_t answered = 0;
    for (auto _ : state) {
        const auto outcome = road.runOnce();
        if (!outcome->response) {
            state.SkipWithError("the request was not answered");
            break;
        }
        ++answered;
        // The two background completion reports of this road land before the
        // next one starts, outside the measured time.
        state.PauseTiming();
        road.awaitCompletions(2 * answered);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ApprovalRoad)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->ReportAggregatesOnly(true);

}  // namespace
