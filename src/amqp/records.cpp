#include "amqp/records.hpp"

#include "dhcp/records_json.hpp"
#include "dns/records_json.hpp"
#include "pf/records_json.hpp"
#include "routes/records_json.hpp"

namespace zelkor::json {

template <>
struct RecordTraits<amqp::TransitConfig> {
    using R = amqp::TransitConfig;
    static constexpr std::string_view name = "TransitConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("address", &R::address),
        required("prefixlen", &R::prefixlen),
        field("carp_vhid", &R::carp_vhid),
    };
};

template <>
struct RecordTraits<amqp::EdgeBootstrapParams> {
    using R = amqp::EdgeBootstrapParams;
    static constexpr std::string_view name = "EdgeBootstrapParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("policy", &R::policy),
        field("nat_rules", &R::nat_rules),
        field("routes", &R::routes),
        field("routes_incarnation", &R::routes_incarnation),
        field("dns", &R::dns),
        field("dns_incarnation", &R::dns_incarnation),
        field("dhcp", &R::dhcp),
        field("dhcp_incarnation", &R::dhcp_incarnation),
        field("transit", &R::transit),
        field("fw", &R::fw),
        field("nat", &R::nat),
    };
};

template <>
struct RecordTraits<amqp::BootstrapData> {
    using R = amqp::BootstrapData;
    static constexpr std::string_view name = "BootstrapData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("incarnation", &R::incarnation),
        field<pf::ListOrMapRule>("nat", &R::nat),
        field("fw", &R::fw),
        field("routes", &R::routes),
        field("routes_incarnation", &R::routes_incarnation),
        field("dns", &R::dns),
        field("dns_incarnation", &R::dns_incarnation),
        field("dhcp", &R::dhcp),
        field("dhcp_incarnation", &R::dhcp_incarnation),
        field("transit", &R::transit),
        field("policy", &R::policy),
        field("nat_rules", &R::nat_rules),
    };
};

}  // namespace zelkor::json

namespace zelkor::amqp {

tl::expected<TransitConfig, std::string> TransitConfig::from_json(const nlohmann::json& value) {
    return json::read<TransitConfig>(value);
}

tl::expected<EdgeBootstrapParams, std::string> EdgeBootstrapParams::from_json(const nlohmann::json& value) {
    return json::read<EdgeBootstrapParams>(value);
}

tl::expected<EdgeBootstrapParams, std::string> EdgeBootstrapParams::from_json(const json::TextValue& value) {
    return json::read<EdgeBootstrapParams>(value);
}

tl::expected<BootstrapData, std::string> BootstrapData::from_json(const nlohmann::json& value) {
    return json::read<BootstrapData>(value);
}

tl::expected<BootstrapData, std::string> BootstrapData::from_json(const json::TextValue& value) {
    return json::read<BootstrapData>(value);
}

}  // namespace zelkor::amqp
