#include "amqp/router.hpp"

#include <gtest/gtest.h>

#include "amqp/methods/methods.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::amqp {
namespace {

JsonRpcRequest request(std::string method, std::optional<nlohmann::json> params = std::nullopt) {
    JsonRpcRequest r;
    r.jsonrpc = "2.0";
    r.method = std::move(method);
    r.params = std::move(params);
    return r;
}

struct IdleLogger : PacketLogger {
    void set_incarnation(std::uint64_t) override {}
    bool is_running() const override { return false; }
    Status start() override { return {}; }
    void stop() override {}
};

class Router : public ::testing::Test {
protected:
    utils::Runtime rt{2, 2};
    std::shared_ptr<DaemonState> state =
        new_daemon_state(std::make_shared<IdleLogger>(), DaemonServices{}, true);

    MethodResult route(JsonRpcRequest r) { return rt.block_on(route_request(state, std::move(r))); }
};

TEST_F(Router, UnknownMethodsBeforeAnyGate) {
    for (const char* name : {"edge-get-STATUS", "edge-get-status ", "edge-reboot", ""}) {
        const auto r = route(request(name));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(rpc_error_code(r.error()), -70) << name;
        EXPECT_EQ(display_rpc_error(r.error()), "Unknown RPC type");
    }
}

TEST_F(Router, GateRefusesEverythingButBootstrap) {
    for (auto name : method_names()) {
        if (name == "edge-bootstrap") continue;
        const auto r = route(request(std::string(name), nlohmann::json("unreadable")));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(display_rpc_error(r.error()), "Bootstrap is not done yet") << name;
    }
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

TEST_F(Router, StatusAfterBootstrap) {
    state->mark_bootstrapped();
    state->record_component_success("fw", 1);
    const auto r = route(request("edge-get-status"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(),
              R"({"consolidated":"SUCCESS","schema":"v2","services":{"fw":{"incarnation":1,"state":"SUCCESS"}}})");

    state->set_bootstrapped_v2(false);
    state->record_component_failure("pflog", 0, "x");
    state->record_component_failure("fw", 2, "bad");
    EXPECT_EQ(methods::build_status(*state).dump(),
              R"({"consolidated":"FAILURE","schema":"v1","services":{"fw":{"error":"bad","incarnation":2,)"
              R"("state":"FAILURE"},"pflog":{"error":"x","incarnation":0,"state":"FAILURE"}}})");
}

TEST(ParseParams, MissingAndUnreadable) {
    const auto reader = [](const nlohmann::json& v) -> tl::expected<int, std::string> {
        if (!v.is_number_integer()) return tl::unexpected(std::string("missing field `incarnation`"));
        return v.get<int>();
    };
    auto missing = parse_params(request("edge-deploy-nat"), "NAT data", reader);
    ASSERT_FALSE(missing);
    EXPECT_EQ(display_rpc_error(missing.error()), "Missing params");

    auto bad = parse_params(request("edge-deploy-nat", nlohmann::json::object()), "NAT data", reader);
    ASSERT_FALSE(bad);
    EXPECT_EQ(display_rpc_error(bad.error()), "Invalid NAT data: missing field `incarnation`");
    EXPECT_EQ(rpc_error_code(bad.error()), -1);

    EXPECT_EQ(parse_params(request("edge-deploy-nat", 4), "NAT data", reader), 4);
}

}  // namespace
}  // namespace zelkor::amqp
