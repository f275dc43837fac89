#include "amqp/router.hpp"

#include <gtest/gtest.h>

#include "../support/fake_packet_logger.hpp"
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

class Router : public ::testing::Test {
protected:
    utils::Runtime rt{2, 2};
    std::shared_ptr<DaemonState> state =
        new_daemon_state(std::make_shared<zelkor::testing::FakePacketLogger>(), DaemonServices{}, true);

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
    // Params built as a value, or read from the request's text.
    const auto reader = [](const auto& v) -> tl::expected<int, std::string> {
        using A = json::Access<std::remove_cvref_t<decltype(v)>>;
        if (!A::is_unsigned(v)) return tl::unexpected(std::string("missing field `incarnation`"));
        return static_cast<int>(A::get_unsigned(v));
    };
    auto missing = parse_params(request("edge-deploy-nat"), "NAT data", reader);
    ASSERT_FALSE(missing);
    EXPECT_EQ(display_rpc_error(missing.error()), "Missing params");

    for (const bool as_text : {false, true}) {
        const auto with = [&](const char* text) {
            JsonRpcRequest r = request("edge-deploy-nat");
            r.params = as_text ? RequestParams::from_text(text) : RequestParams(nlohmann::json::parse(text));
            return r;
        };
        auto bad = parse_params(with("{}"), "NAT data", reader);
        ASSERT_FALSE(bad);
        EXPECT_EQ(display_rpc_error(bad.error()), "Invalid NAT data: missing field `incarnation`");
        EXPECT_EQ(rpc_error_code(bad.error()), -1);

        EXPECT_EQ(parse_params(with(" 4 "), "NAT data", reader), 4);
    }
}

}  // namespace
}  // namespace zelkor::amqp
