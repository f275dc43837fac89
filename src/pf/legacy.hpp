#pragma once
// Contract v1 rules: one pf line per legacy filter or NAT rule, the selection and order of the
// filter rules of one scope, the user rule file loaded into the anchor "user", and the check
// that keeps the legacy texts from carrying anything but the values pf expects there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pf/records.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

// The error a deploy gives for legacy rules that fail validate_legacy_rules.
inline std::string legacy_validation_failed(std::string_view problems) {
    return fmt::format("Legacy rules validation failed: {}", problems);
}

// One filter line without line end; nothing (and a warning) for an unsupported action.
std::optional<std::string> fw_rule_line(const FwRuleData& rule);
// One nat/rdr/binat line without line end; nothing (and a warning) for an unsupported action.
std::optional<std::string> nat_rule_line(const NatRuleData& rule);

using OrderedFwRules = std::vector<std::pair<std::uint32_t, FwRuleData>>;

// The filter rules of scope other than "system" (user) or exactly "system", with the order
// number read from their keys, in key order; a key that is no number drops its rule.
OrderedFwRules collect_user_fw_rules(const FwRuleMap& fw);
OrderedFwRules collect_system_fw_rules(const FwRuleMap& fw);
// Stable sort by order number: equal numbers keep their key order.
void sort_by_order(OrderedFwRules& rules);

// The user rule text: NAT lines, then filter lines in order. The texts of the rules are written
// as they are: check them with validate_legacy_rules first.
std::string render_user_rules(const DeployData& rules);
// Writes render_user_rules to "{prefix}_{incarnation}.conf" and gives that name; the error is
// the operating-system error text.
Result<std::string> write_user_rules(const DeployData& rules, const std::string& prefix);

// Every problem of every legacy rule, joined by "; ", or nothing when the rules may go into pf
// text: actions, directions, protocols and scopes from their lists, interface names as the
// host accepts them, addresses "any" or an IPv4 address or network. Only fields that reach the
// rule text of the rule's action are checked.
std::optional<std::string> validate_legacy_rules(const std::vector<NatRuleData>& nat, const FwRuleMap& fw);
std::optional<std::string> validate_legacy_rules(const DeployData& rules);

}  // namespace zelkor::pf
