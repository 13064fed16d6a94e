// The road of one access request inside one process, without any human wait:
// the requester mints and publishes (HTTPS to the loopback broker stand-in), the
// approver fetches the packet, opens, admits, decides and seals, the loopback
// send delivers the reply, and the requester opens and verifies it. One
// iteration is one request from the call to its answer; every repetition is one
// iteration on a session of its own, so the median aggregate is the median road.
//
// BM_ApprovalRoad measures the second road of a session: the first one (not
// measured) opened the broker connection, which a running core keeps open
// between requests. BM_ApprovalRoadColdSession measures the first road, TLS
// handshake included. The "connections" counter is the broker connections the
// session opened.

#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include "core/approval/approval_road_test_support.hpp"

namespace {

using velthor::core::approval::testing::road::ApprovalRoad;

void runRoads(benchmark::State& state, std::size_t unmeasuredRoads) {
    ApprovalRoad road;
    std::size_t answered = 0;
    // The two background completion reports of each road land before the next
    // one starts, outside the measured time.
    for (std::size_t warming = 0; warming < unmeasuredRoads; ++warming) {
        if (!road.runOnce()->response) {
            state.SkipWithError("the request was not answered");
            return;
        }
        road.awaitCompletions(2 * ++answered);
    }
    for (auto _ : state) {
        const auto outcome = road.runOnce();
        if (!outcome->response) {
            state.SkipWithError("the request was not answered");
            break;
        }
        ++answered;
        state.PauseTiming();
        road.awaitCompletions(2 * answered);
        state.ResumeTiming();
    }
    state.counters["connections"] = static_cast<double>(road.broker.acceptedConnections());
}

void BM_ApprovalRoad(benchmark::State& state) {
    runRoads(state, 1);
}

void BM_ApprovalRoadColdSession(benchmark::State& state) {
    runRoads(state, 0);
}

BENCHMARK(BM_ApprovalRoad)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(velthor_bench::iterations(1))
    ->Repetitions(velthor_bench::repetitions(40))
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_ApprovalRoadColdSession)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(velthor_bench::iterations(1))
    ->Repetitions(velthor_bench::repetitions(40))
    ->ReportAggregatesOnly(true);

}  // namespace
