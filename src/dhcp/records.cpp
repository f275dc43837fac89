#include "dhcp/records.hpp"

#include "dhcp/records_json.hpp"

namespace zelkor::dhcp {

std::string default_netmask() { return kDefaultNetmask; }

tl::expected<DhcpData, std::string> DhcpData::from_json(const nlohmann::json& value) {
    return json::read<DhcpData>(value);
}

tl::expected<DeployDhcpParams, std::string> DeployDhcpParams::from_json(const nlohmann::json& value) {
    json::ReadContext cx;
    DeployDhcpParams out;
    if (!json::read_flattened(value, "DeployDhcpParams", "incarnation", out.incarnation, out.data, cx)) {
        return tl::unexpected(cx.take_error());
    }
    return out;
}

}  // namespace zelkor::dhcp
