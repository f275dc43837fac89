/*
 * Declares, for each HA record, its JSON name, its keys and the members they fill, plus the wire
 * names of FailoverMode. The generic readers and writers take these traits to parse and serialise
 * the records. Each record rejects keys it does not list.
 */
#pragma once
// Field tables of the HA records.

#include "ha/records.hpp"
#include "json/ipv4.hpp"
#include "json/read.hpp"

namespace zelkor::json {

template <>
struct EnumTraits<ha::FailoverMode> {
    // Listed in the order of the FailoverMode enumerators: PREEMPTIVE, then NON_PREEMPTIVE.
    static constexpr std::array<std::string_view, 2> names{"PREEMPTIVE", "NON_PREEMPTIVE"};
};

template <>
struct RecordTraits<ha::PfsyncConfig> {
    using R = ha::PfsyncConfig;
    static constexpr std::string_view name = "PfsyncConfig";
    // A misspelt key fails the read instead of being dropped.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("syncdev", &R::syncdev),
        field("syncpeer", &R::syncpeer),
    };
};

template <>
struct RecordTraits<ha::CarpVhid> {
    using R = ha::CarpVhid;
    static constexpr std::string_view name = "CarpVhid";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // advbase is the one key here not marked required; the struct gives it 1.
    static constexpr std::tuple fields{
        required("vhid", &R::vhid),       required("iface", &R::iface),     required("vip", &R::vip),
        required("pass", &R::pass),       required("advskew", &R::advskew), field("advbase", &R::advbase),
    };
};

template <>
struct RecordTraits<ha::HaConfig> {
    using R = ha::HaConfig;
    static constexpr std::string_view name = "HaConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // uplink_track is not marked required, and the vector starts empty.
    static constexpr std::tuple fields{
        required("failover_mode", &R::failover_mode),
        required("pfsync", &R::pfsync),
        required("carp", &R::carp),
        field("uplink_track", &R::uplink_track),
    };
};

}  // namespace zelkor::json
