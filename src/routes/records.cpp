/*
 * Reads static routes and deploy params from JSON by handing each to json::read, which fills them
 * by the field tables in records_json.hpp.
 */
#include "routes/records.hpp"

#include "routes/records_json.hpp"

namespace zelkor::routes {

tl::expected<std::vector<StaticRoute>, std::string> StaticRoute::list_from_json(const nlohmann::json& value) {
    return json::read<std::vector<StaticRoute>>(value);
}

tl::expected<DeployRoutesParams, std::string> DeployRoutesParams::from_json(const nlohmann::json& value) {
    return json::read<DeployRoutesParams>(value);
}

// The same read, taken from a json::TextValue rather than an nlohmann::json value.
tl::expected<DeployRoutesParams, std::string> DeployRoutesParams::from_json(const json::TextValue& value) {
    return json::read<DeployRoutesParams>(value);
}

}  // namespace zelkor::routes
