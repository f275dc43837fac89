#pragma once
// What a WafData must satisfy before anything is written. Checks run in a fixed order and the
// first problem ends them.

#include <optional>
#include <string>

#include "waf/records.hpp"

namespace zelkor::waf {

inline constexpr std::size_t kMaxSites = 64;

// Nothing when the configuration can be deployed, else the text of the first problem.
std::optional<std::string> validate_waf(const WafData& data);

// Nothing when the host can run the worker count of a valid configuration, else the text of the
// problem. nginx takes any count up to 65535 and then forks that many workers, each with the whole
// rule set: a count above the host's `cpus` (its online processors) is refused. A count of 0
// means the processors are not known, and nothing is refused then.
std::optional<std::string> check_worker_count(const WafData& data, unsigned cpus);

}  // namespace zelkor::waf
