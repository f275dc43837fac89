#include "ha/records.hpp"

#include "ha/records_json.hpp"
#include "json/write.hpp"

namespace zelkor::ha {

tl::expected<HaConfig, std::string> HaConfig::from_json(const nlohmann::json& value) {
    return json::read<HaConfig>(value);
}

tl::expected<DeployHaParams, std::string> DeployHaParams::from_json(const nlohmann::json& value) {
    json::ReadContext cx;
    DeployHaParams out;
    if (!json::read_flattened(value, "DeployHaParams", "incarnation", out.incarnation, out.config, cx)) {
        return tl::unexpected(cx.take_error());
    }
    return out;
}

std::string write_ha_lkg_text(const HaConfig& config) { return json::write_pretty(json::write_value(config)); }

}  // namespace zelkor::ha
