#include "routes/deploy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "routes/ops.hpp"
#include "routes/validate.hpp"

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

// Records every call as "add NET GW" / "delete NET GW" and keeps the routing table as the kernel
// does: one route per network, an add of a present network and a delete of an absent one fail.
// The calls listed in `fail` fail and change nothing; those listed in `hang` (or every call, with
// `hang_all`) run until their time limit, which passes on the fake clock `now`.
class FakeRouteOps : public RouteOps {
public:
    std::vector<std::string> calls;
    std::set<std::string> fail;
    std::set<std::string> hang;
    bool hang_all = false;
    std::vector<StaticRoute> table;
    // What a delete listed in `fail` says (an absent route always says "No such process").
    std::string refused_delete = "route: writing to routing socket: No such process";
    utils::Deadline::Clock::time_point now{};
    std::vector<std::chrono::nanoseconds> limits;  // the limit each call was given
    std::string stop_at;                           // the call during which the daemon stops
    bool stopped = false;

    RouteStatus add_route(const StaticRoute& r, std::chrono::nanoseconds limit) override { return run("add", r, limit); }
    RouteStatus delete_route(const StaticRoute& r, std::chrono::nanoseconds limit) override {
        return run("delete", r, limit);
    }
    utils::Deadline deadline(std::chrono::nanoseconds budget) {
        return utils::Deadline(budget, [this] { return now; });
    }

private:
    RouteStatus run(const std::string& verb, const StaticRoute& r, std::chrono::nanoseconds limit) {
        const std::string call = verb + " " + r.network + " " + r.gateway;
        calls.push_back(call);
        limits.push_back(limit);
        const auto present =
            std::find_if(table.begin(), table.end(), [&](const StaticRoute& t) { return t.network == r.network; });
        const std::string args = verb + " -net " + r.network + " " + r.gateway;
        if (call == stop_at || stopped) {
            // The daemon is stopping: this command is killed, every later one refused.
            stopped = true;
            utils::CommandError e;
            e.kind = utils::CommandError::Kind::Spawn;
            e.program = kRoutePath;
            e.args = args;
            e.source_errno = ECANCELED;
            if (verb == "add") return tl::unexpected(RouteError::add(r.network, r.gateway, e));
            return tl::unexpected(RouteError::remove(r.network, r.gateway, e));
        }
        if (hang_all || hang.count(call)) {
            now += std::chrono::duration_cast<utils::Deadline::Clock::duration>(limit);
            utils::CommandError e;
            e.kind = utils::CommandError::Kind::Timeout;
            e.program = kRoutePath;
            e.args = args;
            e.secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            if (verb == "add") return tl::unexpected(RouteError::add(r.network, r.gateway, e));
            return tl::unexpected(RouteError::remove(r.network, r.gateway, e));
        }
        if (verb == "add") {
            if (fail.count(call) || present != table.end()) return tl::unexpected(RouteError::add(r.network, r.gateway, refused(args)));
            table.push_back(r);
        } else {
            if (fail.count(call) || present == table.end()) {
                return tl::unexpected(RouteError::remove(
                    r.network, r.gateway,
                    refused(args, present == table.end() ? "route: writing to routing socket: No such process"
                                                         : refused_delete)));
            }
            table.erase(present);
        }
        return {};
    }
};

struct ReadCase {
    const char* json;
    const char* error;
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

TEST_F(RoutesDeploy, PreviousRoutesThatFailTheChecksAreNotPutBack) {
    dir.write("last-known-good-routes.json", R"([{"network": "10.20.0.0/16", "gateway": "-interface"}])");
    ops.fail = {"add 192.168.7.0/24 10.0.0.3"};
    LogCapture logs;
    ASSERT_FALSE(deploy_routes(ops, lkg, {kB, kC}));
    EXPECT_EQ(ops.calls.back(), "delete 10.30.0.0/24 10.0.0.2");
    EXPECT_TRUE(ops.table.empty());
    EXPECT_THAT(logs.texts(), ::testing::Contains("Previous static routes not restored after a failed deploy: Invalid "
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

TEST_F(RoutesDeploy, LkgWriteFailure) {
    // The intent can be recorded, the LKG cannot be saved: the list is not kept in the kernel
    // either, and the intent goes.
    ASSERT_TRUE(deploy_routes(ops, lkg, {kA}));
    std::filesystem::create_directories(lkg + ".tmp/in-the-way");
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

// A deploy that never ended: the intent of {A9, B, C} is on disk, the LKG holds {A, B}. The
// kernel holds what the deploy did before it stopped, plus a route the daemon never added.
TEST_F(RoutesDeploy, StartAfterAnInterruptedDeployKeepsOnlyTheLkg) {
    const std::string route = dir.script("route", "exit 0");
    const StaticRoute kA9{"10.20.0.0/16", "10.0.0.9"};
    const StaticRoute kForeign{"172.16.0.0/12", "10.0.0.7"};
    const std::string intent = routes_intent_path(lkg);
    struct Case {
        const char* name;
        std::vector<StaticRoute> kernel;  // before the start
    };
    const Case cases[] = {
        {"killed after the second add", {kForeign, kA9, kB}},
        {"killed after the deletes", {kForeign}},
        {"killed after every add", {kForeign, kA9, kB, kC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("last-known-good-routes.json", write_routes_lkg_text({kA, kB}));
        dir.write("routes-intent.json", write_routes_lkg_text({kA9, kB, kC}));
        FakeRouteOps kernel;
        kernel.table = c.kernel;
        LogCapture logs;
        const auto outcome = init_routes(kernel, lkg, route);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, std::nullopt);
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kForeign, kA, kB));
        EXPECT_FALSE(std::filesystem::exists(intent));
        // Only the intent's routes and the LKG's are touched.
        for (const auto& call : kernel.calls) EXPECT_EQ(call.find("172.16.0.0/12"), std::string::npos) << call;
    }

    // No intent (a clean stop): the restore alone, as ever.
    dir.write("last-known-good-routes.json", write_routes_lkg_text({kA}));
    FakeRouteOps clean;
    clean.table = {kForeign, kC};
    ASSERT_TRUE(init_routes(clean, lkg, route));
    EXPECT_EQ(clean.calls, (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "add 10.20.0.0/16 10.0.0.1"}));
    EXPECT_THAT(clean.table, ::testing::UnorderedElementsAre(kForeign, kC, kA));

    // No LKG (the first deploy was interrupted): every route of the intent goes.
    std::filesystem::remove(lkg);
    dir.write("routes-intent.json", write_routes_lkg_text({kB, kC}));
    FakeRouteOps first;
    first.table = {kForeign, kB};
    ASSERT_TRUE(init_routes(first, lkg, route));
    EXPECT_EQ(first.table, std::vector<StaticRoute>{kForeign});
    EXPECT_FALSE(std::filesystem::exists(intent));
}

TEST_F(RoutesDeploy, StartThatCannotClearAnInterruptedDeployReportsIt) {
    const std::string route = dir.script("route", "exit 0");
    const std::string intent = routes_intent_path(lkg);
    dir.write("last-known-good-routes.json", write_routes_lkg_text({kA}));
    dir.write("routes-intent.json", write_routes_lkg_text({kB, kC}));
    FakeRouteOps kernel;
    kernel.table = {kB, kC};
    kernel.fail = {"delete 10.30.0.0/24 10.0.0.2"};
    kernel.refused_delete = "route: writing to routing socket: Operation not permitted";
    LogCapture logs;
    const auto outcome = init_routes(kernel, lkg, route);
    ASSERT_TRUE(outcome);  // start-up goes on
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome,
              "Routes of an interrupted deploy not removed: Failed to delete route 10.30.0.0/24 via 10.0.0.2: "
              "/sbin/route delete -net 10.30.0.0/24 10.0.0.2 failed (code 1): route: writing to routing socket: "
              "Operation not permitted");
    // The rest is done, and the intent stays for the next start.
    EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kB, kA));
    EXPECT_TRUE(std::filesystem::exists(intent));

    // An LKG that cannot be read: which routes are the LKG's is unknown, so none is deleted.
    dir.write("last-known-good-routes.json", "[{");
    FakeRouteOps unknown;
    unknown.table = {kB};
    const auto unread = init_routes(unknown, lkg, route);
    ASSERT_TRUE(unread && *unread);
    EXPECT_THAT(**unread, ::testing::HasSubstr("; Routes of an interrupted deploy not removed: " + lkg + ": "));
    EXPECT_EQ(unknown.table, std::vector<StaticRoute>{kB});
    EXPECT_TRUE(unknown.calls.empty());
}

// A deploy that fails and cannot put the previous list back whole (here: the daemon stops during
// it, so the running command is killed and every later one refused) keeps its record, and the
// next start takes out what the deploy left beside the LKG.
TEST_F(RoutesDeploy, UnfinishedPutBackKeepsTheIntentForTheNextStart) {
    const std::string route = dir.script("route", "exit 0");
    const std::string intent = routes_intent_path(lkg);
    const StaticRoute kD{"10.40.0.0/16", "10.0.0.4"};
    const struct {
        const char* name;
        std::string stop_at;                // the daemon stops during this call
        std::set<std::string> fail;         // or these fail
        std::vector<StaticRoute> left;      // what the kernel holds after the failed deploy
    } cases[] = {
        {"stopped during an add", "add 10.40.0.0/16 10.0.0.4", {}, {kC}},
        {"stopped while putting back", "add 10.20.0.0/16 10.0.0.1", {"add 10.40.0.0/16 10.0.0.4"}, {}},
        {"put back refused", "", {"add 10.40.0.0/16 10.0.0.4", "delete 192.168.7.0/24 10.0.0.3"}, {kC, kA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(intent);
        dir.write("last-known-good-routes.json", write_routes_lkg_text({kA}));
        FakeRouteOps kernel;
        kernel.table = {kA};
        kernel.stop_at = c.stop_at;
        kernel.fail = c.fail;
        kernel.refused_delete = "route: writing to routing socket: Operation not permitted";
        LogCapture logs;
        ASSERT_FALSE(deploy_routes(kernel, lkg, {kC, kD}));
        EXPECT_EQ(kernel.table, c.left);
        ASSERT_TRUE(std::filesystem::exists(intent));
        EXPECT_EQ(testing::read_file(intent), write_routes_lkg_text({kC, kD}));

        // The next start: C goes, A comes back, the record goes.
        kernel.stopped = false;
        kernel.stop_at.clear();
        kernel.fail.clear();
        const auto outcome = init_routes(kernel, lkg, route);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, std::nullopt);
        EXPECT_EQ(kernel.table, std::vector<StaticRoute>{kA});
        EXPECT_FALSE(std::filesystem::exists(intent));
    }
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

// A route program that hangs holds a deploy and its putting back to one deadline, not to the
// command time-out once per command; the changes leave a third of it to the putting back.
TEST_F(RoutesDeploy, HungRouteCommandsEndWithinTheDeadline) {
    const std::string route = dir.script("route", "exit 0");
    const std::string intent = routes_intent_path(lkg);
    const auto budget = std::chrono::seconds(6);
    const struct {
        const char* name;
        bool hang_all;
        std::set<std::string> hang;
        std::vector<StaticRoute> left;  // the kernel after the deploy
        bool intent_kept;
    } cases[] = {
        {"every route command hangs", true, {}, {kA, kB}, true},
        {"the new route's add hangs", false, {"add 192.168.7.0/24 10.0.0.3"}, {kA, kB}, false},
        {"the put back hangs", false, {"add 192.168.7.0/24 10.0.0.3", "add 10.20.0.0/16 10.0.0.1"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(intent);
        dir.write("last-known-good-routes.json", write_routes_lkg_text({kA, kB}));
        FakeRouteOps kernel;
        kernel.table = {kA, kB};
        kernel.hang_all = c.hang_all;
        kernel.hang = c.hang;
        const auto started = kernel.now;
        LogCapture logs;
        const auto failed = deploy_routes(kernel, lkg, {kC}, kernel.deadline(budget));
        ASSERT_FALSE(failed);
        EXPECT_LE(kernel.now - started, budget);
        for (const auto limit : kernel.limits) EXPECT_GT(limit, std::chrono::nanoseconds::zero());
        EXPECT_EQ(kernel.table, c.left);
        EXPECT_EQ(std::filesystem::exists(intent), c.intent_kept);

        kernel.hang_all = false;
        kernel.hang.clear();
        ASSERT_TRUE(init_routes(kernel, lkg, route));
        EXPECT_THAT(kernel.table, ::testing::UnorderedElementsAre(kA, kB));
        EXPECT_FALSE(std::filesystem::exists(intent));
    }
    // Nothing left to run once the changes' part of the deadline has gone: the error says so.
    FakeRouteOps slow;
    slow.hang_all = true;
    dir.write("last-known-good-routes.json", write_routes_lkg_text({kA, kB}));
    const auto failed = deploy_routes(slow, lkg, {kC}, slow.deadline(budget));
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_route_error(failed.error()), "Static routes deploy did not end within 6s");
    EXPECT_EQ(slow.calls, (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "add 10.20.0.0/16 10.0.0.1"}));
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
