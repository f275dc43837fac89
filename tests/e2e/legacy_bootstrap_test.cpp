// The controller's answer to the bootstrap request under contract v1, through the bootstrap
// queue: pf applied on the stand-in host, the gate opened, the status the controller reads back.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

class LegacyBootstrap : public EdgeTest {
protected:
    // The controller's answer to the announcement, on the bootstrap queue; the daemon's reply.
    std::optional<ControllerMessage> answer(const nlohmann::json& data) {
        last_id = send_legacy_answer(data);
        return controller->next_reply();
    }

    // The "edge-get-status" body, or null when the reply is not a result.
    nlohmann::json status() {
        const auto c = call("edge-get-status");
        if (!c.reply) return nullptr;
        EXPECT_EQ(c.reply->correlation_id, c.id);
        const auto body = nlohmann::json::parse(c.reply->body);
        if (!body.contains("result")) return nullptr;
        // The envelope of a result, byte for byte, with the body as the daemon wrote it.
        EXPECT_EQ(c.reply->body, rpc_result_body(c.id, body["result"]["data"]["message"]));
        return body["result"]["data"]["message"];
    }

    std::string last_id;
};

TEST_F(LegacyBootstrap, AnswerAppliesPfAndOpensTheGate) {
    ASSERT_TRUE(serve());
    const auto calls_at_start = daemon->calls().size();

    const auto reply = answer({{"incarnation", 3}});
    ASSERT_TRUE(reply) << daemon->describe();
    EXPECT_EQ(reply->correlation_id, last_id);
    EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":")" + last_id + R"(","result":{"code":1,"data":{"hostname":)" +
                               nlohmann::json(host_name()).dump() + R"(,"message":"Bootstrap done"}}})");

    const auto deprecated = daemon->lines_starting("DEPRECATED: ");
    ASSERT_EQ(deprecated.size(), 1u) << daemon->describe();
    EXPECT_EQ(deprecated[0].level, "WARN");
    EXPECT_EQ(deprecated[0].text,
              "DEPRECATED: legacy bootstrap response (contract v1) is deprecated; use the 'edge-bootstrap' method");
    const auto texts = daemon->texts();
    const auto pos = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
    EXPECT_LT(pos(deprecated[0].text), pos("Bootstrap response received"));
    EXPECT_LT(pos("Bootstrap response received"), pos("Lifecycle: AwaitingBootstrap -> Bootstrapped"));
    EXPECT_LT(pos("Lifecycle: AwaitingBootstrap -> Bootstrapped"), pos("Bootstrap done"));
    EXPECT_LT(pos("Bootstrap done"), static_cast<long>(texts.size())) << daemon->describe();

    // pf got the v1 rule set: the main rules and the anchor "user" were loaded on the host.
    const auto calls = daemon->calls();
    bool main_loaded = false, user_loaded = false;
    for (std::size_t i = calls_at_start; i < calls.size(); ++i) {
        const auto& c = calls[i];
        if (c.size() == 3 && c[0] == "pfctl" && c[1] == "-f") main_loaded = true;
        if (c.size() == 5 && c[0] == "pfctl" && c[1] == "-a" && c[2] == "user" && c[3] == "-f") user_loaded = true;
    }
    EXPECT_TRUE(main_loaded && user_loaded) << daemon->describe();
    EXPECT_NE(read_file(daemon->state_dir() + "/pf/main.conf"), "pass all\n");

    // The status the controller reads back. The packet logger's entry depends on the host; it
    // carries the bootstrap's incarnation either way.
    auto body = status();
    ASSERT_TRUE(body.is_object()) << daemon->describe();
    ASSERT_TRUE(body["services"].contains("pflog")) << body.dump();
    const auto pflog = body["services"]["pflog"];
    EXPECT_EQ(pflog["incarnation"], 3);
    nlohmann::json expected = {
        {"consolidated", "SUCCESS"},
        {"schema", "v1"},
        {"services",
         {{"fw", {{"incarnation", 3}, {"state", "SUCCESS"}}},
          {"nat", {{"incarnation", 3}, {"state", "SUCCESS"}}},
          {"pflog", pflog}}},
    };
    EXPECT_EQ(body, expected);

    // A later answer is applied again, even with a smaller incarnation; the lifecycle moves once.
    const auto again = answer({{"incarnation", 2}});
    ASSERT_TRUE(again) << daemon->describe();
    EXPECT_EQ(again->body, rpc_result_body(last_id, "Bootstrap done"));
    body = status();
    ASSERT_TRUE(body.is_object()) << daemon->describe();
    EXPECT_EQ(body["services"]["fw"], nlohmann::json({{"incarnation", 2}, {"state", "SUCCESS"}}));
    EXPECT_EQ(daemon->count("Lifecycle: "), 1u);
}

TEST_F(LegacyBootstrap, RefusedOrFailedAnswersLeaveTheGateClosed) {
    ASSERT_TRUE(serve());

    // Contract v2 members are refused before anything is applied.
    const auto calls_at_start = daemon->calls().size();
    auto reply = answer({{"incarnation", 4}, {"policy", nlohmann::json::object()}});
    ASSERT_TRUE(reply) << daemon->describe();
    EXPECT_EQ(reply->body,
              rpc_error_body(last_id, -22,
                             "'policy'/'nat_rules' are not accepted in legacy bootstrap; use the 'edge-bootstrap' method"));
    EXPECT_EQ(daemon->calls().size(), calls_at_start);

    // pf refuses the user anchor: the reply carries pf's error, both components show it.
    daemon->fail_on_host("load-anchor user 1 pfctl: DIOCXCOMMIT: Device busy\n");
    reply = answer({{"incarnation", 4}});
    ASSERT_TRUE(reply) << daemon->describe();
    const auto calls = daemon->calls();
    ASSERT_FALSE(calls.empty());
    const auto& failed = calls.back();
    ASSERT_EQ(failed.size(), 5u);
    ASSERT_EQ(failed[2], "user");
    const std::string file = failed[4];
    const std::string error = "Failed to load PF anchor 'user' rules from " + file + ": /sbin/pfctl -a user -f " + file +
                              " failed (code 1): pfctl: DIOCXCOMMIT: Device busy\n";
    EXPECT_EQ(reply->body, rpc_error_body(last_id, -22, error));
    const auto logged = daemon->lines_starting("Bootstrap failed: ");
    ASSERT_EQ(logged.size(), 1u) << daemon->describe();
    EXPECT_EQ(logged[0].level, "ERROR");
    // The log line writes pfctl's line end visibly: a log line is one line.
    EXPECT_EQ(logged[0].text, "Bootstrap failed: " + error.substr(0, error.size() - 1) + "\\n");
    EXPECT_EQ(daemon->count("Lifecycle: "), 0u);

    const auto refused = call("edge-get-status");
    ASSERT_TRUE(refused.reply) << daemon->describe();
    EXPECT_EQ(refused.reply->body, rpc_error_body(refused.id, -22, "Bootstrap is not done yet"));

    // Once pf accepts the rules the same answer goes through.
    std::filesystem::remove(daemon->state_dir() + "/failures");
    reply = answer({{"incarnation", 4}});
    ASSERT_TRUE(reply) << daemon->describe();
    EXPECT_EQ(reply->body, rpc_result_body(last_id, "Bootstrap done"));
    const auto body = status();
    ASSERT_TRUE(body.is_object()) << daemon->describe();
    EXPECT_EQ(body["consolidated"], "SUCCESS");
    EXPECT_EQ(body["services"]["fw"], nlohmann::json({{"incarnation", 4}, {"state", "SUCCESS"}}));
    EXPECT_EQ(body["services"]["nat"], nlohmann::json({{"incarnation", 4}, {"state", "SUCCESS"}}));
}

}  // namespace
}  // namespace zelkor::testing
