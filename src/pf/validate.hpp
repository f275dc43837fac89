#pragma once
// Validation of the v2 deploy records before anything is rendered. Each validator runs every
// check, and returns nothing when the record is valid or the messages in the order found,
// joined by "; " (the first few, then how many more there were).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pf/records.hpp"
#include "utils/problems.hpp"

namespace zelkor::pf {

std::optional<std::string> validate_nat_rules(const std::vector<NatRule>& rules);
std::optional<std::string> validate_nat_data(const NatData& data);

// Deploy allows the categories shared_pre and local_gw, Bootstrap emergency and system.
enum class PolicyValidationMode { Deploy, Bootstrap };

std::optional<std::string> validate_policy(const PolicyData& data, PolicyValidationMode mode);

// The service checks; `context` begins every message. `must_define`: an empty definition is
// an error.
void validate_service_def(std::string_view context, const ServiceDef& service, bool must_define,
                          utils::ProblemList& messages);
// A rule's source or destination: "any", "@table" of a known table, or an IPv4 address or
// network, each optionally negated with "!". `field` is "source" or "destination".
void check_policy_address(std::string_view label, std::string_view field, std::string_view value,
                          const std::map<std::string, std::vector<std::string>>& tables,
                          utils::ProblemList& messages);
// The names that some rule's service refers to, whatever its category or state.
std::set<std::string> collect_referenced_services(const std::vector<PolicyRule>& rules);

std::optional<std::string> validate_floating_ips(const FloatingIpData& data);

}  // namespace zelkor::pf
