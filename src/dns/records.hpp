#pragma once
// Desired configuration of the DNS forwarder, as the controller sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"

namespace zelkor::dns {

// Query logging of dnsmasq (not the daemon's own log level).
enum class LogLevel { Debug, Info };

struct DnsZone {
    std::string zone;
    std::vector<std::string> upstream;

    friend bool operator==(const DnsZone&, const DnsZone&) = default;
};

struct DnsData {
    std::vector<std::string> default_upstream;
    std::vector<DnsZone> zones;
    std::optional<LogLevel> log_level;

    friend bool operator==(const DnsData&, const DnsData&) = default;

    static tl::expected<DnsData, std::string> from_json(const nlohmann::json& value);
};

// Params of "edge-deploy-dns": `incarnation` beside the DnsData fields in one object.
struct DeployDnsParams {
    std::uint64_t incarnation = 0;
    DnsData data;

    friend bool operator==(const DeployDnsParams&, const DeployDnsParams&) = default;

    static tl::expected<DeployDnsParams, std::string> from_json(const nlohmann::json& value);
    static tl::expected<DeployDnsParams, std::string> from_json(const json::TextValue& value);
};

std::string_view wire_name(LogLevel v);

}  // namespace zelkor::dns
