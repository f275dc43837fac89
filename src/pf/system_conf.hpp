#pragma once
// The main pf rule set (pf.conf): global options, the NAT rules of the bootstrap, and the
// anchor points of every other area in their fixed order. Version 2 serves "edge-bootstrap",
// version 1 the legacy bootstrap; only version 2 holds the anchor "local_gw".

#include <string>
#include <vector>

#include "pf/records.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

// Fails only when the NAT rule text fails.
Result<std::string> render_system_pf_conf_v2(const std::vector<NatRule>& nat_rules);
// Renders, writes `path` and gives the text written.
Result<std::string> write_system_pf_conf_v2(const std::vector<NatRule>& nat_rules, const std::string& path);

// The rules of scope "system" between the fixed lines; rules without a pf line are left out.
// The rules must have passed validate_legacy_rules.
std::string render_system_pf_conf_v1(const DeployData& rules);
// Renders, writes `path` and gives `path`.
Result<std::string> write_system_pf_conf_v1(const DeployData& rules, const std::string& path);

}  // namespace zelkor::pf
