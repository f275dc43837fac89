// "edge-bootstrap": the v2 main rule set, the contract flag, the lifecycle and the packet logger.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pf_methods_fixture.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The expected pf calls in order: the main rule set and the four anchors are all checked before
// any of them is loaded. The 5 in each file name is the incarnation the test sends.
const std::vector<std::string> kBootstrapCalls = {
    "check_rules tmp/system.conf",
    "check_anchor emergency tmp/pf_emergency_5.conf",
    "check_anchor system tmp/pf_system_5.conf",
    "check_anchor tcp_strict tmp/pf_tcp_strict_5.conf",
    "check_anchor default tmp/pf_default_5.conf",
    "load_rules tmp/system.conf",
    "load_anchor emergency tmp/pf_emergency_5.conf",
    "load_anchor system tmp/pf_system_5.conf",
    "load_anchor tcp_strict tmp/pf_tcp_strict_5.conf",
    "load_anchor default tmp/pf_default_5.conf",
};

// One SNAT rule on wan0 that must appear as "nat on wan0" in the rendered main rule set.
nlohmann::json params(std::uint64_t incarnation) {
    nlohmann::json p;
    p["policy"] = bootstrap_policy(incarnation);
    p["nat_rules"] = J(R"([{"action": "SNAT", "iface": "wan0", "from": "10.0.0.0/24", "to": "any",
                            "translated": "198.51.100.7"}])");
    return p;
}

using EdgeBootstrap = PfMethods;

TEST_F(EdgeBootstrap, AppliesTheMainRuleSetAndOpensTheDaemon) {
    start(false);
    EXPECT_EQ(outcome(call("edge-bootstrap", params(5))), R"(ok: "Bootstrap done")");

    // Exact equality checks both the order and that no other pf call ran.
    EXPECT_EQ(calls, kBootstrapCalls);
    EXPECT_THAT(file("tmp/system.conf"), ::testing::HasSubstr("nat on wan0"));
    // After success, the rule set also appears under lkg/, and it refers to the local_gw anchor.
    EXPECT_THAT(file("lkg/system.conf"), ::testing::HasSubstr("anchor \"local_gw\""));
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::Bootstrapped);
    EXPECT_TRUE(state->is_bootstrapped_v2());
    // The packet filter and the packet logger are both recorded at the request's incarnation.
    EXPECT_EQ(state->snapshot_component_status(), (ComponentStatusMap{{"fw", success(5)}, {"pflog", success(5)}}));
    EXPECT_EQ(logger->starts(), 1);
    EXPECT_EQ(logger->incarnation(), 5u);
    EXPECT_EQ(logged("edge_bootstrap"),
              (std::vector<std::string>{"Bootstrap v2 (edge-bootstrap) received", "Bootstrap done (v2)"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(EdgeBootstrap, SameIncarnationIsSkippedNewerAppliesAgain) {
    start(false);
    ASSERT_TRUE(call("edge-bootstrap", params(5)));
    // Clearing calls means the assertions below count only what the later requests do.
    calls.clear();

    // The whole request is skipped at an equal incarnation, including a routes section that was
    // not sent before; see the routes check below.
    auto again = params(5);
    again["routes"] = J(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}])");
    again["routes_incarnation"] = 9;
    EXPECT_EQ(outcome(call("edge-bootstrap", again)), R"(ok: "Bootstrap done")");
    // An older incarnation is skipped too and still answered with ok, not with an error.
    EXPECT_EQ(outcome(call("edge-bootstrap", params(4))), R"(ok: "Bootstrap done")");
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(status("routes"));
    EXPECT_THAT(logged("edge_bootstrap"), Contains("Skipping re-bootstrap: incarnation 5 <= current 5"));
    EXPECT_THAT(logged("edge_bootstrap"), Contains("Skipping re-bootstrap: incarnation 4 <= current 5"));

    // 6 is greater than the stored 5, so the full sequence runs again and fw moves to 6.
    EXPECT_TRUE(call("edge-bootstrap", params(6)));
    EXPECT_EQ(calls.size(), kBootstrapCalls.size());
    EXPECT_EQ(status("fw"), success(6));
}

// A daemon restored as v1 is bootstrapped again whatever the incarnation: the flag is not v2.
TEST_F(EdgeBootstrap, LegacyBootstrappedDaemonIsNotSkipped) {
    bootstrapped(false);
    // 0 is the lowest incarnation, so only the flag not being v2 can make this request run.
    EXPECT_TRUE(call("edge-bootstrap", params(0)));
    EXPECT_EQ(calls.size(), kBootstrapCalls.size());
    EXPECT_TRUE(state->is_bootstrapped_v2());
}

TEST_F(EdgeBootstrap, RefusedBeforeAnythingIsTouched) {
    start(false);
    // Builds the params for incarnation 5 with one top-level member replaced.
    const auto with = [](const char* member, nlohmann::json value) {
        auto p = params(5);
        p[member] = std::move(value);
        return p;
    };
    auto deploy_category = params(5);
    // A rule category outside emergency and system, which bootstrap refuses.
    deploy_category["policy"]["rules"][0]["category"] = "local_gw";
    auto bad_nat = params(5);
    // A NAT rule without its translated address.
    bad_nat["nat_rules"][0].erase("translated");

    // `logged` says whether an "edge-bootstrap failed" line is expected: missing or unreadable
    // params are not logged that way, while the refusals that follow are.
    const struct {
        std::optional<nlohmann::json> params;
        std::string outcome;
        bool logged;
    } cases[] = {
        {std::nullopt, "-1: Missing params", false},
        {nlohmann::json::object(), "-1: Invalid bootstrap data: missing field `policy`", false},
        {with("fw", nlohmann::json::array()), "-1: Legacy fields 'fw'/'nat' are not allowed in edge-bootstrap", true},
        {with("nat", 0), "-1: Legacy fields 'fw'/'nat' are not allowed in edge-bootstrap", true},
        {deploy_category,
         "-1: Policy validation failed: rule 'ssh': category 'local_gw' is not allowed in bootstrap (only "
         "emergency/system)",
         true},
        {bad_nat, "-1: NAT validation failed: ", true},
    };
    for (const auto& c : cases) {
        LogCapture local;
        const auto got = outcome(call("edge-bootstrap", c.params));
        // Only the prefix is compared, because the NAT message goes on with the validator's own
        // text.
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << got;
        bool failure_logged = false;
        for (const auto& e : local.events()) {
            // substr(4) drops the 4-character "-1: " prefix, leaving only the message.
            if (e.text == "edge-bootstrap failed: " + got.substr(4)) failure_logged = true;
        }
        EXPECT_EQ(failure_logged, c.logged) << got;
    }
    // None of the refused requests reached pf, the component status or the lifecycle.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(state->snapshot_component_status().empty());
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::AwaitingBootstrap);
    EXPECT_FALSE(state->is_bootstrapped_v2());

    // JSON null counts as absent.
    EXPECT_TRUE(call("edge-bootstrap", with("fw", nullptr)));
}

TEST_F(EdgeBootstrap, FailedApplyLeavesTheDaemonWaitingAndIsRetried) {
    start(false);
    // Only this load fails; the main rule set and the emergency anchor are checked and loaded
    // before it.
    failing = {"load_anchor system tmp/pf_system_5.conf"};
    const auto r = call("edge-bootstrap", params(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RpcError::Kind::Pf);
    // The message names the full path of the failing file.
    EXPECT_THAT(outcome(r), ::testing::StartsWith("-1: Failed to load PF anchor 'system' rules from " +
                                                  dir.file("tmp/pf_system_5.conf") + ": "));
    // The failure is recorded under fw at the request's incarnation, while pflog stays absent and
    // the logger is never started.
    EXPECT_EQ(status("fw"), failure(display_rpc_error(r.error()), 5));
    EXPECT_THAT(logged("edge_bootstrap"), Contains("edge-bootstrap failed: " + display_rpc_error(r.error())));
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::AwaitingBootstrap);
    EXPECT_FALSE(state->is_bootstrapped_v2());
    EXPECT_FALSE(status("pflog"));
    EXPECT_EQ(logger->starts(), 0);

    // The incarnation was not stored, so the same request is applied again.
    failing.clear();
    calls.clear();
    // The same incarnation now runs the whole sequence, because the failed attempt did not store
    // it.
    EXPECT_TRUE(call("edge-bootstrap", params(5)));
    EXPECT_EQ(calls, kBootstrapCalls);
    EXPECT_EQ(status("fw"), success(5));
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::Bootstrapped);
}

// This host has neither dnsmasq nor dhcpd at their FreeBSD paths: each of those sections is that
// component's failure at its own incarnation, a missing program only a warning; the packet filter
// and the routes are bootstrapped all the same.
TEST_F(EdgeBootstrap, SectionsWithoutTheirSubsystemAreRecordedAsNotAvailable) {
    start(false);
    auto p = params(5);
    p["routes"] = J(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}])");
    p["routes_incarnation"] = 2;
    p["dns"] = J(R"({"default_upstream": ["9.9.9.9"]})");
    p["dns_incarnation"] = 3;
    p["dhcp"] = J(R"({"scopes": [["lan0", "10.0.0.100", "10.0.0.200"]]})");
    p["dhcp_incarnation"] = 4;
    // The request still succeeds although two sections could not be applied.
    EXPECT_EQ(outcome(call("edge-bootstrap", p)), R"(ok: "Bootstrap done")");
    EXPECT_EQ(state->snapshot_component_status(),
              (ComponentStatusMap{
                  {"dhcp", failure("dhcpd not available", 4)},
                  {"dns", failure("dnsmasq not available", 3)},
                  {"fw", success(5)},
                  {"pflog", success(5)},
                  {"routes", success(2)},
              }));
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
        // Only warnings from the bootstrap target are collected.
        if (e.target == "zelkor_edge_daemon::amqp::bootstrap") warnings.push_back(e.text);
    }
    EXPECT_THAT(warnings, Contains("DNS bootstrap skipped: dnsmasq not available"));
    EXPECT_THAT(warnings, Contains("DHCP bootstrap skipped: dhcpd not available"));
    // The single route from the request is added.
    EXPECT_EQ(route_calls(), (std::vector<std::string>{"add 10.20.0.0/16 10.0.0.1"}));
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::Bootstrapped);
}

// A handler aborted while its DNS step runs keeps the deploy lock until that step ends: after a
// reconnect no other bootstrap or DNS deploy may run beside it on the same files and dnsmasq.
TEST_F(EdgeBootstrap, AbortedDuringTheDnsStepKeepsTheLockUntilTheStepEnds) {
    // dnsmasq's own check announces itself on one pipe and waits on another.
    const std::string entered = dir.file("entered");
    const std::string release = dir.file("release");
    // Opening a FIFO blocks until the other end is opened, which lets the test and the script wait
    // on each other.
    ASSERT_EQ(::mkfifo(entered.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    dns_paths.program = dir.file("dnsmasq");
    {
        std::ofstream script(dns_paths.program);
        // The script writes to `entered`, blocks reading `release`, and then fails its check with
        // exit 1.
        script << "#!/bin/sh\necho in > '" << entered << "'\nread line < '" << release << "'\nexit 1\n";
    }
    // Makes the script executable so the DNS step can run it as its dnsmasq.
    std::filesystem::permissions(dns_paths.program, std::filesystem::perms::owner_all);
    start(false);
    auto p = params(5);
    p["dns"] = J(R"({"default_upstream": ["9.9.9.9"]})");
    p["dns_incarnation"] = 3;

    // The handler runs inside a TaskSet, so resetting the set aborts it the way a dropped
    // connection would.
    auto tasks = std::make_unique<utils::TaskSet>(rt.executor());
    tasks->spawn([](std::shared_ptr<DaemonState> s, nlohmann::json params) -> asio::awaitable<void> {
        JsonRpcRequest request{.jsonrpc = "2.0", .method = "edge-bootstrap", .params = std::move(params)};
        auto routing = route_request(std::move(s), std::move(request));
        (void)co_await std::move(routing);
    }(state, p));
    std::string line;
    // Blocks until the script has written, so the abort below happens while the DNS check is
    // running.
    std::getline(std::ifstream(entered), line);  // the DNS step's check is running
    tasks.reset();                               // the connection dropped: the handler is aborted

    auto try_write = [](std::shared_ptr<DaemonState> s) -> asio::awaitable<bool> {
        // Waits at most 100 ms for the write lock; no value means the lock is still held.
        auto attempt = co_await utils::with_timeout(s->deploy_lock.write(), std::chrono::milliseconds(100));
        co_return attempt.has_value();
    };
    EXPECT_FALSE(rt.block_on(try_write(state)));
    // The released script exits, the DNS step ends, and the lock it held is given up.
    std::ofstream(release) << "go\n";
    // Waits without a timeout: if the lock were never released, the test would hang here.
    EXPECT_TRUE(rt.block_on([](std::shared_ptr<DaemonState> s) -> asio::awaitable<bool> {
        auto guard = co_await s->deploy_lock.write();
        co_return guard.owns_lock();
    }(state)));
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
