// The packet-filter methods of the running daemon: what pfctl is asked on the stand-in host, what
// pf holds afterwards, what survives a rejected check and a restart, and the counters read back.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/moved_aside.hpp"
#include "../support/secret_forms.hpp"
#include "../support/unreadable_file.hpp"
#include "edge_test.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::testing {
namespace {

using ::testing::Contains;

nlohmann::json bootstrap_params(std::uint64_t incarnation) {
    auto p = J(R"({"policy": {"default_policy": "block", "default_log": true, "tcp_strict": false,
        "rules": [{"name": "ssh", "action": "pass", "direction": "in", "source": "any", "destination": "any",
                   "category": "system", "service": {"proto": "tcp", "dst_ports": ["22"]}}]},
        "nat_rules": [{"action": "SNAT", "iface": "wan0", "from": "10.0.0.0/24", "to": "any",
                       "translated": "198.51.100.7"}]})");
    p["policy"]["incarnation"] = incarnation;
    return p;
}

// Same main settings as the bootstrap policy, one table.
nlohmann::json policy(std::uint64_t incarnation, std::vector<std::string> web) {
    auto p = J(R"({"default_policy": "block", "default_log": true, "tcp_strict": false,
        "rules": [{"name": "web", "action": "pass", "direction": "in", "source": "any", "destination": "@web",
                   "category": "local_gw", "service": {"proto": "tcp", "dst_ports": ["80"]}}]})");
    p["incarnation"] = incarnation;
    p["tables"]["web"] = web;
    return p;
}

nlohmann::json nat(std::uint64_t incarnation, const std::string& translated) {
    auto n = J(R"({"rules": [{"action": "SNAT", "iface": "wan0", "from": "10.1.0.0/24", "to": "any"}]})");
    n["incarnation"] = incarnation;
    n["rules"][0]["translated"] = translated;
    return n;
}

nlohmann::json fips(std::uint64_t incarnation) {
    auto f = J(R"({"bindings": [{"public_ip": "203.0.113.5", "private_ip": "10.0.0.5", "iface": "wan0"}]})");
    f["incarnation"] = incarnation;
    return f;
}

std::string pfctl(std::string args) { return "pfctl " + args; }

class PfMethodsE2e : public EdgeTest {
protected:
    // Calls `method` and checks the envelope; gives the reply's message, or the error as
    // {"code", "message"}.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        EXPECT_EQ(c.reply->correlation_id, c.id);
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) {
            const auto message = body["result"]["data"]["message"];
            // Byte for byte: the generic JSON values come out with their members in byte order.
            EXPECT_EQ(c.reply->body, rpc_result_body(c.id, message));
            return message;
        }
        const auto error = body["error"];
        EXPECT_EQ(c.reply->body, rpc_error_body(c.id, error["code"].get<int>(), error["message"].get<std::string>()));
        return {{"code", error["code"]}, {"message", error["message"]}};
    }

    nlohmann::json status() { return rpc("edge-get-status"); }

    // pfctl calls since the mark, each as "pfctl ARGS".
    std::size_t mark() const { return daemon->calls().size(); }
    std::vector<std::string> pfctl_since(std::size_t mark) const {
        std::vector<std::string> out;
        const auto calls = daemon->calls();
        for (std::size_t i = mark; i < calls.size(); ++i) {
            if (calls[i].empty() || calls[i][0] != "pfctl") continue;
            std::string line;
            for (const auto& a : calls[i]) line += (line.empty() ? "" : " ") + a;
            out.push_back(line);
        }
        return out;
    }

    // What pf holds on the stand-in host.
    std::string anchor(const std::string& name) const {
        return read_file(daemon->state_dir() + "/pf/anchors/" + name + ".conf");
    }
    std::string main_rules() const { return read_file(daemon->state_dir() + "/pf/main.conf"); }

    // A file as the running daemon sees it, inside its private directories.
    std::string daemon_file(const std::string& path) const {
        return read_file("/proc/" + std::to_string(daemon->pid()) + "/root" + path);
    }
    std::map<std::string, std::string> lkg_files() const {
        std::map<std::string, std::string> out;
        const std::string dir = "/proc/" + std::to_string(daemon->pid()) + "/root/var/zelkor";
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            if (name.rfind("last-known-good-", 0) == 0) out["/var/zelkor/" + name] = read_file(e.path());
        }
        return out;
    }

    void bootstrap(std::uint64_t incarnation) {
        ASSERT_EQ(rpc("edge-bootstrap", bootstrap_params(incarnation)), "Bootstrap done") << daemon->describe();
    }
};

TEST_F(PfMethodsE2e, BootstrapThenPolicyFullReloadTablesOnlyNoOp) {
    ASSERT_TRUE(serve());
    auto at = mark();
    bootstrap(1);
    EXPECT_EQ(pfctl_since(at), (std::vector<std::string>{
                                   pfctl("-n -f /tmp/zelkor_edge_pf_system.conf"),
                                   pfctl("-a emergency -n -f /tmp/zelkor_edge_pf_emergency_1.conf"),
                                   pfctl("-a system -n -f /tmp/zelkor_edge_pf_system_1.conf"),
                                   pfctl("-a tcp_strict -n -f /tmp/zelkor_edge_pf_tcp_strict_1.conf"),
                                   pfctl("-a default -n -f /tmp/zelkor_edge_pf_default_1.conf"),
                                   pfctl("-f /tmp/zelkor_edge_pf_system.conf"),
                                   pfctl("-a emergency -f /tmp/zelkor_edge_pf_emergency_1.conf"),
                                   pfctl("-a system -f /tmp/zelkor_edge_pf_system_1.conf"),
                                   pfctl("-a tcp_strict -f /tmp/zelkor_edge_pf_tcp_strict_1.conf"),
                                   pfctl("-a default -f /tmp/zelkor_edge_pf_default_1.conf"),
                               }));
    EXPECT_THAT(main_rules(), ::testing::HasSubstr("anchor \"local_gw\""));
    EXPECT_THAT(main_rules(), ::testing::HasSubstr("198.51.100.7"));
    EXPECT_THAT(anchor("system"), ::testing::HasSubstr("port 22"));
    EXPECT_EQ(daemon_file("/var/zelkor/last-known-good-system.conf"), daemon_file("/tmp/zelkor_edge_pf_system.conf"));
    EXPECT_TRUE(daemon->in_order({"Bootstrap v2 (edge-bootstrap) received", "Lifecycle: AwaitingBootstrap -> Bootstrapped",
                                  "Bootstrap done (v2)"}));
    auto st = status();
    EXPECT_EQ(st["schema"], "v2");
    EXPECT_EQ(st["services"]["fw"], J(R"({"incarnation": 1, "state": "SUCCESS"})"));

    at = mark();
    EXPECT_EQ(rpc("edge-deploy-policy", policy(2, {"10.0.0.1"})), "Deploy policy done");
    EXPECT_EQ(pfctl_since(at), (std::vector<std::string>{
                                   pfctl("-a shared_pre -n -f /tmp/zelkor_edge_pf_shared_pre_2.conf"),
                                   pfctl("-a local_gw -n -f /tmp/zelkor_edge_pf_local_gw_2.conf"),
                                   pfctl("-a shared_pre -f /tmp/zelkor_edge_pf_shared_pre_2.conf"),
                                   pfctl("-a local_gw -f /tmp/zelkor_edge_pf_local_gw_2.conf"),
                               }));
    EXPECT_THAT(anchor("local_gw"), ::testing::HasSubstr("<web>"));

    at = mark();
    EXPECT_EQ(rpc("edge-deploy-policy", policy(3, {"10.0.0.1", "10.0.0.2"})), "Deploy policy done");
    EXPECT_EQ(pfctl_since(at), std::vector<std::string>{
                                   pfctl("-a local_gw -t web -T replace -f /tmp/zelkor_edge_pf_table_web_3.conf")});
    const auto tables = nlohmann::json::parse(read_file(daemon->state_dir() + "/pf/tables.json"));
    EXPECT_EQ(tables["local_gw"]["web"], J(R"(["10.0.0.1", "10.0.0.2"])")) << tables.dump();

    at = mark();
    EXPECT_EQ(rpc("edge-deploy-policy", policy(4, {"10.0.0.1", "10.0.0.2"})), "Deploy policy done");
    EXPECT_EQ(rpc("edge-deploy-policy", policy(4, {"10.0.0.9"})), "Deploy policy done");
    EXPECT_TRUE(pfctl_since(at).empty());

    EXPECT_TRUE(daemon->in_order({
        "Policy deploy plan: user=FullReload, main=MainApplyPlan { reload_tcp_strict: false, reload_default: false }",
        "Policy deploy plan: user=TablesOnly([\"web\"]), main=MainApplyPlan { reload_tcp_strict: false, "
        "reload_default: false }",
        "Policy deploy plan: user=NoOp, main=MainApplyPlan { reload_tcp_strict: false, reload_default: false }",
        "Skipping policy deploy: incarnation 4 <= current 4",
    }));
    EXPECT_EQ(status()["services"]["fw"], J(R"({"incarnation": 4, "state": "SUCCESS"})"));
}

TEST_F(PfMethodsE2e, NatAndFloatingIps) {
    ASSERT_TRUE(serve());
    bootstrap(1);

    auto at = mark();
    EXPECT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), "Deploy NAT done");
    EXPECT_EQ(pfctl_since(at), (std::vector<std::string>{
                                   pfctl("-a nat -n -f /tmp/zelkor_edge_pf_nat_1.conf"),
                                   pfctl("-a user -n -f /tmp/zelkor_edge_pf_user_flush.conf"),
                                   pfctl("-a nat -f /tmp/zelkor_edge_pf_nat_1.conf"),
                                   pfctl("-a user -f /tmp/zelkor_edge_pf_user_flush.conf"),
                               }));
    EXPECT_THAT(anchor("nat"), ::testing::HasSubstr("198.51.100.20"));
    EXPECT_EQ(daemon_file("/var/zelkor/last-known-good-nat.conf"), anchor("nat"));

    at = mark();
    EXPECT_EQ(rpc("edge-deploy-floating-ips", fips(1)), "Deploy floating IPs done");
    EXPECT_EQ(pfctl_since(at), (std::vector<std::string>{pfctl("-a fip -n -f /tmp/zelkor_edge_pf_fip_1.conf"),
                                                          pfctl("-a fip -f /tmp/zelkor_edge_pf_fip_1.conf")}));
    EXPECT_THAT(anchor("fip"), ::testing::HasSubstr("binat on wan0"));
    EXPECT_EQ(daemon_file("/var/zelkor/last-known-good-fip.conf"), anchor("fip"));

    const auto services = status()["services"];
    EXPECT_EQ(services["nat"], J(R"({"incarnation": 1, "state": "SUCCESS"})"));
    EXPECT_EQ(services["fip"], J(R"({"incarnation": 1, "state": "SUCCESS"})"));
}

TEST_F(PfMethodsE2e, RejectedCheckLeavesLoadedRulesAndLkgAlone) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    ASSERT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), "Deploy NAT done");
    const auto loaded = anchor("nat");
    const auto lkg = lkg_files();

    daemon->fail_on_host("check-anchor nat 1 pfctl: Syntax error in config file: pf rules not loaded\n");
    const auto at = mark();
    const auto reply = rpc("edge-deploy-nat", nat(2, "198.51.100.30"));
    const std::string file = "/tmp/zelkor_edge_pf_nat_2.conf";
    const std::string error = "PF anchor 'nat' syntax check failed for " + file + ": /sbin/pfctl -a nat -n -f " + file +
                              " failed (code 1): pfctl: Syntax error in config file: pf rules not loaded\n";
    EXPECT_EQ(reply, nlohmann::json({{"code", -1}, {"message", error}}));
    EXPECT_EQ(pfctl_since(at), std::vector<std::string>{pfctl("-a nat -n -f " + file)});
    EXPECT_EQ(anchor("nat"), loaded);
    EXPECT_EQ(lkg_files(), lkg);

    const auto failed = daemon->lines_starting("Failed to deploy NAT: ");
    ASSERT_EQ(failed.size(), 1u) << daemon->describe();
    EXPECT_EQ(failed[0].level, "ERROR");
    // The log line writes pfctl's line end visibly: a log line is one line.
    EXPECT_EQ(failed[0].text, "Failed to deploy NAT: " + error.substr(0, error.size() - 1) + "\\n");
    EXPECT_EQ(status()["services"]["nat"], nlohmann::json({{"error", error}, {"incarnation", 2}, {"state", "FAILURE"}}));

    // Once pf accepts it, the same request goes through.
    std::filesystem::remove(daemon->state_dir() + "/failures");
    EXPECT_EQ(rpc("edge-deploy-nat", nat(2, "198.51.100.30")), "Deploy NAT done");
    EXPECT_THAT(anchor("nat"), ::testing::HasSubstr("198.51.100.30"));
}

// pfctl may explain a refusal at any length: the reply and the status quote the start of it.
TEST_F(PfMethodsE2e, ARefusalExplainedAtLengthIsQuotedInPart) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    daemon->fail_on_host("check-anchor nat 1 " + std::string(3000, 'p') + "\n");

    const std::string file = "/tmp/zelkor_edge_pf_nat_1.conf";
    const std::string error = "PF anchor 'nat' syntax check failed for " + file + ": /sbin/pfctl -a nat -n -f " + file +
                              " failed (code 1): " + std::string(utils::kProgramOutputMax, 'p') + "...[1977 more bytes]";
    EXPECT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), nlohmann::json({{"code", -1}, {"message", error}}));
    EXPECT_EQ(status()["services"]["nat"], nlohmann::json({{"error", error}, {"incarnation", 1}, {"state", "FAILURE"}}));
}

TEST_F(PfMethodsE2e, LegacyRulesAfterALegacyBootstrap) {
    ASSERT_TRUE(serve());
    const std::string answer = send_legacy_answer({{"incarnation", 1}});
    const auto answered = controller->next_reply();
    ASSERT_TRUE(answered) << daemon->describe();
    ASSERT_EQ(answered->body, rpc_result_body(answer, "Bootstrap done"));

    const auto at = mark();
    const auto data = J(R"({"incarnation": 2,
        "nat": [{"action": "NAT", "iface": "wan0", "from": "10.0.0.0/24", "to": "any", "nat_at": "198.51.100.7"}],
        "fw": {"10": {"action": "pass", "direction": "in", "iface": "lan0", "from": "any", "to": "any",
                      "proto": "tcp", "rule_dst_port": 22}}})");
    EXPECT_EQ(rpc("edge-deploy-rules", nlohmann::json{{"data", data}}), "Deploy rules done");
    EXPECT_EQ(pfctl_since(at), (std::vector<std::string>{pfctl("-a user -n -f /tmp/zelkor_edge_pf_user_2.conf"),
                                                          pfctl("-a user -f /tmp/zelkor_edge_pf_user_2.conf")}));
    EXPECT_EQ(anchor("user"),
              "nat on wan0 from 10.0.0.0/24 to any -> 198.51.100.7\n"
              "pass in on lan0 proto tcp from any to any port 22 keep state\n");
    EXPECT_EQ(daemon_file("/var/zelkor/last-known-good-user.conf"), anchor("user"));
    const auto deprecated = daemon->lines_starting("DEPRECATED: 'edge-deploy-rules'");
    ASSERT_EQ(deprecated.size(), 1u) << daemon->describe();
    EXPECT_EQ(deprecated[0].level, "WARN");

    auto st = status();
    EXPECT_EQ(st["schema"], "v1");
    EXPECT_EQ(st["services"]["fw"], J(R"({"incarnation": 2, "state": "SUCCESS"})"));
    EXPECT_EQ(st["services"]["nat"], J(R"({"incarnation": 2, "state": "SUCCESS"})"));

    // The v2 deploys stay closed on a v1 daemon.
    EXPECT_EQ(rpc("edge-deploy-nat", nat(3, "198.51.100.20")),
              nlohmann::json({{"code", -1}, {"message", "NAT deploy requires bootstrap v2 (edge-bootstrap)"}}));
}

TEST_F(PfMethodsE2e, RestartRestoresWhatWasDeployed) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    ASSERT_EQ(rpc("edge-deploy-policy", policy(2, {"10.0.0.1"})), "Deploy policy done");
    ASSERT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), "Deploy NAT done");
    ASSERT_EQ(rpc("edge-deploy-floating-ips", fips(1)), "Deploy floating IPs done");
    const auto lkg = lkg_files();
    std::map<std::string, std::string> deployed;
    for (const char* a : {"emergency", "system", "shared_pre", "local_gw", "tcp_strict", "default", "nat", "fip"}) {
        deployed[a] = anchor(a);
    }
    const auto main = main_rules();
    ASSERT_THAT(main, ::testing::HasSubstr("anchor \"local_gw\""));
    for (const char* a : {"system", "local_gw", "nat", "fip"}) ASSERT_FALSE(deployed[a].empty()) << a;

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();

    // The same edge on a host whose pf starts empty but whose /var/zelkor kept the copies.
    EdgeDaemonOptions options;
    options.edge_id = daemon->edge_id();
    daemon = std::make_unique<EdgeDaemon>(broker->port(), options);
    for (const auto& [path, text] : lkg) daemon->seed(path, text);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->wait_for("Starting main loop"));

    EXPECT_EQ(daemon->count("PF initialized with last known good config (v2: true)"), 1u) << daemon->describe();
    EXPECT_EQ(main_rules(), main);
    for (const auto& [a, text] : deployed) EXPECT_EQ(anchor(a), text) << a;

    // The gate is closed until the controller bootstraps again; the first bootstrap always applies.
    EXPECT_EQ(status(), J(R"({"code": -22, "message": "Bootstrap is not done yet"})"));
    const auto at = mark();
    bootstrap(1);
    EXPECT_FALSE(pfctl_since(at).empty());
    EXPECT_EQ(status()["schema"], "v2");
}

// At restarts on the same host, LKG files of pf hold bytes that are no UTF-8, or are directories:
// those of the anchors "nat" and "fip" (one of each, then the other way round), then the main rule
// set's. Each is moved aside and never handed to pfctl, and pf keeps what it runs: no pass-all, no
// anchor loaded from nothing. "nat" and "fip" fail naming the LKG and where it went (the main rule
// set's failure, "fw", is in the log: the bootstrap the status waits for replaces it). The next
// deploys work.
TEST_F(PfMethodsE2e, DamagedLkgsAreToldAndPfKeepsWhatItRuns) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-nat", nat(incarnation, "198.51.100.20")), "Deploy NAT done");
    ASSERT_EQ(rpc("edge-deploy-floating-ips", fips(incarnation)), "Deploy floating IPs done");
    std::vector<UnreadableFile> damages;
    for (const auto& d : unreadable_files("pass quick all\n# caf\xe9\n")) {
        if (std::string(d.kind) == "not UTF-8" || std::string(d.kind) == "a directory") damages.push_back(d);
    }
    ASSERT_EQ(damages.size(), 2u);
    const std::string nat_lkg = "/var/zelkor/last-known-good-nat.conf";
    const std::string fip_lkg = "/var/zelkor/last-known-good-fip.conf";
    const std::string system_lkg = "/var/zelkor/last-known-good-system.conf";
    struct Round {
        std::vector<std::pair<std::string, const UnreadableFile*>> damaged;  // LKG, damage
        std::vector<std::string> components;                                 // failed, in that order
    };
    const Round rounds[] = {{{{nat_lkg, &damages[0]}, {fip_lkg, &damages[1]}}, {"nat", "fip"}},
                            {{{nat_lkg, &damages[1]}, {fip_lkg, &damages[0]}}, {"nat", "fip"}},
                            {{{system_lkg, &damages[0]}}, {}},
                            {{{system_lkg, &damages[1]}}, {}}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.damaged[0].first + ": " + round.damaged[0].second->kind);
        auto kept = lkg_files();
        std::erase_if(kept, [](const auto& file) { return file.first.find(".damaged-") != std::string::npos; });
        const auto main = main_rules();
        const auto nat_rules = anchor("nat");
        const auto fip_rules = anchor("fip");
        ASSERT_FALSE(nat_rules.empty());
        ASSERT_FALSE(fip_rules.empty());
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
        for (const auto& [path, text] : kept) {
            std::filesystem::remove_all(daemon->seed_path(path));
            daemon->seed(path, text);
        }
        for (const auto& [path, damage] : round.damaged) damage->make(daemon->seed_path(path));
        const auto at = mark();
        ASSERT_TRUE(daemon->restart());
        ASSERT_TRUE(daemon->wait_for("Starting main loop")) << daemon->describe();
        ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id())) << daemon->describe();

        EXPECT_EQ(main_rules(), main);
        EXPECT_EQ(anchor("nat"), nat_rules);
        EXPECT_EQ(anchor("fip"), fip_rules);
        for (const auto& call : pfctl_since(at)) {
            EXPECT_EQ(call.find("/tmp/pf.conf"), std::string::npos) << call;
            for (const auto& [path, damage] : round.damaged) EXPECT_EQ(call.find(path), std::string::npos) << call;
        }
        std::vector<std::string> told;
        for (const auto& [path, damage] : round.damaged) {
            const auto aside = moved_aside("/proc/" + std::to_string(daemon->pid()) + "/root" + path);
            ASSERT_EQ(aside.size(), 1u) << daemon->describe();
            told.push_back(lkg_moved_aside_text(path, path + aside[0].substr(aside[0].find(".damaged-")), damage->reason));
            EXPECT_EQ(daemon->count(told.back()), 1u) << daemon->describe();
        }
        EdgeTest::bootstrap();
        const auto services = status()["services"];
        for (std::size_t i = 0; i < round.components.size(); ++i) {
            EXPECT_EQ(services[round.components[i]],
                      (nlohmann::json{{"error", told[i]}, {"incarnation", 0}, {"state", "FAILURE"}}))
                << services;
        }

        ++incarnation;
        bootstrap(incarnation);
        EXPECT_EQ(rpc("edge-deploy-nat", nat(incarnation, "198.51.100.20")), "Deploy NAT done");
        EXPECT_EQ(rpc("edge-deploy-floating-ips", fips(incarnation)), "Deploy floating IPs done");
        const auto after = status()["services"];
        for (const char* component : {"fw", "nat", "fip"}) EXPECT_EQ(after[component]["state"], "SUCCESS") << component;
    }
}

// Every LKG of pf that a start restores on its own (the main rule set, the anchors "nat" and
// "fip", and an older copy an interrupted save kept) x every kind of damage (a directory, a fifo,
// a link, bytes that are no UTF-8, text pfctl's own check refuses, a read that fails once) x the
// first start, a deploy whose save fails, a second start after
// SIGTERM and a start after SIGKILL: each start moves nothing more aside, names the LKG and the one
// copy it went to, loads no pass-all and leaves the rules pf runs as they are; the failed deploy's
// put-back neither empties an anchor nor loads pass-all; the deploy that replaces it settles it.
TEST_F(PfMethodsE2e, DamagedLkgsStayToldAtEveryStartUntilADeployReplacesThem) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-nat", nat(incarnation, "198.51.100.20")), "Deploy NAT done");
    ASSERT_EQ(rpc("edge-deploy-floating-ips", fips(incarnation)), "Deploy floating IPs done");
    const auto anchors = [this] { return anchor("nat") + "\n--\n" + anchor("fip"); };
    const auto row = [&](const std::string& lkg, const std::string& component, const std::string& loaded) {
        DamagedLkgRow r;
        r.lkg = lkg;
        r.component = component;
        r.refused = "not a pf rule\n";
        r.refused_reason = "pfctl refused it: ";
        r.serving = anchors;
        r.never_run = {"/tmp/pf.conf", loaded};
        r.put_back_keeps = true;
        return r;
    };
    DamagedLkgRow main_row = row("/var/zelkor/last-known-good-system.conf", "fw",
                                 "pfctl -f /var/zelkor/last-known-good-system.conf");
    main_row.serving = [&] { return main_rules() + "\n--\n" + anchors(); };
    // Its deploy is the bootstrap every status query waits for: the log tells its failure.
    main_row.status_tells = false;
    main_row.deploy = [&](std::uint64_t i) { return rpc("edge-bootstrap", bootstrap_params(i)); };
    main_row.done = "Bootstrap done";
    DamagedLkgRow nat_row = row("/var/zelkor/last-known-good-nat.conf", "nat", "-a nat -f");
    nat_row.deploy = [&](std::uint64_t i) { return rpc("edge-deploy-nat", nat(i, "198.51.100.20")); };
    nat_row.done = "Deploy NAT done";
    DamagedLkgRow fip_row = row("/var/zelkor/last-known-good-fip.conf", "fip", "-a fip -f");
    fip_row.deploy = [&](std::uint64_t i) { return rpc("edge-deploy-floating-ips", fips(i)); };
    fip_row.done = "Deploy floating IPs done";
    expect_damaged_lkgs_told_and_left({main_row, nat_row, fip_row}, incarnation);

    // The older copy of "nat" a set save keeps, met by the start after that save was cut short
    // (its sibling still there): an older copy that is no LKG cannot go back, and the LKG beside it
    // holds a text of a set never whole, so it is unknown too. One whose read fails stays for the
    // next start, which puts it back once it reads.
    DamagedLkgRow copy_row = nat_row;
    copy_row.lkg = "/var/zelkor/last-known-good-nat.conf.prev";
    copy_row.put_back_keeps = false;
    copy_row.refused.clear();
    copy_row.stays_after_deploy = false;
    copy_row.prepare = [this](std::uint64_t&) {
        const std::string lkg = "/var/zelkor/last-known-good-nat.conf";
        write_on_host(lkg + ".tmp", read_on_host(lkg));
        write_on_host(lkg + ".prev", read_on_host(lkg));
        return true;
    };
    copy_row.moved_aside_told = [this](const std::string& path, const std::string& aside, const std::string&) {
        const std::string lkg = path.substr(0, path.size() - std::string(".prev").size());
        const std::string mark = read_on_host(lkg + ".moved-aside");
        return lkg_moved_aside_text(lkg, mark.substr(0, mark.find('\n')),
                                    "its set's save was interrupted, and the older copy " + path +
                                        " was moved aside as " + aside);
    };
    expect_damaged_lkgs_told_and_left({copy_row}, incarnation);
}

// An LKG that is there but cannot be read for one start (an I/O error on its read, here a file of
// /proc mounted over it) is no absent one: that start loads no pass-all and empties no anchor, it
// fails the component with the error ("fw" in the log: the bootstrap the status waits for replaces
// it) and moves nothing aside; the start after, where it reads again, restores it.
TEST_F(PfMethodsE2e, LkgUnreadableForOneStartIsUnknownNotAbsent) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    ASSERT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), "Deploy NAT done");
    ASSERT_EQ(rpc("edge-deploy-floating-ips", fips(1)), "Deploy floating IPs done");
    const struct {
        std::string lkg;
        std::string component;
        std::string told;  // before the error
    } rows[] = {
        {"/var/zelkor/last-known-good-system.conf", "fw", ""},
        {"/var/zelkor/last-known-good-nat.conf", "nat", "Anchor 'nat' left as pf has it: "},
        {"/var/zelkor/last-known-good-fip.conf", "fip", "Anchor 'fip' left as pf has it: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lkg);
        const std::string running = main_rules() + "\n--\n" + anchor("nat") + "\n--\n" + anchor("fip");
        // The daemon's mount namespace, held while it is down.
        const int ns = ::open(("/proc/" + std::to_string(daemon->pid()) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        const std::unique_ptr<int, void (*)(int*)> closing(new int(ns), [](int* fd) {
            ::close(*fd);
            delete fd;
        });
        const std::string in_ns =
            "/usr/bin/nsenter --mount=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns) + " -- ";
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
        // Reading a process's memory at offset 0 fails with EIO.
        ASSERT_EQ(std::system((in_ns + "/bin/mount --bind /proc/" + std::to_string(::getpid()) + "/mem " + row.lkg).c_str()),
                  0);
        const auto at = mark();
        ASSERT_TRUE(serve_again_on_the_same_host());
        const std::string told = row.told + "Cannot examine LKG " + row.lkg + ": Input/output error (os error 5)";
        EXPECT_EQ(main_rules() + "\n--\n" + anchor("nat") + "\n--\n" + anchor("fip"), running) << daemon->describe();
        for (const auto& call : pfctl_since(at)) {
            EXPECT_EQ(call.find("/tmp/pf.conf"), std::string::npos) << call;
            EXPECT_EQ(call.find(row.lkg), std::string::npos) << call;
        }
        EXPECT_GE(daemon->count(told), 1u) << daemon->describe();
        if (row.component != "fw") {
            EdgeTest::bootstrap();
            EXPECT_EQ(status()["services"][row.component],
                      (nlohmann::json{{"error", told}, {"incarnation", 0}, {"state", "FAILURE"}}))
                << daemon->describe();
        }
        EXPECT_TRUE(moved_aside(in_host(row.lkg)).empty());

        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
        ASSERT_EQ(std::system((in_ns + "/bin/umount " + row.lkg).c_str()), 0);
        ASSERT_TRUE(serve_again_on_the_same_host());
        EdgeTest::bootstrap();
        const auto services = status()["services"];
        EXPECT_TRUE(!services.contains(row.component) || services[row.component]["state"] == "SUCCESS") << services;
        EXPECT_EQ(daemon->count(told), 0u) << "restored: " << daemon->describe();
        EXPECT_TRUE(moved_aside(in_host(row.lkg)).empty());
        bootstrap(1);
    }
}

// With /var/zelkor read-only a deploy cannot keep what it loaded: it answers an error, and pf runs
// what it ran before (what the next start loads), every older copy unchanged.
TEST_F(PfMethodsE2e, DeployWhoseLkgCannotBeSavedFailsAndPutsThePreviousRulesBack) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    ASSERT_EQ(rpc("edge-deploy-policy", policy(2, {"10.0.0.1"})), "Deploy policy done");
    ASSERT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), "Deploy NAT done");
    ASSERT_EQ(rpc("edge-deploy-floating-ips", fips(1)), "Deploy floating IPs done");
    const auto lkg = lkg_files();
    const auto main = main_rules();
    const std::vector<std::string> anchors = {"emergency", "system", "shared_pre", "local_gw",
                                              "tcp_strict", "default", "nat",    "fip"};
    std::map<std::string, std::string> deployed;
    for (const auto& a : anchors) deployed[a] = anchor(a);

    ASSERT_TRUE(remount_state_dir("ro"));

    auto fips2 = fips(2);
    fips2["bindings"][0]["public_ip"] = "203.0.113.6";
    auto bootstrap2 = bootstrap_params(10);
    bootstrap2["policy"]["tcp_strict"] = true;
    const struct {
        const char* method;
        nlohmann::json params;
        const char* component;
        std::string error;
    } cases[] = {
        {"edge-deploy-nat", nat(2, "198.51.100.30"), "nat",
         "Failed to save NAT LKG: Failed to write temporary LKG file /var/zelkor/last-known-good-nat.conf.tmp: "
         "Read-only file system (os error 30)"},
        {"edge-deploy-floating-ips", fips2, "fip", "Failed to save floating IP LKG: "},
        {"edge-deploy-policy", policy(3, {"10.0.0.1", "10.0.0.2"}), "fw", "Failed to save policy LKG (SharedPre): "},
        {"edge-bootstrap", bootstrap2, "fw", "Failed to save system LKG: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto reply = rpc(c.method, c.params);
        ASSERT_TRUE(reply.is_object()) << reply.dump();
        EXPECT_EQ(reply["code"], -1);
        EXPECT_EQ(reply["message"].get<std::string>().rfind(c.error, 0), 0u) << reply.dump();
        const auto service = status()["services"][c.component];
        EXPECT_EQ(service["state"], "FAILURE") << service.dump();
        EXPECT_EQ(service["error"], reply["message"]);

        EXPECT_EQ(main_rules(), main);
        for (const auto& a : anchors) EXPECT_EQ(anchor(a), deployed[a]) << a;
        EXPECT_EQ(lkg_files(), lkg);
    }
}

// A private key sent where an address or a name goes is refused without being shown, in the
// reply, in the status and in the log.
TEST_F(PfMethodsE2e, KeySentAsAnAddressIsNeverEchoed) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    auto table_entry = policy(2, {kSecretKey});
    auto public_ip = fips(1);
    public_ip["bindings"][0]["public_ip"] = kSecretKey;
    // The same key with its markers in lower case, as a NAT rule's name.
    auto named_rule = nat(2, "203.0.113.300");
    named_rule["rules"][0]["name"] =
        "-----begin private key-----\nMIIEv" + kSecretKeyMark + "\n-----end private key-----\n";
    const struct {
        const char* method;
        nlohmann::json params;
        const char* component;
        const char* error;
    } cases[] = {
        {"edge-deploy-policy", table_entry, "fw",
         "Policy validation failed: table 'web': invalid CIDR/IP '[private key withheld]'"},
        {"edge-deploy-floating-ips", public_ip, "fip",
         "Floating IP validation failed: binding-0: public_ip '[private key withheld]' is not a bare IPv4 address"},
        {"edge-deploy-nat", named_rule, "nat",
         "NAT validation failed: rule '[private key withheld]': translated invalid address '203.0.113.300'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto reply = rpc(c.method, c.params);
        ASSERT_TRUE(reply.is_object()) << reply.dump();
        EXPECT_EQ(reply["message"], c.error);
        EXPECT_EQ(status()["services"][c.component]["error"], c.error);
    }
    EXPECT_EQ(daemon->describe().find(kSecretKeyMark), std::string::npos);
}

TEST_F(PfMethodsE2e, CountersFromTheListings) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    ASSERT_EQ(rpc("edge-deploy-nat", nat(1, "198.51.100.20")), "Deploy NAT done");
    ASSERT_EQ(rpc("edge-deploy-floating-ips", fips(1)), "Deploy floating IPs done");

    // With no counters on the host every rule reads zero; the keys are the rules as listed.
    auto fw = rpc("edge-get-fw-stats");
    auto nat_stats = rpc("edge-get-nat-stats");
    ASSERT_TRUE(fw.contains("rules")) << fw.dump();
    ASSERT_TRUE(nat_stats.contains("rules")) << nat_stats.dump();
    EXPECT_EQ(fw.size(), 1u);
    EXPECT_EQ(nat_stats.size(), 1u);
    const auto& categories = fw["rules"]["categories"];
    for (const char* a : {"auto_service", "default", "emergency", "local_gw", "shared_pre", "system", "tcp_strict"}) {
        EXPECT_TRUE(categories.contains(a)) << a;
    }
    ASSERT_FALSE(fw["rules"]["system"].empty()) << fw.dump();
    ASSERT_FALSE(categories["system"].empty()) << fw.dump();
    ASSERT_EQ(nat_stats["rules"]["nat"].size(), 1u) << nat_stats.dump();
    ASSERT_EQ(nat_stats["rules"]["fip"].size(), 1u) << nat_stats.dump();
    EXPECT_TRUE(nat_stats["rules"]["user"].empty());

    const std::string main_rule = fw["rules"]["system"].begin().key();
    const std::string ssh_rule = categories["system"].begin().key();
    const std::string nat_rule = nat_stats["rules"]["nat"].begin().key();
    const std::string fip_rule = nat_stats["rules"]["fip"].begin().key();
    nlohmann::json counters;
    counters["rules"][""][main_rule] = {{"evaluations", 12}, {"packets", 40}, {"bytes", 5120}, {"states", 1}};
    counters["rules"]["system"][ssh_rule] = {{"evaluations", 3}, {"packets", 9}, {"bytes", 900}, {"states", 0}};
    counters["rules"]["nat"][nat_rule] = {{"evaluations", 5}, {"packets", 7}, {"bytes", 700}, {"states", 2}};
    counters["rules"]["fip"][fip_rule] = {{"evaluations", 1}, {"packets", 2}, {"bytes", 200}, {"states", 1}};
    std::ofstream(daemon->state_dir() + "/counters.json") << counters.dump();

    fw = rpc("edge-get-fw-stats");
    EXPECT_EQ(fw["rules"]["system"][main_rule], J(R"({"bytes": 5120, "hit_count": 12})"));
    EXPECT_EQ(fw["rules"]["categories"]["system"][ssh_rule], J(R"({"bytes": 900, "hit_count": 3})"));
    nat_stats = rpc("edge-get-nat-stats");
    EXPECT_EQ(nat_stats["rules"]["nat"][nat_rule], J(R"({"bytes": 700, "packets": 7, "states": 2})"));
    EXPECT_EQ(nat_stats["rules"]["fip"][fip_rule], J(R"({"bytes": 200, "packets": 2, "states": 1})"));
    EXPECT_TRUE(daemon->in_order({"Getting FW stats", "Getting NAT stats", "Getting FW stats", "Getting NAT stats"}));
}

// The counters as FreeBSD's pfctl prints them: from 100,000 states on the count meets the bracket
// of its line, and the rule is reported all the same.
TEST_F(PfMethodsE2e, NatCountersAtEveryWidth) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    const auto listed = rpc("edge-get-nat-stats");
    ASSERT_EQ(listed["rules"]["system"].size(), 1u) << listed.dump();
    const std::string snat = listed["rules"]["system"].begin().key();
    for (const std::uint64_t states : {std::uint64_t{7}, std::uint64_t{99999}, std::uint64_t{100000},
                                       std::uint64_t{18446744073709551615ull}}) {
        SCOPED_TRACE(states);
        nlohmann::json counters;
        counters["rules"][""][snat] = {
            {"evaluations", states}, {"packets", states}, {"bytes", 4096}, {"states", states}};
        std::ofstream(daemon->state_dir() + "/counters.json") << counters.dump();
        const auto nat_stats = rpc("edge-get-nat-stats");
        EXPECT_EQ(nat_stats["rules"]["system"],
                  nlohmann::json({{snat, {{"bytes", 4096}, {"packets", states}, {"states", states}}}}));
    }
}

// A listing that ends well but is none (pfctl's or netstat's) is an error, never an empty answer,
// and a failed one's error keeps no line feed.
TEST_F(PfMethodsE2e, ListingsThatAreNoneAreErrors) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    const struct {
        const char* failure;
        const char* method;
        const char* error;
    } cases[] = {
        {"show-nat * once:garbage", "edge-get-nat-stats",
         "/sbin/pfctl -sn -v printed no NAT rule listing: ### not a listing ###\\n"},
        {"show-rules local_gw once:garbage", "edge-get-fw-stats",
         "/sbin/pfctl -a local_gw -s rules -v printed no rule listing: ### not a listing ###\\n"},
        {"netstat * once:garbage", "edge-get-stats",
         "/usr/bin/netstat -biW -f link printed no interface table: ### not a listing ###\\n"},
        {"netstat * once:empty", "edge-get-stats", "/usr/bin/netstat -biW -f link printed no interface table: "},
        {"show-nat * once:1 pfctl: DIOCGETRULES: Operation not supported by device", "edge-get-nat-stats",
         "/sbin/pfctl -sn -v failed (code 1): pfctl: DIOCGETRULES: Operation not supported by device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        daemon->fail_on_host(std::string(c.failure) + "\n");
        EXPECT_EQ(rpc(c.method), nlohmann::json({{"code", -1}, {"message", c.error}}));
    }
    // What pfctl prints for a rule set without rules, nothing at all, is an empty rule set.
    ASSERT_FALSE(rpc("edge-get-fw-stats")["rules"]["system"].empty());
    daemon->fail_on_host("show-rules * once:empty\n");
    EXPECT_EQ(rpc("edge-get-fw-stats")["rules"]["system"], nlohmann::json::object());
    EXPECT_EQ(rpc("edge-get-nat-stats")["rules"]["system"].size(), 1u);
}

// A pfctl that never stops printing its NAT listing: the query ends it once it has printed what
// 100,000 rules with their counters can, and answers that bound; no process of it is left, and
// the next query, over a pfctl that ends, is answered as usual.
TEST_F(PfMethodsE2e, AListingWithoutEndIsEndedAtItsBound) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    const auto before = children_of(daemon->pid());
    daemon->fail_on_host("show-nat * endless\n");
    const auto failed = rpc("edge-get-nat-stats");
    ASSERT_TRUE(failed.is_object()) << failed.dump();
    EXPECT_EQ(failed["message"], "Command /sbin/pfctl -sn -v wrote more than 72400000 bytes of output");
    EXPECT_EQ(children_of(daemon->pid()), before);  // the stand-in server alone
    EXPECT_TRUE(daemon->host_processes().empty());

    daemon->fail_on_host("");
    const auto stats = rpc("edge-get-nat-stats");
    ASSERT_TRUE(stats.contains("rules")) << stats.dump();
    EXPECT_EQ(stats["rules"]["system"].size(), 1u) << stats.dump();
}

// A host program that exits leaving a process that holds its output (the stand-in's "leave"): the
// query is answered as without it, long before the command's 30 s time-out, the process is ended
// with the program's group, and the log says so, with no time-out; the next call is as usual.
TEST_F(PfMethodsE2e, AProgramThatLeavesAProcessHoldingItsOutputIsAnsweredAndTheProcessEnded) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    struct Case {
        const char* failure;
        const char* method;
        const char* program;
    };
    const Case cases[] = {
        {"show-nat * once:leave", "edge-get-nat-stats", "/sbin/pfctl"},
        {"show-rules * once:leave", "edge-get-fw-stats", "/sbin/pfctl"},
        {"netstat * once:leave", "edge-get-stats", "/usr/bin/netstat"},
    };
    const std::string leftovers = daemon->state_dir() + "/leftovers.log";
    std::size_t left_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        const auto usual = rpc(c.method);
        ASSERT_TRUE(usual.is_object()) << usual.dump();
        ASSERT_FALSE(usual.contains("code")) << usual.dump();
        const std::string warning = std::string(c.program) + " exited leaving a process that held its output";
        const std::size_t warned = daemon->count(warning);

        daemon->fail_on_host(std::string(c.failure) + "\n");
        const auto start = std::chrono::steady_clock::now();
        const auto answered = rpc(c.method);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answered, usual);
        EXPECT_LT(took, std::chrono::seconds(20)) << "the command's time-out is 30 s";

        std::vector<pid_t> left;
        std::ifstream in(leftovers);
        for (pid_t pid = 0; in >> pid;) left.push_back(pid);
        ASSERT_EQ(left.size(), left_before + 1) << "the call left no process";
        left_before = left.size();
        const std::string stat = "/proc/" + std::to_string(left.back()) + "/stat";
        EXPECT_TRUE(eventually([&] {
            const std::string text = read_file(stat);
            return text.empty() || text.find(") Z ") != std::string::npos;
        })) << "the process the call left lives on: " << read_file(stat);
        EXPECT_EQ(daemon->count(warning), warned + 1) << daemon->describe();
        EXPECT_EQ(daemon->count("Command " + std::string(c.program)), 0u) << daemon->describe();
        EXPECT_EQ(rpc(c.method), usual);
    }
}

// NAT and floating-IP deploys sent beside a steady stream of "edge-get-fw-stats" queries, behind a
// pfctl whose listings are slow: every deploy is applied, and none waits for a query that came
// after it. A query sent once a deploy has started (its "Deploying ..." line) reaches the daemon
// after the deploy asked for the lock, so it is answered only after the deploy's pfctl calls: the
// deploy waits for the queries running when it came, never for the stream behind it.
TEST_F(PfMethodsE2e, DeploysBesideAStreamOfCounterQueriesGoBeforeTheQueriesBehindThem) {
    ASSERT_TRUE(serve());
    bootstrap(1);
    daemon->fail_on_host("show-rules * wait=0.02\n");

    struct Deploy {
        std::string method;
        nlohmann::json params;
        std::vector<std::string> first_call;
        std::string done;
    };
    std::vector<Deploy> deploys;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        deploys.push_back({"edge-deploy-nat", nat(i, "198.51.100." + std::to_string(20 + i)),
                           {"pfctl", "-a", "nat", "-n", "-f", "/tmp/zelkor_edge_pf_nat_" + n + ".conf"},
                           "Deploy NAT done"});
        deploys.push_back({"edge-deploy-floating-ips", fips(i),
                           {"pfctl", "-a", "fip", "-n", "-f", "/tmp/zelkor_edge_pf_fip_" + n + ".conf"},
                           "Deploy floating IPs done"});
    }
    // Deploys run in the order sent: the ones started are the first so many.
    const auto count_started = [&] {
        const std::string out = daemon->out();
        std::size_t n = 0;
        for (const std::string line : {"Deploying NAT", "Deploying floating IPs"}) {
            for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        }
        return n;
    };
    const std::size_t started_before = count_started();
    const auto started = [&] { return count_started() - started_before; };
    // The deploys whose first pfctl call has run, counted from the first.
    std::size_t called_first = 0;
    const auto count_called = [&] {
        while (called_first < deploys.size() && called(deploys[called_first].first_call)) ++called_first;
        return called_first;
    };

    constexpr std::size_t kInFlight = 64;
    // The stream ends after so many queries even while deploys wait, so that a lock letting
    // readers pass a waiting writer shows as such rather than as a test that never ends.
    constexpr std::size_t kMostQueries = kInFlight * 16;
    std::map<std::string, std::size_t> queries;  // id -> deploys started when it was sent
    std::map<std::string, std::size_t> deploy_ids;
    std::size_t sent = 0;
    std::size_t answered_deploys = 0;
    std::size_t passed = 0;  // queries answered before a deploy started ahead of them had called pfctl
    const auto send_query = [&] {
        const std::string id = fresh_uuid();
        queries[id] = started();
        controller->send_control(daemon->edge_id(), rpc_request_body(id, "edge-get-fw-stats"), controller->reply_here(id));
        ++sent;
    };
    const auto take_reply = [&]() -> bool {
        const auto reply = controller->next_reply();
        if (!reply || !reply->correlation_id) return false;
        const auto body = nlohmann::json::parse(reply->body);
        if (const auto q = queries.find(*reply->correlation_id); q != queries.end()) {
            EXPECT_TRUE(body.contains("result")) << reply->body;
            if (q->second > called_first && q->second > count_called()) ++passed;
            queries.erase(q);
            if (answered_deploys < deploys.size() && sent < kMostQueries) send_query();
        } else if (const auto d = deploy_ids.find(*reply->correlation_id); d != deploy_ids.end()) {
            EXPECT_EQ(body["result"]["data"]["message"], deploys[d->second].done) << reply->body;
            ++answered_deploys;
            deploy_ids.erase(d);
        } else {
            ADD_FAILURE() << "a reply to nothing sent: " << reply->body;
        }
        return true;
    };

    for (std::size_t i = 0; i < kInFlight; ++i) send_query();
    // A steady stream: the first queries answered and replaced, their listings overlapping.
    for (std::size_t i = 0; i < kInFlight; ++i) ASSERT_TRUE(take_reply()) << daemon->describe();
    for (std::size_t i = 0; i < deploys.size(); ++i) {
        const std::string id = fresh_uuid();
        deploy_ids[id] = i;
        controller->send_control(daemon->edge_id(), rpc_request_body(id, deploys[i].method, deploys[i].params),
                                 controller->reply_here(id));
    }
    while (!queries.empty() || !deploy_ids.empty()) ASSERT_TRUE(take_reply()) << daemon->describe();

    EXPECT_EQ(answered_deploys, deploys.size());
    EXPECT_EQ(passed, 0u) << "queries answered before a deploy that came before them had called pfctl";
    const auto services = status()["services"];
    EXPECT_EQ(services["nat"], J(R"({"incarnation": 3, "state": "SUCCESS"})"));
    EXPECT_EQ(services["fip"], J(R"({"incarnation": 3, "state": "SUCCESS"})"));
    EXPECT_THAT(anchor("nat"), ::testing::HasSubstr("198.51.100.23"));
}

}  // namespace
}  // namespace zelkor::testing
