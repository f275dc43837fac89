/*
 * Turns controller JSON into the DHCP records by handing each to the generic readers, which follow
 * the field tables included from records_json.hpp.
 */
#include "dhcp/records.hpp"

#include "dhcp/records_json.hpp"

namespace zelkor::dhcp {

std::string default_netmask() { return kDefaultNetmask; }

tl::expected<DhcpData, std::string> DhcpData::from_json(const nlohmann::json& value) {
    return json::read<DhcpData>(value);
}

tl::expected<DeployDhcpParams, std::string> DeployDhcpParams::from_json(const nlohmann::json& value) {
    return json::read_flattened_params(value, "DeployDhcpParams", "incarnation", &DeployDhcpParams::incarnation,
                                       &DeployDhcpParams::data);
}

// Takes the same key and members as the overload above, so either form of the input yields the
// same DeployDhcpParams.
tl::expected<DeployDhcpParams, std::string> DeployDhcpParams::from_json(const json::TextValue& value) {
    return json::read_flattened_params(value, "DeployDhcpParams", "incarnation", &DeployDhcpParams::incarnation,
                                       &DeployDhcpParams::data);
}

}  // namespace zelkor::dhcp
