#pragma once
// The load-balancer LKG file: the configuration last deployed, as pretty JSON, readable and
// writable by its owner only (it holds the certificates' private keys).

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "lb/model/records.hpp"
#include "utils/error.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kLbLkgPath = "/var/zelkor/last-known-good-lb.json";

// None when the file does not exist, or when what stands there is no regular file or not UTF-8 (it
// is moved aside); "Failed to read {}: {}" or "Failed to parse {}: {}".
tl::expected<std::optional<LbData>, std::string> read_lb_lkg(const std::string& path);

// Replaces the file atomically with mode 0600 and logs "LB LKG saved to {}".
Status save_lb_lkg(const LbData& data, const std::string& path);

}  // namespace zelkor::lb
