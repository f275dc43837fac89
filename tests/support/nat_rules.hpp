#pragma once
// Large "edge-deploy-nat" requests for the tests and benchmarks of large bodies: rules that are
// all valid, as many as make the text at least the size asked for.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace zelkor::testing {

// The rules, a JSON list of at least `bytes` bytes.
inline std::string nat_rules_text(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        fmt::format_to(std::back_inserter(text),
                       R"({{"action":"SNAT","iface":"wan0","from":"10.{}.{}.0/24","to":"any",)"
                       R"("translated":"198.51.100.7"}})",
                       (i >> 8) & 255, i & 255);
    }
    return text + "]";
}

// The params with those rules.
inline std::string nat_params_text(std::uint64_t incarnation, const std::string& rules) {
    return fmt::format(R"({{"incarnation":{},"rules":{}}})", incarnation, rules);
}

}  // namespace zelkor::testing
