// A refused configuration of any size gives an error text of a few problems and how many more.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "lb/model/records.hpp"
#include "lb/model/validate.hpp"
#include "utils/problems.hpp"

namespace zelkor::lb {
namespace {

// "edge-deploy-lb" params with one virtual server listing `count` invalid ports ("x"): about
// 3.2 MB for 800,000.
std::string params_with_invalid_ports(std::size_t count) {
    std::string ports;
    ports.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) ports += i == 0 ? "\"x\"" : ",\"x\"";
    return R"({"incarnation": 1, "virtual_servers": [{"id": "vs1", "ip_address": "192.0.2.1", "ports": [)" + ports +
           R"(], "pool": "p1"}], "pools": [{"id": "p1", "algorithm": "ROUND_ROBIN"}]})";
}

TEST(ValidateLbRefusal, ManyInvalidPortsNameTheFirstFewAndCountTheRest) {
    const struct {
        std::size_t ports;
        std::string tail;
    } cases[] = {
        {utils::kShownProblemsMax, ""},
        {utils::kShownProblemsMax + 1, "; and 1 more problem"},
        {800000, fmt::format("; and {} more problems", 800000 - utils::kShownProblemsMax)},
    };
    std::string first_problems;
    for (std::size_t i = 0; i < utils::kShownProblemsMax; ++i) {
        first_problems += std::string(i == 0 ? "" : "; ") + "virtual_servers[0].ports: invalid port 'x'";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ports);
        const auto body = json::parse(params_with_invalid_ports(c.ports));
        ASSERT_TRUE(body) << body.error();
        const auto params = deserialize_deploy_lb_params(*body);
        ASSERT_TRUE(params) << params.error();
        const auto refused = validate_lb_data(params->data);
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, first_problems + c.tail);
    }
}

}  // namespace
}  // namespace zelkor::lb
