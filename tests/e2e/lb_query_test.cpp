// The load-balancer queries on the running daemon before any load-balancer configuration exists:
// fixed empty answers, and neither pfctl nor haproxy's socket is asked.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

class LbQueryE2e : public EdgeTest {};

TEST_F(LbQueryE2e, WithoutAConfigurationTheAnswersAreEmptyAndNothingIsAsked) {
    ASSERT_TRUE(serve());
    ASSERT_NO_FATAL_FAILURE(bootstrap());
    const auto calls_before = daemon->calls();

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(rpc("edge-get-lb-status"),
                  nlohmann::json::parse(R"({"consolidated":"UNKNOWN","pools":[],"virtual_servers":[]})"));
        EXPECT_EQ(rpc("edge-get-lb-stats"), nlohmann::json::parse(R"({"pools":[],"virtual_servers":[]})"));
    }
    EXPECT_EQ(daemon->count("Getting LB status"), 2u);
    EXPECT_EQ(daemon->count("Getting LB stats"), 2u);
    EXPECT_EQ(daemon->calls(), calls_before);
    EXPECT_EQ(daemon->count("HAProxy stats socket"), 0u) << daemon->describe();
    EXPECT_EQ(daemon->count("LB table"), 0u);
}

}  // namespace
}  // namespace zelkor::testing
