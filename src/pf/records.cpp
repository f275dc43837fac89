/*
 * Entry points that read each packet-filter record, from either JSON form, through the generic
 * json::read driven by the field tables in records_json.hpp, and that expose the enums' wire
 * names. A failed read returns the reader's error text.
 */
#include "pf/records.hpp"

#include "pf/records_json.hpp"

namespace zelkor::pf {

ReadResult<PolicyData> deserialize_policy_data(const nlohmann::json& value) { return json::read<PolicyData>(value); }
ReadResult<PolicyData> deserialize_policy_data(const json::TextValue& value) { return json::read<PolicyData>(value); }

ReadResult<NatData> deserialize_nat_data(const nlohmann::json& value) { return json::read<NatData>(value); }
ReadResult<NatData> deserialize_nat_data(const json::TextValue& value) { return json::read<NatData>(value); }

ReadResult<std::vector<NatRule>> deserialize_nat_rules(const nlohmann::json& value) {
    return json::read<std::vector<NatRule>>(value);
}

ReadResult<FloatingIpData> deserialize_floating_ip_data(const nlohmann::json& value) {
    return json::read<FloatingIpData>(value);
}
ReadResult<FloatingIpData> deserialize_floating_ip_data(const json::TextValue& value) {
    return json::read<FloatingIpData>(value);
}

ReadResult<FwRuleMap> deserialize_fw_rule_map(const nlohmann::json& value) { return json::read<FwRuleMap>(value); }

// Uses ListOrMapRule instead of the plain vector reader, so an object whose values are rules is
// accepted too.
ReadResult<std::vector<NatRuleData>> list_or_map(const nlohmann::json& value) {
    return json::read_with<ListOrMapRule, std::vector<NatRuleData>>(value);
}

tl::expected<DeployData, std::string> DeployData::from_json(const nlohmann::json& value) {
    return json::read<DeployData>(value);
}
tl::expected<DeployData, std::string> DeployData::from_json(const json::TextValue& value) {
    return json::read<DeployData>(value);
}

// The plain vector reader: only an array is accepted here.
ReadResult<std::vector<NatRuleData>> deserialize_nat_rule_data_list(const nlohmann::json& value) {
    return json::read<std::vector<NatRuleData>>(value);
}

// Each returns the wire name from the EnumTraits tables in records_json.hpp, which list the names
// in enum order; for example Category::SharedPre is shared_pre.
std::string_view wire_name(DefaultPolicy v) { return json::wire_name(v); }
std::string_view wire_name(Category v) { return json::wire_name(v); }
std::string_view wire_name(NatAction v) { return json::wire_name(v); }
std::string_view wire_name(FirewallMatch v) { return json::wire_name(v); }

}  // namespace zelkor::pf
