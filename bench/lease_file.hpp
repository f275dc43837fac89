#pragma once
// dhcpd's lease file as the query benchmarks write it: `leases` addresses, each once free and then
// active, as dhcpd appends a lease again when its state changes.

#include <fstream>
#include <string>

#include <fmt/format.h>

namespace zelkor::bench {

inline void write_lease_file(const std::string& path, int leases) {
    std::ofstream out(path);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < leases; ++i) {
            out << fmt::format(
                "lease 10.{}.{}.{} {{\n  starts 4 2026/12/10 08:15:02;\n  ends 4 2026/12/10 20:15:02;\n"
                "  cltt 4 2026/12/10 08:15:02;\n  binding state {};\n  next binding state free;\n"
                "  hardware ethernet 02:00:{:02x}:{:02x}:{:02x}:01;\n  uid \"\\001\\002\\000\\000\";\n}}\n",
                i / 62500, i / 250 % 250, i % 250 + 1, round ? "active" : "free", i / 65536, i / 256 % 256, i % 256);
        }
    }
}

}  // namespace zelkor::bench
