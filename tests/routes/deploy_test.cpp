#include "routes/deploy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/intent_record_cases.hpp"
#include "../support/log_capture.hpp"
#include "../support/moved_aside.hpp"
#include "../support/refused_rename_hook.hpp"
#include "../support/temp_dir.hpp"
#include "../support/unreadable_file.hpp"
#include "routes/found.hpp"
#include "routes/ops.hpp"
#include "routes/validate.hpp"
#include "utils/command.hpp"

namespace zelkor::routes {

void PrintTo(const StaticRoute& r, std::ostream* os) { *os << r.network << " via " << r.gateway; }

namespace {

using testing::LogCapture;
using testing::TempDir;

utils::CommandError refused(const std::string& args,
                            const std::string& text = "route: writing to routing socket: File exists") {
    utils::CommandError e;
    e.kind = utils::CommandError::Kind::NonZero;
    e.program = kRoutePath;
    e.args = args;
    e.code = 1;
    e.stderr_text = text;
    return e;
}

// Records every call that changes the table as "add NET GW" / "delete NET GW" / "change NET GW",
// and every listing of the table as "list" in `looks`, and keeps the routing table as the kernel
// does: one route per network, an add of a present network and a change of an absent one fail,
// and a delete names its route by the gateway (FreeBSD 13 and later refuse one through another
// gateway as absent). With `multipath` (FreeBSD's default) a network holds a path per gateway: an
// add fails only for the same gateway, and a change of a network with several paths finds its
// path by the gateway given.
// The calls listed in `fail` fail and change nothing; those listed in `hang` (or every call, with
// `hang_all`) run until their time limit, which passes on the fake clock `now`.
class FakeRouteOps : public RouteOps {
public:
    std::vector<std::string> calls;
    std::set<std::string> fail;
    std::set<std::string> hang;
    bool hang_all = false;
    std::vector<StaticRoute> table;
    bool multipath = false;
    // What a delete listed in `fail` says (an absent route always says "No such process").
    std::string refused_delete = "route: writing to routing socket: No such process";
    utils::Deadline::Clock::time_point now{};
    std::vector<std::chrono::nanoseconds> limits;  // the limit each call was given
    std::string stop_at;                           // the call during which the daemon stops
    bool stopped = false;
    std::string die_at;                            // the call at which the daemon dies (it throws)
    bool die_after = false;                        // ...once that call has done its work
    std::chrono::nanoseconds slow{0};              // what every call takes on `now` (past its limit: cut)
    // The process begins to stop, for real (in a process of the test's own), once this call has
    // done its work, with a window of `stop_window`.
    std::string stop_begins_at;
    std::chrono::nanoseconds stop_window{0};

    std::vector<std::string> looks;

    RouteStatus add_route(const StaticRoute& r, std::chrono::nanoseconds limit) override { return run("add", r, limit); }
    RouteStatus delete_route(const StaticRoute& r, std::chrono::nanoseconds limit) override {
        return run("delete", r, limit);
    }
    RouteStatus change_route(const StaticRoute& r, std::chrono::nanoseconds limit) override {
        return run("change", r, limit);
    }
    TableListing list_routes(std::chrono::nanoseconds limit) override {
        looks.push_back("list");
        limits.push_back(limit);
        if (stopped || fail.count("list")) return tl::unexpected(RouteError::list("netstat: refused"));
        return table;
    }
    utils::CommandBudget budget() {
        return utils::CommandBudget([this] { return now; });
    }

private:
    RouteStatus run(const std::string& verb, const StaticRoute& r, std::chrono::nanoseconds limit) {
        const std::string call = verb + " " + r.network + " " + r.gateway;
        if (call == die_at && !die_after) throw std::runtime_error("killed");
        calls.push_back(call);
        limits.push_back(limit);
        auto present =
            std::find_if(table.begin(), table.end(), [&](const StaticRoute& t) { return t.network == r.network; });
        const auto paths = std::count_if(table.begin(), table.end(), [&](const StaticRoute& t) { return t.network == r.network; });
        if (verb == "delete" || (multipath && (verb != "change" || paths > 1))) {
            present = std::find(table.begin(), table.end(), r);
        }
        const std::string args = verb + " -net " + r.network + " " + r.gateway;
        if (call == stop_at || stopped) {
            // The daemon is stopping: this command is killed, every later one refused.
            stopped = true;
            utils::CommandError e;
            e.kind = utils::CommandError::Kind::Spawn;
            e.program = kRoutePath;
            e.args = args;
            e.source_errno = ECANCELED;
            return failed(verb, r, e);
        }
        if (hang_all || hang.count(call) || slow > limit) {
            now += std::chrono::duration_cast<utils::Deadline::Clock::duration>(limit);
            utils::CommandError e;
            e.kind = utils::CommandError::Kind::Timeout;
            e.program = kRoutePath;
            e.args = args;
            e.secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            return failed(verb, r, e);
        }
        now += std::chrono::duration_cast<utils::Deadline::Clock::duration>(slow);
        if (verb == "add") {
            if (fail.count(call) || present != table.end()) return tl::unexpected(RouteError::add(r.network, r.gateway, refused(args)));
            table.push_back(r);
        } else if (verb == "change") {
            if (fail.count(call) || present == table.end()) {
                return failed(verb, r, refused(args, present == table.end() ? "route: writing to routing socket: No such process"
                                                                            : refused_delete));
            }
            present->gateway = r.gateway;
        } else {
            if (fail.count(call) || present == table.end()) {
                return tl::unexpected(RouteError::remove(
                    r.network, r.gateway,
                    refused(args, present == table.end() ? "route: writing to routing socket: No such process"
                                                         : refused_delete)));
            }
            table.erase(present);
        }
        if (call == die_at) throw std::runtime_error("killed");
        if (call == stop_begins_at) utils::begin_stop(stop_window);
        return {};
    }
    static RouteStatus failed(const std::string& verb, const StaticRoute& r, utils::CommandError e) {
        if (verb == "add") return tl::unexpected(RouteError::add(r.network, r.gateway, std::move(e)));
        if (verb == "change") return tl::unexpected(RouteError::change(r.network, r.gateway, std::move(e)));
        return tl::unexpected(RouteError::remove(r.network, r.gateway, std::move(e)));
    }
};

struct ReadCase {
    const char* json;
    const char* error;
};

const StaticRoute kA{"10.20.0.0/16", "10.0.0.1"};
const StaticRoute kB{"10.30.0.0/24", "10.0.0.2"};
const StaticRoute kC{"192.168.7.0/24", "10.0.0.3"};

std::vector<StaticRoute> operator+(std::vector<StaticRoute> a, const std::vector<StaticRoute>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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

// FreeBSD 14's `netstat -rnW -f inet`: the default route, a network on an interface, a network
// routed through two gateways (a multipath kernel lists each path), the loopback host.
constexpr const char* kListing =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags   Nhop#    Mtu      Netif Expire\n"
    "default            10.0.0.254         UGS         3   1500     vtnet0\n"
    "10.0.0.0/24        link#1             U           1   1500     vtnet0\n"
    "10.20.0.0/16       10.0.0.9           UGS         4   1500     vtnet0\n"
    "10.20.0.0/16       10.0.0.8           UGS         5   1500     vtnet0\n"
    "127.0.0.1          link#2             UH          2  16384        lo0\n";

TEST(RouteBinary, TableListings) {
    const struct {
        const char* name;
        std::string text;
        tl::expected<RouteTable, std::string> table;
    } cases[] = {
        {"FreeBSD 14, wide", kListing,
         RouteTable{{"0.0.0.0/0", "10.0.0.254"}, {"10.0.0.0/24", ""}, {"10.20.0.0/16", "10.0.0.9"},
                    {"10.20.0.0/16", "10.0.0.8"}, {"127.0.0.1/32", ""}}},
        // Without -W, and with the IPv6 table after the IPv4 one (no -f inet): read up to the end
        // of the first.
        {"FreeBSD 13, narrow, both families",
         "Routing tables\n\nInternet:\nDestination        Gateway            Flags     Netif Expire\n"
         "10.30.0.0/24       10.0.0.2           UGS      vtnet0\n\nInternet6:\n"
         "Destination                       Gateway                       Flags     Netif Expire\n"
         "::/96                             ::1                           UGRS        lo0\n",
         RouteTable{{"10.30.0.0/24", "10.0.0.2"}}},
        // FreeBSD 12's wide columns; a host route through a gateway, a network through an IPv6
        // next hop (FreeBSD 13.1 and later route IPv4 that way too), an interface's own address.
        {"FreeBSD 12, wide, other gateways",
         "Routing tables\n\nInternet:\n"
         "Destination        Gateway            Flags       Use  Mtu    Netif Expire\n"
         "10.0.0.5           10.0.0.254         UGHS          0 1500   vtnet0\n"
         "10.60.0.0/16       fe80::1%vtnet0     UGS           0 1500   vtnet0\n"
         "192.168.1.10       link#1             UHS           0 16384     lo0\n",
         RouteTable{{"10.0.0.5/32", "10.0.0.254"}, {"10.60.0.0/16", "fe80::1%vtnet0"}, {"192.168.1.10/32", ""}}},
        {"empty table",
         "Routing tables\n\nInternet:\nDestination        Gateway            Flags   Nhop#    Mtu      Netif Expire\n",
         RouteTable{}},
        {"no header", "Routing tables\n\nInternet:\n10.30.0.0/24 10.0.0.2 UGS vtnet0\n",
         tl::unexpected(std::string("no routing table in the listing"))},
        {"nothing", "", tl::unexpected(std::string("no routing table in the listing"))},
        {"a line cut short",
         "Destination        Gateway            Flags     Netif Expire\n10.30.0.0/24       10.0.0.2\n",
         tl::unexpected(std::string("a line of the routing table that does not parse: 10.30.0.0/24       10.0.0.2"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_route_table(c.text), c.table);
    }
}

TEST(RouteBinary, ArgumentVectorsAndErrors) {
    std::vector<utils::CommandSpec> seen;
    // What route prints for each call, by its first argument after the options.
    std::map<std::string, utils::CommandOutput> printed = {
        {"delete", {"", "route: writing to routing socket: File exists\n", 1}},
        // FreeBSD 13 and later say an add found the network on standard output alone.
        {"add", {"add net 10.20.0.0: gateway 10.0.0.1 fib 0: route already in table\n", "", 1}},
        {"-rnW", {kListing, "", 0}},
        {"change", {"change net 10.20.0.0: gateway 10.0.0.1\n", "", 0}},
    };
    utils::CommandRunner runner;
    runner.run_output = [&](const utils::CommandSpec& s) -> tl::expected<utils::CommandOutput, utils::CommandError> {
        seen.push_back(s);
        return printed.at(s.args[0]);
    };
    RouteBinary ops(runner);
    const auto added = ops.add_route(kA);
    ASSERT_FALSE(added);
    EXPECT_TRUE(route_says_present(added.error().source));
    EXPECT_EQ(display_route_error(added.error()),
              "Failed to add route 10.20.0.0/16 via 10.0.0.1: /sbin/route add -net 10.20.0.0/16 10.0.0.1 failed "
              "(code 1): add net 10.20.0.0: gateway 10.0.0.1 fib 0: route already in table\n");
    const auto deleted = ops.delete_route(kA);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(display_route_error(deleted.error()),
              "Failed to delete route 10.20.0.0/16 via 10.0.0.1: /sbin/route delete -net 10.20.0.0/16 10.0.0.1 failed "
              "(code 1): route: writing to routing socket: File exists\n");
    const auto listed = ops.list_routes();
    ASSERT_TRUE(listed) << display_route_error(listed.error());
    EXPECT_EQ(*listed, (RouteTable{{"0.0.0.0/0", "10.0.0.254"}, {"10.0.0.0/24", ""}, {"10.20.0.0/16", "10.0.0.9"},
                                   {"10.20.0.0/16", "10.0.0.8"}, {"127.0.0.1/32", ""}}));
    EXPECT_TRUE(ops.change_route(kA));
    printed["-rnW"] = {"", "netstat: sysctl: net.route.0.2.dump.0: Operation not permitted\n", 1};
    const auto unknown = ops.list_routes();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(display_route_error(unknown.error()),
              "Failed to list the routing table: /usr/bin/netstat -rnW -f inet failed (code 1): netstat: sysctl: "
              "net.route.0.2.dump.0: Operation not permitted\n");

    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].program, "/sbin/route");
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"add", "-net", "10.20.0.0/16", "10.0.0.1"}));
    EXPECT_EQ(seen[1].args, (std::vector<std::string>{"delete", "-net", "10.20.0.0/16", "10.0.0.1"}));
    EXPECT_EQ(seen[2].program, "/usr/bin/netstat");
    EXPECT_EQ(seen[2].args, (std::vector<std::string>{"-rnW", "-f", "inet"}));
    EXPECT_EQ(seen[3].args, (std::vector<std::string>{"change", "-net", "10.20.0.0/16", "10.0.0.1"}));
    EXPECT_EQ(seen[0].timeout, std::chrono::seconds(30));
    // The routing table is read up to a full IPv4 table; route answers in a line.
    EXPECT_EQ(seen[2].output_max, 128'000'000u);
    EXPECT_EQ(seen[0].output_max, utils::kCommandOutputMax);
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

TEST_F(RoutesDeploy, FailedAddPutsThePreviousRoutesBack) {
    const StaticRoute kA9{"10.20.0.0/16", "10.0.0.9"};  // A's network through another gateway
    struct Case {
        const char* name;
        std::vector<StaticRoute> previous, request;
        StaticRoute refused;                       // its add fails
        std::optional<StaticRoute> not_restored;  // its add fails again when it is put back
        std::vector<std::string> calls_after_failure;
    };
    const Case cases[] = {
        {"one route more", {kA, kB}, {kA, kB, kC}, kC, std::nullopt, {}},
        {"other routes", {kC}, {kA, kB}, kB, std::nullopt, {"delete 10.20.0.0/16 10.0.0.1", "add 192.168.7.0/24 10.0.0.3"}},
        {"other gateway", {kA}, {kA9, kC}, kC, std::nullopt, {"delete 10.20.0.0/16 10.0.0.9", "add 10.20.0.0/16 10.0.0.1"}},
        {"put back fails", {kA, kB}, {kC}, kC, kB,
         {"add 10.20.0.0/16 10.0.0.1", "add 10.30.0.0/24 10.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        const std::string path = here.file("routes.json");
        FakeRouteOps kernel;
        ASSERT_TRUE(deploy_routes(kernel, path, c.previous));
        const std::string lkg_before = testing::read_file(path);
        const auto add_of = [](const StaticRoute& r) { return "add " + r.network + " " + r.gateway; };
        kernel.fail = {add_of(c.refused)};
        if (c.not_restored) kernel.fail.insert(add_of(*c.not_restored));
        LogCapture logs;

        const auto failed = deploy_routes(kernel, path, c.request);
        ASSERT_FALSE(failed);
        EXPECT_EQ(display_route_error(failed.error()),
                  "Failed to add route " + c.refused.network + " via " + c.refused.gateway + ": /sbin/route add -net " +
                      c.refused.network + " " + c.refused.gateway +
                      " failed (code 1): route: writing to routing socket: File exists");
        auto expected = c.previous;
        if (c.not_restored) std::erase(expected, *c.not_restored);
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(expected));
        const auto at_failure = std::find(kernel.calls.begin(), kernel.calls.end(), add_of(c.refused));
        ASSERT_NE(at_failure, kernel.calls.end());
        EXPECT_EQ(std::vector<std::string>(at_failure + 1, kernel.calls.end()), c.calls_after_failure);
        EXPECT_EQ(testing::read_file(path), lkg_before);

        std::vector<std::string> errors;
        for (const auto& e : logs.events()) {
            if (e.level == spdlog::level::err) errors.push_back(e.text);
        }
        if (c.not_restored) {
            EXPECT_EQ(errors, std::vector<std::string>{"Failed to restore previous route 10.30.0.0/24 via 10.0.0.2 after a "
                                                       "failed deploy: Failed to add route 10.30.0.0/24 via 10.0.0.2: "
                                                       "/sbin/route add -net 10.30.0.0/24 10.0.0.2 failed (code 1): "
                                                       "route: writing to routing socket: File exists"});
        } else {
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }
}

TEST_F(RoutesDeploy, FailedDeployIsRetriedFromThePreviousRoutes) {
    ASSERT_TRUE(deploy_routes(ops, lkg, {kC}));
    ops.calls.clear();
    ops.fail = {"add 10.30.0.0/24 10.0.0.2", "delete 192.168.7.0/24 10.0.0.3"};
    LogCapture logs;

    ASSERT_FALSE(deploy_routes(ops, lkg, {kA, kB, kC}));
    // C could not be deleted, so it is still there and putting it back finds it present.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 192.168.7.0/24 10.0.0.3", "add 10.20.0.0/16 10.0.0.1",
                                                   "add 10.30.0.0/24 10.0.0.2", "delete 10.20.0.0/16 10.0.0.1",
                                                   "add 192.168.7.0/24 10.0.0.3"}));
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{kC});
    EXPECT_EQ(logs.events().at(0).text,
              "Failed to delete old route 192.168.7.0/24 via 10.0.0.3: Failed to delete route 192.168.7.0/24 via "
              "10.0.0.3: /sbin/route delete -net 192.168.7.0/24 10.0.0.3 failed (code 1): route: writing to routing "
              "socket: No such process");

    // C was found there when it was put back, so whether it leads where the LKG says is unknown:
    // the record stays. The retry first takes out what the record names beside the LKG (A and B,
    // gone already), then starts from the previous list again and ends with the whole request.
    EXPECT_TRUE(std::filesystem::exists(routes_intent_path(lkg)));
    ops.calls.clear();
    ops.fail.clear();
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA, kB, kC}));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "delete 10.30.0.0/24 10.0.0.2",
                                                   "delete 192.168.7.0/24 10.0.0.3", "add 10.20.0.0/16 10.0.0.1",
                                                   "add 10.30.0.0/24 10.0.0.2", "add 192.168.7.0/24 10.0.0.3"}));
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
    EXPECT_EQ(ops.table, (std::vector<StaticRoute>{kA, kB, kC}));
}

// An LKG that fails today's checks (an older daemon's, or one edited by hand) names no previous
// route: none of its texts reaches /sbin/route, neither the delete of a route the request drops nor
// the add of a put-back.
TEST_F(RoutesDeploy, PreviousRoutesThatFailTheChecksReachNoCommand) {
    dir.write("last-known-good-routes.json", R"([{"network": "10.20.0.0/16", "gateway": "-interface"}])");
    ops.fail = {"add 192.168.7.0/24 10.0.0.3"};
    LogCapture logs;
    ASSERT_FALSE(deploy_routes(ops, lkg, {kB, kC}));
    for (const auto& call : ops.calls) EXPECT_EQ(call.find("-interface"), std::string::npos) << call;
    EXPECT_EQ(ops.calls.back(), "delete 10.30.0.0/24 10.0.0.2");
    EXPECT_TRUE(ops.table.empty());
    EXPECT_THAT(logs.texts(), ::testing::Contains("Routes LKG is unreadable, no previous routes to put back: Invalid "
                                                    "route 10.20.0.0/16 via -interface: gateway must be an IPv4 address"));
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

// The routes LKG cannot be read (damaged, or not a file), so the deploy knows no previous list,
// while the table holds routes for its networks (those of that LKG, or added by hand): one through
// the wanted gateway, one through another. The first is in place as it is, the second is pointed
// at the wanted gateway, and the reply names both. The LKG is a file again afterwards.
TEST_F(RoutesDeploy, DamagedLkgAndRoutesInTheTable) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"empty", [&] { dir.write("last-known-good-routes.json", ""); }},
        {"garbage", [&] { dir.write("last-known-good-routes.json", "[{\"network\": \"10.2"); }},
        {"directory", [&] { ASSERT_TRUE(std::filesystem::create_directory(lkg)); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lkg.c_str(), 0600), 0); }},
        {"link", [&] { std::filesystem::create_symlink(dir.write("elsewhere", write_routes_lkg_text({kC})), lkg); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(lkg);
        c.plant();
        FakeRouteOps kernel;
        kernel.table = {kA, kB9};

        const auto done = deploy_routes(kernel, lkg, {kA, kB, kC});
        ASSERT_TRUE(done) << display_route_error(done.error());
        EXPECT_EQ(*done, "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: "
                         "10.30.0.0/24 via 10.0.0.9 (now via 10.0.0.2)");
        EXPECT_EQ(kernel.calls, (std::vector<std::string>{"add 10.30.0.0/24 10.0.0.2", "change 10.30.0.0/24 10.0.0.2",
                                                          "delete 10.30.0.0/24 10.0.0.9", "add 192.168.7.0/24 10.0.0.3"}));
        EXPECT_EQ(kernel.looks, std::vector<std::string>{"list"});
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB, kC));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lkg)));
        EXPECT_EQ(read_routes_lkg(lkg), (std::vector<StaticRoute>{kA, kB, kC}));
        EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));

        // And the next deploy starts from that list, whose routes found in the table stay the
        // table's: the one found in place is left, the one replaced leads via its gateway again.
        kernel.calls.clear();
        ASSERT_EQ(deploy_routes(kernel, lkg, {kC}), "Deploy routes done");
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB9, kC));
    }
}

// A deploy over routes the table held fails later on: what it found in place stays untouched,
// what it replaced is pointed back at the gateway it had, what it added goes.
TEST_F(RoutesDeploy, FailureAfterTakingOverTableRoutesPutsThemBackAsTheyWere) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const StaticRoute kD{"10.40.0.0/16", "10.0.0.4"};
    dir.write("last-known-good-routes.json", "not json");
    ops.table = {kA, kB9};
    ops.fail = {"add 10.40.0.0/16 10.0.0.4"};
    LogCapture logs;

    const auto failed = deploy_routes(ops, lkg, {kA, kB, kC, kD});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RouteError::Kind::Add);
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAre(kA, kB9));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"add 10.30.0.0/24 10.0.0.2", "change 10.30.0.0/24 10.0.0.2",
                                                   "delete 10.30.0.0/24 10.0.0.9", "add 192.168.7.0/24 10.0.0.3",
                                                   "add 10.40.0.0/16 10.0.0.4",
                                                   "add 10.30.0.0/24 10.0.0.9", "change 10.30.0.0/24 10.0.0.9",
                                                   "delete 192.168.7.0/24 10.0.0.3"}));
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
    // The LKG the deploy could not read was moved aside as it was, and nothing took its place.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lkg)));
    const auto aside = testing::moved_aside(lkg);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), "not json");
    for (const auto& e : logs.events()) EXPECT_LT(e.level, spdlog::level::err) << e.text;

    // A route there through no gateway (an interface route) is not taken over: the request is
    // refused before anything changes.
    ops.calls.clear();
    ops.fail.clear();
    ops.table = {{kA.network, ""}};
    const auto refused_route = deploy_routes(ops, lkg, {kB, kA});
    ASSERT_FALSE(refused_route);
    EXPECT_EQ(display_route_error(refused_route.error()),
              "Failed to add route 10.20.0.0/16 via 10.0.0.1: the table holds a route for 10.20.0.0/16 with no gateway");
    EXPECT_EQ(ops.table, (std::vector<StaticRoute>{{kA.network, ""}}));
    EXPECT_TRUE(ops.calls.empty());
}

// The record tells the routes the deploy added from those it pointed at another gateway and
// those it found in place: a daemon that dies during the deploy leaves a start that
// deletes the added ones, points the changed ones back, and leaves the others as they were.
TEST_F(RoutesDeploy, RecordTellsAddedFromChangedRoutes) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    ops.table = {kA, kB9};
    ops.die_at = "add 192.168.7.0/24 10.0.0.3";
    ops.die_after = true;
    EXPECT_THROW(deploy_routes(ops, lkg, {kA, kB, kC}), std::runtime_error);
    EXPECT_EQ(testing::read_file(routes_intent_path(lkg)),
              "[\n  {\n    \"network\": \"10.20.0.0/16\",\n    \"gateway\": \"10.0.0.1\",\n    \"found\": true\n  },\n"
              "  {\n    \"network\": \"10.30.0.0/24\",\n    \"gateway\": \"10.0.0.2\",\n    \"replaced_gateway\": "
              "\"10.0.0.9\"\n  },\n  {\n    \"network\": \"192.168.7.0/24\",\n    \"gateway\": \"10.0.0.3\"\n  }\n]");

    ops.die_at.clear();
    ops.calls.clear();
    LogCapture logs;
    const auto started = init_routes(ops, lkg, "/bin/true");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, std::nullopt);
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAre(kA, kB9));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"add 10.30.0.0/24 10.0.0.9", "change 10.30.0.0/24 10.0.0.9",
                                                   "delete 10.30.0.0/24 10.0.0.2", "delete 192.168.7.0/24 10.0.0.3"}));
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
    EXPECT_THAT(logs.texts(), ::testing::Contains("Pointed route 10.30.0.0/24 of the interrupted deploy back via 10.0.0.9"));
}

// A route the table held before the deploy as the deploy wants it (added by hand) is none of the
// deploy's: a daemon that dies at any point of the deploy, or a deploy that fails, leaves it in
// the table, and so does the next start.
TEST_F(RoutesDeploy, RouteAddedByHandIsNeverTakenOut) {
    const StaticRoute kP{"10.50.0.0/16", "10.0.0.5"};  // the previous list's
    const struct {
        const char* name;
        std::string die_at, fail;
    } cases[] = {
        {"killed while the previous routes go", "delete 10.50.0.0/16 10.0.0.5", ""},
        {"killed at the next add", "add 10.30.0.0/24 10.0.0.2", ""},
        {"failed at the next add", "", "add 10.30.0.0/24 10.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        const std::string path = here.file("last-known-good-routes.json");
        FakeRouteOps kernel;
        ASSERT_TRUE(deploy_routes(kernel, path, {kP}));
        kernel.table.push_back(kA);
        kernel.die_at = c.die_at;
        if (!c.fail.empty()) kernel.fail = {c.fail};
        if (c.die_at.empty()) {
            EXPECT_FALSE(deploy_routes(kernel, path, {kA, kB}));
        } else {
            EXPECT_THROW(deploy_routes(kernel, path, {kA, kB}), std::runtime_error);
        }
        kernel.die_at.clear();
        kernel.fail.clear();
        const auto started = init_routes(kernel, path, "/bin/true");
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, std::nullopt);
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kP, kA));
        EXPECT_THAT(kernel.calls, ::testing::Not(::testing::Contains("delete 10.20.0.0/16 10.0.0.1")));
    }
}

// On a multipath kernel (FreeBSD's default) an add beside a network's route through another
// gateway succeeds and keeps both. The deploy adds the wanted route and deletes the others, so
// that one path is left, through the wanted gateway; a failure later, or a start after a daemon
// that died, routes the network through the gateways it had again, and only those. The start-up
// restore leaves the LKG's route alone too.
TEST_F(RoutesDeploy, MultipathKernelLeavesOnePathThroughTheWantedGateway) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const StaticRoute kB8{kB.network, "10.0.0.8"};
    const auto deploy_over_two_paths = [&](FakeRouteOps& kernel) {
        kernel.multipath = true;
        kernel.table = {kA, kB9, kB8};
        dir.write("last-known-good-routes.json", "[]");
        return deploy_routes(kernel, lkg, {kA, kB, kC});
    };
    const auto done = deploy_over_two_paths(ops);
    ASSERT_TRUE(done) << display_route_error(done.error());
    EXPECT_EQ(*done, "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: "
                     "10.30.0.0/24 via 10.0.0.9 (now via 10.0.0.2), 10.30.0.0/24 via 10.0.0.8 (now via 10.0.0.2)");
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAre(kA, kB, kC));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"add 10.30.0.0/24 10.0.0.2", "delete 10.30.0.0/24 10.0.0.9",
                                                   "delete 10.30.0.0/24 10.0.0.8", "add 192.168.7.0/24 10.0.0.3"}));

    FakeRouteOps failing;
    failing.fail = {"add 192.168.7.0/24 10.0.0.3"};
    ASSERT_FALSE(deploy_over_two_paths(failing));
    EXPECT_THAT(failing.table, ::testing::UnorderedElementsAre(kA, kB9, kB8));
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));

    // Died with the wanted path beside the others, with one of them gone, and with both gone.
    for (const char* die_at :
         {"delete 10.30.0.0/24 10.0.0.9", "delete 10.30.0.0/24 10.0.0.8", "add 192.168.7.0/24 10.0.0.3"}) {
        SCOPED_TRACE(die_at);
        FakeRouteOps dying;
        dying.die_at = die_at;
        EXPECT_THROW(deploy_over_two_paths(dying), std::runtime_error);
        dying.die_at.clear();
        ASSERT_TRUE(init_routes(dying, lkg, "/bin/true"));
        EXPECT_THAT(dying.table, ::testing::UnorderedElementsAre(kA, kB9, kB8));
        EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
        EXPECT_FALSE(std::filesystem::exists(routes_found_path(lkg)));
    }

    // The LKG's route with one beside it through another gateway (added by hand since).
    FakeRouteOps restarted;
    restarted.multipath = true;
    dir.write("last-known-good-routes.json", write_routes_lkg_text({kB}));
    restarted.table = {kB, kB9};
    ASSERT_TRUE(init_routes(restarted, lkg, "/bin/true"));
    EXPECT_EQ(restarted.table, std::vector<StaticRoute>{kB});
    EXPECT_EQ(restarted.calls, (std::vector<std::string>{"delete 10.30.0.0/24 10.0.0.2", "add 10.30.0.0/24 10.0.0.2",
                                                         "delete 10.30.0.0/24 10.0.0.9"}));
    // The LKG's route could not be deleted first, so its add finds it there: the other path goes all the same.
    restarted.table = {kB, kB9};
    restarted.fail = {"delete 10.30.0.0/24 10.0.0.2"};
    ASSERT_TRUE(init_routes(restarted, lkg, "/bin/true"));
    EXPECT_EQ(restarted.table, std::vector<StaticRoute>{kB});
}

// A start that goes on and reports no failure of the static routes.
::testing::AssertionResult starts_clean(FakeRouteOps& kernel, const std::string& lkg) {
    const auto outcome = init_routes(kernel, lkg, "/bin/true");
    if (!outcome) return ::testing::AssertionFailure() << outcome.error().message;
    if (*outcome) return ::testing::AssertionFailure() << **outcome;
    return ::testing::AssertionSuccess();
}

// Routes the table held before the daemon routed their networks stay the table's past the deploy
// that found them: a later deploy or start that keeps them touches no route found in place, and a
// deploy that drops their networks leaves that route as it is and routes the replaced network
// through the gateway(s) it had again, on a kernel with one route per network and on a multipath
// one (two paths replaced). The starts after that bring nothing back.
TEST_F(RoutesDeploy, RoutesFoundStayFoundWhenALaterDeployDropsThem) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const StaticRoute kB8{kB.network, "10.0.0.8"};
    const StaticRoute kD{"10.40.0.0/16", "10.0.0.4"};
    const struct {
        const char* name;
        bool multipath;
        std::vector<StaticRoute> by_hand;
        std::string found_reply;
        std::vector<std::string> dropping_calls;
    } cases[] = {
        {"one path",
         false,
         {kA, kB9},
         "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: 10.30.0.0/24 via "
         "10.0.0.9 (now via 10.0.0.2)",
         {"add 10.30.0.0/24 10.0.0.9", "change 10.30.0.0/24 10.0.0.9", "delete 10.30.0.0/24 10.0.0.2",
          "delete 192.168.7.0/24 10.0.0.3", "add 10.40.0.0/16 10.0.0.4"}},
        {"multipath",
         true,
         {kA, kB9, kB8},
         "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: 10.30.0.0/24 via "
         "10.0.0.9 (now via 10.0.0.2), 10.30.0.0/24 via 10.0.0.8 (now via 10.0.0.2)",
         {"add 10.30.0.0/24 10.0.0.9", "add 10.30.0.0/24 10.0.0.8", "delete 10.30.0.0/24 10.0.0.2",
          "delete 192.168.7.0/24 10.0.0.3", "add 10.40.0.0/16 10.0.0.4"}},
    };
    const std::string found_route_deleted = "delete 10.20.0.0/16 10.0.0.1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        const std::string path = here.file("last-known-good-routes.json");
        FakeRouteOps kernel;
        kernel.multipath = c.multipath;
        kernel.table = c.by_hand;
        ASSERT_EQ(deploy_routes(kernel, path, {kA, kB, kC}), c.found_reply);
        EXPECT_EQ(read_found_routes(routes_found_path(path)), c.by_hand);
        EXPECT_EQ(read_routes_lkg(path), (std::vector<StaticRoute>{kA, kB, kC}));

        // The same list again, and a start: the route found in place is left as it is.
        kernel.calls.clear();
        ASSERT_EQ(deploy_routes(kernel, path, {kA, kB, kC}), "Deploy routes done");
        ASSERT_TRUE(starts_clean(kernel, path));
        EXPECT_THAT(kernel.calls, ::testing::Not(::testing::Contains(found_route_deleted)));
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB, kC));

        // A list without their networks: each goes back to what the table held, then the rest.
        kernel.calls.clear();
        ASSERT_EQ(deploy_routes(kernel, path, {kD}), "Deploy routes done");
        EXPECT_EQ(kernel.calls, c.dropping_calls);
        auto expected = c.by_hand;
        expected.push_back(kD);
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(expected));
        EXPECT_FALSE(std::filesystem::exists(routes_found_path(path)));
        EXPECT_FALSE(std::filesystem::exists(routes_intent_path(path)));

        ASSERT_TRUE(starts_clean(kernel, path));
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(expected));
        ASSERT_EQ(deploy_routes(kernel, path, {}), "Deploy routes done");
        ASSERT_TRUE(starts_clean(kernel, path));
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(c.by_hand));
    }
}

// A deploy that drops the networks of found routes, killed at any of its steps: killed before its
// LKG is saved (at a command, or once the found record is saved), the next start puts back the
// routes of the previous LKG and keeps what was found; killed after, it hands the networks back
// as the deploy would have. Either way the same deploy afterwards ends where a clean one does, on
// a kernel with one route per network and on a multipath one.
TEST_F(RoutesDeploy, KilledWhileDroppingFoundRoutesTheStartConverges) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const StaticRoute kD{"10.40.0.0/16", "10.0.0.4"};
    const std::vector<StaticRoute> by_hand{kA, kB9}, first{kA, kB, kC}, next{kD};
    // Runs a clean deploy of `next` after `first` over the routes by hand, and gives its calls
    // and its intent as recorded while the kernel changed.
    struct Watching : FakeRouteOps {
        std::string intent;
        std::string seen;
        RouteStatus add_route(const StaticRoute& r, std::chrono::nanoseconds limit) override {
            if (std::filesystem::exists(intent)) seen = testing::read_file(intent);
            return FakeRouteOps::add_route(r, limit);
        }
    };
    for (const bool multipath : {false, true}) {
        SCOPED_TRACE(multipath ? "multipath" : "one path");
        TempDir here;
        const std::string path = here.file("last-known-good-routes.json");
        const std::string found_path = routes_found_path(path);
        const auto deployed_first = [&](FakeRouteOps& kernel) {
            for (const auto& f : {path, found_path, routes_intent_path(path)}) std::filesystem::remove(f);
            kernel.multipath = multipath;
            kernel.table = by_hand;
            ASSERT_TRUE(deploy_routes(kernel, path, first));
            kernel.calls.clear();
        };
        Watching clean;
        clean.intent = routes_intent_path(path);
        deployed_first(clean);
        const std::string lkg_first = testing::read_file(path);
        const std::string found_first = testing::read_file(found_path);
        ASSERT_TRUE(deploy_routes(clean, path, next));
        const std::vector<std::string> steps = clean.calls;
        const RouteTable outcome = clean.table;
        ASSERT_FALSE(clean.seen.empty());

        // Where the start leaves the kernel and the found record, then the deploy again.
        const auto converges = [&](FakeRouteOps& kernel, bool lkg_saved) {
            kernel.die_at.clear();
            ASSERT_TRUE(starts_clean(kernel, path));
            EXPECT_FALSE(std::filesystem::exists(routes_intent_path(path)));
            if (lkg_saved) {
                EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(outcome));
                EXPECT_FALSE(std::filesystem::exists(found_path));
            } else {
                EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(first));
                EXPECT_EQ(testing::read_file(found_path), found_first);
            }
            ASSERT_TRUE(deploy_routes(kernel, path, next));
            EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(outcome));
            EXPECT_FALSE(std::filesystem::exists(found_path));
        };
        for (const auto& step : steps) {
            for (const bool after : {false, true}) {
                SCOPED_TRACE(step + (after ? " (done)" : ""));
                FakeRouteOps kernel;
                deployed_first(kernel);
                kernel.die_at = step;
                kernel.die_after = after;
                bool died = false;
                try {
                    (void)deploy_routes(kernel, path, next);
                } catch (const std::runtime_error&) {
                    died = true;
                }
                if (!died) continue;  // a call that fails does no work to die after
                converges(kernel, false);
            }
        }
        // Killed once every command ran: after the found record was saved, and after the LKG.
        for (const bool lkg_saved : {false, true}) {
            SCOPED_TRACE(lkg_saved ? "after the LKG" : "after the found record");
            FakeRouteOps kernel;
            deployed_first(kernel);
            ASSERT_TRUE(deploy_routes(kernel, path, next));
            if (!lkg_saved) here.write("last-known-good-routes.json", lkg_first);
            here.write("routes-intent.json", clean.seen);
            converges(kernel, lkg_saved);
        }
    }
}

// A first deploy that replaces a network's hand route (two paths on a multipath kernel), killed
// before or after any of its commands: the start routes the network through each path it had,
// once. On a multipath kernel an add that finds its own path there is done: a change would point
// another path of the network at that gateway. A later deploy that drops the network ends where
// the hand route was.
TEST_F(RoutesDeploy, KilledDuringAFirstDeployOverAHandRouteTheStartPutsEachPathBack) {
    const StaticRoute kB98{kB.network, "192.0.2.98"};
    const StaticRoute kB99{kB.network, "192.0.2.99"};
    const struct {
        const char* name;
        bool multipath;
        std::vector<StaticRoute> by_hand;
    } kernels[] = {{"one path", false, {kA, kB98}}, {"multipath", true, {kA, kB98, kB99}}};
    const std::vector<StaticRoute> wanted{kB, kC};
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.name);
        TempDir here;
        const std::string path = here.file("last-known-good-routes.json");
        const auto fresh = [&](FakeRouteOps& kernel) {
            for (const auto& f : {path, routes_found_path(path), routes_intent_path(path)}) std::filesystem::remove(f);
            kernel.multipath = k.multipath;
            kernel.table = k.by_hand;
        };
        FakeRouteOps clean;
        fresh(clean);
        ASSERT_TRUE(deploy_routes(clean, path, wanted));
        const std::vector<std::string> steps = clean.calls;
        for (const auto& step : steps) {
            for (const bool after : {false, true}) {
                SCOPED_TRACE(step + (after ? " (done)" : ""));
                FakeRouteOps kernel;
                fresh(kernel);
                kernel.die_at = step;
                kernel.die_after = after;
                bool died = false;
                try {
                    (void)deploy_routes(kernel, path, wanted);
                } catch (const std::runtime_error&) {
                    died = true;
                }
                if (!died) continue;
                kernel.die_at.clear();
                kernel.calls.clear();
                ASSERT_TRUE(starts_clean(kernel, path));
                EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(k.by_hand));
                if (k.multipath) {
                    EXPECT_THAT(kernel.calls, ::testing::Each(::testing::Not(::testing::StartsWith("change"))));
                }
                ASSERT_TRUE(deploy_routes(kernel, path, wanted));
                EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB, kC));
                ASSERT_TRUE(deploy_routes(kernel, path, {}));
                EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(k.by_hand));
            }
        }
    }
}

// A restore at start-up that replaces a route through another gateway (changed by hand since the
// deploy, or added beside it on a multipath kernel) records that gateway as found: a later deploy
// that drops the network routes it through that gateway again.
TEST_F(RoutesDeploy, RestoreRecordsTheRoutesItReplaces) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const struct {
        const char* name;
        bool multipath;
        std::vector<StaticRoute> by_hand;
    } cases[] = {{"changed by hand", false, {kB9}}, {"added beside it", true, {kB, kB9}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        const std::string path = here.file("last-known-good-routes.json");
        FakeRouteOps kernel;
        kernel.multipath = c.multipath;
        ASSERT_TRUE(deploy_routes(kernel, path, {kB}));
        kernel.table = c.by_hand;
        ASSERT_TRUE(starts_clean(kernel, path));
        EXPECT_EQ(kernel.table, std::vector<StaticRoute>{kB});
        EXPECT_EQ(read_found_routes(routes_found_path(path)), std::vector<StaticRoute>{kB9});
        ASSERT_EQ(deploy_routes(kernel, path, {}), "Deploy routes done");
        EXPECT_EQ(kernel.table, std::vector<StaticRoute>{kB9});
    }
}

// A deploy killed after it replaced a path added by hand beside a route of the previous LKG (a
// multipath kernel): the start keeps the LKG's route and learns the replaced path from the
// deploy's record, so that a later deploy that drops the network routes it through that path.
TEST_F(RoutesDeploy, KilledAfterReplacingAPathBesideAnLkgRouteTheStartKeepsIt) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    ops.multipath = true;
    ASSERT_TRUE(deploy_routes(ops, lkg, {kB}));
    ops.table.push_back(kB9);
    ops.die_at = "add 192.168.7.0/24 10.0.0.3";
    EXPECT_THROW(deploy_routes(ops, lkg, {kB, kC}), std::runtime_error);
    ops.die_at.clear();
    ASSERT_TRUE(starts_clean(ops, lkg));
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{kB});
    EXPECT_EQ(read_found_routes(routes_found_path(lkg)), std::vector<StaticRoute>{kB9});
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
    ASSERT_EQ(deploy_routes(ops, lkg, {}), "Deploy routes done");
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{kB9});
}

// No success without the found record: one that cannot be saved fails the deploy, which puts the
// previous routes back (the network it handed back included); so does an LKG that cannot be saved
// after it, and the record is put back as it was.
TEST_F(RoutesDeploy, FoundRecordThatCannotBeSavedFailsTheDeploy) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    for (const char* refused_file : {"routes-found.json", "last-known-good-routes.json"}) {
        SCOPED_TRACE(refused_file);
        TempDir here;
        const std::string path = here.file("last-known-good-routes.json");
        const std::string found_path = routes_found_path(path);
        FakeRouteOps kernel;
        kernel.table = {kA, kB9};
        ASSERT_TRUE(deploy_routes(kernel, path, {kA, kB}));
        const RouteTable table_before = kernel.table;
        const std::string lkg_before = testing::read_file(path);
        const std::string found_before = testing::read_file(found_path);
        const std::string target = here.file(refused_file);
        std::filesystem::create_directories(target + ".tmp/in-the-way");
        testing::RefusedRenames refused{target + ".tmp"};
        LogCapture logs;

        const auto failed = deploy_routes(kernel, path, {kA, kC});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, RouteError::Kind::Lkg);
        EXPECT_EQ(display_route_error(failed.error()),
                  target == found_path ? "Failed to record the routes found in the table in " + found_path +
                                             ": Is a directory (os error 21)"
                                       : "Is a directory (os error 21)");
        EXPECT_THAT(kernel.calls, ::testing::Contains("change 10.30.0.0/24 10.0.0.9"));
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAreArray(table_before));
        EXPECT_EQ(testing::read_file(path), lkg_before);
        EXPECT_EQ(testing::read_file(found_path), found_before);
        EXPECT_FALSE(std::filesystem::exists(routes_intent_path(path)));
        // The put-back was whole (what the refused move of the temporary logs aside).
        for (const auto& text : logs.texts()) {
            EXPECT_EQ(text.find("after a failed deploy"), std::string::npos) << text;
            EXPECT_EQ(text.find("kept for the next start"), std::string::npos) << text;
        }
    }
}

// A found record the daemon cannot use is moved aside, and what it held is unknown: the deploy
// takes the table's routes for its networks as found, and records them anew.
TEST_F(RoutesDeploy, UnusableFoundRecordIsMovedAside) {
    const std::string found_path = routes_found_path(lkg);
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string why;
    } cases[] = {
        {"garbage", [&] { dir.write("routes-found.json", "[{\"network\": \"10.2"); },
         "EOF while parsing a string at line 1 column 18"},
        {"unchecked route",
         [&] { dir.write("routes-found.json", R"([{"network": "-interface", "gateway": "10.0.0.1"}])"); },
         "Invalid route -interface via 10.0.0.1: network must be an IPv4 network in CIDR form without host bits"},
        {"not UTF-8", [&] { dir.write("routes-found.json", "[\xff]"); }, "stream did not contain valid UTF-8"},
        {"directory", [&] { std::filesystem::create_directories(found_path + "/inside"); },
         "found a directory, not a regular file"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(found_path.c_str(), 0600), 0); }, "found a fifo, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(found_path);
        std::filesystem::remove(lkg);
        testing::clear_moved_aside(found_path);
        c.plant();
        FakeRouteOps kernel;
        kernel.table = {kA};
        LogCapture logs;
        ASSERT_EQ(deploy_routes(kernel, lkg, {kA}),
                  "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1");
        const auto aside = testing::moved_aside(found_path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(logs.texts(), ::testing::Contains(testing::moved_aside_line(found_path, aside[0], c.why)));
        EXPECT_EQ(read_found_routes(found_path), std::vector<StaticRoute>{kA});
    }
}

// Routes found in the table are never forgotten through a damaged record: every kind of damage
// of the routes LKG and of the found record, met by a start or by a deploy, on a kernel with one
// route per network and on a multipath one (two paths replaced). An LKG that cannot be used leaves
// the found record as it is: the next deploy takes no route of the daemon's for found, and once a
// deploy drops the networks the hand routes' gateways come back. A found record that cannot be
// used is unknown: the start leaves the table as it is and fails naming the record; a deploy keeps
// every route the table holds for the networks the record may hold as found, so none is deleted.
// After a start over a damaged LKG, the deploys go on as they do after a deploy over it.
TEST_F(RoutesDeploy, DamagedRecordsForgetNoRouteFound) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    const StaticRoute kB8{kB.network, "10.0.0.8"};
    const struct {
        const char* name;
        bool multipath;
        std::vector<StaticRoute> by_hand;
    } kernels[] = {{"one path", false, {kB9}}, {"multipath", true, {kB9, kB8}}};
    auto damages = testing::unreadable_files("[\xff]");
    damages.push_back({"not JSON",
                       [](const std::string& path) {
                           std::filesystem::remove_all(path);
                           std::ofstream(path) << R"([{"network": "10.2)";
                       },
                       "EOF while parsing a string at line 1 column 18"});
    // FailedDeploy: a deploy that drops every network fails at the LKG's save, after the found
    // record was saved and the networks handed back.
    enum class Moment { Start, Deploy, FailedDeploy };
    for (const auto& k : kernels) {
        for (const bool found_damaged : {false, true}) {
            for (const auto& d : damages) {
                for (const Moment moment : {Moment::Start, Moment::Deploy, Moment::FailedDeploy}) {
                    SCOPED_TRACE(std::string(k.name) + ", " + (found_damaged ? "found record" : "LKG") + ": " + d.kind +
                                 (moment == Moment::Start    ? ", at a start"
                                  : moment == Moment::Deploy ? ", at a deploy"
                                                             : ", at a failed deploy"));
                    TempDir here;
                    const std::string path = here.file("last-known-good-routes.json");
                    const std::string found_path = routes_found_path(path);
                    FakeRouteOps kernel;
                    kernel.multipath = k.multipath;
                    kernel.table = k.by_hand;
                    ASSERT_TRUE(deploy_routes(kernel, path, {kA, kB}));
                    ASSERT_EQ(read_found_routes(found_path), k.by_hand);
                    const std::string found_before = testing::read_file(found_path);
                    const std::string damaged = found_damaged ? found_path : path;
                    d.make(damaged);
                    kernel.calls.clear();
                    if (moment == Moment::Start) {
                        const auto started = init_routes(kernel, path, "/bin/true");
                        ASSERT_TRUE(started) << started.error().message;
                        ASSERT_TRUE(*started);
                        const auto aside = testing::moved_aside(damaged);
                        if (found_damaged) {
                            ASSERT_EQ(aside.size(), 1u);
                            EXPECT_EQ(**started, "Record of the routes found in the table " + found_path +
                                                     " is unusable (" + d.reason + ") and was moved aside as " +
                                                     aside[0] +
                                                     ": the routes of the LKG's networks are left as they are and "
                                                     "kept as found");
                        } else {
                            EXPECT_EQ(testing::read_file(found_path), found_before);
                        }
                        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB));
                        EXPECT_EQ(kernel.calls, std::vector<std::string>{});
                        // A found record moved aside stays unknown at the next deploy by its mark
                        // (utils::move_aside), as for any record of the daemon's.
                        if (found_damaged) {
                            kernel.calls.clear();
                            const auto again = init_routes(kernel, path, "/bin/true");
                            ASSERT_TRUE(again);
                            EXPECT_EQ(*again, *started);
                            EXPECT_EQ(kernel.calls, std::vector<std::string>{});
                            kernel.calls.clear();
                        }
                    }
                    if (moment == Moment::FailedDeploy) {
                        {
                            testing::RefusedRenames refused{path + ".tmp"};
                            ASSERT_FALSE(deploy_routes(kernel, path, {kC}));
                        }
                        // The table is back as it was; what the record held is as known as it was.
                        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB));
                        if (found_damaged) {
                            EXPECT_FALSE(std::filesystem::exists(found_path));
                            const auto started = init_routes(kernel, path, "/bin/true");
                            ASSERT_TRUE(started);
                            EXPECT_THAT(started->value_or(""),
                                        ::testing::StartsWith("Record of the routes found in the table " + found_path +
                                                              " is unusable ("));
                        } else {
                            EXPECT_EQ(testing::read_file(found_path), found_before);
                        }
                        kernel.calls.clear();
                    }
                    if (!found_damaged) {
                        // The same list again: the daemon's own route is no route found.
                        ASSERT_EQ(deploy_routes(kernel, path, {kA, kB}),
                                  "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1");
                        EXPECT_EQ(read_found_routes(found_path), (k.by_hand + std::vector<StaticRoute>{kA}));
                        ASSERT_EQ(deploy_routes(kernel, path, {kC}), "Deploy routes done");
                        // The hand routes come back; the route whose LKG was lost is left as found.
                        EXPECT_THAT(kernel.table,
                                    ::testing::UnorderedElementsAreArray(k.by_hand + std::vector<StaticRoute>{kA, kC}));
                    } else {
                        ASSERT_TRUE(deploy_routes(kernel, path, {kC}));
                        // What the record held is unknown: the networks' routes stay as they are.
                        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB, kC));
                        EXPECT_THAT(kernel.calls, ::testing::Each(::testing::Not(::testing::StartsWith("delete"))));
                    }
                    EXPECT_FALSE(std::filesystem::exists(found_path));
                }
            }
        }
    }
}

TEST_F(RoutesDeploy, LkgWriteFailure) {
    // The intent can be recorded, the LKG cannot be saved (a directory that cannot be moved aside
    // stands where its temporary goes): the list is not kept in the kernel either, and the intent
    // goes.
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA}));
    std::filesystem::create_directories(lkg + ".tmp/in-the-way");
    testing::RefusedRenames refused{lkg + ".tmp"};
    const auto failed = deploy_routes(ops, lkg, {kB});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RouteError::Kind::Lkg);
    EXPECT_EQ(display_route_error(failed.error()), "Is a directory (os error 21)");
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{kA});
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));

    // Without a place for the intent nothing is touched.
    ops.calls.clear();
    const auto unrecorded = deploy_routes(ops, dir.file("missing/routes.json"), {kB});
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error().kind, RouteError::Kind::Lkg);
    EXPECT_EQ(display_route_error(unrecorded.error()),
              "Failed to record the routes being deployed: No such file or directory (os error 2)");
    EXPECT_TRUE(ops.calls.empty());
}

TEST_F(RoutesDeploy, IntentIsRecordedWhileTheKernelChanges) {
    EXPECT_EQ(routes_intent_path(kRoutesLkgPath), kRoutesIntentPath);
    EXPECT_EQ(routes_intent_path(lkg), dir.file("routes-intent.json"));
    // What the fake kernel sees of the intent at each call.
    struct Watching : FakeRouteOps {
        std::string intent;
        std::vector<std::string> seen;
        RouteStatus add_route(const StaticRoute& r, std::chrono::nanoseconds limit) override {
            seen.push_back(testing::read_file(intent));
            return FakeRouteOps::add_route(r, limit);
        }
    } kernel;
    kernel.intent = routes_intent_path(lkg);
    ASSERT_TRUE(deploy_routes(kernel, lkg, {kA, kB}));
    EXPECT_EQ(kernel.seen, std::vector<std::string>(2, write_routes_lkg_text({kA, kB})));
    EXPECT_FALSE(std::filesystem::exists(kernel.intent));

    kernel.seen.clear();
    kernel.fail = {"add 192.168.7.0/24 10.0.0.3"};
    ASSERT_FALSE(deploy_routes(kernel, lkg, {kC}));
    // The refused add, then the previous routes put back: all while the intent is there.
    EXPECT_EQ(kernel.seen, std::vector<std::string>(3, write_routes_lkg_text({kC})));
    EXPECT_FALSE(std::filesystem::exists(kernel.intent));
}

// Static routes in the cases of the intent record (tests/support/intent_record_cases.hpp).
struct RoutesRecord {
    using Host = FakeRouteOps;
    using Entry = StaticRoute;
    using Set = std::vector<StaticRoute>;
    static constexpr const char* lkg_name = "last-known-good-routes.json";
    static constexpr const char* intent_name = "routes-intent.json";

    static Entry entry(int i) { return std::vector<StaticRoute>{kA, kB, kC, {"10.40.0.0/16", "10.0.0.4"}}.at(i); }
    static Entry variant_of(const Entry& r) { return {r.network, "10.0.0.9"}; }
    static Entry foreign() { return {"172.16.0.0/12", "10.0.0.7"}; }
    static bool deploy(Host& host, const std::string& lkg, const Set& set, const utils::CommandBudget& budget) {
        return deploy_routes(host, lkg, set, budget).has_value();
    }
    static std::optional<std::string> start(Host& host, const std::string& lkg) {
        const auto outcome = init_routes(host, lkg, "/bin/true");
        EXPECT_TRUE(outcome) << outcome.error().message;  // start-up goes on
        return outcome ? *outcome : std::optional<std::string>("<start-up ended>");
    }
    static Set on_host(const Host& host) { return host.table; }
    static void put_on_host(Host& host, const Set& set) { host.table.insert(host.table.end(), set.begin(), set.end()); }
    static std::string create_call(const Entry& r) { return "add " + r.network + " " + r.gateway; }
    static std::string remove_call(const Entry& r) { return "delete " + r.network + " " + r.gateway; }
    static void refuse(Host& host, const std::string& call) {
        host.fail.insert(call);
        host.refused_delete = "route: writing to routing socket: Operation not permitted";
    }
    static std::string not_cleared_prefix() { return "Routes of an interrupted deploy not removed: "; }
    static std::string not_cleared(const Entry& r) {
        return not_cleared_prefix() + "Failed to delete route " + r.network + " via " + r.gateway +
               ": /sbin/route delete -net " + r.network + " " + r.gateway +
               " failed (code 1): route: writing to routing socket: Operation not permitted";
    }
    static std::string record_text(const Set& set) { return write_routes_lkg_text(set); }
    static void check_logs(LogCapture&) {}
};

}  // namespace
}  // namespace zelkor::routes

namespace zelkor::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Routes, IntentRecordCases, routes::RoutesRecord);
}  // namespace zelkor::testing

namespace zelkor::routes {
namespace {

// A deploy interrupted before any LKG was saved: every route of its intent goes at the next start.
TEST_F(RoutesDeploy, StartAfterAnInterruptedFirstDeployTakesOutItsRoutes) {
    const StaticRoute foreign = RoutesRecord::foreign();
    dir.write("routes-intent.json", write_routes_lkg_text({kB, kC}));
    ops.table = {foreign, kB};
    ASSERT_TRUE(init_routes(ops, lkg, "/bin/true"));
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{foreign});
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
}

// A record kept by a failed deploy is not lost to the next deploy: its routes beside the LKG go
// first, and what cannot go stays recorded after that deploy too.
TEST_F(RoutesDeploy, NextDeployTakesOverAKeptIntent) {
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA}));
    ops.stop_at = "delete 192.168.7.0/24 10.0.0.3";  // stopped while taking C out again
    ops.fail = {"add 10.30.0.0/24 10.0.0.2"};
    ASSERT_FALSE(deploy_routes(ops, lkg, {kC, kB}));
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{kC});
    ops.stopped = false;
    ops.stop_at.clear();
    ops.fail = {"delete 192.168.7.0/24 10.0.0.3"};
    ops.refused_delete = "route: writing to routing socket: Operation not permitted";
    ASSERT_TRUE(deploy_routes(ops, lkg, {kB}));
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAre(kB, kC));
    EXPECT_EQ(testing::read_file(routes_intent_path(lkg)), write_routes_lkg_text({kC}));

    ops.fail.clear();
    ASSERT_TRUE(deploy_routes(ops, lkg, {kB}));
    EXPECT_EQ(ops.table, std::vector<StaticRoute>{kB});
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
}

// Once the changes' time has gone nothing more is changed: the error names that time, which is
// the least any work has for a short list.
TEST_F(RoutesDeploy, ChangesOutOfTimeSayWhichTime) {
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA, kB}));
    ops.calls.clear();
    ops.hang_all = true;
    const auto failed = deploy_routes(ops, lkg, {kC}, ops.budget());
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_route_error(failed.error()), "Static routes deploy did not end within 60s");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "delete 10.30.0.0/24 10.0.0.2",
                                                   "add 10.20.0.0/16 10.0.0.1", "add 10.30.0.0/24 10.0.0.2"}));
}

// In a process of its own, as a stop lasts until the process ends: a stop that begins during a
// deploy ends its changes at once and gives the putting back what is left of its window (none
// here); each text names the time that work had, not the budget it would have had.
void stop_during_a_deploy(const std::string& lkg) {
    LogCapture logs;
    FakeRouteOps ops;
    const std::vector<StaticRoute> previous{{"10.1.0.0/24", "10.0.0.1"}, {"10.2.0.0/24", "10.0.0.1"}};
    std::vector<StaticRoute> next;
    for (int i = 0; i < 30; ++i) next.push_back({"10.3." + std::to_string(i) + ".0/24", "10.0.0.2"});
    if (!deploy_routes(ops, lkg, previous, ops.budget())) std::_Exit(2);
    // Every command takes a second: the stop begins seven seconds into the changes, whose budget
    // is 64 s (two deletes and 30 adds), and the put-back's would be 60 s.
    ops.slow = std::chrono::seconds(1);
    ops.stop_begins_at = "add 10.3.4.0/24 10.0.0.2";
    const auto failed = deploy_routes(ops, lkg, next, ops.budget());
    if (failed || display_route_error(failed.error()) != "Static routes deploy did not end within 7s") std::_Exit(3);
    for (const auto& e : logs.events()) {
        if (e.text == "Previous static routes not restored after a failed deploy: Static routes deploy did not end "
                      "within 0s") {
            std::_Exit(0);
        }
    }
    std::_Exit(4);
}

TEST_F(RoutesDeploy, CutByAStopTheTextsNameTheTimeTheWorkHad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_during_a_deploy(lkg), ::testing::ExitedWithCode(0), "");
}

// A long list on a slow host: every route command takes half a second, so replacing 1,000 routes
// takes some 1,000 s, and failing at the last one as long again to put the previous list back:
// each has the time its own commands need. The start-up restore is bounded the same way.
TEST_F(RoutesDeploy, LongListsOnASlowHostHaveTheirTime) {
    std::vector<StaticRoute> previous, next;
    for (int i = 0; i < 1000; ++i) {
        previous.push_back({"10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".0/24", "10.0.0.1"});
        next.push_back({"10." + std::to_string(200 + i / 250) + "." + std::to_string(i % 250) + ".0/24", "10.0.0.2"});
    }
    ops.slow = std::chrono::milliseconds(500);
    ASSERT_TRUE(deploy_routes(ops, lkg, previous, ops.budget()));
    ASSERT_EQ(deploy_routes(ops, lkg, next, ops.budget()), "Deploy routes done");
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAreArray(next));

    ops.fail = {"add " + previous.back().network + " 10.0.0.1"};
    LogCapture logs;
    const auto started = ops.now;
    const auto failed = deploy_routes(ops, lkg, previous, ops.budget());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RouteError::Kind::Add);
    EXPECT_GT(ops.now - started, std::chrono::seconds(1900));
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAreArray(next));
    EXPECT_FALSE(std::filesystem::exists(routes_intent_path(lkg)));
    for (const auto& e : logs.events()) EXPECT_LT(e.level, spdlog::level::err) << e.text;

    // Twice as slow, the restore of the list needs more than the ceiling and ends there.
    ops.fail.clear();
    ops.slow = std::chrono::seconds(1);
    const auto restore_started = ops.now;
    const auto outcome = init_routes(ops, lkg, "/bin/true", ops.budget());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "Failed to restore static routes: Static routes restore did not end within 1200s");
    EXPECT_LE(ops.now - restore_started, utils::kWorkCeiling + utils::kLeastCommandTime);
}

// A value quoted in a refusal is cut short, and a private key is never shown.
TEST(RouteValidation, QuotedValuesAreBounded) {
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
    const std::string long_text(100000, 'x');
    const struct {
        StaticRoute route;
        std::string shown;
    } cases[] = {
        {{key, "10.0.0.1"}, "Invalid route [private key withheld] via 10.0.0.1: network must be an IPv4 network in CIDR "
                            "form without host bits"},
        {{"10.20.0.0/16", key}, "Invalid route 10.20.0.0/16 via [private key withheld]: gateway must be an IPv4 address"},
        {{"10.20.0.0/16", "10.0.0.1" + key}, "Invalid route 10.20.0.0/16 via [private key withheld]: gateway must be an "
                                             "IPv4 address"},
        {{long_text, "10.0.0.1"}, "Invalid route " + std::string(128, 'x') + "...[99872 more bytes] via 10.0.0.1: network "
                                  "must be an IPv4 network in CIDR form without host bits"},
    };
    for (const auto& c : cases) {
        const auto refused = validate_routes({c.route});
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, c.shown);
    }
    TempDir dir;
    FakeRouteOps ops;
    const auto failed = deploy_routes(ops, dir.file("routes.json"), {{"10.20.0.0/16", key}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_route_error(failed.error()).find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(display_route_error(RouteError::add(key, long_text, refused("add"))).find("PRIVATE KEY"), std::string::npos);
    EXPECT_LT(display_route_error(RouteError::add(key, long_text, refused("add"))).size(), 512u);
}

TEST_F(RoutesDeploy, LkgIsReadStrictly) {
    const ReadCase cases[] = {
        {R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1", "network": "10.30.0.0/24"}])",
         "duplicate field `network` at line 1 column 62"},
        {"[\n  {\n    \"network\": \"10.20.0.0/16\",\n    \"gateway\": \"10.0.0.1\"\n  }\n]x",
         "trailing characters at line 6 column 2"},
        {"[] []", "trailing characters at line 1 column 4"},
        {R"([{"gateway": "10.0.0.1"}])", "missing field `network` at line 1 column 24"},
        {R"([["10.20.0.0/16"]])", "invalid length 1, expected struct StaticRoute with 2 elements at line 1 column 17"},
    };
    for (const auto& c : cases) {
        dir.write("last-known-good-routes.json", c.json);
        const auto read = read_routes_lkg(lkg);
        ASSERT_FALSE(read) << c.json;
        EXPECT_FALSE(read.error().not_found);
        EXPECT_EQ(read.error().text, c.error) << c.json;
    }
    dir.write("last-known-good-routes.json", write_routes_lkg_text({kA, kB}));
    EXPECT_EQ(read_routes_lkg(lkg), (std::vector<StaticRoute>{kA, kB}));
}

// What the start cannot use at the routes LKG (a directory, a fifo, a link, text that is not UTF-8)
// is moved aside, and the restore failed naming it and where it went, whichever read met it first:
// the restore's own, or the clean-up of a deploy's record left beside it. The routes in the table
// are left as they are, and the next deploy works.
TEST_F(RoutesDeploy, InitWithAnLkgMovedAsideLeavesTheTable) {
    for (const bool record_left : {false, true}) {
        for (const auto& c : testing::unreadable_files(R"([{"network": "10.20.0.0/16", "gateway": "caf)" "\xe9\"}]")) {
            SCOPED_TRACE(std::string(c.kind) + (record_left ? ", beside a record left" : ""));
            FakeRouteOps kernel;
            ASSERT_TRUE(deploy_routes(kernel, lkg, {kA, kB}));
            // A deploy cut short: one of its routes in the table (the LKG's too), one that never came to be.
            if (record_left) dir.write("routes-intent.json", write_routes_lkg_text({kA, kC}));
            testing::clear_moved_aside(lkg);
            c.make(lkg);
            kernel.calls.clear();
            const auto started = init_routes(kernel, lkg, "/bin/true");
            ASSERT_TRUE(started) << started.error().message;
            const auto aside = testing::moved_aside(lkg);
            ASSERT_EQ(aside.size(), 1u);
            std::string told = testing::lkg_moved_aside_text(lkg, aside[0], c.reason);
            // Which of the record's routes the LKG held is unknown: none is taken out.
            if (record_left) {
                told += "; Routes of an interrupted deploy not removed: " + lkg + " was moved aside as " + aside[0];
            }
            EXPECT_EQ(*started, told);
            EXPECT_EQ(kernel.table, (std::vector<StaticRoute>{kA, kB}));
            EXPECT_EQ(kernel.calls, std::vector<std::string>{});
            ASSERT_TRUE(deploy_routes(kernel, lkg, {kB}));
            EXPECT_EQ(read_routes_lkg(lkg), std::vector<StaticRoute>{kB});
        }
    }
}

// Both records damaged at a start: the status names each, the LKG first, and no route changes.
TEST_F(RoutesDeploy, InitNamesEachRecordMovedAside) {
    const StaticRoute kB9{kB.network, "10.0.0.9"};
    ops.table = {kB9};
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA, kB}));
    const std::string found_path = routes_found_path(lkg);
    std::filesystem::remove(lkg);
    std::filesystem::create_directory(lkg);
    dir.write("routes-found.json", "[\xff]");
    ops.calls.clear();
    const auto started = init_routes(ops, lkg, "/bin/true");
    ASSERT_TRUE(started);
    const auto lkg_aside = testing::moved_aside(lkg);
    const auto found_aside = testing::moved_aside(found_path);
    ASSERT_EQ(lkg_aside.size(), 1u);
    ASSERT_EQ(found_aside.size(), 1u);
    EXPECT_EQ(*started, testing::lkg_moved_aside_text(lkg, lkg_aside[0], "found a directory, not a regular file") +
                            "; Record of the routes found in the table " + found_path +
                            " is unusable (stream did not contain valid UTF-8) and was moved aside as " +
                            found_aside[0] +
                            ": the routes of the LKG's networks are left as they are and kept as found");
    EXPECT_EQ(ops.calls, std::vector<std::string>{});
    EXPECT_THAT(ops.table, ::testing::UnorderedElementsAre(kA, kB));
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
    // A path that cannot be examined at all reads the same.
    const auto unreachable = init_routes(ops, lkg, route + "/route");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "Route binary not found at " + route + "/route");
    ::chmod(route.c_str(), 0644);
    const auto not_exec = init_routes(ops, lkg, route);
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error().message, "Route binary is not executable: " + route);
}

}  // namespace
}  // namespace zelkor::routes
