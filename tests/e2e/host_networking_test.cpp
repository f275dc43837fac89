// Host networking on the running daemon: static routes with a failing route command and its
// retry, interface counters, HA with a failing ifconfig, the HA status, the CARP demotion tracker
// following an uplink and giving its demotion back at SIGTERM.

#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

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

    void bootstrap(const std::optional<nlohmann::json>& routes = std::nullopt) {
        auto p = J(R"({"policy": {"incarnation": 1, "default_policy": "block", "default_log": false,
            "tcp_strict": false, "rules": []}, "routes_incarnation": 1})");
        if (routes) p["routes"] = *routes;
        ASSERT_EQ(rpc("edge-bootstrap", p), "Bootstrap done") << daemon->describe();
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
    bootstrap(J(R"([{"network": "192.168.50.0/24", "gateway": "10.0.0.9"}])"));
    EXPECT_EQ(host_state("routes.json"), J(R"([{"network": "192.168.50.0/24", "gateway": "10.0.0.9"}])"));

    daemon->fail_on_host("route-add 10.30.0.0/24 1 route: writing to routing socket: Network is unreachable\n");
    const auto failed = rpc("edge-deploy-static-routes", routes(2));
    EXPECT_EQ(failed["code"], -1) << last_body;
    EXPECT_THAT(failed["message"].get<std::string>(),
                ::testing::StartsWith("Failed to add route 10.30.0.0/24 via 10.0.0.2: /sbin/route add -net 10.30.0.0/24 "
                                      "10.0.0.2 failed (code 1): route: writing to routing socket: Network is unreachable"));
    // What the call added is gone again; the route of the bootstrap was replaced.
    EXPECT_EQ(host_state("routes.json"), nlohmann::json::array());
    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"]["state"], "FAILURE");

    daemon->fail_on_host("");
    EXPECT_EQ(rpc("edge-deploy-static-routes", routes(2)), "Deploy routes done") << last_body;
    EXPECT_EQ(host_state("routes.json").size(), 3u);
    EXPECT_EQ(rpc("edge-get-status")["services"]["routes"], J(R"({"incarnation": 2, "state": "SUCCESS"})"));

    put("interfaces.json", R"({"em0": {"ipkts": 10, "idrop": 1, "ibytes": 1000, "opkts": 20, "obytes": 2000},
                              "lo0": {"mtu": 16384}})");
    EXPECT_EQ(rpc("edge-get-stats"),
              J(R"({"interfaces": {"em0": {"dropped": 1, "rx_bytes": 1000, "rx_pkts": 10, "tx_bytes": 2000,
                    "tx_pkts": 20}, "lo0": {"dropped": 0, "rx_bytes": 0, "rx_pkts": 0, "tx_bytes": 0, "tx_pkts": 0}}})"));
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

}  // namespace
}  // namespace zelkor::testing
