/*
 * Reads and writes HA records through the generic JSON readers and writers, driven by the field
 * tables of records_json.hpp. Deploy params come flattened, with "incarnation" beside the HaConfig
 * keys, from either a parsed JSON value or a text value. The LKG file is written pretty and read
 * back strictly. pull_value lets the streaming reader take an IPv4 address from a JSON string.
 */
#include "ha/records.hpp"

#include "ha/records_json.hpp"
#include "json/pull.hpp"
#include "json/write.hpp"

namespace zelkor::json {

// The syncpeer as the text reader meets it; the same words as the value reader. Found by the
// record reader through the address type's namespace.
static bool pull_value(PullReader& r, Ipv4Address& out) {
    r.skip_ws();
    // A non-string token fails with a type error before anything is consumed.
    if (r.at_end() || r.peek() != '"') return r.invalid_type_here("IPv4 address");
    std::string text;
    if (!r.parse_string(text)) return false;
    auto parsed = Ipv4Address::parse(text);
    // A string that does not parse as an address, for example "10.0.0", fails here.
    if (!parsed) return r.fail("invalid IPv4 address syntax");
    out = *parsed;
    return true;
}

}  // namespace zelkor::json

namespace zelkor::ha {

tl::expected<HaConfig, std::string> HaConfig::from_json(const nlohmann::json& value) {
    return json::read<HaConfig>(value);
}

tl::expected<DeployHaParams, std::string> DeployHaParams::from_json(const nlohmann::json& value) {
    // The incarnation and the HaConfig fields share one object, and the same reader serves both
    // input forms.
    return json::read_flattened_params(value, "DeployHaParams", "incarnation", &DeployHaParams::incarnation,
                                       &DeployHaParams::config);
}

tl::expected<DeployHaParams, std::string> DeployHaParams::from_json(const json::TextValue& value) {
    return json::read_flattened_params(value, "DeployHaParams", "incarnation", &DeployHaParams::incarnation,
                                       &DeployHaParams::config);
}

tl::expected<HaConfig, std::string> parse_ha_lkg_text(std::string_view text) { return json::read_text<HaConfig>(text); }

// Output of this function is what parse_ha_lkg_text expects to read back.
std::string write_ha_lkg_text(const HaConfig& config) { return json::write_pretty(json::write_value(config)); }

}  // namespace zelkor::ha
