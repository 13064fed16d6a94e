// The async runtime's fixed costs, as one request meets them hundreds of times:
// a hop onto an actor from another strand, a call on the actor's own strand, a
// task spawned and joined, a continuation resumed, a race against a deadline.
// Each row also reports the heap allocations per operation ("allocs"), counted
// by this program's operator new.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/task.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace async = velthor::platform::async;

class Counter : public async::Actor {
public:
    using Actor::Actor;
    asio::awaitable<int> bump() {
        return isolated([this] { return ++value_; });
    }
    asio::awaitable<int> bumpOnActor() {
        return onActor([this]() -> asio::awaitable<int> { co_return ++value_; });
    }

private:
    int value_ = 0;
};

// Runs `loop` (a coroutine over the benchmark's iterations) on one io_context
// thread and reports the allocations per iteration.
template <class Loop>
void runLoop(benchmark::State& state, Loop loop) {
    asio::io_context context;
    bool failed = false;
    const std::size_t before = allocations.load();
    asio::co_spawn(context, loop(context), [&](std::exception_ptr error) { failed = error != nullptr; });
    context.run();
    const std::size_t after = allocations.load();
    if (failed) state.SkipWithError("the loop failed");
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
}

// From the io_context's executor onto the actor's strand and back: a stretch
// (isolated) and an awaitable body (onActor).
template <asio::awaitable<int> (Counter::*call)()>
void BM_ActorHop(benchmark::State& state) {
    runLoop(state, [&](asio::io_context& context) -> asio::awaitable<void> {
        Counter counter(context.get_executor());
        for (auto _ : state) {
            benchmark::DoNotOptimize(co_await (counter.*call)());
        }
    });
}
BENCHMARK(BM_ActorHop<&Counter::bump>)->Name("BM_ActorHop/isolated");
BENCHMARK(BM_ActorHop<&Counter::bumpOnActor>)->Name("BM_ActorHop/onActor");

// A call from a task already on the actor's strand: no hop.
void BM_ActorCallInPlace(benchmark::State& state) {
    asio::io_context context;
    Counter counter(context.get_executor());
    bool failed = false;
    const std::size_t before = allocations.load();
    asio::co_spawn(
        counter.strand(),
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                benchmark::DoNotOptimize(co_await counter.bump());
            }
        },
        [&](std::exception_ptr error) { failed = error != nullptr; });
    context.run();
    if (failed) state.SkipWithError("the loop failed");
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ActorCallInPlace);

void BM_SpawnAndJoin(benchmark::State& state) {
    runLoop(state, [&](asio::io_context& context) -> asio::awaitable<void> {
        for (auto _ : state) {
            auto task = async::spawn(context.get_executor(), []() -> asio::awaitable<int> { co_return 1; });
            benchmark::DoNotOptimize(co_await task.value());
        }
    });
}
BENCHMARK(BM_SpawnAndJoin);

void BM_ContinuationResumed(benchmark::State& state) {
    runLoop(state, [&](asio::io_context&) -> asio::awaitable<void> {
        for (auto _ : state) {
            benchmark::DoNotOptimize(
                co_await async::withContinuation<int>([](async::Continuation<int> done) { done.resume(1); }));
        }
    });
}
BENCHMARK(BM_ContinuationResumed);

// An operation that wins its race against a far deadline (the usual case).
void BM_WithTimeoutWon(benchmark::State& state) {
    runLoop(state, [&](asio::io_context&) -> asio::awaitable<void> {
        async::ContinuousClock clock;
        for (auto _ : state) {
            benchmark::DoNotOptimize(co_await async::withTimeout(
                clock, std::chrono::seconds(30), []() -> asio::awaitable<int> { co_return 1; }));
        }
    });
}
BENCHMARK(BM_WithTimeoutWon);

}  // namespace
