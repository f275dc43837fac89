// "edge-deploy-waf" around the WAF deploy: params, the contract gate before the incarnation gate,
// and the status it records. The deploy itself is tested in tests/waf and end to end.

#include "pf_methods_fixture.hpp"
#include "utils/fs.hpp"
#include "waf/paths.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using WafMethod = PfMethods;

// Builds a request with one site and the given incarnation. The callers change only the
// incarnation or add a field to it.
nlohmann::json waf_params(std::uint64_t incarnation) {
    auto p = J(R"({"mode": "block", "sites": [{"iface": "em0", "listen": {"addr": "203.0.113.10", "port": 80},
                                                "backend": {"addr": "10.0.0.5", "port": 80}}]})");
    p["incarnation"] = incarnation;
    return p;
}

TEST_F(WafMethod, ContractGateComesBeforeTheIncarnationGate) {
    bootstrapped(false);
    // Incarnations 0 and 5 both get this same refusal, so the contract check runs before any
    // incarnation comparison. The two cases differ only in whether a status is recorded.
    const std::string refused = "-1: WAF deploy requires bootstrap v2 (edge-bootstrap)";
    EXPECT_EQ(outcome(call("edge-deploy-waf", waf_params(0))), refused);
    EXPECT_EQ(status("waf"), std::nullopt) << "a request that is not newer is not recorded";
    EXPECT_EQ(outcome(call("edge-deploy-waf", waf_params(5))), refused);
    // Incarnation 5 is newer than the current one, so the refusal is recorded as the WAF status
    // along with that incarnation.
    EXPECT_EQ(status("waf"), failure("WAF deploy requires bootstrap v2 (edge-bootstrap)", 5));
    EXPECT_TRUE(errors().empty());
}

TEST_F(WafMethod, ParamsSkipAndAFailedDeploy) {
    // Relies on nginx being absent, because with nginx present the deploy would not stop at the
    // failure expected below.
    if (utils::is_executable(waf::kNginxProgram)) GTEST_SKIP() << "this machine has " << waf::kNginxProgram;
    bootstrapped(true);
    EXPECT_EQ(outcome(call("edge-deploy-waf", J("[1]"))),
              "-1: Invalid deploy WAF params: invalid type: sequence, expected struct DeployWafParams");
    EXPECT_EQ(outcome(call("edge-deploy-waf", J(R"({"mode": "block"})"))),
              "-1: Invalid deploy WAF params: missing field `incarnation`");
    EXPECT_EQ(status("waf"), std::nullopt);

    // Without nginx the deploy fails before validation, and the same request is tried again.
    auto invalid = waf_params(2);
    invalid["paranoia_level"] = 9;
    // Both identical attempts fail the same way and neither is skipped. This means the failed
    // incarnation 2 never became current.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(outcome(call("edge-deploy-waf", invalid)), "-104: nginx not available");
        EXPECT_EQ(status("waf"), failure("nginx not available", 2));
    }
    // Incarnation 0 is not newer than the current 0, because the failed 2 did not raise it. The
    // request is skipped, yet the reply is still ok.
    EXPECT_EQ(outcome(call("edge-deploy-waf", waf_params(0))), R"(ok: "Deploy WAF done")");
    EXPECT_EQ(logged("edge_deploy_waf"),
              (std::vector<std::string>{"Deploying WAF", "Deploying WAF", "Deploying WAF",
                                        "Skipping WAF deploy: incarnation 0 <= current 0"}));
    EXPECT_TRUE(errors().empty()) << "the handler writes no error line of its own";
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
