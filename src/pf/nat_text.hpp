#pragma once
// pf text of address items and port lists (used inside policy rule lines), and of the NAT and
// floating-IP rule sets. Pure: the records have been validated; only combinations that have no
// pf form are refused here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pf/records.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

// "any", "<table>" for "@table", "! x" for a negation; blanks around it are dropped.
std::string render_pf_address(std::string_view address);
// "a-b" becomes "a:b" (first hyphen only); anything else unchanged.
std::string render_port_item(std::string_view item);
// One item bare, several as "{ a b }". `items` is not empty.
std::string render_port_list(const std::vector<std::string>& items);

// The rule's name, or "rule-{position}".
std::string nat_rule_label(const NatRule& rule, std::size_t position);

// One nat/rdr/binat line per rule, each ending in a line feed; the first rule without a pf form
// ends the call with its message.
Result<std::string> render_nat_rules(const std::vector<NatRule>& rules);

NatRule binding_to_nat_rule(const FloatingIpBinding& binding);
// One binat line per binding.
Result<std::string> render_floating_ips(const FloatingIpData& data);

}  // namespace zelkor::pf
