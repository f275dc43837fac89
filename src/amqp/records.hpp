#pragma once
// The bootstrap records (the params of "edge-bootstrap" and the data of a legacy bootstrap
// response) and the legacy rule deployment, with the transit declaration they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "dhcp/records.hpp"
#include "dns/records.hpp"
#include "json/ipv4.hpp"
#include "pf/records.hpp"
#include "routes/records.hpp"

namespace zelkor::amqp {

// Declared only; logged, never applied.
struct TransitConfig {
    json::Ipv4Address address;
    std::uint8_t prefixlen = 0;
    std::optional<std::uint8_t> carp_vhid;

    friend bool operator==(const TransitConfig&, const TransitConfig&) = default;

    static tl::expected<TransitConfig, std::string> from_json(const nlohmann::json& value);
};

struct EdgeBootstrapParams {
    pf::PolicyData policy;
    std::optional<std::vector<pf::NatRule>> nat_rules;
    std::optional<std::vector<routes::StaticRoute>> routes;
    std::uint64_t routes_incarnation = 0;
    std::optional<dns::DnsData> dns;
    std::uint64_t dns_incarnation = 0;
    std::optional<dhcp::DhcpData> dhcp;
    std::uint64_t dhcp_incarnation = 0;
    std::optional<TransitConfig> transit;
    // Legacy members, kept as sent so the method can refuse them.
    std::optional<nlohmann::json> fw;
    std::optional<nlohmann::json> nat;

    friend bool operator==(const EdgeBootstrapParams&, const EdgeBootstrapParams&) = default;

    static tl::expected<EdgeBootstrapParams, std::string> from_json(const nlohmann::json& value);
    static tl::expected<EdgeBootstrapParams, std::string> from_json(const json::TextValue& value);
};

struct BootstrapData {
    std::uint64_t incarnation = 0;
    std::vector<pf::NatRuleData> nat;
    pf::FwRuleMap fw;
    std::optional<std::vector<routes::StaticRoute>> routes;
    std::uint64_t routes_incarnation = 0;
    std::optional<dns::DnsData> dns;
    std::uint64_t dns_incarnation = 0;
    std::optional<dhcp::DhcpData> dhcp;
    std::uint64_t dhcp_incarnation = 0;
    std::optional<TransitConfig> transit;
    // Members of contract v2, kept as sent so the response can be refused.
    std::optional<nlohmann::json> policy;
    std::optional<nlohmann::json> nat_rules;

    friend bool operator==(const BootstrapData&, const BootstrapData&) = default;

    static tl::expected<BootstrapData, std::string> from_json(const nlohmann::json& value);
    static tl::expected<BootstrapData, std::string> from_json(const json::TextValue& value);
};

// The legacy rule deployment is the packet filter's record.
using DeployData = pf::DeployData;

}  // namespace zelkor::amqp
