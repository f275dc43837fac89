#pragma once
// This process's memory as Linux reports it, for the memory benchmarks.

#include <cstdint>
#include <fstream>
#include <string>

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

// Starts VmHWM again from the present footprint.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zelkor::bench
