#pragma once
// The HA configuration: CARP virtual hosts, the pfsync link, the failover mode and the uplinks
// whose loss demotes this node. Read from the deploy params and from the LKG file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/ipv4.hpp"
#include "json/value.hpp"

namespace zelkor::ha {

enum class FailoverMode { Preemptive, NonPreemptive };

struct PfsyncConfig {
    std::string syncdev;
    std::optional<json::Ipv4Address> syncpeer;  // none: the multicast default

    friend bool operator==(const PfsyncConfig&, const PfsyncConfig&) = default;
};

struct CarpVhid {
    std::uint8_t vhid = 0;
    std::string iface;
    std::string vip;   // "a.b.c.d/len" as received
    std::string pass;  // the CARP password; never shown
    std::uint8_t advskew = 0;
    std::uint8_t advbase = 1;

    friend bool operator==(const CarpVhid&, const CarpVhid&) = default;
};

struct HaConfig {
    FailoverMode failover_mode = FailoverMode::Preemptive;
    PfsyncConfig pfsync;
    std::vector<CarpVhid> carp;
    std::vector<std::string> uplink_track;

    friend bool operator==(const HaConfig&, const HaConfig&) = default;

    static tl::expected<HaConfig, std::string> from_json(const nlohmann::json& value);
};

struct DeployHaParams {
    std::uint64_t incarnation = 0;
    HaConfig config;

    // The object form only; keys other than "incarnation" and the HaConfig fields are ignored.
    static tl::expected<DeployHaParams, std::string> from_json(const nlohmann::json& value);
    static tl::expected<DeployHaParams, std::string> from_json(const json::TextValue& value);
};

// The LKG text: the object form, pretty, keys in declared order.
std::string write_ha_lkg_text(const HaConfig& config);
// Reads the LKG text strictly, as the daemon wrote it: a repeated key is "duplicate field", only
// white space may follow the object, and every message ends with its line and column.
tl::expected<HaConfig, std::string> parse_ha_lkg_text(std::string_view text);

}  // namespace zelkor::ha
