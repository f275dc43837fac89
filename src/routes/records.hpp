#pragma once
// Static routes as the controller sends them, and the params of their deploy.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"

namespace zelkor::routes {

struct StaticRoute {
    std::string network;  // "a.b.c.d/len", passed to /sbin/route unchanged
    std::string gateway;

    friend bool operator==(const StaticRoute&, const StaticRoute&) = default;

    // A JSON array of routes.
    static tl::expected<std::vector<StaticRoute>, std::string> list_from_json(const nlohmann::json& value);
};

struct DeployRoutesParams {
    std::uint64_t incarnation = 0;
    std::vector<StaticRoute> routes;  // absent: empty, which removes the deployed routes

    friend bool operator==(const DeployRoutesParams&, const DeployRoutesParams&) = default;

    static tl::expected<DeployRoutesParams, std::string> from_json(const nlohmann::json& value);
    static tl::expected<DeployRoutesParams, std::string> from_json(const json::TextValue& value);
};

}  // namespace zelkor::routes
