#include "amqp/lb_params.hpp"

#include <gtest/gtest.h>

namespace zelkor::amqp {
namespace {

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

// The load balancer's errors reach the controller with their own text and the code of their kind.
TEST(DeployLbParams, LbErrorsKeepTheirTextsAndGetTheirCodes) {
    const struct {
        lb::LbError error;
        RpcError::Kind kind;
        std::string text;
        std::int64_t code;
    } cases[] = {
        {lb::LbError::haproxy_not_available(), RpcError::Kind::HaproxyNotAvailable, "haproxy not available", -103},
        {lb::LbError::invalid_input("haproxy config check failed: [ALERT] x"), RpcError::Kind::InvalidParams,
         "haproxy config check failed: [ALERT] x", -1},
        {lb::LbError::from_pf_error(pf::PfError::config("dump_states refused")), RpcError::Kind::Pf,
         "dump_states refused", -1},
        {lb::LbError::other("Failed to write /var/zelkor/haproxy.cfg.next: No space left on device"),
         RpcError::Kind::Other, "Failed to write /var/zelkor/haproxy.cfg.next: No space left on device", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lb::display_lb_error(c.error), c.text);
        const RpcError rpc = lb_error_to_rpc_error(c.error);
        EXPECT_EQ(rpc.kind(), c.kind) << c.text;
        EXPECT_EQ(display_rpc_error(rpc), c.text);
        EXPECT_EQ(rpc_error_code(rpc), c.code) << c.text;
    }
}

}  // namespace
}  // namespace zelkor::amqp
