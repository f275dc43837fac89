/*
 * Reads the DNS records from JSON through the field tables of records_json.hpp. DeployDnsParams
 * takes `incarnation` and the DnsData fields from one flat object, and both of its overloads go
 * the same way.
 */
#include "dns/records.hpp"

#include "dns/records_json.hpp"

namespace zelkor::dns {

tl::expected<DnsData, std::string> DnsData::from_json(const nlohmann::json& value) {
    return json::read<DnsData>(value);
}

tl::expected<DeployDnsParams, std::string> DeployDnsParams::from_json(const nlohmann::json& value) {
    return json::read_flattened_params(value, "DeployDnsParams", "incarnation", &DeployDnsParams::incarnation,
                                       &DeployDnsParams::data);
}

tl::expected<DeployDnsParams, std::string> DeployDnsParams::from_json(const json::TextValue& value) {
    return json::read_flattened_params(value, "DeployDnsParams", "incarnation", &DeployDnsParams::incarnation,
                                       &DeployDnsParams::data);
}

// Gives the enum's wire spelling from its EnumTraits table.
std::string_view wire_name(LogLevel v) { return json::wire_name(v); }

}  // namespace zelkor::dns
