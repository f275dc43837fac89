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

}  // namespace zelkor::bench
