// The load-balancer queries on the running daemon before any load-balancer configuration exists:
// fixed empty answers, and neither pfctl nor haproxy's socket is asked.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

class LbQueryE2e : public EdgeTest {
protected:
    // The reply's message, or {"code", "message"} for an error.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) return body["result"]["data"]["message"];
        return {{"code", body["error"]["code"]}, {"message", body["error"]["message"]}};
    }
};

TEST_F(LbQueryE2e, WithoutAConfigurationTheAnswersAreEmptyAndNothingIsAsked) {
    ASSERT_TRUE(serve());
    const auto boot = nlohmann::json::parse(R"({"policy": {"incarnation": 1, "default_policy": "block",
        "default_log": false, "tcp_strict": false, "rules": []}})");
    ASSERT_EQ(rpc("edge-bootstrap", boot), "Bootstrap done") << daemon->describe();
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
