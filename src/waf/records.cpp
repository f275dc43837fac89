#include "waf/records.hpp"

#include "waf/records_json.hpp"

namespace zelkor::waf {

std::string default_worker_processes() { return "auto"; }

tl::expected<DeployWafParams, std::string> DeployWafParams::from_json(const nlohmann::json& value) {
    json::ReadContext cx;
    DeployWafParams out;
    if (!json::read_flattened(value, "DeployWafParams", "incarnation", out.incarnation, out.data, cx)) {
        return tl::unexpected(cx.take_error());
    }
    return out;
}

std::string_view wire_name(WafMode v) { return json::wire_name(v); }

}  // namespace zelkor::waf
