// Host networking on the running daemon: static routes with a failing route command and its
// retry, interface counters, HA with a failing ifconfig (first set, and over a running set, which
// comes back, also for 16 vhids on a slow host), the HA status, the CARP demotion tracker
// following an uplink and giving its demotion back at SIGTERM, a restart restoring routes and HA,
// a stop during a routes deploy
// whose record the next start clears, a record on an interface gone by the next start, stops
// while a failed deploy puts the previous routes or HA set back, refusals that quote no key and
// no password, an HA request tracking thousands of uplinks, which asks the host once, a routes
// deploy over a damaged LKG with the routes already in the table, one over a network routed
// through another gateway (one path left, and the old one alone when the deploy fails), routes
// found in the table that a later deploy drops (on a one-path and a multipath kernel), the routes
// records damaged between two runs (and the table of every damage at every moment, up to a deploy
// that drops what was found), and a kill during a routes deploy over a route added by hand (one
// the deploy wants as it is, and one it replaces).

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/moved_aside.hpp"
#include "../support/unreadable_file.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

constexpr const char* kPassword = "Zq7-carp-secret";

class HostNetworkingE2e : public EdgeTest {
protected:
    // The reply's message, or {"code", "message"} for an error.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        last_body = c.reply->body;
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) return body["result"]["data"]["message"];
        return {{"code", body["error"]["code"]}, {"message", body["error"]["message"]}};
    }

    nlohmann::json host_state(const std::string& name) const {
        std::ifstream in(daemon->state_dir() + "/" + name);
        if (!in) return nullptr;
        return nlohmann::json::parse(in);
    }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(daemon->state_dir() + "/" + name) << text;
    }

    // A kernel that keeps one path a network or several, and the hand routes its table holds: one
    // a deploy of routes(2) wants as it is (10.20.0.0/16), one it replaces (10.30.0.0/24, two paths
    // on the multipath kernel).
    struct HandRouteKernel {
        const char* name;
        const char* multipath;  // net.route.multipath
        const char* by_hand;
    };
    static constexpr HandRouteKernel kHandRouteKernels[] = {
        {"one path", "0",
         R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}, {"network": "10.30.0.0/24", "gateway": "10.0.0.9"}])"},
        {"multipath", "1",
         R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}, {"network": "10.30.0.0/24", "gateway": "10.0.0.9"},
             {"network": "10.30.0.0/24", "gateway": "10.0.0.8"}])"},
    };

    // The daemon serves on a kernel that keeps one path a network ("0") or several ("1"), is
    // bootstrapped, and the table holds `by_hand`, routes set by hand.
    void serve_on_a_kernel_with(const std::string& multipath, const nlohmann::json& by_hand) {
        ASSERT_TRUE(serve());
        auto sysctls = host_state("sysctl.json");
        if (sysctls.is_null()) sysctls = nlohmann::json::object();
        sysctls["net.route.multipath"] = multipath;
        put("sysctl.json", sysctls.dump());
        bootstrap();
        put("routes.json", by_hand.dump());
    }

    void bootstrap(const std::optional<nlohmann::json>& routes = std::nullopt) {
        auto p = J(R"({"policy": {"incarnation": 1, "default_policy": "block", "default_log": false,
            "tcp_strict": false, "rules": []}, "routes_incarnation": 1})");
        if (routes) p["routes"] = *routes;
        ASSERT_EQ(rpc("edge-bootstrap", p), "Bootstrap done") << daemon->describe();
    }

    // The files directly under the running daemon's /var/zelkor whose names start with `prefix`,
    // by their path there: what a restart finds again once they are seeded.
    std::map<std::string, std::string> var_zelkor_files(const std::string& prefix = "") const {
        std::map<std::string, std::string> kept;
        const std::string dir = "/proc/" + std::to_string(daemon->pid()) + "/root/var/zelkor";
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            if (!e.is_regular_file() || name.rfind(prefix, 0) != 0) continue;
            std::ifstream in(e.path(), std::ios::binary);
            kept["/var/zelkor/" + name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return kept;
    }

    // Starts the daemon again in a new stand-in host with `kept` as its /var/zelkor (the stand-ins'
    // routes and CARP addresses stay as they were), and waits until it serves.
    ::testing::AssertionResult start_again_with(const std::map<std::string, std::string>& kept) {
        for (const auto& [path, text] : kept) daemon->seed(path, text);
        if (!daemon->restart()) return ::testing::AssertionFailure() << "no restart: " << daemon->describe();
        if (!daemon->wait_for("Starting main loop")) return ::testing::AssertionFailure() << daemon->describe();
        if (!controller->next_bootstrap_request(daemon->edge_id())) {
            return ::testing::AssertionFailure() << "no bootstrap request";
        }
        return ::testing::AssertionSuccess();
    }

    // Serves on em0 to em3 with the set of ha(1) applied; `running` gets the host's CARP and
    // pfsync state then.
    void serve_with_a_running_ha_set(nlohmann::json& running, const std::string& log_level = "debug");

    // Stops the daemon (SIGTERM) while the deploy in flight puts the previous configuration back,
    // its first step held: once the drain has begun, `released` takes the place of the failure
    // rules, and the steps after the held one hang. The drain runs out; the step of the put-back
    // running then is not ended with it (the drain's end cuts forward work only) but goes on into
    // the stop's window, and only once the window has ended what still hung does the daemon say
    // it has stopped. Nothing is logged and no host program runs after that line. `late_steps`
    // are steps that start only after the drain began: each ends within the window, at its own
    // time limit or at the window's end (or is left out), never refused as one started after it.
    void stop_while_putting_back(const std::string& released, const std::vector<std::string>& late_steps) {
        daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->wait_for("Shutdown requested, draining ")) << daemon->describe();
        daemon->fail_on_host(released);
        ASSERT_TRUE(daemon->wait_for("Daemon has stopped", 1, std::chrono::seconds(120))) << daemon->describe();
        const std::size_t calls_at_stop = daemon->calls().size();
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
        EXPECT_TRUE(daemon->in_order({"Shutdown requested, draining ",
                                      "Drain timed out, aborting remaining handlers", "Main loop exited normally",
                                      "Stopping: 1 command(s) putting a previous configuration back go on, 10s at most",
                                      "Daemon has stopped"}));
        EXPECT_EQ(daemon->count("Stopping: 1 running command(s) ended"), 0u) << daemon->describe();
        EXPECT_EQ(daemon->texts().back(), "Daemon has stopped") << daemon->describe();
        EXPECT_EQ(daemon->calls().size(), calls_at_stop);
        for (const auto& line : daemon->texts()) {
            for (const auto& step : late_steps) {
                // A step ended by the window's end was killed, not refused: it had started.
                EXPECT_FALSE(line.find(step) != std::string::npos && line.find("Operation canceled") != std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(daemon->err(), "");
    }

    std::string last_body;
};

nlohmann::json routes(std::uint64_t incarnation) {
    return {{"incarnation", incarnation},
            {"routes", J(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"},
                             {"network": "10.30.0.0/24", "gateway": "10.0.0.2"},
                             {"network": "10.40.0.0/24", "gateway": "10.0.0.3"}])")}};
}

TEST_F(HostNetworkingE2e, RoutesFailingMidwayThenRetriedAndCounters) {
    ASSERT_TRUE(serve());
    const auto bootstrap_routes = J(R"([{"network": "192.168.50.0/24", "gateway": "10.0.0.9"},
                                        {"network": "10.20.0.0/16", "gateway": "10.0.0.1"}])");
    bootstrap(bootstrap_routes);
    EXPECT_EQ(host_state("routes.json"), bootstrap_routes);

    daemon->fail_on_host("route-add 10.30.0.0/24 1 route: writing to routing socket: Network is unreachable\n");
    const auto failed = rpc("edge-deploy-static-routes", routes(2));
    EXPECT_EQ(failed["code"], -1) << last_body;
    EXPECT_THAT(failed["message"].get<std::string>(),
                ::testing::StartsWith("Failed to add route 10.30.0.0/24 via 10.0.0.2: /sbin/route add -net 10.30.0.0/24 "
                                      "10.0.0.2 failed (code 1): route: writing to routing socket: Network is unreachable"));
    // The table holds the bootstrap's routes again, what the last good deploy left and what a
    // restart would restore; 10.20.0.0/16, in both lists, stays as this call added it.
    EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(bootstrap_routes));
    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"]["state"], "FAILURE");

    daemon->fail_on_host("");
    EXPECT_EQ(rpc("edge-deploy-static-routes", routes(2)), "Deploy routes done") << last_body;
    EXPECT_EQ(host_state("routes.json").size(), 3u);
    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"], J(R"({"incarnation": 2, "state": "SUCCESS"})"));

    // Names netstat cuts to five characters without -W (vtnet0 and vtnet1 both "vtnet", em0.100
    // "em0.1"), and one it stars as down: each comes back whole with its own counters.
    put("interfaces.json", R"({"em0": {"ipkts": 10, "idrop": 1, "ibytes": 1000, "opkts": 20, "obytes": 2000},
                              "lo0": {"mtu": 16384}, "vtnet0": {"ipkts": 123456}, "vtnet1": {"ipkts": 7},
                              "em0.100": {"opkts": 5}, "em1": {"up": false, "ibytes": 9}})");
    const auto zero = J(R"({"dropped": 0, "rx_bytes": 0, "rx_pkts": 0, "tx_bytes": 0, "tx_pkts": 0})");
    auto with = [&](const char* key, int value) {
        auto c = zero;
        c[key] = value;
        return c;
    };
    EXPECT_EQ(rpc("edge-get-stats"),
              nlohmann::json({{"interfaces",
                               {{"em0", J(R"({"dropped": 1, "rx_bytes": 1000, "rx_pkts": 10, "tx_bytes": 2000,
                                            "tx_pkts": 20})")},
                                {"lo0", zero},
                                {"vtnet0", with("rx_pkts", 123456)},
                                {"vtnet1", with("rx_pkts", 7)},
                                {"em0.100", with("tx_pkts", 5)},
                                {"em1", with("rx_bytes", 9)}}}}));
}

nlohmann::json ha(std::uint64_t incarnation) {
    auto p = J(R"({"failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2", "syncpeer": "10.9.9.2"},
        "carp": [{"vhid": 1, "iface": "em0", "vip": "10.0.0.10/24", "advskew": 0},
                 {"vhid": 2, "iface": "em0", "vip": "10.0.1.10/24", "advskew": 100},
                 {"vhid": 3, "iface": "em3", "vip": "10.0.3.10/24", "advskew": 0}],
        "uplink_track": ["em1"]})");
    for (auto& v : p["carp"]) v["pass"] = kPassword;
    p["incarnation"] = incarnation;
    return p;
}

void HostNetworkingE2e::serve_with_a_running_ha_set(nlohmann::json& running, const std::string& log_level) {
    EdgeDaemonOptions options;
    options.log_level = log_level;
    ASSERT_TRUE(serve(options));
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();
    ASSERT_EQ(rpc("edge-deploy-ha", ha(1)), "Deploy HA done") << last_body;
    running = host_state("ifconfig.json");
}

// A preemptive set of the given vhids on em3 (VIP 10.0.{vhid}.10/24), without a syncpeer.
nlohmann::json ha_on_em3(std::uint64_t incarnation, const std::vector<int>& vhids) {
    nlohmann::json p = {{"incarnation", incarnation}, {"failover_mode", "PREEMPTIVE"}, {"pfsync", {{"syncdev", "em2"}}}};
    for (const int v : vhids) {
        p["carp"].push_back({{"vhid", v}, {"iface", "em3"}, {"vip", "10.0." + std::to_string(v) + ".10/24"},
                             {"advskew", 0}, {"pass", kPassword}});
    }
    return p;
}

TEST_F(HostNetworkingE2e, HaDeployStatusFailureAndDemotionTracker) {
    EdgeDaemonOptions options;
    options.log_level = "trace";
    ASSERT_TRUE(serve(options));
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();

    EXPECT_EQ(rpc("edge-get-ha-status"), J(R"({"code": -102, "message": "HA not available"})"));

    // vhid 2 fails: vhid 1 of this call is removed again, vhid 3 never created.
    daemon->fail_on_host("ifconfig em0?vhid?2?* 1 ifconfig: SIOCAIFADDR: bad pass " + std::string(kPassword) + "\n");
    const auto failed = rpc("edge-deploy-ha", ha(1));
    ASSERT_TRUE(failed.is_object()) << last_body << daemon->describe();
    EXPECT_EQ(failed["code"], -1) << last_body;
    EXPECT_EQ(failed["message"],
              "ifconfig em0 vhid 2 advskew 100 advbase 1 pass *** alias 10.0.1.10/24: failed (code 1): ifconfig: "
              "SIOCAIFADDR: bad pass ***");
    EXPECT_EQ(host_state("ifconfig.json")["carp"]["em0"], nlohmann::json::array());
    const auto status = rpc("edge-get-status");
    EXPECT_EQ(status["services"]["ha"]["state"], "FAILURE");
    EXPECT_EQ(status["services"]["ha"]["error"], failed["message"]);

    daemon->fail_on_host("");
    EXPECT_EQ(rpc("edge-deploy-ha", ha(2)), "Deploy HA done") << last_body;
    const auto ifc = host_state("ifconfig.json");
    EXPECT_EQ(ifc["carp"]["em0"].size(), 2u);
    EXPECT_EQ(ifc["carp"]["em3"][0]["vip"], "10.0.3.10/24");
    EXPECT_EQ(ifc["pfsync"], J(R"({"syncdev": "em2", "syncpeer": "10.9.9.2", "up": true})"));
    EXPECT_EQ(host_state("sysctl.json")["net.inet.carp.preempt"], "1");

    put("carp-states.json", R"({"2": "BACKUP"})");
    EXPECT_EQ(rpc("edge-get-ha-status"),
              J(R"({"carp": [{"advskew": 0, "iface": "em0", "state": "MASTER", "vhid": 1},
                             {"advskew": 100, "iface": "em0", "state": "BACKUP", "vhid": 2},
                             {"advskew": 0, "iface": "em3", "state": "MASTER", "vhid": 3}],
                    "consolidated": "MIXED", "demotion": 0,
                    "pfsync": {"state_count": 0, "syncdev": "em2", "syncpeer": "10.9.9.2"}})"));

    // The uplink goes down, then comes back.
    put("interfaces.json", R"({"em0": {}, "em1": {"carrier": false}, "em2": {}, "em3": {}})");
    ASSERT_TRUE(daemon->wait_for("CARP demotion contribution 0 -> 240 (down: [\"em1\"])"));
    EXPECT_EQ(host_state("sysctl.json")["net.inet.carp.demotion"], "240");
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    ASSERT_TRUE(daemon->wait_for("CARP demotion contribution 240 -> 0 (down: [])"));

    // Down again, then a graceful stop gives the demotion back.
    put("interfaces.json", R"({"em0": {}, "em1": {"up": false}, "em2": {}, "em3": {}})");
    ASSERT_TRUE(daemon->wait_for("CARP demotion contribution 0 -> 240", 2));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
    EXPECT_EQ(host_state("sysctl.json")["net.inet.carp.demotion"], "0");

    // The password was never shown, at any level.
    EXPECT_EQ(daemon->out().find(kPassword), std::string::npos) << daemon->describe();
    EXPECT_EQ(daemon->err().find(kPassword), std::string::npos);
}

// A request tracking thousands of uplinks is answered after one look at the host's interfaces,
// refused or applied; one refused on its own account asks the host nothing.
TEST_F(HostNetworkingE2e, ThousandsOfTrackedUplinksAskTheHostOnce) {
    ASSERT_TRUE(serve());
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();
    const std::vector<std::vector<std::string>> listing = {{"ifconfig", "-l"}};
    const auto with_uplinks = [](std::uint64_t incarnation, std::size_t missing_at) {
        auto p = ha(incarnation);
        p["uplink_track"] = nlohmann::json::array();
        for (std::size_t j = 0; j < 3000; ++j) {
            p["uplink_track"].push_back(j == missing_at ? "em9" : j % 2 ? "em1" : "em2");
        }
        return p;
    };
    auto refused_alone = with_uplinks(1, 2999);
    refused_alone["carp"][0]["vhid"] = 0;
    const struct {
        const char* name;
        nlohmann::json params;
        nlohmann::json reply;
        std::vector<std::vector<std::string>> asked;  // its ifconfig calls before the first change
    } cases[] = {
        {"refused on its own", refused_alone, "HA validation failed: carp[0]: vhid must be in 1..=255", {}},
        {"an uplink missing", with_uplinks(2, 2999),
         "HA validation failed: uplink_track[2999]: interface em9 does not exist", listing},
        {"applied", with_uplinks(3, 3000), "Deploy HA done", listing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = daemon->calls().size();
        const auto reply = rpc("edge-deploy-ha", c.params);
        EXPECT_EQ(reply.is_object() ? reply["message"] : reply, c.reply) << last_body;
        const auto calls = daemon->calls();
        std::vector<std::vector<std::string>> asked;
        for (std::size_t i = mark; i < calls.size() && calls[i].at(0) != "kldload"; ++i) {
            if (calls[i].at(0) == "ifconfig") asked.push_back(calls[i]);
        }
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(HostNetworkingE2e, HaFailureOverARunningSetPutsThatSetBack) {
    nlohmann::json running;
    ASSERT_NO_FATAL_FAILURE(serve_with_a_running_ha_set(running, "trace"));
    const auto running_status = rpc("edge-get-ha-status");
    ASSERT_EQ(running["carp"]["em0"].size(), 2u) << running.dump();

    // Another set: vhid 1 changed, two new vhids on em3, no syncpeer, not preemptive. Its second
    // new vhid fails, after vhid 1 and vhid 4 of this call are in place.
    const std::string next_password = "Pw4-next-secret";
    auto next = J(R"({"incarnation": 2, "failover_mode": "NON_PREEMPTIVE", "pfsync": {"syncdev": "em2"},
        "carp": [{"vhid": 1, "iface": "em0", "vip": "10.0.0.10/24", "advskew": 50},
                 {"vhid": 4, "iface": "em3", "vip": "10.0.4.10/24", "advskew": 0},
                 {"vhid": 5, "iface": "em3", "vip": "10.0.5.10/24", "advskew": 0}]})");
    for (auto& v : next["carp"]) v["pass"] = next_password;
    daemon->fail_on_host("ifconfig em3?vhid?5?* 1 ifconfig: SIOCAIFADDR: bad pass " + next_password + "\n");
    const auto failed = rpc("edge-deploy-ha", next);
    const std::string failed_body = last_body;
    ASSERT_TRUE(failed.is_object()) << last_body << daemon->describe();
    EXPECT_EQ(failed["code"], -1) << last_body;
    EXPECT_EQ(failed["message"],
              "ifconfig em3 vhid 5 advskew 0 advbase 1 pass *** alias 10.0.5.10/24: failed (code 1): ifconfig: "
              "SIOCAIFADDR: bad pass ***");

    // The host is back at the set of the LKG: its aliases with their own passwords and skews,
    // its syncpeer, its preemption switch.
    EXPECT_EQ(host_state("ifconfig.json"), running) << daemon->describe();
    EXPECT_EQ(host_state("sysctl.json")["net.inet.carp.preempt"], "1");
    EXPECT_TRUE(daemon->in_order({"Restoring the previous HA configuration from /var/zelkor/last-known-good-ha.json "
                                  "after a failed apply: ifconfig em3 vhid 5",
                                  "Previous HA configuration restored: 3 vhid(s)"}))
        << daemon->describe();
    const auto status = rpc("edge-get-status")["services"]["ha"];
    EXPECT_EQ(status["state"], "FAILURE");
    EXPECT_EQ(status["error"], failed["message"]);
    EXPECT_EQ(rpc("edge-get-ha-status"), running_status);

    for (const std::string& secret : {std::string(kPassword), next_password}) {
        EXPECT_EQ(daemon->out().find(secret), std::string::npos) << daemon->describe();
        EXPECT_EQ(daemon->err().find(secret), std::string::npos);
        EXPECT_EQ(failed_body.find(secret), std::string::npos);
    }
}

// A set of 16 vhids over a running one of 16, on a host where every ifconfig is slow, fails at its
// last alias: the running set comes back whole, with time of its own for that, and no command of
// the apply or of its putting back is cut short.
TEST_F(HostNetworkingE2e, SixteenVhidsOnASlowHostFailingAtTheLastComeBackWhole) {
    ASSERT_TRUE(serve());
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();
    std::vector<int> vhids;
    for (int v = 1; v <= 16; ++v) vhids.push_back(v);
    ASSERT_EQ(rpc("edge-deploy-ha", ha_on_em3(1, vhids)), "Deploy HA done") << last_body;
    const auto running = host_state("ifconfig.json");

    auto next = ha_on_em3(2, vhids);
    for (auto& v : next["carp"]) v["advskew"] = 100;
    daemon->fail_on_host("ifconfig em3?vhid?16?advskew?100?* 1 ifconfig: SIOCAIFADDR: Invalid argument\n"
                         "ifconfig * wait=0.05\n");
    const auto failed = rpc("edge-deploy-ha", next);
    ASSERT_TRUE(failed.is_object()) << last_body << daemon->describe();
    EXPECT_EQ(failed["message"],
              "ifconfig em3 vhid 16 advskew 100 advbase 1 pass *** alias 10.0.16.10/24: failed (code 1): ifconfig: "
              "SIOCAIFADDR: Invalid argument");
    EXPECT_EQ(host_state("ifconfig.json"), running) << daemon->describe();
    EXPECT_TRUE(daemon->wait_for("Previous HA configuration restored: 16 vhid(s)")) << daemon->describe();
    EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/ha-intent.json"));
    for (const auto& line : daemon->texts()) EXPECT_EQ(line.find("timed out after"), std::string::npos) << line;
}

TEST_F(HostNetworkingE2e, RestartOnTheSameHostRestoresRoutesAndHa) {
    EdgeDaemonOptions options;
    options.log_level = "trace";
    ASSERT_TRUE(serve(options));
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();
    ASSERT_EQ(rpc("edge-deploy-static-routes", routes(2)), "Deploy routes done") << last_body;
    ASSERT_EQ(rpc("edge-deploy-ha", ha(1)), "Deploy HA done") << last_body;
    const auto deployed_status = rpc("edge-get-ha-status");
    ASSERT_EQ(deployed_status["carp"].size(), 3u) << deployed_status.dump();
    const auto route_table = host_state("routes.json");
    const auto carp_pfsync = host_state("ifconfig.json");
    const auto sysctls = host_state("sysctl.json");
    ASSERT_EQ(route_table.size(), 3u);

    // What /var/zelkor holds survives the restart; the private directories of the run do not.
    const auto kept = var_zelkor_files("last-known-good-");
    ASSERT_TRUE(kept.count("/var/zelkor/last-known-good-routes.json"));
    ASSERT_TRUE(kept.count("/var/zelkor/last-known-good-ha.json"));

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    const std::size_t calls_before = daemon->calls().size();
    ASSERT_TRUE(start_again_with(kept));

    EXPECT_TRUE(daemon->in_order({"PF is ready", "Restored 3 static routes from LKG", "Static routes initialized",
                                  "Restored HA configuration from LKG: 3 vhid(s)", "DNS forwarder initialized"}));
    // The routes were in the kernel already: each is deleted first, then added again.
    const auto calls = daemon->calls();
    std::vector<std::vector<std::string>> since(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
    // What changes the host: the listings the tracker and the status read are left out.
    std::vector<std::vector<std::string>> route_calls, ha_calls;
    for (const auto& c : since) {
        if (c[0] == "route") route_calls.push_back(c);
        const bool sets_sysctl = c[0] == "sysctl" && c.size() == 2 && starts_with(c[1], "net.inet.carp.") &&
                                 c[1].find('=') != std::string::npos;
        if ((c[0] == "ifconfig" && c.size() > 2) || (c[0] == "kldload" && c.back() != "pf") || sets_sysctl) {
            ha_calls.push_back(c);
        }
    }
    using Args = std::vector<std::string>;
    EXPECT_EQ(route_calls, (std::vector<Args>{{"route", "delete", "-net", "10.20.0.0/16", "10.0.0.1"},
                                              {"route", "add", "-net", "10.20.0.0/16", "10.0.0.1"},
                                              {"route", "delete", "-net", "10.30.0.0/24", "10.0.0.2"},
                                              {"route", "add", "-net", "10.30.0.0/24", "10.0.0.2"},
                                              {"route", "delete", "-net", "10.40.0.0/24", "10.0.0.3"},
                                              {"route", "add", "-net", "10.40.0.0/24", "10.0.0.3"}}));
    // The aliases of the kept set are removed (as the previous set, then as the new one), pfsync
    // is set again and the aliases come back.
    const Args remove1{"ifconfig", "em0", "inet", "10.0.0.10/24", "-alias"};
    const Args remove2{"ifconfig", "em0", "inet", "10.0.1.10/24", "-alias"};
    const Args remove3{"ifconfig", "em3", "inet", "10.0.3.10/24", "-alias"};
    EXPECT_EQ(ha_calls,
              (std::vector<Args>{
                  {"kldload", "carp"},
                  {"kldload", "pfsync"},
                  remove1, remove2, remove3, remove1, remove2, remove3,
                  {"ifconfig", "pfsync0", "syncdev", "em2"},
                  {"ifconfig", "pfsync0", "syncpeer", "10.9.9.2"},
                  {"ifconfig", "pfsync0", "up"},
                  {"ifconfig", "em0", "vhid", "1", "advskew", "0", "advbase", "1", "pass", kPassword, "alias", "10.0.0.10/24"},
                  {"ifconfig", "em0", "vhid", "2", "advskew", "100", "advbase", "1", "pass", kPassword, "alias", "10.0.1.10/24"},
                  {"ifconfig", "em3", "vhid", "3", "advskew", "0", "advbase", "1", "pass", kPassword, "alias", "10.0.3.10/24"},
                  {"sysctl", "net.inet.carp.preempt=1"},
              }));
    EXPECT_EQ(host_state("routes.json"), route_table);
    EXPECT_EQ(host_state("ifconfig.json"), carp_pfsync);
    EXPECT_EQ(host_state("sysctl.json"), sysctls);

    // The controller still has to bootstrap the new run before it asks anything.
    EXPECT_EQ(rpc("edge-get-ha-status"), J(R"({"code": -22, "message": "Bootstrap is not done yet"})"));
    bootstrap();
    EXPECT_EQ(rpc("edge-get-ha-status"), deployed_status);
    // A successful restore leaves no component status: the controller sees neither as deployed
    // by this run, and nothing as failed.
    const auto services = rpc("edge-get-status")["services"];
    EXPECT_FALSE(services.contains("routes")) << services.dump();
    EXPECT_FALSE(services.contains("ha")) << services.dump();
    EXPECT_EQ(daemon->out().find(kPassword), std::string::npos) << daemon->describe();
}

// At a restart the routes LKG and the HA LKG hold text that is not UTF-8, or are directories (one
// of each, then the other way round): each is moved aside, and "routes" and "ha" fail naming it
// and where it went. The routes in the table and the CARP aliases are left as they are: no route
// or alias command runs. The next deploys work, and both are a success again.
TEST_F(HostNetworkingE2e, DamagedLkgsAreToldAndTheHostLeftAsItIs) {
    ASSERT_TRUE(serve());
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();
    std::uint64_t incarnation = 1;
    const std::pair<std::string, std::string> lkgs[] = {{"/var/zelkor/last-known-good-routes.json", "routes"},
                                                        {"/var/zelkor/last-known-good-ha.json", "ha"}};
    std::vector<UnreadableFile> damages;
    for (const auto& d : unreadable_files("# caf\xe9\n")) {
        if (std::string(d.kind) == "not UTF-8" || std::string(d.kind) == "a directory") damages.push_back(d);
    }
    ASSERT_EQ(damages.size(), 2u);
    for (std::size_t round = 0; round < 2; ++round) {
        ++incarnation;
        ASSERT_EQ(rpc("edge-deploy-static-routes", routes(incarnation)), "Deploy routes done") << last_body;
        ASSERT_EQ(rpc("edge-deploy-ha", ha(incarnation)), "Deploy HA done") << last_body;
        const auto table = host_state("routes.json");
        const auto carp = host_state("ifconfig.json");
        auto kept = var_zelkor_files("last-known-good-");
        std::erase_if(kept, [](const auto& file) { return file.first.find(".damaged-") != std::string::npos; });
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
        for (std::size_t i = 0; i < 2; ++i) {
            kept.erase(lkgs[i].first);
            damages[(i + round) % 2].make(daemon->seed_path(lkgs[i].first));
        }
        const std::size_t calls_before = daemon->calls().size();
        ASSERT_TRUE(start_again_with(kept));
        bootstrap();

        const auto services = rpc("edge-get-status")["services"];
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& [lkg, component] = lkgs[i];
            SCOPED_TRACE(lkg + ": " + damages[(i + round) % 2].kind);
            const std::string at = "/proc/" + std::to_string(daemon->pid()) + "/root" + lkg;
            const auto aside = moved_aside(at);
            ASSERT_EQ(aside.size(), 1u) << daemon->describe();
            EXPECT_EQ(services[component],
                      (nlohmann::json{{"error", lkg_moved_aside_text(lkg, lkg + aside[0].substr(at.size()),
                                                                     damages[(i + round) % 2].reason)},
                                      {"incarnation", 0},
                                      {"state", "FAILURE"}}))
                << services << "\n" << daemon->describe();
        }
        const auto calls = daemon->calls();
        for (auto c = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); c != calls.end(); ++c) {
            const bool changes_the_host = (*c)[0] == "route" || ((*c)[0] == "ifconfig" && c->size() > 2) ||
                                          ((*c)[0] == "kldload" && c->back() != "pf");
            EXPECT_FALSE(changes_the_host) << ::testing::PrintToString(*c);
        }
        EXPECT_EQ(host_state("routes.json"), table);
        EXPECT_EQ(host_state("ifconfig.json"), carp);

        // Nothing tells any longer that the routes in the table were the daemon's: they are found there.
        const auto redeployed = rpc("edge-deploy-static-routes", routes(++incarnation));
        ASSERT_TRUE(redeployed.is_string()) << last_body;
        EXPECT_THAT(redeployed.get<std::string>(), ::testing::StartsWith("Deploy routes done")) << last_body;
        ASSERT_EQ(rpc("edge-deploy-ha", ha(incarnation)), "Deploy HA done") << last_body;
        const auto after = rpc("edge-get-status")["services"];
        EXPECT_EQ(after["routes"]["state"], "SUCCESS");
        EXPECT_EQ(after["ha"]["state"], "SUCCESS");
    }
}

// The HA LKG and the HA intent record x every kind of damage (a directory, a fifo, a link, bytes
// that are no UTF-8, text that reads as no HA configuration, a read that fails once) x every
// moment: each start fails "ha" naming the record and the one copy it went to (or why it is
// unusable, for text that stays); with the LKG damaged it runs no ifconfig that changes an alias or
// pfsync; the CARP aliases stay as they are. The deploy after it replaces it, and settles it.
TEST_F(HostNetworkingE2e, DamagedHaLkgStaysToldAtEveryStartUntilADeployReplacesIt) {
    ASSERT_TRUE(serve());
    put("interfaces.json", R"({"em0": {}, "em1": {}, "em2": {}, "em3": {}})");
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-ha", ha(incarnation)), "Deploy HA done") << last_body;
    DamagedLkgRow row;
    row.lkg = "/var/zelkor/last-known-good-ha.json";
    row.component = "ha";
    row.refused = "{\"carp\": 1,";
    row.refused_reason = "HA LKG is present but unusable: Failed to parse /var/zelkor/last-known-good-ha.json: ";
    row.serving = [this] { return host_state("ifconfig.json").dump(); };
    row.never_run = {" -alias", " alias ", "pfsync0"};
    row.deploy = [this](std::uint64_t i) { return rpc("edge-deploy-ha", ha(i)); };
    row.done = "Deploy HA done";
    // The record of the aliases an apply is creating: one that cannot be used names no alias, so
    // none is taken out, and which of them may still be on the host stays unknown until a deploy
    // writes it again. The restore of the LKG beside it applies that LKG's aliases again.
    DamagedLkgRow intent = row;
    intent.lkg = "/var/zelkor/ha-intent.json";
    intent.refused_reason = "CARP aliases of an interrupted apply not removed: Failed to parse " + intent.lkg + ": ";
    intent.never_run = {};
    intent.put_back_keeps = true;
    intent.moved_aside_told = [](const std::string& path, const std::string& aside, const std::string&) {
        return "CARP aliases of an interrupted apply not removed: " + path + " was moved aside as " + aside;
    };
    // An empty record, for a damage that needs a file there.
    intent.prepare = [this](std::uint64_t&) {
        write_on_host("/var/zelkor/ha-intent.json", R"({"carp": []})");
        return true;
    };
    intent.stays_after_deploy = false;
    expect_damaged_lkgs_told_and_left({row, intent}, incarnation);
}

// A routes LKG the start cannot read (empty, not JSON, a directory, a fifo, a link) counts as no
// previous list, while routes for the networks of the next list are in the table: one as that list
// wants it, one through another gateway. Start-up goes on, and the deploy goes through: the first
// route is in place, the second is pointed at the wanted gateway, and the reply names both. The
// LKG is a file holding the list afterwards.
TEST_F(HostNetworkingE2e, RoutesDeployOverADamagedLkgTakesOverTheTable) {
    enum class Damage { Empty, Garbage, Directory, Fifo, Link };
    const std::pair<const char*, Damage> cases[] = {{"empty", Damage::Empty},
                                                    {"garbage", Damage::Garbage},
                                                    {"directory", Damage::Directory},
                                                    {"fifo", Damage::Fifo},
                                                    {"link", Damage::Link}};
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        daemon = std::make_unique<EdgeDaemon>(broker->port());
        const std::string lkg = daemon->seed_path("/var/zelkor/last-known-good-routes.json");
        switch (damage) {
            case Damage::Empty: std::ofstream{lkg}; break;
            case Damage::Garbage: std::ofstream{lkg} << R"([{"network": "10.20.0.0/16", "gate)"; break;
            case Damage::Directory: ASSERT_TRUE(std::filesystem::create_directory(lkg)); break;
            case Damage::Fifo: ASSERT_EQ(::mkfifo(lkg.c_str(), 0600), 0); break;
            case Damage::Link:
                daemon->seed("/var/zelkor/elsewhere.json", "[]");
                std::filesystem::create_symlink("/var/zelkor/elsewhere.json", lkg);
                break;
        }
        put("routes.json", R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"},
                               {"network": "10.30.0.0/24", "gateway": "10.0.0.9"}])");
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->wait_for("Starting main loop")) << daemon->describe();
        ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id())) << daemon->describe();
        bootstrap();

        EXPECT_EQ(rpc("edge-deploy-static-routes", routes(2)),
                  "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: "
                  "10.30.0.0/24 via 10.0.0.9 (now via 10.0.0.2)")
            << daemon->describe();
        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(routes(2)["routes"]));
        auto kept = var_zelkor_files("last-known-good-routes.json");
        kept.erase("/var/zelkor/last-known-good-routes.json.moved-aside");  // the move remembered
        // What stood there, kept for inspection.
        std::erase_if(kept, [](const auto& file) { return file.first.find(".damaged-") != std::string::npos; });
        ASSERT_EQ(kept.size(), 1u) << daemon->describe();
        EXPECT_EQ(nlohmann::json::parse(kept.begin()->second), routes(2)["routes"]);
        EXPECT_EQ(rpc("edge-get-status")["services"]["routes"]["state"], "SUCCESS");

        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    }
}

// The stand-in routes as FreeBSD's multipath kernel does: a route for a network the table routes
// through another gateway (added by hand) is added beside it. A deploy that fails later leaves the
// path the table had, alone; the same deploy once it goes through leaves one path, through the
// wanted gateway.
TEST_F(HostNetworkingE2e, RoutesDeployOverAnotherGatewayLeavesOnePath) {
    ASSERT_TRUE(serve());
    bootstrap();
    const auto other = J(R"([{"network": "10.30.0.0/24", "gateway": "10.0.0.9"}])");
    put("routes.json", other.dump());
    daemon->fail_on_host("route-add 10.40.0.0/24 1 route: writing to routing socket: Network is unreachable\n");
    const auto failed = rpc("edge-deploy-static-routes", routes(2));
    EXPECT_THAT(failed["message"].get<std::string>(),
                ::testing::StartsWith("Failed to add route 10.40.0.0/24 via 10.0.0.3: "))
        << last_body;
    EXPECT_EQ(host_state("routes.json"), other) << daemon->describe();
    std::vector<std::vector<std::string>> route_calls;
    for (const auto& c : daemon->calls()) {
        if (c[0] == "route") route_calls.push_back(c);
    }
    EXPECT_THAT(route_calls, ::testing::Contains(std::vector<std::string>{"route", "delete", "-net", "10.30.0.0/24",
                                                                          "10.0.0.9"}));

    daemon->fail_on_host("");
    EXPECT_EQ(rpc("edge-deploy-static-routes", routes(3)),
              "Deploy routes done; replaced in the table: 10.30.0.0/24 via 10.0.0.9 (now via 10.0.0.2)")
        << last_body;
    EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(routes(3)["routes"]))
        << daemon->describe();
}

// Routes the table held before a deploy stay the table's, with the stand-in routing one route per
// network and as a multipath kernel: a route found as wanted and one replaced (two paths on the
// multipath kernel) are recorded beside the LKG; the restart after the deploy leaves the found one
// in place; a later deploy that drops their networks leaves it as it is and routes the replaced
// network through its gateways again, and the restart after that leaves them too.
TEST_F(HostNetworkingE2e, RoutesFoundStayFoundWhenALaterDeployDropsThem) {
    const struct {
        const char* name;
        const char* multipath;  // net.route.multipath
        const char* by_hand;
        std::string reply;
    } cases[] = {
        {"one path", "0",
         R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}, {"network": "10.30.0.0/24", "gateway": "10.0.0.9"}])",
         "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: 10.30.0.0/24 via "
         "10.0.0.9 (now via 10.0.0.2)"},
        {"multipath", "1",
         R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}, {"network": "10.30.0.0/24", "gateway": "10.0.0.9"},
             {"network": "10.30.0.0/24", "gateway": "10.0.0.8"}])",
         "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1; replaced in the table: 10.30.0.0/24 via "
         "10.0.0.9 (now via 10.0.0.2), 10.30.0.0/24 via 10.0.0.8 (now via 10.0.0.2)"},
    };
    const auto dropping = J(R"({"incarnation": 3, "routes": [{"network": "10.40.0.0/24", "gateway": "10.0.0.3"}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto by_hand = J(c.by_hand);
        serve_on_a_kernel_with(c.multipath, by_hand);
        ASSERT_FALSE(HasFatalFailure());

        EXPECT_EQ(rpc("edge-deploy-static-routes", routes(2)), c.reply) << daemon->describe();
        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(routes(2)["routes"]));
        const auto found = var_zelkor_files("routes-found.json");
        ASSERT_EQ(found.size(), 1u) << daemon->describe();
        EXPECT_EQ(nlohmann::json::parse(found.begin()->second), by_hand);

        ASSERT_TRUE(stop_and_serve_again());
        EXPECT_TRUE(daemon->in_order({"PF is ready",
                                      "Route 10.20.0.0/16 via 10.0.0.1 was in the table before it was deployed: left "
                                      "as it is",
                                      "Restored 3 static routes from LKG", "Static routes initialized"}));
        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(routes(2)["routes"]));
        bootstrap();
        EXPECT_EQ(rpc("edge-deploy-static-routes", dropping), "Deploy routes done") << last_body;
        auto kept = by_hand;
        kept.push_back(dropping["routes"][0]);
        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(kept)) << daemon->describe();
        EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/routes-found.json"));

        ASSERT_TRUE(stop_and_serve_again());
        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(kept)) << daemon->describe();
        EXPECT_FALSE(called({"route", "delete", "-net", "10.20.0.0/16", "10.0.0.1"})) << daemon->describe();
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    }
}

// The routes records damaged between two runs, with the stand-in routing one route per network and
// as a multipath kernel: the start moves the record aside, fails 'routes' naming it and where it
// went, and changes no route. With the LKG damaged the found record stays: the next deploy of the
// same list takes none of the daemon's routes for found, and one that drops the networks routes
// the replaced network through the hand route's gateways again and deletes no route found.
TEST_F(HostNetworkingE2e, DamagedRoutesRecordsForgetNoRouteFound) {
    std::vector<UnreadableFile> damages;
    for (const auto& d : unreadable_files("[\xff]")) {
        if (std::string(d.kind) == "not UTF-8" || std::string(d.kind) == "a directory") damages.push_back(d);
    }
    ASSERT_EQ(damages.size(), 2u);
    const auto dropping = J(R"({"incarnation": 4, "routes": [{"network": "10.50.0.0/24", "gateway": "10.0.0.5"}]})");
    for (const auto& k : kHandRouteKernels) {
        for (const std::string record : {"/var/zelkor/last-known-good-routes.json", "/var/zelkor/routes-found.json"}) {
            for (const auto& d : damages) {
                SCOPED_TRACE(std::string(k.name) + ", " + record + ": " + d.kind);
                const auto by_hand = J(k.by_hand);
                serve_on_a_kernel_with(k.multipath, by_hand);
                ASSERT_FALSE(HasFatalFailure());
                const auto deployed = rpc("edge-deploy-static-routes", routes(2));
                ASSERT_TRUE(deployed.is_string()) << last_body;
                const auto table = host_state("routes.json");
                auto kept = var_zelkor_files();
                std::erase_if(kept, [](const auto& file) { return file.first.find(".damaged-") != std::string::npos; });
                ASSERT_TRUE(kept.count("/var/zelkor/routes-found.json")) << daemon->describe();
                daemon->signal(SIGTERM);
                ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
                kept.erase(record);
                d.make(daemon->seed_path(record));
                const std::size_t calls_before = daemon->calls().size();
                ASSERT_TRUE(start_again_with(kept));
                bootstrap();

                const std::string at = "/proc/" + std::to_string(daemon->pid()) + "/root" + record;
                const auto aside = moved_aside(at);
                ASSERT_EQ(aside.size(), 1u) << daemon->describe();
                const std::string aside_path = record + aside[0].substr(at.size());
                const std::string told =
                    record.find("found") != std::string::npos
                        ? "Record of the routes found in the table " + record + " is unusable (" + d.reason +
                              ") and was moved aside as " + aside_path +
                              ": the routes of the LKG's networks are left as they are and kept as found"
                        : lkg_moved_aside_text(record, aside_path, d.reason);
                EXPECT_EQ(rpc("edge-get-status")["services"]["routes"],
                          (nlohmann::json{{"error", told}, {"incarnation", 0}, {"state", "FAILURE"}}))
                    << daemon->describe();
                const auto calls = daemon->calls();
                for (auto c = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); c != calls.end(); ++c) {
                    EXPECT_NE((*c)[0], "route") << ::testing::PrintToString(*c);
                }
                EXPECT_EQ(host_state("routes.json"), table);
                if (record.find("found") != std::string::npos) {
                    ASSERT_TRUE(stop_and_serve_again());
                    bootstrap();
                    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"],
                              (nlohmann::json{{"error", told}, {"incarnation", 0}, {"state", "FAILURE"}}))
                        << daemon->describe();
                    EXPECT_EQ(rpc("edge-deploy-static-routes", dropping), "Deploy routes done") << last_body;
                    auto expected = table;
                    expected.push_back(dropping["routes"][0]);
                    EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(expected))
                        << daemon->describe();
                    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"]["state"], "SUCCESS");
                }
                if (record.find("found") == std::string::npos) {
                    EXPECT_EQ(rpc("edge-deploy-static-routes", routes(3)),
                              "Deploy routes done; in the table already: 10.40.0.0/24 via 10.0.0.3")
                        << last_body;
                    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"]["state"], "SUCCESS");
                    EXPECT_EQ(rpc("edge-deploy-static-routes", dropping), "Deploy routes done") << last_body;
                    // The route whose LKG was lost is left as found; the hand routes are back.
                    auto expected = by_hand;
                    expected.push_back(routes(3)["routes"][2]);
                    expected.push_back(dropping["routes"][0]);
                    EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(expected))
                        << daemon->describe();
                }
                daemon->signal(SIGTERM);
                ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
            }
        }
    }
}

// The routes records (the LKG, the record of the routes found and the intent record) x every kind
// of damage x the first start, a failed deploy (its LKG save blocked, and its found record's), a
// second start and a start after SIGKILL, on a kernel with one path a network and on a multipath
// one. Hand routes were found by the first deploy: one as it wanted it, one (two paths on the
// multipath kernel) it replaced. No start changes a route, and each fails 'routes' naming the
// record; a failed deploy leaves the table as it was. The deploy that replaces the record drops the
// networks the hand routes were found for: with the found record there, the replaced network leads
// through the hand paths again (and no longer through the daemon's); with it unknown, the routes
// are left as they are. A record whose read fails for one start is unknown at that start alone. No
// route the daemon did not add is ever deleted.
TEST_F(HostNetworkingE2e, DamagedRoutesRecordsTable) {
    const std::string lkg = "/var/zelkor/last-known-good-routes.json";
    const std::string found = "/var/zelkor/routes-found.json";
    // Keeps the network found as wanted, drops the replaced one and the daemon's own.
    const auto dropping = [](std::uint64_t incarnation) {
        return nlohmann::json{{"incarnation", incarnation},
                              {"routes", J(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"},
                                               {"network": "10.50.0.0/24", "gateway": "10.0.0.5"}])")}};
    };
    // The table, in one order whatever order the stand-in keeps.
    const auto table = [this] {
        auto t = host_state("routes.json");
        std::vector<std::string> routes;
        for (const auto& r : t) routes.push_back(r.dump());
        std::sort(routes.begin(), routes.end());
        std::string out;
        for (const auto& r : routes) out += r + "\n";
        return out;
    };
    const auto as_table = [](const nlohmann::json& routes) {
        std::vector<std::string> lines;
        for (const auto& r : routes) lines.push_back(r.dump());
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& r : lines) out += r + "\n";
        return out;
    };
    std::uint64_t incarnation = 1;
    for (const auto& k : kHandRouteKernels) {
        SCOPED_TRACE(k.name);
        std::vector<DamagedLkgRow> rows;
        for (const auto& record : {lkg, found}) {
            DamagedLkgRow row;
            row.lkg = record;
            row.component = "routes";
            row.serving = table;
            row.never_run = {"route add", "route delete", "route change"};
            row.put_back_keeps = true;
            row.failed_saves = {lkg, found};
            const auto by_hand = J(k.by_hand);
            row.prepare = [this, k, by_hand](std::uint64_t& i) {
                serve_on_a_kernel_with(k.multipath, by_hand);
                const auto deployed = rpc("edge-deploy-static-routes", routes(++i));
                const auto kept = var_zelkor_files("routes-found.json");
                return deployed.is_string() && kept.count("/var/zelkor/routes-found.json") != 0 &&
                       nlohmann::json::parse(kept.at("/var/zelkor/routes-found.json")) == by_hand;
            };
            row.deploy = [this, dropping](std::uint64_t i) { return rpc("edge-deploy-static-routes", dropping(i)); };
            auto after = routes(2)["routes"];
            after.push_back(dropping(0)["routes"][1]);
            if (record == lkg) {
                // The found record tells the replaced network's hand paths; the daemon's route there
                // is its own. Which routes of the networks the lost LKG named are the daemon's is
                // unknown: they stay.
                row.refused = R"([{"network": "10.20.0.0/33", "gateway": "10.0.0.1"}])";
                row.refused_reason = "Invalid route 10.20.0.0/33 via 10.0.0.1: ";
                row.done = "Deploy routes done";
                after = by_hand;
                after.push_back(routes(2)["routes"][2]);
                after.push_back(dropping(0)["routes"][1]);
            } else {
                row.refused = R"([{"network": "10.30.0.0/24", "gateway": "-interface"}])";
                row.refused_reason = "Invalid route 10.30.0.0/24 via -interface: ";
                row.moved_aside_told = [](const std::string& path, const std::string& aside, const std::string& why) {
                    return "Record of the routes found in the table " + path + " is unusable (" + why +
                           ") and was moved aside as " + aside +
                           ": the routes of the LKG's networks are left as they are and kept as found";
                };
                row.done = "Deploy routes done; in the table already: 10.20.0.0/16 via 10.0.0.1";
            }
            // A record that reads again after one start whose read failed is whole: the deploy knows
            // the found paths and its own, as though nothing had happened.
            auto whole = by_hand;
            whole.push_back(dropping(0)["routes"][1]);
            row.done_read_again = "Deploy routes done";
            row.after_deploy = [this, table, expected = as_table(after), read_again = as_table(whole)](bool again) {
                EXPECT_EQ(table(), again ? read_again : expected) << daemon->describe();
            };
            rows.push_back(std::move(row));
        }
        // The record of the routes a deploy is putting in the table: one that cannot be used names no
        // route, so none is taken out, and what it may have held stays unknown until a deploy
        // writes it again. The LKG and the found record beside it are whole, so the deploy that
        // drops the found networks hands them back.
        DamagedLkgRow intent = rows.front();
        intent.lkg = "/var/zelkor/routes-intent.json";
        intent.never_run = {};
        intent.refused = R"({"routes": 1})";
        intent.refused_reason = "Routes of an interrupted deploy not removed: ";
        intent.moved_aside_told = [](const std::string& path, const std::string& aside, const std::string&) {
            return "Routes of an interrupted deploy not removed: " + path + " was moved aside as " + aside;
        };
        const auto laid = intent.prepare;
        intent.prepare = [this, laid](std::uint64_t& i) {
            if (!laid(i)) return false;
            // An empty record, for a damage that needs a file there.
            write_on_host("/var/zelkor/routes-intent.json", "[]");
            return true;
        };
        intent.stays_after_deploy = false;
        // A deploy that wrote its own record has replaced it: the failed deploy is one that cannot.
        intent.failed_saves = {};
        intent.done = "Deploy routes done";
        intent.done_read_again = "Deploy routes done";
        auto whole = J(k.by_hand);
        whole.push_back(dropping(0)["routes"][1]);
        intent.after_deploy = [this, table, expected = as_table(whole)](bool) {
            EXPECT_EQ(table(), expected) << daemon->describe();
        };
        rows.push_back(std::move(intent));
        expect_damaged_lkgs_told_and_left(rows, incarnation);
    }
}

// The daemon dies (SIGKILL) in the middle of a routes deploy, with the first route of the new list
// in the kernel and the second one being added. The next start leaves exactly the LKG's routes,
// and the same list deploys again.
TEST_F(HostNetworkingE2e, KilledDuringARoutesDeployRestartsOnTheLkgRoutes) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    ASSERT_TRUE(serve(options));
    const auto lkg_routes = J(R"([{"network": "192.168.50.0/24", "gateway": "10.0.0.9"}])");
    bootstrap(lkg_routes);
    ASSERT_EQ(host_state("routes.json"), lkg_routes);

    daemon->fail_on_host("route-add 10.30.0.0/24 hang\n");
    send_only("edge-deploy-static-routes", routes(2));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    EXPECT_EQ(host_state("routes.json"), J(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}])"));
    const auto kept = var_zelkor_files();
    ASSERT_TRUE(kept.count("/var/zelkor/routes-intent.json")) << daemon->describe();

    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_EQ(host_state("routes.json"), lkg_routes) << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"PF is ready", "Removed route 10.20.0.0/16 via 10.0.0.1 of the interrupted deploy",
                                  "Restored 1 static routes from LKG", "Static routes initialized"}));
    EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/routes-intent.json"));

    bootstrap();
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("routes"));
    EXPECT_EQ(rpc("edge-deploy-static-routes", routes(2)), "Deploy routes done") << last_body;
    EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(routes(2)["routes"]));
}

// A route added by hand before a routes deploy, as the deploy wants it, is not the daemon's:
// killed (SIGKILL) while the deploy still deletes the previous routes, the next start leaves it
// where it was beside the LKG's.
TEST_F(HostNetworkingE2e, KilledDuringARoutesDeployOverAHandRouteLeavesIt) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    ASSERT_TRUE(serve(options));
    const auto lkg_routes = J(R"([{"network": "192.168.50.0/24", "gateway": "10.0.0.9"}])");
    bootstrap(lkg_routes);
    const auto by_hand = J(R"({"network": "10.20.0.0/16", "gateway": "10.0.0.1"})");
    put("routes.json", nlohmann::json::array({lkg_routes[0], by_hand}).dump());

    daemon->fail_on_host("route-delete 192.168.50.0/24 hang\n");
    send_only("edge-deploy-static-routes", routes(2));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    ASSERT_TRUE(var_zelkor_files().count("/var/zelkor/routes-intent.json")) << daemon->describe();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAre(lkg_routes[0], by_hand)) << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"PF is ready", "Restored 1 static routes from LKG", "Static routes initialized"}));
    EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/routes-intent.json"));
    for (const auto& c : daemon->calls()) {
        EXPECT_NE(c, (std::vector<std::string>{"route", "delete", "-net", "10.20.0.0/16", "10.0.0.1"}));
    }
}

// Killed (SIGKILL) during a first routes deploy that replaces a hand route (two paths on a
// multipath kernel), while it deletes the hand route's first path: the next start routes the
// network through each path it had, once. On the multipath kernel an add that finds its own path
// is done, never followed by a route change (which there points another path at that gateway).
TEST_F(HostNetworkingE2e, KilledWhileReplacingAHandRouteTheStartPutsEachPathBack) {
    const struct {
        const char* name;
        const char* multipath;  // net.route.multipath
        const char* by_hand;
    } kernels[] = {
        {"one path", "0", R"([{"network": "10.30.0.0/24", "gateway": "192.0.2.98"}])"},
        {"multipath", "1",
         R"([{"network": "10.30.0.0/24", "gateway": "192.0.2.98"},
             {"network": "10.30.0.0/24", "gateway": "192.0.2.99"}])"},
    };
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.name);
        const auto by_hand = J(k.by_hand);
        serve_on_a_kernel_with(k.multipath, by_hand);
        ASSERT_FALSE(HasFatalFailure());
        daemon->fail_on_host("route-delete 10.30.0.0/24 hang\n");
        send_only("edge-deploy-static-routes", routes(2));
        ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->wait_exit());
        daemon->fail_on_host("");
        const std::size_t calls_before = daemon->calls().size();
        ASSERT_TRUE(serve_again_on_the_same_host());

        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(by_hand)) << daemon->describe();
        if (std::string(k.multipath) == "1") {
            const auto calls = daemon->calls();
            for (auto c = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); c != calls.end(); ++c) {
                EXPECT_FALSE((*c)[0] == "route" && c->size() > 1 && (*c)[1] == "change") << ::testing::PrintToString(*c);
            }
        }
        bootstrap();
        EXPECT_THAT(rpc("edge-deploy-static-routes", routes(3)).get<std::string>(),
                    ::testing::StartsWith("Deploy routes done; replaced in the table: 10.30.0.0/24 via 192.0.2.98"))
            << last_body;
        EXPECT_EQ(rpc("edge-deploy-static-routes", J(R"({"incarnation": 4, "routes": []})")), "Deploy routes done")
            << last_body;
        EXPECT_THAT(host_state("routes.json"), ::testing::UnorderedElementsAreArray(by_hand)) << daemon->describe();
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    }
}

// The same for an HA apply: killed while it creates the third alias of a new set over a running
// one. The next start has the LKG's aliases only, and the status shows them.
TEST_F(HostNetworkingE2e, KilledDuringAnHaApplyRestartsOnTheLkgAliases) {
    nlohmann::json running;
    ASSERT_NO_FATAL_FAILURE(serve_with_a_running_ha_set(running));

    const auto next = ha_on_em3(2, {4, 5, 6});
    daemon->fail_on_host("ifconfig em3?vhid?6?* hang\n");
    send_only("edge-deploy-ha", next);
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    EXPECT_TRUE(called({"ifconfig", "em3", "vhid", "6", "advskew", "0", "advbase", "1", "pass", kPassword, "alias",
                        "10.0.6.10/24"}));
    EXPECT_EQ(host_state("ifconfig.json")["carp"]["em3"].size(), 2u);
    const auto kept = var_zelkor_files();
    ASSERT_TRUE(kept.count("/var/zelkor/ha-intent.json")) << daemon->describe();

    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_EQ(host_state("ifconfig.json")["carp"], running["carp"]) << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"Removed CARP alias vhid 4 on em3 of the interrupted apply",
                                  "Removed CARP alias vhid 5 on em3 of the interrupted apply",
                                  "Restored HA configuration from LKG: 3 vhid(s)"}));
    bootstrap();
    EXPECT_EQ(rpc("edge-get-ha-status")["carp"].size(), 3u);
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("ha"));
    EXPECT_EQ(rpc("edge-deploy-ha", next), "Deploy HA done") << last_body;
    EXPECT_EQ(daemon->out().find(kPassword), std::string::npos) << daemon->describe();
}

// Killed during an HA apply on an interface that is gone by the next start: its aliases went with
// it, so the record counts as cleared, the LKG comes back and "ha" does not fail, then or later.
TEST_F(HostNetworkingE2e, RecordOfAnApplyOnAVanishedInterfaceCountsAsCleared) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    ASSERT_TRUE(serve(options));
    put("interfaces.json", R"({"em0": {}, "em2": {}, "em4": {}})");
    bootstrap();
    auto lkg = J(R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"},
        "carp": [{"vhid": 1, "iface": "em0", "vip": "10.0.0.10/24", "advskew": 0}]})");
    lkg["carp"][0]["pass"] = kPassword;
    ASSERT_EQ(rpc("edge-deploy-ha", lkg), "Deploy HA done") << last_body;
    const auto running = host_state("ifconfig.json");

    auto next = J(R"({"incarnation": 2, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"},
        "carp": [{"vhid": 4, "iface": "em4", "vip": "10.0.4.10/24", "advskew": 0},
                 {"vhid": 5, "iface": "em4", "vip": "10.0.5.10/24", "advskew": 0}]})");
    for (auto& v : next["carp"]) v["pass"] = kPassword;
    daemon->fail_on_host("ifconfig em4?vhid?5?* hang\n");
    send_only("edge-deploy-ha", next);
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("");
    put("interfaces.json", R"({"em0": {}, "em2": {}})");

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(serve_again_on_the_same_host());
        EXPECT_TRUE(daemon->wait_for("Restored HA configuration from LKG: 1 vhid(s)")) << daemon->describe();
        EXPECT_EQ(host_state("ifconfig.json")["carp"]["em0"], running["carp"]["em0"]);
        EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/ha-intent.json"));
        bootstrap();
        EXPECT_FALSE(rpc("edge-get-status")["services"].contains("ha")) << last_body;
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    }
}

// Stopped (SIGTERM) during a routes deploy whose putting back cannot complete: the drain ends the
// running command and the later ones are refused. The record of the deploy's routes stays, and
// the next start takes out the route it left beside the LKG.
TEST_F(HostNetworkingE2e, StoppedDuringARoutesDeployTheNextStartTakesOutItsRoutes) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    ASSERT_TRUE(serve(options));
    const auto lkg_routes = J(R"([{"network": "192.168.50.0/24", "gateway": "10.0.0.9"}])");
    bootstrap(lkg_routes);

    // The new list's second add hangs, and so does taking its first route out again.
    daemon->fail_on_host("route-add 10.30.0.0/24 hang\nroute-delete 10.20.0.0/16 hang\n");
    send_only("edge-deploy-static-routes", routes(2));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    EXPECT_THAT(host_state("routes.json"), ::testing::Contains(J(R"({"network": "10.20.0.0/16", "gateway": "10.0.0.1"})")));

    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());
    EXPECT_TRUE(daemon->in_order({"PF is ready", "Removed route 10.20.0.0/16 via 10.0.0.1 of the interrupted deploy",
                                  "Restored 1 static routes from LKG", "Static routes initialized"}))
        << daemon->describe();
    EXPECT_EQ(host_state("routes.json"), lkg_routes) << daemon->describe();
    EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/routes-intent.json"));
}

// Stopped while a failed routes deploy puts the previous list back, each of whose last three adds
// hangs: the stop ends them within its window, keeps the record of the deploy, and the next start
// comes up on the LKG's list.
TEST_F(HostNetworkingE2e, StoppedWhileARoutesDeployPutsTheListBackTheStopEndsItWithinItsWindow) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    ASSERT_TRUE(serve(options));
    const auto lkg_routes = J(R"([{"network": "192.168.51.0/24", "gateway": "10.0.0.9"},
                                  {"network": "192.168.52.0/24", "gateway": "10.0.0.9"},
                                  {"network": "192.168.53.0/24", "gateway": "10.0.0.9"},
                                  {"network": "192.168.54.0/24", "gateway": "10.0.0.9"}])");
    bootstrap(lkg_routes);

    const std::string hanging = "route-add 192.168.53.0/24 hang\nroute-add 192.168.54.0/24 hang\n";
    daemon->fail_on_host("route-add 10.30.0.0/24 1 route: writing to routing socket: Network is unreachable\n"
                         "route-add 192.168.52.0/24 hold\n" + hanging);
    send_only("edge-deploy-static-routes", routes(2));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    stop_while_putting_back(hanging, {"192.168.53.0/24", "192.168.54.0/24"});

    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());
    EXPECT_TRUE(daemon->in_order({"PF is ready", "A routes deploy did not end", "Restored 4 static routes from LKG",
                                  "Static routes initialized"}))
        << daemon->describe();
    EXPECT_EQ(host_state("routes.json"), lkg_routes) << daemon->describe();
    EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/routes-intent.json"));
    bootstrap();
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("routes")) << last_body;
}

// The same for HA: a new set fails over a running one, and putting the running set back hangs in
// its second and third alias and its preemption switch. The stop ends them within its window
// instead of running them to their time limits, and the next start applies the LKG's set.
TEST_F(HostNetworkingE2e, StoppedWhileAnHaApplyPutsTheSetBackTheStopEndsItWithinItsWindow) {
    nlohmann::json running;
    ASSERT_NO_FATAL_FAILURE(serve_with_a_running_ha_set(running));

    const std::string hanging = "ifconfig em3?vhid?3?* hang\nsysctl net.inet.carp.preempt hang\n";
    daemon->fail_on_host("ifconfig em3?vhid?5?* 1 ifconfig: SIOCAIFADDR: Invalid argument\n"
                         "ifconfig em0?vhid?2?* hold\n" + hanging);
    send_only("edge-deploy-ha", ha_on_em3(2, {4, 5}));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    stop_while_putting_back(hanging, {"vhid 3", "net.inet.carp.preempt"});

    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());
    EXPECT_TRUE(daemon->in_order({"An HA apply did not end", "Restored HA configuration from LKG: 3 vhid(s)"}))
        << daemon->describe();
    EXPECT_EQ(host_state("ifconfig.json")["carp"], running["carp"]) << daemon->describe();
    EXPECT_FALSE(var_zelkor_files().count("/var/zelkor/ha-intent.json"));
    bootstrap();
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("ha")) << last_body;
    EXPECT_EQ(daemon->out().find(kPassword), std::string::npos) << daemon->describe();
}

// What a refusal quotes from a request: a private key sent as a route's network or gateway is
// not echoed in the reply, the status or the bootstrap's error line; a one-byte CARP password is
// masked in the ifconfig command, and not spelt out in the words of what ifconfig said.
TEST_F(HostNetworkingE2e, RefusalsQuoteNoKeyAndNoPassword) {
    ASSERT_TRUE(serve());
    const std::string key =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB\n"
        "-----END RSA PRIVATE KEY-----\n";
    nlohmann::json bad_routes = nlohmann::json::array();
    bad_routes.push_back({{"network", key}, {"gateway", "10.0.0.1"}});
    bad_routes.push_back({{"network", "10.30.0.0/24"}, {"gateway", key}});
    const std::string refused = "Invalid route [private key withheld] via 10.0.0.1: network must be an IPv4 network in "
                                "CIDR form without host bits; Invalid route 10.30.0.0/24 via [private key withheld]: "
                                "gateway must be an IPv4 address";

    auto p = J(R"({"policy": {"incarnation": 1, "default_policy": "block", "default_log": false,
        "tcp_strict": false, "rules": []}, "routes_incarnation": 1})");
    p["routes"] = bad_routes;
    const auto boot = rpc("edge-bootstrap", p);
    EXPECT_EQ(boot, nlohmann::json({{"code", -1}, {"message", refused}})) << last_body;
    EXPECT_TRUE(daemon->wait_for("Failed to apply bootstrap routes: " + refused)) << daemon->describe();
    bootstrap();

    const auto deployed = rpc("edge-deploy-static-routes", nlohmann::json{{"incarnation", 2}, {"routes", bad_routes}});
    EXPECT_EQ(deployed, nlohmann::json({{"code", -1}, {"message", refused}})) << last_body;
    const auto status = rpc("edge-get-status");
    EXPECT_EQ(status["services"]["routes"]["error"], refused) << status.dump();
    EXPECT_EQ(last_body.find("PRIVATE KEY"), std::string::npos);

    // em9 is no interface of this host; its password is "s".
    put("interfaces.json", R"({"em0": {}, "em2": {}})");
    auto h = J(R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"},
        "carp": [{"vhid": 1, "iface": "em9", "vip": "10.0.9.10/24", "pass": "s", "advskew": 0}]})");
    daemon->fail_on_host("ifconfig em9?vhid* 1 ifconfig: interface em9 does not exist\n");
    const auto ha_failed = rpc("edge-deploy-ha", h);
    EXPECT_EQ(ha_failed, nlohmann::json({{"code", -1},
                                         {"message", "ifconfig em9 vhid 1 advskew 0 advbase 1 pass *** alias 10.0.9.10/24: "
                                                     "failed (code 1): ifconfig: interface em9 does not exist"}}))
        << last_body;
    EXPECT_EQ(daemon->out().find("PRIVATE KEY"), std::string::npos) << daemon->describe();
    EXPECT_EQ(daemon->out().find("doe***"), std::string::npos) << daemon->describe();
}

}  // namespace
}  // namespace zelkor::testing
