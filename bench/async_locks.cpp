// Round-trip costs of the async building blocks every handler goes through.

#include <benchmark/benchmark.h>

#include "utils/async/mutex.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/runtime.hpp"

namespace {

using zelkor::utils::AsyncMutex;
using zelkor::utils::Runtime;
namespace asio = boost::asio;

asio::awaitable<void> lock_unlock_loop(benchmark::State& state, AsyncMutex& m) {
    // One coroutine takes the lock, so it is never contended. The guard releases it at the end of
    // each iteration.
    for (auto _ : state) {
        auto guard = co_await m.lock();
        benchmark::DoNotOptimize(guard.owns_lock());
    }
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
    Runtime rt(2, 1);
    AsyncMutex m;
    rt.block_on(lock_unlock_loop(state, m));
}
BENCHMARK(BM_AsyncMutexUncontended);

asio::awaitable<void> run_blocking_loop(benchmark::State& state) {
    int n = 0;
    // Each iteration makes one trip out to run_blocking and back. Each result feeds the next call,
    // so the trips run one after another.
    for (auto _ : state) n = co_await zelkor::utils::run_blocking([n] { return n + 1; });
    benchmark::DoNotOptimize(n);
}

void BM_RunBlockingRoundTrip(benchmark::State& state) {
    Runtime rt(2, 2);
    // The whole benchmark loop runs inside the coroutine that block_on drives.
    rt.block_on(run_blocking_loop(state));
}
BENCHMARK(BM_RunBlockingRoundTrip);

}  // namespace
