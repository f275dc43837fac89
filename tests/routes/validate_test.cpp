// A refusal of any number of routes names the first few and counts the rest.

#include "routes/validate.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "utils/problems.hpp"

namespace zelkor::routes {
namespace {

TEST(ValidateRoutes, ManyRefusedRoutesNameTheFirstFewAndCountTheRest) {
    const struct {
        std::size_t routes;
        std::string tail;
    } cases[] = {
        {1, ""},
        {utils::kShownProblemsMax, ""},
        {utils::kShownProblemsMax + 1, "; and 1 more problem"},
        {100000, fmt::format("; and {} more problems", 100000 - utils::kShownProblemsMax)},
    };
    for (const auto& c : cases) {
        std::vector<StaticRoute> routes(c.routes, StaticRoute{"10.0.0.1/8", "10.0.0.254"});
        std::string first;
        for (std::size_t i = 0; i < std::min(c.routes, utils::kShownProblemsMax); ++i) {
            first += std::string(i == 0 ? "" : "; ") +
                     "Invalid route 10.0.0.1/8 via 10.0.0.254: network must be an IPv4 network in CIDR form without "
                     "host bits";
        }
        EXPECT_EQ(validate_routes(routes), first + c.tail) << c.routes;
    }
}

}  // namespace
}  // namespace zelkor::routes
