#pragma once
// Desired configuration of the DHCP server, as the controller sends it. Texts are kept exactly
// as received; their meaning is validated at deploy time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"

namespace zelkor::dhcp {

inline constexpr const char* kDefaultNetmask = "255.255.255.0";

std::string default_netmask();

struct StaticBinding {
    std::string mac;
    std::string ip;

    friend bool operator==(const StaticBinding&, const StaticBinding&) = default;
};

// One route of DHCP option 121.
struct ClasslessRoute {
    std::string network;
    std::string gateway;

    friend bool operator==(const ClasslessRoute&, const ClasslessRoute&) = default;
};

struct DhcpScope {
    std::string iface;
    std::string range_start;
    std::string range_end;
    std::string netmask = kDefaultNetmask;
    std::optional<std::uint32_t> lease_time;
    std::optional<std::string> gateway;
    std::vector<std::string> dns;
    std::vector<StaticBinding> static_bindings;  // wire name "static"
    std::optional<std::uint16_t> mtu;
    std::vector<std::string> ntp_servers;
    std::vector<std::string> wins_servers;
    std::vector<ClasslessRoute> classless_routes;

    friend bool operator==(const DhcpScope&, const DhcpScope&) = default;
};

struct DhcpData {
    std::vector<DhcpScope> scopes;

    friend bool operator==(const DhcpData&, const DhcpData&) = default;

    static tl::expected<DhcpData, std::string> from_json(const nlohmann::json& value);
};

// Params of "edge-deploy-dhcp": `incarnation` beside the DhcpData field in one object.
struct DeployDhcpParams {
    std::uint64_t incarnation = 0;
    DhcpData data;

    friend bool operator==(const DeployDhcpParams&, const DeployDhcpParams&) = default;

    static tl::expected<DeployDhcpParams, std::string> from_json(const nlohmann::json& value);
    static tl::expected<DeployDhcpParams, std::string> from_json(const json::TextValue& value);
};

}  // namespace zelkor::dhcp
