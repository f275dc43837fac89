#include "dns/records.hpp"

#include "dns/records_json.hpp"

namespace zelkor::dns {

tl::expected<DnsData, std::string> DnsData::from_json(const nlohmann::json& value) {
    return json::read<DnsData>(value);
}

tl::expected<DeployDnsParams, std::string> DeployDnsParams::from_json(const nlohmann::json& value) {
    json::ReadContext cx;
    DeployDnsParams out;
    if (!json::read_flattened(value, "DeployDnsParams", "incarnation", out.incarnation, out.data, cx)) {
        return tl::unexpected(cx.take_error());
    }
    return out;
}

std::string_view wire_name(LogLevel v) { return json::wire_name(v); }

}  // namespace zelkor::dns
