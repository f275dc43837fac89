// The packet-filter deploys after bootstrap: NAT, floating IPs, the policy with its plans, and the
// legacy rules of contract v1.

#include "pf_methods_fixture.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One v2 deploy method with what the tables below need of it.
struct V2Method {
    const char* method;
    // Suffix of the log target; logged() prepends the methods prefix.
    const char* target;
    // Key of this method's entry in the component status map.
    const char* component;
    // Builds the method's params for a given incarnation.
    nlohmann::json (*params)(std::uint64_t);
    const char* reply;
    const char* failure_log;
    // Error text on a daemon restored as contract v1; it is both the reply and the recorded
    // failure.
    const char* contract;
    // Log line expected when incarnation 3 or older is resent after incarnation 3 succeeded. The 3
    // matches the incarnation the skip test deploys.
    const char* skip;
};

// deploy_policy takes a second, defaulted parameter, so it cannot convert to a one-argument
// function pointer; the captureless lambda can.
const V2Method kV2Methods[] = {
    {"edge-deploy-nat", "edge_deploy_nat", "nat", nat_data, "Deploy NAT done", "Failed to deploy NAT: ",
     "NAT deploy requires bootstrap v2 (edge-bootstrap)", "Skipping NAT deploy: incarnation 3 <= current 3"},
    {"edge-deploy-floating-ips", "edge_deploy_floating_ips", "fip", fip_data, "Deploy floating IPs done",
     "Failed to deploy floating IPs: ", "Floating IP deploy requires bootstrap v2 (edge-bootstrap)",
     "Skipping floating IP deploy: incarnation 3 <= current 3"},
    {"edge-deploy-policy", "edge_deploy_policy", "fw", [](std::uint64_t i) { return deploy_policy(i); },
     "Deploy policy done", "Failed to deploy policy: ", "Policy deploy requires bootstrap v2 (edge-bootstrap)",
     "Skipping policy deploy: incarnation 3 <= current 3"},
};

using PfDeploys = PfMethods;

// NAT checks its own anchor and a user flush file, then loads both, all checks before any load.
// The loaded nat text becomes last known good.
TEST_F(PfDeploys, NatAndFloatingIpsLoadTheirAnchors) {
    bootstrapped(true);
    EXPECT_EQ(outcome(call("edge-deploy-nat", nat_data(3))), R"(ok: "Deploy NAT done")");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_anchor nat tmp/nat_3.conf",
                         "check_anchor user tmp/user_flush.conf",
                         "load_anchor nat tmp/nat_3.conf",
                         "load_anchor user tmp/user_flush.conf",
                     }));
    // The last-known-good copy holds the generated pf text for the NAT rule.
    EXPECT_THAT(file("lkg/nat.conf"), HasSubstr("nat on wan0"));
    EXPECT_EQ(logged("edge_deploy_nat"), std::vector<std::string>{"Deploying NAT"});

    // Clearing the record lets the next expectation see only the floating-IP deploy's pfctl calls.
    calls.clear();
    EXPECT_EQ(outcome(call("edge-deploy-floating-ips", fip_data(4))), R"(ok: "Deploy floating IPs done")");
    EXPECT_EQ(calls, (std::vector<std::string>{"check_anchor fip tmp/fip_4.conf", "load_anchor fip tmp/fip_4.conf"}));
    EXPECT_THAT(file("lkg/fip.conf"), HasSubstr("binat on wan0"));
    EXPECT_EQ(logged("edge_deploy_floating_ips"), std::vector<std::string>{"Deploying floating IPs"});

    // Neither touches the packet logger.
    EXPECT_EQ(state->snapshot_component_status(), (ComponentStatusMap{{"fip", success(4)}, {"nat", success(3)}}));
}

// Malformed params are answered with -1 and the parser's text before the method logs under its own
// target, calls pfctl or records a status.
TEST_F(PfDeploys, ParamsErrorsAreNeitherLoggedNorRecorded) {
    bootstrapped(true);
    const struct {
        const char* method;
        std::optional<nlohmann::json> params;
        const char* outcome;
    } cases[] = {
        {"edge-deploy-nat", std::nullopt, "-1: Missing params"},
        {"edge-deploy-nat", nlohmann::json::object(), "-1: Invalid NAT data: missing field `incarnation`"},
        {"edge-deploy-floating-ips", J(R"({"incarnation": 1, "extra": 1})"),
         "-1: Invalid floating IP data: unknown field `extra`, expected `incarnation` or `bindings`"},
        {"edge-deploy-policy", J(R"({"incarnation": 1})"), "-1: Invalid policy data: missing field `default_policy`"},
        {"edge-deploy-rules", std::nullopt, "-1: Missing params"},
        {"edge-deploy-rules", J(R"({"incarnation": 1})"), "-1: Missing params data"},
        {"edge-deploy-rules", J("[1]"), "-1: Missing params data"},
        {"edge-deploy-rules", J(R"({"data": {}})"), "-1: Invalid deploy data: missing field `incarnation`"},
    };
    // edge-deploy-rules needs an object under "data", so a request without that key and a bare
    // array both read as "Missing params data".
    for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.outcome) << c.method;
    // No event's target contains the methods segment, so none of the refusals was logged by a
    // method body.
    for (const auto& e : logs.events()) EXPECT_THAT(e.target, ::testing::Not(HasSubstr("::methods::"))) << e.text;
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

// A validation failure replaces the recorded status only when its incarnation is newer than the
// recorded one. An older one is still refused but leaves the earlier success in place.
TEST_F(PfDeploys, ValidationFailureRecordedOnlyForANewerIncarnation) {
    // Each bad builder breaks one field the validators check: the NAT rule loses its translated
    // address, the binding's public IP is not an address, and the policy rule takes the system
    // category, which deploys refuse.
    auto bad_nat = [](std::uint64_t i) {
        auto n = nat_data(i);
        n["rules"][0].erase("translated");
        return n;
    };
    auto bad_fip = [](std::uint64_t i) {
        auto f = fip_data(i);
        f["bindings"][0]["public_ip"] = "not an address";
        return f;
    };
    auto bad_policy = [](std::uint64_t i) {
        auto p = deploy_policy(i);
        p["rules"][0]["category"] = "system";
        return p;
    };
    const struct {
        const char* method;
        const char* component;
        std::function<nlohmann::json(std::uint64_t)> good;
        std::function<nlohmann::json(std::uint64_t)> bad;
        const char* prefix;
    } cases[] = {
        {"edge-deploy-nat", "nat", nat_data, bad_nat, "NAT validation failed: "},
        {"edge-deploy-floating-ips", "fip", fip_data, bad_fip, "Floating IP validation failed: "},
        {"edge-deploy-policy", "fw", [](std::uint64_t i) { return deploy_policy(i); }, bad_policy,
         "Policy validation failed: rule 'web': category 'system' is not allowed in deploy (only "
         "shared_pre/local_gw)"},
    };
    for (const auto& c : cases) {
        // A fresh bootstrapped daemon per case keeps statuses and recorded calls from carrying
        // over between methods.
        bootstrapped(true);
        ASSERT_TRUE(call(c.method, c.good(7))) << c.method;
        calls.clear();

        // Incarnation 5 is older than the successful 7, so the error is returned but the status
        // stays success at 7.
        const auto older = call(c.method, c.bad(5));
        ASSERT_FALSE(older) << c.method;
        EXPECT_THAT(display_rpc_error(older.error()), StartsWith(c.prefix));
        EXPECT_EQ(rpc_error_code(older.error()), -1);
        EXPECT_EQ(status(c.component), success(7)) << c.method;

        // Incarnation 8 is newer than 7, so the status becomes a failure carrying the reply's text
        // and incarnation 8. Validation fails before any pfctl call.
        const auto newer = call(c.method, c.bad(8));
        ASSERT_FALSE(newer);
        EXPECT_EQ(status(c.component), failure(display_rpc_error(newer.error()), 8)) << c.method;
        EXPECT_TRUE(calls.empty()) << c.method;
    }
    EXPECT_THAT(logged("edge_deploy_nat"), Contains(StartsWith("Failed to deploy NAT: NAT validation failed: ")));
}

// Resending an incarnation that is not newer than the recorded success returns the same "done"
// reply without applying anything.
TEST_F(PfDeploys, SameIncarnationIsSkippedWithTheSameReply) {
    for (const auto& m : kV2Methods) {
        bootstrapped(true);
        const auto first = outcome(call(m.method, m.params(3)));
        EXPECT_EQ(first, std::string("ok: \"") + m.reply + "\"");
        calls.clear();
        const auto snapshot = state->snapshot_component_status();

        // Both 3 (equal) and 2 (older) are skipped: no pfctl call, an unchanged status snapshot,
        // and the skip line naming incarnation 3.
        EXPECT_EQ(outcome(call(m.method, m.params(3))), first);
        EXPECT_EQ(outcome(call(m.method, m.params(2))), first);
        EXPECT_TRUE(calls.empty()) << m.method;
        EXPECT_EQ(state->snapshot_component_status(), snapshot) << m.method;
        EXPECT_THAT(logged(m.target), Contains(std::string(m.skip))) << m.method;
    }
}

// On a v1 daemon, each v2 method fails with its contract text, records that failure at the
// request's incarnation, and logs it after the method's failure prefix.
TEST_F(PfDeploys, ContractGateOfTheV2Methods) {
    for (const auto& m : kV2Methods) {
        bootstrapped(false);
        const auto r = call(m.method, m.params(3));
        EXPECT_EQ(outcome(r), std::string("-1: ") + m.contract);
        // The gate still records a failure, unlike params errors, which record nothing.
        EXPECT_EQ(status(m.component), failure(m.contract, 3)) << m.method;
        EXPECT_THAT(logged(m.target), Contains(std::string(m.failure_log) + m.contract));
    }
    EXPECT_TRUE(calls.empty());
}

// A pfctl failure is returned as a Pf error, recorded as the component's failure, and does not
// stop a later retry of the same incarnation.
TEST_F(PfDeploys, FailedApplyIsRecordedAndRetried) {
    bootstrapped(true);
    failing = {"check_anchor nat tmp/nat_3.conf"};
    const auto r = call("edge-deploy-nat", nat_data(3));
    ASSERT_FALSE(r);
    // The error text names the anchor and the full path of the temporary file that failed its
    // check.
    EXPECT_EQ(r.error().kind(), RpcError::Kind::Pf);
    EXPECT_EQ(rpc_error_code(r.error()), -1);
    const std::string text = display_rpc_error(r.error());
    EXPECT_THAT(text, StartsWith("PF anchor 'nat' syntax check failed for " + dir.file("tmp/nat_3.conf") + ": "));
    EXPECT_EQ(status("nat"), failure(text, 3));
    // Exactly one error-level event is logged, under the method's target, with the method prefix
    // in front of the same text as the reply.
    EXPECT_THAT(errors(), ElementsAre(LogEvent{"zelkor_edge_daemon::amqp::methods::edge_deploy_nat",
                                               spdlog::level::err, "Failed to deploy NAT: " + text}));
    EXPECT_EQ(file("lkg/nat.conf"), "<none>");

    failing.clear();
    calls.clear();
    // The same incarnation 3 is applied again after a failure, not skipped: all four pfctl calls
    // run and the status turns to success 3.
    EXPECT_TRUE(call("edge-deploy-nat", nat_data(3)));
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(status("nat"), success(3));
}

// ---- policy plans ----

std::string plan_log(const char* user, bool tcp_strict, bool dflt) {
    return fmt::format("Policy deploy plan: user={}, main=MainApplyPlan {{ reload_tcp_strict: {}, reload_default: {} }}",
                       user, tcp_strict, dflt);
}

TEST_F(PfDeploys, PolicyPlansAfterBootstrap) {
    // Starts as v1 and sends edge-bootstrap, so the main settings come from the bootstrap policy
    // rather than from a deploy.
    start(false);
    nlohmann::json boot;
    boot["policy"] = bootstrap_policy(1);
    ASSERT_TRUE(call("edge-bootstrap", boot));
    calls.clear();

    // The bootstrap set the main settings but no deployable policy.
    EXPECT_EQ(outcome(call("edge-deploy-policy", deploy_policy(2))), R"(ok: "Deploy policy done")");
    // The first deploy plans a full user reload: both deploy anchors are checked, then loaded. Its
    // main settings equal the bootstrap's, so no main reload is logged in the plan.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_anchor shared_pre tmp/pf_shared_pre_2.conf",
                         "check_anchor local_gw tmp/pf_local_gw_2.conf",
                         "load_anchor shared_pre tmp/pf_shared_pre_2.conf",
                         "load_anchor local_gw tmp/pf_local_gw_2.conf",
                     }));
    EXPECT_EQ(status("fw"), success(2));
    // The packet logger's status follows the policy's incarnation.
    EXPECT_EQ(status("pflog"), success(2));
    EXPECT_EQ(logger->incarnation(), 2u);

    // Only the table's addresses changed.
    calls.clear();
    // Only the table's addresses differ from incarnation 2, so the plan is tables-only: one
    // replace_table call for "web", whose file lists one address per line.
    EXPECT_TRUE(call("edge-deploy-policy", deploy_policy(3, {"10.0.0.1", "10.0.0.2"})));
    EXPECT_EQ(calls, std::vector<std::string>{"replace_table local_gw web tmp/pf_table_web_3.conf"});
    EXPECT_EQ(file("tmp/pf_table_web_3.conf"), "10.0.0.1\n10.0.0.2\n");

    // Only the incarnation changed: nothing to load, still applied and recorded.
    calls.clear();
    EXPECT_TRUE(call("edge-deploy-policy", deploy_policy(4, {"10.0.0.1", "10.0.0.2"})));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(status("fw"), success(4));
    EXPECT_EQ(status("pflog"), success(4));

    std::vector<std::string> plans;
    for (const auto& text : logged("edge_deploy_policy")) {
        if (text.rfind("Policy deploy plan", 0) == 0) plans.push_back(text);
    }
    EXPECT_EQ(plans, (std::vector<std::string>{
                         plan_log("FullReload", false, false),
                         plan_log(R"(TablesOnly(["web"]))", false, false),
                         plan_log("NoOp", false, false),
                     }));
    // Across the bootstrap and three deploys, the packet logger was started only once.
    EXPECT_EQ(logger->starts(), 1);
}

// Changing default_log or default_policy plans a default reload with no user reload. Changing
// tcp_strict plans both a tcp_strict reload and a full user reload.
TEST_F(PfDeploys, MainPlanFollowsTheMainSettings) {
    const struct {
        const char* member;
        nlohmann::json value;
        std::string plan;
    } cases[] = {
        {"default_log", false, plan_log("NoOp", false, true)},
        {"default_policy", "reject", plan_log("NoOp", false, true)},
        {"tcp_strict", true, plan_log("FullReload", true, false)},
    };
    for (const auto& c : cases) {
        // The first deploy of each round sets the main settings the second deploy is compared
        // against.
        bootstrapped(true);
        ASSERT_TRUE(call("edge-deploy-policy", deploy_policy(1)));
        // The capture starts after the first deploy; the expected plan line is looked for among
        // its events.
        LogCapture local;
        auto next = deploy_policy(2);
        next[c.member] = c.value;
        ASSERT_TRUE(call("edge-deploy-policy", next));
        std::vector<std::string> texts;
        for (const auto& e : local.events()) texts.push_back(e.text);
        EXPECT_THAT(texts, Contains(c.plan)) << c.member;
    }
    // A daemon that never applied main settings reloads both.
    EXPECT_THAT(logged("edge_deploy_policy"), Contains(plan_log("FullReload", true, true)));
}

// A failed policy apply leaves the next attempt reloading everything, instead of the smaller plan
// its changes alone would call for.
TEST_F(PfDeploys, FailedPolicyApplyForcesAFullReloadNextTime) {
    bootstrapped(true);
    ASSERT_TRUE(call("edge-deploy-policy", deploy_policy(2)));
    // Incarnation 3 changes only the table, so its single pfctl call is the replace_table made to
    // fail here.
    failing = {"replace_table local_gw web tmp/pf_table_web_3.conf"};
    const auto r = call("edge-deploy-policy", deploy_policy(3, {"10.0.0.9"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(status("fw"), failure(display_rpc_error(r.error()), 3));
    EXPECT_THAT(logged("edge_deploy_policy"), Contains("Failed to deploy policy: " + display_rpc_error(r.error())));
    // pflog keeps success at 2; the failed apply does not move the logger's status.
    EXPECT_EQ(status("pflog"), success(2));

    failing.clear();
    calls.clear();
    // Retrying incarnation 3 now plans FullReload with both main reloads and runs eight pfctl
    // calls.
    ASSERT_TRUE(call("edge-deploy-policy", deploy_policy(3, {"10.0.0.9"})));
    EXPECT_THAT(logged("edge_deploy_policy"), Contains(plan_log("FullReload", true, true)));
    EXPECT_EQ(calls.size(), 8u);
}

// ---- legacy rules ----

TEST_F(PfDeploys, LegacyRulesOnAV1Daemon) {
    // A v1 daemon takes legacy rules: NAT and filter lines go into one "user" anchor, and fw, nat
    // and pflog are all recorded at the request's incarnation.
    bootstrapped(false);
    EXPECT_EQ(outcome(call("edge-deploy-rules", legacy_rules(4))), R"(ok: "Deploy rules done")");
    EXPECT_EQ(calls, (std::vector<std::string>{"check_anchor user tmp/user_4.conf", "load_anchor user tmp/user_4.conf"}));
    EXPECT_EQ(file("lkg/user.conf"),
              "nat on wan0 from 10.0.0.0/24 to any -> 198.51.100.7\n"
              "pass in on lan0 proto tcp from any to any port 22 keep state\n");
    // One legacy deploy sets three components at once.
    EXPECT_EQ(state->snapshot_component_status(),
              (ComponentStatusMap{{"fw", success(4)}, {"nat", success(4)}, {"pflog", success(4)}}));
    // The deprecation warning is logged before the deploy's own "Deploying rules" line.
    EXPECT_EQ(logged("edge_deploy_rules"),
              (std::vector<std::string>{"DEPRECATED: 'edge-deploy-rules' (contract v1) is deprecated; use "
                                        "'edge-deploy-policy' and 'edge-deploy-nat' after 'edge-bootstrap'",
                                        "Deploying rules"}));

    // No incarnation gate: the same and an older incarnation are applied too.
    calls.clear();
    // Incarnations 4 (equal) and 2 (older) are both applied, two pfctl calls each, and the status
    // shows the last call's 2.
    EXPECT_TRUE(call("edge-deploy-rules", legacy_rules(4)));
    EXPECT_TRUE(call("edge-deploy-rules", legacy_rules(2)));
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(status("fw"), success(2));
    EXPECT_EQ(status("nat"), success(2));
}

// After a v2 bootstrap, legacy rules are refused without any pfctl call, and no status is
// recorded.
TEST_F(PfDeploys, LegacyRulesRefusedAfterBootstrapV2) {
    bootstrapped(true);
    EXPECT_EQ(outcome(call("edge-deploy-rules", legacy_rules(4))),
              "-1: Legacy rules deploy is not allowed after bootstrap v2");
    EXPECT_THAT(logged("edge_deploy_rules"),
                Contains("Failed to deploy rules: Legacy rules deploy is not allowed after bootstrap v2"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

// A failed legacy load records the same failure text for fw and nat, while pflog gets no entry.
TEST_F(PfDeploys, LegacyRulesFailureRecordsBothComponents) {
    bootstrapped(false);
    failing = {"load_anchor user tmp/user_4.conf"};
    const auto r = call("edge-deploy-rules", legacy_rules(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RpcError::Kind::Pf);
    const auto text = display_rpc_error(r.error());
    EXPECT_EQ(state->snapshot_component_status(),
              (ComponentStatusMap{{"fw", failure(text, 4)}, {"nat", failure(text, 4)}}));
    EXPECT_THAT(logged("edge_deploy_rules"), Contains("Failed to deploy rules: " + text));
}

// Legacy texts go into pf rule text unquoted: a value that could carry more than the rule it
// belongs to is refused before anything is written, naming the rule and the field.
TEST_F(PfDeploys, LegacyRulesWithUnsafeTextsAreRefused) {
    bootstrapped(false);
    auto injected = legacy_rules(4);
    // The interface text carries a newline followed by a second pf rule.
    injected["data"]["fw"]["10"]["iface"] = "lan0 all\npass all";
    const auto r = call("edge-deploy-rules", injected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RpcError::Kind::InvalidParams);
    EXPECT_EQ(display_rpc_error(r.error()),
              "Legacy rules validation failed: fw rule '10': invalid interface 'lan0 all\npass all'");
    // The log line shows the newline escaped as the two characters \n, while the reply above keeps
    // it raw.
    EXPECT_THAT(logged("edge_deploy_rules"),
                Contains("Failed to deploy rules: Legacy rules validation failed: fw rule '10': invalid interface "
                         "'lan0 all\\npass all'"));
    EXPECT_TRUE(calls.empty());
    // Validation runs before the temporary anchor file is written, so it is never created.
    EXPECT_EQ(file("tmp/user_4.conf"), "<none>");
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

// Controller texts in a failure's log line can neither start a line of their own nor reach the
// console or syslog raw, and a long one is cut; the reply keeps the whole text.
TEST_F(PfDeploys, FailureLogLinesQuoteControllerTexts) {
    // Text whose newline would otherwise begin something shaped like a separate log entry.
    const std::string forged = "x\n2026-12-15T02:00:00.000000Z  INFO ThreadId(01) forged";
    const struct {
        const char* name;
        std::string text;
        const char* shown;  // in the log line
    } payloads[] = {
        {"line feed", forged, "x\\n2026-12-15T02:00:00.000000Z  INFO ThreadId(01) forged"},
        {"NUL", std::string("x\0y", 3), "x\\u0000y"},
        {"ESC", "x\x1b[2Jy", "x\\u001b[2Jy"},
        {"CR", "x\rforged", "x\\rforged"},
        {"1 KiB+", std::string(1500, 'a'), "aaaaaaaaaaaaaaaa"},  // bounded: see the length check below
    };
    const struct {
        const char* method;
        const char* target;
        const char* prefix;
        // Whether the method runs on a daemon bootstrapped as v2; legacy rules and edge-bootstrap
        // run on a v1 one.
        bool v2;
        std::function<nlohmann::json(const std::string&)> params;
    } methods[] = {
        {"edge-deploy-policy", "edge_deploy_policy", "Failed to deploy policy: ", true,
         [](const std::string& t) {
             auto p = deploy_policy(11);
             p["rules"][0]["name"] = t;
             p["rules"][0]["category"] = "system";
             return p;
         }},
        {"edge-deploy-nat", "edge_deploy_nat", "Failed to deploy NAT: ", true,
         [](const std::string& t) {
             auto n = nat_data(11);
             n["rules"][0]["translated"] = t;
             return n;
         }},
        {"edge-deploy-floating-ips", "edge_deploy_floating_ips", "Failed to deploy floating IPs: ", true,
         [](const std::string& t) {
             auto f = fip_data(11);
             f["bindings"][0]["public_ip"] = t;
             return f;
         }},
        {"edge-deploy-rules", "edge_deploy_rules", "Failed to deploy rules: ", false,
         [](const std::string& t) {
             auto r = legacy_rules(11);
             r["data"]["fw"]["10"]["iface"] = t;
             return r;
         }},
        {"edge-bootstrap", "edge_bootstrap", "edge-bootstrap failed: ", false,
         [](const std::string& t) {
             auto policy = bootstrap_policy(11);
             policy["rules"][0]["name"] = t;
             policy["rules"][0]["category"] = "local_gw";
             return nlohmann::json{{"policy", policy}};
         }},
    };
    // Every method is tried with every payload, and each pairing is traced by name.
    for (const auto& m : methods) {
        for (const auto& p : payloads) {
            SCOPED_TRACE(std::string(m.method) + " / " + p.name);
            // A fresh daemon for each pairing, with the contract that method accepts.
            bootstrapped(m.v2);
            const auto failures = [&] {
                std::vector<std::string> out;
                for (auto& text : logged(m.target)) {
                    if (text.starts_with(m.prefix)) out.push_back(std::move(text));
                }
                return out;
            };
            // Logs accumulate across iterations, so the count taken before the call isolates this
            // call's one new failure line.
            const std::size_t before = failures().size();
            const auto r = call(m.method, m.params(p.text));
            ASSERT_FALSE(r);
            const auto reply_text = display_rpc_error(r.error());
            // The reply keeps the raw text. Its first 40 characters, all 'a' for the long payload,
            // must appear unchanged.
            EXPECT_THAT(reply_text, HasSubstr(p.text.substr(0, 40)));

            const auto lines = failures();
            ASSERT_EQ(lines.size(), before + 1);
            const std::string& line = lines.back();
            EXPECT_THAT(line, HasSubstr(p.shown));
            // Every byte of the log line is at least 0x20 and none is DEL, so no control character
            // passes through quoting. Bytes of 0x80 and above are not checked.
            for (const unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << line;
            // The bound is the prefix, plus utils::kQuotedMax for the quoted text, plus 32 bytes
            // for the rest of the message. The 1500-byte payload fits only if it was cut.
            EXPECT_LE(line.size(), std::string_view(m.prefix).size() + utils::kQuotedMax + 32);
        }
    }
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
