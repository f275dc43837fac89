/*
 * Declares the field tables that the generic JSON reader uses for the DNS records: the wire names
 * of LogLevel, and for each record its name for messages, its handling of unknown keys and its
 * fields.
 */
#pragma once
// Field tables of the DNS forwarder records.

#include "dns/records.hpp"
#include "json/read.hpp"

namespace zelkor::json {

template <>
struct EnumTraits<dns::LogLevel> {
    // Listed in the order of the enumerators, Debug then Info.
    static constexpr std::array<std::string_view, 2> names{"debug", "info"};
};

template <>
struct RecordTraits<dns::DnsZone> {
    using R = dns::DnsZone;
    static constexpr std::string_view name = "DnsZone";
    // Keys that the table does not list are skipped.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("zone", &R::zone),
        required("upstream", &R::upstream),
    };
};

template <>
struct RecordTraits<dns::DnsData> {
    using R = dns::DnsData;
    static constexpr std::string_view name = "DnsData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // Unlike DnsZone's, these are declared with field rather than required.
    static constexpr std::tuple fields{
        field("default_upstream", &R::default_upstream),
        field("zones", &R::zones),
        field("log_level", &R::log_level),
    };
};

}  // namespace zelkor::json
