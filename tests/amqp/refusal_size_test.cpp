// A refusal of any size stays a few KiB wherever it ends up: the error reply, the component's
// status and so every later "edge-get-status" reply.

#include "pf_methods_fixture.hpp"
#include "utils/problems.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::amqp::fixtures {
namespace {

// The longest a bounded error text can be: the bound and the cut marker.
constexpr std::size_t kBoundedErrorBytes = utils::kErrorTextMax + 64;

class RefusalSize : public PfMethods {};

TEST_F(RefusalSize, HundredThousandRefusedRoutesGiveSmallRepliesAndAStatusThatStaysSendable) {
    bootstrapped(true);
    nlohmann::json routes = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i) routes.push_back({{"network", "10.0.0.1/8"}, {"gateway", "10.0.0.254"}});
    const auto refused = call("edge-deploy-static-routes", nlohmann::json{{"incarnation", 7}, {"routes", routes}});
    ASSERT_FALSE(refused);
    const std::string reply = write_compact(build_error_reply(std::nullopt, refused.error()));
    EXPECT_LT(reply.size(), kBoundedErrorBytes);
    EXPECT_THAT(reply, ::testing::HasSubstr(fmt::format("; and {} more problems", 100000 - utils::kShownProblemsMax)));
    EXPECT_TRUE(route_calls().empty());

    ASSERT_TRUE(status("routes"));
    EXPECT_EQ(status("routes")->state, DeployState::Failure);
    EXPECT_LT(status("routes")->error->size(), kBoundedErrorBytes);
    const auto status_reply = call("edge-get-status");
    ASSERT_TRUE(status_reply);
    EXPECT_LT(write_compact(build_result_reply(std::nullopt, status_reply->value())).size(), kBoundedErrorBytes);
}

// Whatever text an error carries, the reply and the status keep its first kErrorTextMax bytes
// and say how much was left out.
TEST(RefusalText, ReplyMessageAndStatusErrorAreCutWithTheOneMarker) {
    const std::string huge(1000000, 'e');
    const std::string cut = std::string(utils::kErrorTextMax, 'e') + "...[995904 more bytes]";
    const struct {
        const char* name;
        RpcError error;
    } cases[] = {
        {"invalid params", RpcError::invalid_params(huge)},
        {"internal", RpcError::internal(huge)},
        {"other", RpcError::from_error(Error(huge))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = build_error_reply(std::nullopt, c.error);
        EXPECT_EQ(reply.error->at("message"), cut);
        EXPECT_EQ(reply.error->at("code"), -1);
    }
    // Short texts are kept as they are.
    EXPECT_EQ(build_error_reply(std::nullopt, RpcError::invalid_params("Invalid route x"))
                  .error->at("message"),
              "Invalid route x");

    auto state = new_daemon_state(std::string("no logger"), DaemonServices{}, false);
    state->record_component_failure("lb", 3, huge);
    record_waf_init_failure(*state, huge);
    state->record_component_failure("fw", 4, "short");
    const auto snap = state->snapshot_component_status();
    EXPECT_EQ(snap.at("lb"), (ComponentStatus{cut, 3, DeployState::Failure}));
    EXPECT_EQ(snap.at("waf").error, cut);
    EXPECT_EQ(snap.at("fw").error, "short");
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
