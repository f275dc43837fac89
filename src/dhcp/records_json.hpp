/*
 * Tells the generic JSON reader, for each DHCP record, the name it goes by, which key fills which
 * member and which keys must be present; keys a table does not name are skipped rather than
 * refused.
 */
#pragma once
// Field tables of the DHCP server records.

#include "dhcp/records.hpp"
#include "json/read.hpp"

namespace zelkor::json {

// Both parts of a binding must be present; their texts are checked only at deploy time.
template <>
struct RecordTraits<dhcp::StaticBinding> {
    using R = dhcp::StaticBinding;
    static constexpr std::string_view name = "StaticBinding";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("mac", &R::mac),
        required("ip", &R::ip),
    };
};

template <>
struct RecordTraits<dhcp::ClasslessRoute> {
    using R = dhcp::ClasslessRoute;
    static constexpr std::string_view name = "ClasslessRoute";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("network", &R::network),
        required("gateway", &R::gateway),
    };
};

template <>
struct RecordTraits<dhcp::DhcpScope> {
    using R = dhcp::DhcpScope;
    static constexpr std::string_view name = "DhcpScope";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("iface", &R::iface),
        required("range_start", &R::range_start),
        required("range_end", &R::range_end),
        field("netmask", &R::netmask),
        field("lease_time", &R::lease_time),
        field("gateway", &R::gateway),
        field("dns", &R::dns),
        field("static", &R::static_bindings),
        field("mtu", &R::mtu),
        field("ntp_servers", &R::ntp_servers),
        field("wins_servers", &R::wins_servers),
        field("classless_routes", &R::classless_routes),
    };
};

template <>
struct RecordTraits<dhcp::DhcpData> {
    using R = dhcp::DhcpData;
    static constexpr std::string_view name = "DhcpData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // "scopes" may be left out, which reads as a DhcpData with no scopes.
    static constexpr std::tuple fields{
        field("scopes", &R::scopes),
    };
};

}  // namespace zelkor::json
