// Cost of holding key material in wiping buffers: allocation, fill and the
// explicit wipe on release.
#include <benchmark/benchmark.h>

#include "base/secret_bytes.hpp"

namespace {

void BM_SecretBytesLifecycle(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        velthor::base::SecretBytes secret(size);
        benchmark::DoNotOptimize(secret.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SecretBytesLifecycle)->Arg(32)->Arg(2 << 20);

}  // namespace
