#pragma once
// The smoke run of the benchmarks (CTest's bench.* tests, VELTHOR_BENCH_SMOKE=1):
// every row starts and finishes once, as briefly as it can, so that a bench
// that no longer builds, starts or completes is seen; no figure is judged. A
// row that fixes its own iterations, repetitions or minimum time takes them
// through these, which give the smallest value in a smoke run and the row's
// own otherwise.

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace velthor_bench {

inline bool smokeRun() {
    static const bool smoke = [] {
        const char* given = std::getenv("VELTHOR_BENCH_SMOKE");
        return given != nullptr && *given != '\0' && std::string_view(given) != "0";
    }();
    return smoke;
}

inline std::int64_t iterations(std::int64_t measured) { return smokeRun() ? 1 : measured; }
inline int repetitions(int measured) { return smokeRun() ? 1 : measured; }
// Google Benchmark refuses a minimum time of zero; one microsecond ends a row
// after its first iteration.
inline double minTime(double measured) { return smokeRun() ? 1e-6 : measured; }

}  // namespace velthor_bench
