// Parsing a verbose filter-rule listing of 20,000 rules into the counter map, beside a plain
// count of its lines.

#include <benchmark/benchmark.h>

#include <algorithm>

#include <fmt/format.h>

#include "pf/counters.hpp"

namespace {

std::string make_listing() {
    std::string text;
    // Each rule gives three lines: the rule, its counters and its insertion line, so 20,000 rules
    // make 60,000 lines. For r = 5001 the rule reads <table_1>, port 1001 (1000 + 5001 % 5000) and
    // label "rule 5001". The label is distinct for every r, and the check below expects 20,000
    // entries.
    for (int r = 0; r < 20000; ++r) {
        fmt::format_to(std::back_inserter(text),
                       "pass in quick on {{ lan0 wan0 }} inet proto tcp from <table_{}> to any port {} "
                       "flags S/SA keep state label \"rule {}\"\n"
                       "  [ Evaluations: {}  Packets: {}  Bytes: {}  States: {} ]\n"
                       "  [ Inserted: uid 0 pid 4242 State Creations: {} ]\n",
                       r % 100, 1000 + r % 5000, r, 100000 + r, 5000 + r, 7000000 + 13 * r, r % 17, r % 19);
    }
    return text;
}

const std::string& listing() {
    // Built once on the first call, outside the timed loops.
    static const std::string text = make_listing();
    return text;
}

void BM_CountLines(benchmark::State& state) {
    const auto& text = listing();
    for (auto _ : state) {
        // Counting newlines (60,000) is the floor: a single pass over the bytes with no tokens and
        // no map.
        auto n = std::count(text.begin(), text.end(), '\n');
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountLines)->Unit(benchmark::kMicrosecond);

void BM_ParseRuleCounters(benchmark::State& state) {
    const auto& text = listing();
    for (auto _ : state) {
        auto map = zelkor::pf::parse_rule_counters(text);
        // A parse that yields anything other than one entry per rule marks the run as failed.
        if (map.size() != 20000) state.SkipWithError("wrong rule count");
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRuleCounters)->Unit(benchmark::kMicrosecond);

}  // namespace
