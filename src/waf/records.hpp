#pragma once
// Desired configuration of the web application firewall (nginx with ModSecurity and the core
// rule set in front of protected web servers), as the controller sends it. Texts are kept exactly
// as received; what they must mean is checked by validate_waf.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"

namespace zelkor::waf {

// Detect: rules are evaluated and logged only. Block: matching requests are refused.
enum class WafMode { Detect, Block };

std::string default_worker_processes();

// A public endpoint, or the server nginx proxies to.
struct WafListen {
    std::string addr;
    std::uint16_t port = 0;

    friend bool operator==(const WafListen&, const WafListen&) = default;
};

struct WafBackend {
    std::string addr;
    std::uint16_t port = 0;

    friend bool operator==(const WafBackend&, const WafBackend&) = default;
};

struct WafCertificate {
    std::string pem_encoded;

    friend bool operator==(const WafCertificate&, const WafCertificate&) = default;
};

// A TLS endpoint on the listen address of its site.
struct WafTls {
    std::uint16_t port = 0;
    WafCertificate certificate;
    std::string private_key;

    friend bool operator==(const WafTls&, const WafTls&) = default;
};

// One protected site; its position in the list fixes its file names and local ports.
struct WafSite {
    std::string iface;
    WafListen listen;
    std::optional<WafTls> tls;
    WafBackend backend;

    friend bool operator==(const WafSite&, const WafSite&) = default;
};

struct WafData {
    WafMode mode = WafMode::Detect;
    std::uint8_t paranoia_level = 1;
    std::string worker_processes = default_worker_processes();
    std::vector<WafSite> sites;  // empty: the WAF is switched off

    friend bool operator==(const WafData&, const WafData&) = default;
};

// Params of "edge-deploy-waf": `incarnation` beside the WafData fields in one object.
struct DeployWafParams {
    std::uint64_t incarnation = 0;
    WafData data;

    friend bool operator==(const DeployWafParams&, const DeployWafParams&) = default;

    static tl::expected<DeployWafParams, std::string> from_json(const nlohmann::json& value);
    static tl::expected<DeployWafParams, std::string> from_json(const json::TextValue& value);
};

std::string_view wire_name(WafMode v);

}  // namespace zelkor::waf
