/*
 * Times the lossy UTF-8 conversion over 2000 lines of mostly ASCII command output, each with one
 * two-byte character, first all valid and then with an invalid run mixed in, and reports input
 * bytes per second.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "utils/utf8.hpp"

namespace {

// Typical command output: mostly ASCII, some multi-byte text.
std::string sample(bool with_invalid) {
    std::string s;
    for (int i = 0; i < 2000; ++i) {
        s += "pass in quick on em0 inet proto tcp from any to 10.0.0.1 port 443 label \"caf\xC3\xA9\"\n";
        // Only when i is 0, 50, ..., 1950, so 40 insertions in all.
        if (with_invalid && i % 50 == 0) s += "\xFF\xE2\x82";
    }
    return s;
}

void BM_LossyValid(benchmark::State& state) {
    const std::string in = sample(false);
    for (auto _ : state) benchmark::DoNotOptimize(zelkor::utils::from_utf8_lossy(in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_LossyValid);

void BM_LossyWithInvalid(benchmark::State& state) {
    const std::string in = sample(true);
    for (auto _ : state) benchmark::DoNotOptimize(zelkor::utils::from_utf8_lossy(in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_LossyWithInvalid);

}  // namespace
