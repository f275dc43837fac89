#include "routes/deploy.hpp"

#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "routes/ops.hpp"
#include "routes/validate.hpp"

namespace zelkor::routes {
namespace {

using testing::LogCapture;
using testing::TempDir;

utils::CommandError refused(const std::string& args) {
    utils::CommandError e;
    e.kind = utils::CommandError::Kind::NonZero;
    e.program = kRoutePath;
    e.args = args;
    e.code = 1;
    e.stderr_text = "route: writing to routing socket: File exists";
    return e;
}

// Records every call as "add NET GW" / "delete NET GW"; the ones listed in `fail` fail.
class FakeRouteOps : public RouteOps {
public:
    std::vector<std::string> calls;
    std::set<std::string> fail;

    RouteStatus add_route(const StaticRoute& r) override { return run("add", r); }
    RouteStatus delete_route(const StaticRoute& r) override { return run("delete", r); }

private:
    RouteStatus run(const std::string& verb, const StaticRoute& r) {
        const std::string call = verb + " " + r.network + " " + r.gateway;
        calls.push_back(call);
        if (!fail.count(call)) return {};
        auto err = refused(verb + " -net " + r.network + " " + r.gateway);
        if (verb == "add") return tl::unexpected(RouteError::add(r.network, r.gateway, err));
        return tl::unexpected(RouteError::remove(r.network, r.gateway, err));
    }
};

const StaticRoute kA{"10.20.0.0/16", "10.0.0.1"};
const StaticRoute kB{"10.30.0.0/24", "10.0.0.2"};
const StaticRoute kC{"192.168.7.0/24", "10.0.0.3"};

TEST(RouteValidation, NetworksAndGateways) {
    const std::pair<const char*, bool> networks[] = {
        {"10.20.0.0/16", true},  {"0.0.0.0/0", true},      {"10.0.0.1/32", true},   {"10.20.0.1/16", false},
        {"10.20.0.0", false},    {"10.20.0.0/33", false},  {"10.20.0.0/016", false}, {"10.20.0.0/+16", false},
        {"010.20.0.0/16", false}, {"-interface", false},   {"default", false},      {"10.20.0.0/", false},
        {" 10.0.0.0/8", false},  {"10.0.0.0/8 ", false},  {"::/0", false},
    };
    for (const auto& [text, ok] : networks) EXPECT_EQ(is_ipv4_network(text), ok) << text;

    EXPECT_EQ(validate_routes({kA, kB}), std::nullopt);
    EXPECT_EQ(validate_routes({kA, {"10.1.2.3/8", "10.0.0.1"}, {"10.2.0.0/16", "default"}, {"10.3.0.0/16", "-x"}}),
              "Invalid route 10.1.2.3/8 via 10.0.0.1: network must be an IPv4 network in CIDR form without host bits; "
              "Invalid route 10.2.0.0/16 via default: gateway must be an IPv4 address; "
              "Invalid route 10.3.0.0/16 via -x: gateway must be an IPv4 address");
}

TEST(RouteBinary, ArgumentVectorsAndErrors) {
    std::vector<utils::CommandSpec> seen;
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec& s) -> tl::expected<std::string, utils::CommandError> {
        seen.push_back(s);
        if (s.args[0] == "delete") return tl::unexpected(refused("delete -net 10.20.0.0/16 10.0.0.1"));
        return std::string();
    };
    RouteBinary ops(runner);
    EXPECT_TRUE(ops.add_route(kA));
    const auto deleted = ops.delete_route(kA);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(display_route_error(deleted.error()),
              "Failed to delete route 10.20.0.0/16 via 10.0.0.1: /sbin/route delete -net 10.20.0.0/16 10.0.0.1 failed "
              "(code 1): route: writing to routing socket: File exists");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].program, "/sbin/route");
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"add", "-net", "10.20.0.0/16", "10.0.0.1"}));
    EXPECT_EQ(seen[1].args, (std::vector<std::string>{"delete", "-net", "10.20.0.0/16", "10.0.0.1"}));
    EXPECT_EQ(seen[0].timeout, std::chrono::seconds(30));
}

class RoutesDeploy : public ::testing::Test {
protected:
    TempDir dir;
    std::string lkg = dir.file("last-known-good-routes.json");
    FakeRouteOps ops;
};

TEST_F(RoutesDeploy, FirstThenReplacingDeploy) {
    ASSERT_EQ(deploy_routes(ops, lkg, {kA, kB}), "Deploy routes done");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"add 10.20.0.0/16 10.0.0.1", "add 10.30.0.0/24 10.0.0.2"}));
    EXPECT_EQ(testing::read_file(lkg),
              "[\n  {\n    \"network\": \"10.20.0.0/16\",\n    \"gateway\": \"10.0.0.1\"\n  },\n  {\n    \"network\": "
              "\"10.30.0.0/24\",\n    \"gateway\": \"10.0.0.2\"\n  }\n]");

    ops.calls.clear();
    ASSERT_TRUE(deploy_routes(ops, lkg, {kB, kC}));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "delete 10.30.0.0/24 10.0.0.2",
                                                   "add 10.30.0.0/24 10.0.0.2", "add 192.168.7.0/24 10.0.0.3"}));

    ops.calls.clear();
    ASSERT_TRUE(deploy_routes(ops, lkg, {}));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 10.30.0.0/24 10.0.0.2", "delete 192.168.7.0/24 10.0.0.3"}));
    EXPECT_EQ(testing::read_file(lkg), "[]");
}

TEST_F(RoutesDeploy, FailedAddTakesBackThisCallsRoutesAndKeepsTheLkg) {
    ASSERT_TRUE(deploy_routes(ops, lkg, {kC}));
    const std::string before = testing::read_file(lkg);
    ops.calls.clear();
    ops.fail = {"add 10.30.0.0/24 10.0.0.2", "delete 192.168.7.0/24 10.0.0.3"};
    LogCapture logs;

    const auto failed = deploy_routes(ops, lkg, {kA, kB, kC});
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_route_error(failed.error()),
              "Failed to add route 10.30.0.0/24 via 10.0.0.2: /sbin/route add -net 10.30.0.0/24 10.0.0.2 failed (code "
              "1): route: writing to routing socket: File exists");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 192.168.7.0/24 10.0.0.3", "add 10.20.0.0/16 10.0.0.1",
                                                   "add 10.30.0.0/24 10.0.0.2", "delete 10.20.0.0/16 10.0.0.1"}));
    EXPECT_EQ(testing::read_file(lkg), before);
    EXPECT_EQ(logs.events().at(0).text,
              "Failed to delete old route 192.168.7.0/24 via 10.0.0.3: Failed to delete route 192.168.7.0/24 via "
              "10.0.0.3: /sbin/route delete -net 192.168.7.0/24 10.0.0.3 failed (code 1): route: writing to routing "
              "socket: File exists");

    // The retry of the same list deletes the previous list again and adds everything.
    ops.calls.clear();
    ops.fail.clear();
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA, kB, kC}));
    EXPECT_EQ(ops.calls.size(), 4u);
}

TEST_F(RoutesDeploy, RefusedRoutesRunNothing) {
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA}));
    ops.calls.clear();
    const auto refused_routes = deploy_routes(ops, lkg, {kB, {"-interface", "em0"}});
    ASSERT_FALSE(refused_routes);
    EXPECT_EQ(refused_routes.error().kind, RouteError::Kind::Invalid);
    EXPECT_TRUE(ops.calls.empty());
}

TEST_F(RoutesDeploy, UnreadableLkgDeletesNothing) {
    dir.write("last-known-good-routes.json", "[{");
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA}));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"add 10.20.0.0/16 10.0.0.1"}));
}

TEST_F(RoutesDeploy, LkgWriteFailure) {
    const auto failed = deploy_routes(ops, dir.file("missing/routes.json"), {kA});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RouteError::Kind::Lkg);
    EXPECT_THAT(display_route_error(failed.error()), ::testing::StartsWith("write "));
}

TEST_F(RoutesDeploy, InitRoutes) {
    const std::string route = dir.script("route", "exit 0");
    LogCapture logs;
    // No LKG: nothing to do.
    auto none = init_routes(ops, lkg, route);
    ASSERT_TRUE(none && !*none);
    EXPECT_EQ(logs.events().back().text, "No LKG routes file found, skipping restoration");

    // Delete first (its failure only logged), then add.
    dir.write("last-known-good-routes.json", write_routes_lkg_text({kA, kB}));
    ops.fail = {"delete 10.20.0.0/16 10.0.0.1"};
    none = init_routes(ops, lkg, route);
    ASSERT_TRUE(none && !*none);
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "add 10.20.0.0/16 10.0.0.1",
                                                   "delete 10.30.0.0/24 10.0.0.2", "add 10.30.0.0/24 10.0.0.2"}));
    EXPECT_EQ(logs.events().back().text, "Restored 2 static routes from LKG");

    // A failing restore is not fatal: its text comes back.
    ops.fail = {"add 10.30.0.0/24 10.0.0.2"};
    auto outcome = init_routes(ops, lkg, route);
    ASSERT_TRUE(outcome);
    EXPECT_THAT(outcome->value_or(""), ::testing::StartsWith("Failed to restore static routes: Failed to add route "
                                                             "10.30.0.0/24 via 10.0.0.2: "));
    dir.write("last-known-good-routes.json", "not json");
    outcome = init_routes(ops, lkg, route);
    ASSERT_TRUE(outcome && *outcome);

    // The program itself must be there and executable.
    const auto missing = init_routes(ops, lkg, dir.file("nothing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Route binary not found at " + dir.file("nothing"));
    ::chmod(route.c_str(), 0644);
    const auto not_exec = init_routes(ops, lkg, route);
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error().message, "Route binary is not executable: " + route);
}

}  // namespace
}  // namespace zelkor::routes
