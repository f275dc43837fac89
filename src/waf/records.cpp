/*
 * Parses the "edge-deploy-waf" params and gives WafMode its wire text, handing both to the JSON
 * field tables of the WAF records.
 */
#include "waf/records.hpp"

#include "waf/records_json.hpp"

namespace zelkor::waf {

// Used as the initializer of WafData::worker_processes, so a fresh WafData leaves the worker count
// to nginx.
std::string default_worker_processes() { return "auto"; }

tl::expected<DeployWafParams, std::string> DeployWafParams::from_json(const nlohmann::json& value) {
    // Both overloads read one object in which `incarnation` sits beside the WafData keys.
    return json::read_flattened_params(value, "DeployWafParams", "incarnation", &DeployWafParams::incarnation,
                                       &DeployWafParams::data);
}

tl::expected<DeployWafParams, std::string> DeployWafParams::from_json(const json::TextValue& value) {
    return json::read_flattened_params(value, "DeployWafParams", "incarnation", &DeployWafParams::incarnation,
                                       &DeployWafParams::data);
}

std::string_view wire_name(WafMode v) { return json::wire_name(v); }

}  // namespace zelkor::waf
