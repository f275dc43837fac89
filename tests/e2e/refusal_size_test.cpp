// A refusal of any size stays a few KiB: the running daemon refuses a 3.2 MB load-balancer deploy
// of 800,000 invalid ports and a deploy of 100,000 invalid routes with short replies naming how
// many more problems there were, and "edge-get-status" keeps being answered.

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"
#include "utils/problems.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::testing {
namespace {

using ::testing::EndsWith;

// A reply or status entry built from a refusal: the bounded text with its envelope.
constexpr std::size_t kSmallReplyBytes = utils::kErrorTextMax + 512;

class RefusalSizeE2e : public EdgeTest {
protected:
    // The reply body to `method`, checked to be small and to refuse with the tail of counted
    // problems after `found` problems.
    void expect_small_refusal(const std::string& method, const nlohmann::json& params, std::size_t found) {
        const auto c = call(method, params);
        ASSERT_TRUE(c.reply) << method << "\n" << daemon->describe();
        EXPECT_LT(c.reply->body.size(), kSmallReplyBytes) << method;
        const auto body = nlohmann::json::parse(c.reply->body);
        ASSERT_TRUE(body.contains("error")) << c.reply->body.substr(0, 1000);
        EXPECT_THAT(body["error"]["message"].get<std::string>(),
                    EndsWith(fmt::format("; and {} more problems", found - utils::kShownProblemsMax)));
    }
    void expect_small_status(const std::string& component) {
        const auto c = call("edge-get-status");
        ASSERT_TRUE(c.reply) << daemon->describe();
        EXPECT_LT(c.reply->body.size(), 2 * kSmallReplyBytes);
        const auto body = nlohmann::json::parse(c.reply->body);
        ASSERT_TRUE(body.contains("result")) << c.reply->body.substr(0, 1000);
        const auto& services = body["result"]["data"]["message"]["services"];
        ASSERT_TRUE(services.contains(component)) << c.reply->body.substr(0, 1000);
        EXPECT_EQ(services[component].value("state", ""), "FAILURE");
        EXPECT_THAT(services[component].value("error", ""), EndsWith("more problems"));
    }
};

TEST_F(RefusalSizeE2e, HugeRefusedDeploysGiveShortRepliesAndStatusStaysAnswered) {
    ASSERT_TRUE(serve());
    bootstrap();

    nlohmann::json ports = nlohmann::json::array();
    for (int i = 0; i < 800000; ++i) ports.push_back("x");
    const nlohmann::json lb = {
        {"incarnation", 2},
        {"virtual_servers",
         {{{"id", "vs1"}, {"ip_address", "192.0.2.1"}, {"ports", std::move(ports)}, {"pool", "p1"}}}},
        {"pools", {{{"id", "p1"}, {"algorithm", "ROUND_ROBIN"}}}}};
    expect_small_refusal("edge-deploy-lb", lb, 800000);
    expect_small_status("lb");

    nlohmann::json routes = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i) routes.push_back({{"network", "10.0.0.1/8"}, {"gateway", "10.0.0.254"}});
    expect_small_refusal("edge-deploy-static-routes", {{"incarnation", 2}, {"routes", std::move(routes)}}, 100000);
    expect_small_status("routes");
}

}  // namespace
}  // namespace zelkor::testing
