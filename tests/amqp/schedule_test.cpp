// Which lane the main loop gives a delivery, from the top-level "method" of its body alone.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/schedule.hpp"

namespace zelkor::amqp {
namespace {

TEST(DeliveryLane, DeploysAreTheMethodsThatChangeTheHost) {
    struct Case {
        std::string body;
        DeliveryLane lane;
    };
    const std::string deploy_params = R"("params":{"incarnation":2,"rules":[{"method":"edge-get-status"}]})";
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-deploy-policy",)" + deploy_params + "}", DeliveryLane::Deploy},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-deploy-static-routes"})", DeliveryLane::Deploy},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-bootstrap","params":{}})", DeliveryLane::Deploy},
        // The method after a large params object, and escaped in its text.
        {R"( { "params" : {"x":[1,2,{"method":"edge-get-status"}]}, "method" : "edge-deploy-\u006eat" } )",
         DeliveryLane::Deploy},
        // A legacy bootstrap response has no method; neither has a number where the method is.
        {R"({"jsonrpc":"2.0","id":"a","params":{"data":{"incarnation":1}}})", DeliveryLane::Deploy},
        {R"({"jsonrpc":"2.0","id":"a","method":7,"params":{"data":{}}})", DeliveryLane::Deploy},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-get-status"})", DeliveryLane::Query},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-get-fw-stats","params":{"method":"edge-deploy-nat"}})",
         DeliveryLane::Query},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-unknown"})", DeliveryLane::Query},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-deployer"})", DeliveryLane::Query},
        // Answered at once with an error by their handler.
        {"", DeliveryLane::Query},
        {"[]", DeliveryLane::Query},
        {"42", DeliveryLane::Query},
        {R"({"jsonrpc":"2.0",)", DeliveryLane::Query},
        {"\xff\xfe", DeliveryLane::Query},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery_lane(c.body), c.lane) << c.body;
}

}  // namespace
}  // namespace zelkor::amqp
