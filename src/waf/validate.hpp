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

}  // namespace zelkor::waf
