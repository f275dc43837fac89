#pragma once
// This process's memory as Linux reports it, for the memory benchmarks.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace zelkor::bench {

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"); 0 when it is missing.
inline std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
    }
    return 0;
}

// The bytes this process has read so far, every thread's ("rchar" of /proc/self/io); 0 when missing.
inline std::uint64_t bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// Starts VmHWM again from the present footprint.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak of one run over the footprint before it, the largest of the runs, reported beside the
// size it is measured against ("{what}_MiB", "peak_over_before_MiB", "peak_per_{what}").
class PeakOverBefore {
public:
    void begin() {
        before_ = status_kib("VmRSS");
        reset_peak();
    }
    void end() {
        const auto peak = status_kib("VmHWM");
        if (peak > before_) most_ = std::max(most_, static_cast<double>(peak - before_) / 1024);
    }
    void report(benchmark::State& state, const std::string& what, std::uint64_t size) const {
        state.counters[what + "_MiB"] = static_cast<double>(size) / (1 << 20);
        state.counters["peak_over_before_MiB"] = most_;
        state.counters["peak_per_" + what] = most_ * (1 << 20) / static_cast<double>(size);
    }

private:
    std::uint64_t before_ = 0;
    double most_ = 0;
};

}  // namespace zelkor::bench
