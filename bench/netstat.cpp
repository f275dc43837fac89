// Parsing a `netstat -bi -f link` listing of 2,000 interfaces, beside splitting the same text into
// words line by line (the least any parser of it has to do).

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "netstat/interfaces.hpp"

namespace {

// Builds the header and then one row per interface, each with values derived from its index i. For
// i = 300 the row starts "vlan300 1500 <Link#301 >" and has the address 00:0c:29:aa:01:2c, since
// (300 >> 8) & 0xff is 1 and 300 & 0xff is 0x2c. Its Idrop is 300 % 7 = 6. The last two address
// bytes carry the low 16 bits of i, so each of the 2,000 rows gets its own address.
std::string listing(int n) {
    std::string out = "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     "
                      "Obytes  Coll\n";
    for (int i = 0; i < n; ++i) {
        out += fmt::format("vlan{:<4} 1500 <Link#{:<5}> 00:0c:29:aa:{:02x}:{:02x} {:>10} {:>5} {:>5} {:>12} {:>10} "
                           "{:>5} {:>12} {:>5}\n",
                           i, i + 1, (i >> 8) & 0xff, i & 0xff, 1000000 + i, 0, i % 7, 987654321 + i, 500000 + i, 0,
                           123456789 + i, 0);
    }
    return out;
}

const std::string& text() {
    // A function-local static, built on the first call, so the text is made once and outside every
    // timed loop. Both benchmarks read the same bytes.
    static const std::string t = listing(2000);
    return t;
}

void BM_SplitLines(benchmark::State& state) {
    // Declared outside the loop so its capacity is kept between lines; only its contents are
    // cleared.
    std::vector<std::string_view> words;
    for (auto _ : state) {
        std::size_t count = 0;
        std::string_view rest = text();
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // With no newline left, rest becomes empty and the loop ends. The listing ends in
            // '\n', so the final substr is already empty.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            words.clear();
            std::size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && line[i] == ' ') ++i;
                const std::size_t start = i;
                while (i < line.size() && line[i] != ' ') ++i;
                if (i > start) words.push_back(line.substr(start, i - start));
            }
            count += words.size();
        }
        // Keeps the word count alive so the splitting cannot be optimised away.
        benchmark::DoNotOptimize(count);
    }
    // Throughput is the listing's bytes times the iterations, the same measure the parser reports,
    // so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_SplitLines)->MinTime(2.0);

void BM_ParseNetstatInterfaces(benchmark::State& state) {
    for (auto _ : state) {
        auto m = zelkor::netstat::parse_netstat_interfaces(text());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseNetstatInterfaces)->MinTime(2.0);

}  // namespace
