// Reading a dhcpd lease file of 100,000 leases, beside reading the same file and splitting it into
// lines.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dhcp/leases.hpp"

namespace {

// Number of lease blocks written; BM_ReadDhcpLeases fails the run unless it reads back exactly
// this many, so both sides follow any change here.
constexpr int kLeases = 100000;

std::string make_lease_file() {
    std::string text =
        "# The format of this file is documented in the dhcpd.leases(5) manual page.\n"
        "authoring-byte-order little-endian;\n\n";
    for (int i = 0; i < kLeases; ++i) {
        // Written in dhcpd's own order: not sorted by address.
        const int n = (i * 7919) % kLeases;
        // Appends to text through a back inserter, and the doubled braces print as literal braces
        // of the lease block.
        fmt::format_to(std::back_inserter(text),
                       "lease 10.{}.{}.{} {{\n"
                       "  starts 1 2026/12/14 {:02}:{:02}:{:02};\n"
                       "  ends 1 2026/12/14 {:02}:{:02}:{:02};\n"
                       "  cltt 1 2026/12/14 10:00:00;\n"
                       "  binding state active;\n"
                       "  next binding state free;\n"
                       "  rewind binding state free;\n"
                       "  hardware ethernet 02:00:{:02x}:{:02x}:{:02x}:01;\n"
                       "  uid \"\\001\\002\\000\\000\\000\\000\\001\";\n"
                       "  client-hostname \"host-{}\";\n"
                       "}}\n",
                       n >> 16, (n >> 8) & 0xff, n & 0xff, n % 24, n % 60, (n / 60) % 60, (n + 12) % 24, n % 60,
                       (n / 60) % 60, n >> 16, (n >> 8) & 0xff, n & 0xff, n);
    }
    return text;
}

// The file lives as long as the program.
const std::string& lease_path() {
    // The lambda runs once, on first use, and its result is shared by both benchmarks.
    static const std::string path = [] {
        char tmpl[] = "/tmp/zelkor-bench-leases-XXXXXX";
        // mkstemp writes the generated name back into tmpl, so afterwards tmpl names the real
        // file.
        const int fd = ::mkstemp(tmpl);
        const std::string text = make_lease_file();
        // Aborts if the file could not be created or the whole text was not written in one call.
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        ::close(fd);
        // Being static, this object's destructor runs at program exit and deletes the file then.
        static struct Remove {
            std::string p;
            ~Remove() { std::remove(p.c_str()); }
        } remove{tmpl};
        return std::string(tmpl);
    }();
    return path;
}

void BM_ReadAndSplitLines(benchmark::State& state) {
    const auto& path = lease_path();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string text = std::move(buf).str();
        std::vector<std::string_view> lines;
        std::string_view rest(text);
        // With nl == npos, substr keeps the rest as the last line. The trailing newline of the
        // final block empties rest, so no empty line is added after it.
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            lines.push_back(rest.substr(0, nl));
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadAndSplitLines)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReadDhcpLeases(benchmark::State& state) {
    // The settings are built once, outside the timed loop, so each iteration times only the read.
    const zelkor::config::DhcpSettings settings{lease_path(), 43200, 86400};
    for (auto _ : state) {
        // Any executable stands for dhcpd here.
        auto leases = zelkor::dhcp::read_dhcp_leases(settings, "/bin/sh");
        // Anything other than kLeases leases marks the row as an error instead of reporting a
        // time.
        if (!leases || leases->size() != kLeases) state.SkipWithError("wrong lease count");
        benchmark::DoNotOptimize(leases);
    }
}
BENCHMARK(BM_ReadDhcpLeases)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
