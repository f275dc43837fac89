/*
 * Checks that parse_deploy_lb_params turns absent params and a JSON type mismatch into an error
 * with code -1 and readable text, and that a well-typed object yields its incarnation and enabled
 * flag.
 */
#include "amqp/lb_params.hpp"

#include <gtest/gtest.h>

namespace zelkor::amqp {
namespace {

// Builds a JSON-RPC 2.0 edge-deploy-lb request; passing nullopt leaves params absent, which gives
// the "Missing params" case.
JsonRpcRequest request_with(std::optional<nlohmann::json> params) {
    JsonRpcRequest r;
    r.jsonrpc = "2.0";
    r.method = "edge-deploy-lb";
    r.params = std::move(params);
    return r;
}

TEST(DeployLbParams, ReadingErrorsBecomeInvalidParams) {
    auto missing = parse_deploy_lb_params(request_with(std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(display_rpc_error(missing.error()), "Missing params");

    auto bad = parse_deploy_lb_params(request_with(nlohmann::json::parse(R"({"incarnation":1,"enabled":"no"})")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(display_rpc_error(bad.error()),
              "Invalid deploy LB params: invalid type: string \"no\", expected a boolean");
    EXPECT_EQ(rpc_error_code(bad.error()), -1);

    auto good = parse_deploy_lb_params(request_with(nlohmann::json::parse(R"({"incarnation":5,"enabled":false})")));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->incarnation, 5u);
    EXPECT_FALSE(good->data.enabled);
}

}  // namespace
}  // namespace zelkor::amqp
