#pragma once
// The packet-filter methods run through the router against a state whose pfctl operations are the
// recording fake of the pf deploy tests (files in a scratch directory), with a fake packet logger
// and a mock counter source.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../pf/deploy_fixture.hpp"
#include "../support/fake_packet_logger.hpp"
#include "amqp/router.hpp"
#include "pf/stats_source.hpp"
#include "routes/ops.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::amqp::fixtures {

using zelkor::testing::FakePacketLogger;
using zelkor::testing::LogCapture;
using zelkor::testing::LogEvent;
using zelkor::testing::MockStatsSource;

inline nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

class PfMethods : public pf::fixtures::DeployTest {
protected:
    // A daemon as start-up leaves it: contract flag as restored, lifecycle AwaitingBootstrap.
    void start(bool v2) {
        DaemonServices services;
        // The fake outlives the state; the state only borrows it.
        services.pfctl_ops = std::shared_ptr<pf::PfctlOps>(std::shared_ptr<void>(), &ops);
        services.stats_source = stats;
        services.route_ops = route_ops;
        services.routes_lkg_path = dir.file("lkg/routes.json");
        services.pf_paths = paths;
        services.dns_paths = dns_paths;
        state = new_daemon_state(logger, std::move(services), v2);
    }
    // A daemon past its bootstrap, without any deploy recorded.
    void bootstrapped(bool v2) {
        start(v2);
        state->mark_bootstrapped();
    }

    // The params as a delivery carries them: read from the request's text.
    MethodResult call(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        JsonRpcRequest request;
        request.jsonrpc = "2.0";
        request.method = method;
        if (params) request.params = RequestParams::from_text(params->dump());
        return rt.block_on(route_request(state, std::move(request)));
    }

    // "ok: <reply>" or "<code>: <error text>", for comparing whole outcomes.
    static std::string outcome(const MethodResult& r) {
        if (r) return "ok: " + r->dump();
        return std::to_string(rpc_error_code(r.error())) + ": " + display_rpc_error(r.error());
    }

    std::optional<ComponentStatus> status(const std::string& component) const {
        const auto snap = state->snapshot_component_status();
        const auto it = snap.find(component);
        if (it == snap.end()) return std::nullopt;
        return it->second;
    }
    static ComponentStatus success(std::uint64_t incarnation) { return {std::nullopt, incarnation, DeployState::Success}; }
    static ComponentStatus failure(std::string error, std::uint64_t incarnation) {
        return {std::move(error), incarnation, DeployState::Failure};
    }

    // The texts logged under one method's target.
    std::vector<std::string> logged(const std::string& method) {
        const std::string target = "zelkor_edge_daemon::amqp::methods::" + method;
        std::vector<std::string> out;
        for (const auto& e : logs.events()) {
            if (e.target == target) out.push_back(e.text);
        }
        return out;
    }
    std::vector<LogEvent> errors() {
        std::vector<LogEvent> out;
        for (const auto& e : logs.events()) {
            if (e.level == spdlog::level::err) out.push_back(e);
        }
        return out;
    }

    // /sbin/route as the route operations run it: each call as "add NET GW" / "delete NET GW";
    // the ones listed in `failing_routes` exit 1. The table they list (netstat) is FreeBSD's
    // empty one, and the listing is no route call.
    std::vector<std::string> route_calls() {
        std::lock_guard lock(route_mu_);
        return route_calls_;
    }
    std::set<std::string> failing_routes;
    std::shared_ptr<routes::RouteOps> route_ops = std::make_shared<routes::RouteBinary>(utils::CommandRunner{
        nullptr, [this](const utils::CommandSpec& spec) -> tl::expected<utils::CommandOutput, utils::CommandError> {
            if (spec.program == pf::kNetstatPath) {
                return utils::CommandOutput{
                    "Routing tables\n\nInternet:\nDestination        Gateway            Flags   Nhop#    Mtu      "
                    "Netif Expire\n127.0.0.1          link#2             UH          1  16384        lo0\n",
                    "", 0};
            }
            std::string call;
            for (const auto& a : spec.args) {
                if (a != "-net") call += (call.empty() ? "" : " ") + a;
            }
            std::lock_guard lock(route_mu_);
            route_calls_.push_back(call);
            if (!failing_routes.count(call)) return utils::CommandOutput{};
            return utils::CommandOutput{"", "route: writing to routing socket: File exists", 1};
        }});

    // Where the DNS step looks for dnsmasq: nowhere by default, so the step reports it missing.
    dns::DnsPaths dns_paths{.program = dir.file("no-dnsmasq"), .config = dir.file("dnsmasq.conf"),
                            .pid_file = dir.file("dnsmasq.pid"), .anchor_tmp = dir.file("tmp/rdr_dns")};

    LogCapture logs;
    utils::Runtime rt{2, 4};
    std::shared_ptr<FakePacketLogger> logger = std::make_shared<FakePacketLogger>();
    std::shared_ptr<::testing::NiceMock<MockStatsSource>> stats =
        std::make_shared<::testing::NiceMock<MockStatsSource>>();
    std::shared_ptr<DaemonState> state;

private:
    std::mutex route_mu_;
    std::vector<std::string> route_calls_;
};

// Requests as the controller sends them.

// A bootstrap policy: one system rule, default block with logging.
inline nlohmann::json bootstrap_policy(std::uint64_t incarnation) {
    auto p = J(R"({"default_policy": "block", "default_log": true, "tcp_strict": false,
        "rules": [{"name": "ssh", "action": "pass", "direction": "in", "source": "any", "destination": "any",
                   "category": "system", "service": {"proto": "tcp", "dst_ports": ["22"]}}]})");
    p["incarnation"] = incarnation;
    return p;
}

// A deployable policy with the same main settings as bootstrap_policy and one table.
inline nlohmann::json deploy_policy(std::uint64_t incarnation, std::vector<std::string> web = {"10.0.0.1"}) {
    auto p = J(R"({"default_policy": "block", "default_log": true, "tcp_strict": false,
        "rules": [{"name": "web", "action": "pass", "direction": "in", "source": "any", "destination": "@web",
                   "category": "local_gw", "service": {"proto": "tcp", "dst_ports": ["80"]}}]})");
    p["incarnation"] = incarnation;
    p["tables"]["web"] = web;
    return p;
}

inline nlohmann::json nat_data(std::uint64_t incarnation) {
    auto n = J(R"({"rules": [{"action": "SNAT", "iface": "wan0", "from": "10.0.0.0/24", "to": "any",
                              "translated": "198.51.100.7"}]})");
    n["incarnation"] = incarnation;
    return n;
}

inline nlohmann::json fip_data(std::uint64_t incarnation) {
    auto f = J(R"({"bindings": [{"public_ip": "203.0.113.5", "private_ip": "10.0.0.5", "iface": "wan0"}]})");
    f["incarnation"] = incarnation;
    return f;
}

// The params of "edge-deploy-rules": one NAT and one filter rule.
inline nlohmann::json legacy_rules(std::uint64_t incarnation) {
    auto d = J(R"({"nat": [{"action": "NAT", "iface": "wan0", "from": "10.0.0.0/24", "to": "any",
                            "nat_at": "198.51.100.7"}],
                   "fw": {"10": {"action": "pass", "direction": "in", "iface": "lan0", "from": "any",
                                 "to": "any", "proto": "tcp", "rule_dst_port": 22}}})");
    d["incarnation"] = incarnation;
    return nlohmann::json{{"data", d}};
}

}  // namespace zelkor::amqp::fixtures
