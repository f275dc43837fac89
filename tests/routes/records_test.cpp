#include "routes/records.hpp"

#include <gtest/gtest.h>

#include "../support/read_both_ways.hpp"

#include "json/read.hpp"
#include "json/write.hpp"
#include "routes/error.hpp"
#include "routes/records_json.hpp"

namespace zelkor::routes {
namespace {

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

using zelkor::testing::error_of;

// The reader of the request road, taking the params as a value or as text.
constexpr auto kParams = [](const auto& v) { return DeployRoutesParams::from_json(v); };

struct Case {
    const char* json;
    const char* error;
};

TEST(StaticRoute, ListFromJson) {
    auto l = StaticRoute::list_from_json(
        J(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1", "metric": 5}, ["10.30.0.0/16", "10.0.0.2"]])"));
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(*l, (std::vector<StaticRoute>{{"10.20.0.0/16", "10.0.0.1"}, {"10.30.0.0/16", "10.0.0.2"}}));

    const Case cases[] = {
        {"{}", "invalid type: map, expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
        {R"([{}])", "missing field `network`"},
        {R"([{"network": "n"}])", "missing field `gateway`"},
        {R"([{"network": 1, "gateway": "g"}])", "invalid type: integer `1`, expected a string"},
        {R"([["n"]])", "invalid length 1, expected struct StaticRoute with 2 elements"},
        {R"([["n", "g", "x"]])", "invalid length 3, expected fewer elements in array"},
        {R"(["n"])", "invalid type: string \"n\", expected struct StaticRoute"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(StaticRoute::list_from_json, c.json), c.error) << c.json;
}

TEST(DeployRoutesParams, Reads) {
    const Case cases[] = {
        {R"({"incarnation": 1})", "<ok>"},
        {R"({"incarnation": 1, "routes": [], "label": "x"})", "<ok>"},
        {"[1]", "<ok>"},
        {R"([1, [["n", "g"]]])", "<ok>"},
        {"[]", "invalid length 0, expected struct DeployRoutesParams with 2 elements"},
        {"[1, [], 3]", "invalid length 3, expected fewer elements in array"},
        {R"({"routes": []})", "missing field `incarnation`"},
        {R"({"incarnation": "1"})", "invalid type: string \"1\", expected u64"},
        {R"({"incarnation": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"incarnation": 1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"incarnation": 1, "routes": null})", "invalid type: null, expected a sequence"},
        {"5", "invalid type: integer `5`, expected struct DeployRoutesParams"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kParams, c.json), c.error) << c.json;
    EXPECT_TRUE(DeployRoutesParams::from_json(J(R"({"incarnation": 1})")).value().routes.empty());
}

TEST(StaticRoute, WrittenInDeclaredOrder) {
    const std::vector<StaticRoute> routes{{"10.20.0.0/16", "10.0.0.1"}, {"10.30.0.0/16", "10.0.0.2"}};
    EXPECT_EQ(json::write_pretty(json::write_value(routes)),
              "[\n  {\n    \"network\": \"10.20.0.0/16\",\n    \"gateway\": \"10.0.0.1\"\n  },\n  {\n    \"network\": "
              "\"10.30.0.0/16\",\n    \"gateway\": \"10.0.0.2\"\n  }\n]");
    EXPECT_EQ(json::write_pretty(json::write_value(std::vector<StaticRoute>{})), "[]");
}

TEST(RouteError, Texts) {
    utils::CommandError cmd;
    cmd.kind = utils::CommandError::Kind::Timeout;
    cmd.program = "/sbin/route";
    cmd.args = "delete -net 10.0.0.0/8 10.0.0.1";
    cmd.secs = 30;
    EXPECT_EQ(display_route_error(RouteError::add("10.0.0.0/8", "10.0.0.1", cmd)),
              "Failed to add route 10.0.0.0/8 via 10.0.0.1: Command /sbin/route delete -net 10.0.0.0/8 10.0.0.1 timed "
              "out after 30s");
    EXPECT_EQ(display_route_error(RouteError::remove("10.0.0.0/8", "10.0.0.1", cmd)),
              "Failed to delete route 10.0.0.0/8 via 10.0.0.1: Command /sbin/route delete -net 10.0.0.0/8 10.0.0.1 "
              "timed out after 30s");
    EXPECT_EQ(display_route_error(RouteError::lkg("No space left on device (os error 28)")),
              "No space left on device (os error 28)");

    const auto as_error = route_error_to_error(RouteError::remove("n", "g", cmd));
    EXPECT_EQ(as_error.causes.size(), 1u);
    EXPECT_TRUE(route_error_to_error(RouteError::lkg("x")).causes.empty());
}

}  // namespace
}  // namespace zelkor::routes
