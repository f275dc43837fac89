// The load balancer of the running daemon: Debian's haproxy on the stand-in host, on a loopback
// address in front of two small HTTP servers of the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/http_backend.hpp"
#include "../support/machine_lock.hpp"
#include "edge_test.hpp"
#include "utils/command.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The virtual server's address: its own loopback address, so its port cannot meet another test's.
constexpr const char* kDeployVip = "127.0.0.61";

class LbDeployE2e : public EdgeTest {
protected:
    // haproxy on the address, from this file's tests in any suite or clone on the machine.
    MachineLock vip_lock_{std::string("lb-vip-") + kDeployVip};

    void SetUp() override {
        EdgeTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(fs::exists("/usr/sbin/haproxy")) << "Debian's haproxy is missing: run scripts/install-deps";
        port = free_tcp_port(kDeployVip);
    }

    // One http virtual server on kDeployVip:port in front of both backends.
    nlohmann::json lb(std::uint64_t incarnation) const {
        return {{"incarnation", incarnation},
                {"virtual_servers",
                 {{{"id", "web"}, {"ip_address", kDeployVip}, {"ports", {std::to_string(port)}},
                   {"profile", {{"type", "http"}}}, {"pool", "p1"}}}},
                {"pools",
                 {{{"id", "p1"},
                   {"algorithm", "ROUND_ROBIN"},
                   {"members", {{{"ip", "127.0.0.1"}, {"port", one.port()}}, {{"ip", "127.0.0.1"}, {"port", two.port()}}}}}}}};
    }

    // The bodies of `n` requests through the virtual server, counted.
    std::map<std::string, int> spread(int n) const {
        std::map<std::string, int> out;
        for (int i = 0; i < n; ++i) ++out[http_ok_body(kDeployVip, port)];
        return out;
    }

    // The pool's entry in "edge-get-lb-status" and its member on `member_port`.
    nlohmann::json pool_status() { return rpc("edge-get-lb-status")["pools"][0]; }
    static nlohmann::json member(const nlohmann::json& pool, int member_port) {
        for (const auto& m : pool["members"]) {
            if (m["port"] == member_port) return m;
        }
        return nullptr;
    }

    std::string daemon_file(const std::string& path) const { return read_file(in_host(path)); }
    // Every file under the load balancer's paths, with its content.
    std::map<std::string, std::string> lb_files() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(in_host("/var/zelkor"), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) out[it->path().string()] = read_file(it->path());
        }
        return out;
    }
    pid_t haproxy_pid() const {
        // /var/run is a link to /run, which the test would resolve in its own namespace.
        const std::string text = daemon_file("/run/haproxy.pid");
        return text.empty() ? -1 : std::stoi(text);
    }
    std::string lb_anchor() const { return read_file(daemon->state_dir() + "/pf/anchors/lb.conf"); }
    nlohmann::json lb_status() { return rpc("edge-get-status")["services"]["lb"]; }

    TestBackend one{"one"};
    TestBackend two{"two"};
    int port = 0;
};

TEST_F(LbDeployE2e, ServesBothMembersKeepsRunningOnARefusedConfigReloadsAndSwitchesOff) {
    ASSERT_TRUE(serve());
    bootstrap();

    ASSERT_EQ(rpc("edge-deploy-lb", lb(1)), "Deploy LB done") << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"Deploying load balancer", "LB config written to /var/zelkor/haproxy.cfg",
                                  "haproxy started", "LB anchor 'lb' reloaded", "LB LKG saved to "}))
        << daemon->describe();
    EXPECT_EQ(lb_status(), nlohmann::json({{"incarnation", 1}, {"state", "SUCCESS"}}));
    const pid_t master = haproxy_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    EXPECT_EQ(spread(10), (std::map<std::string, int>{{"one", 5}, {"two", 5}}));

    // haproxy refuses a certificate that is none: the running configuration serves on and no
    // file it or the LKG refers to changes.
    const auto files = lb_files();
    auto broken = lb(2);
    broken["certificates"] = {{{"id", "bad"},
                               {"pem_encoded", "-----BEGIN CERTIFICATE-----\nbm90IG9uZQ==\n-----END CERTIFICATE-----\n"},
                               {"private_key", "-----BEGIN PRIVATE KEY-----\nbm90IG9uZQ==\n-----END PRIVATE KEY-----\n"}}};
    broken["virtual_servers"][0]["ssl"] = {{"mode", "TERMINATION"}, {"default_certificate", "bad"}};
    const auto refused = rpc("edge-deploy-lb", broken);
    EXPECT_EQ(refused["code"], -1);
    EXPECT_THAT(refused["message"].get<std::string>(), StartsWith("haproxy config check failed: "));
    EXPECT_EQ(lb_files(), files);
    EXPECT_EQ(lb_status()["state"], "FAILURE");
    EXPECT_EQ(haproxy_pid(), master);
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));

    // One member left: the same master reloads and serves from it alone.
    auto single = lb(3);
    single["pools"][0]["members"].erase(1);
    ASSERT_EQ(rpc("edge-deploy-lb", single), "Deploy LB done") << daemon->describe();
    EXPECT_EQ(daemon->count("haproxy reconfigured via SIGUSR2"), 1u);
    EXPECT_EQ(haproxy_pid(), master);
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));

    // Disabled: haproxy stops and the anchor is emptied; the configuration file stays.
    const std::string config = daemon_file("/var/zelkor/haproxy.cfg");
    ASSERT_EQ(rpc("edge-deploy-lb", nlohmann::json{{"incarnation", 4}, {"enabled", false}}), "Deploy LB done") << daemon->describe();
    EXPECT_TRUE(wait_until([&] { return !alive(master); })) << "haproxy still runs";
    EXPECT_EQ(lb_anchor(), "");
    EXPECT_EQ(daemon->count("LB disabled: haproxy stopped, anchor 'lb' cleared"), 1u);
    EXPECT_EQ(daemon_file("/var/zelkor/haproxy.cfg"), config);
    EXPECT_EQ(http_ok_body(kDeployVip, port), "");
    EXPECT_EQ(lb_status(), nlohmann::json({{"incarnation", 4}, {"state", "SUCCESS"}}));
}

TEST_F(LbDeployE2e, StalePidFileDoesNotBlockADeployAndARestartRestoresFromTheLkg) {
    daemon = std::make_unique<EdgeDaemon>(broker->port());
    daemon->seed("/var/run/haproxy.pid", std::to_string(dead_pid()) + "\n");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->wait_for("Starting main loop"));
    ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id()));
    EXPECT_TRUE(daemon->in_order({"No LB configuration to restore", "LB initialized", "WAF initialized"}));
    bootstrap();

    ASSERT_EQ(rpc("edge-deploy-lb", lb(1)), "Deploy LB done") << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"Removed stale haproxy pid file /var/run/haproxy.pid", "haproxy started"}));
    EXPECT_EQ(spread(2), (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
    const std::string lkg = daemon_file("/var/zelkor/last-known-good-lb.json");
    ASSERT_FALSE(lkg.empty());

    // The host goes down with everything on it; the new run finds only the LKG.
    const pid_t old_master = haproxy_pid();
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    daemon->seed("/var/zelkor/last-known-good-lb.json", lkg);
    ASSERT_TRUE(daemon->restart());
    ASSERT_TRUE(wait_until([&] { return !alive(old_master); }));
    ASSERT_TRUE(daemon->wait_for("Starting main loop"));
    EXPECT_TRUE(daemon->in_order({"DHCP server initialized", "haproxy started",
                                  "Restored LB configuration from LKG: 1 virtual server(s), 1 pool(s)",
                                  "LB initialized", "WAF initialized"}))
        << daemon->describe();
    EXPECT_TRUE(alive(haproxy_pid()));
    EXPECT_EQ(spread(2), (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
    EXPECT_EQ(daemon_file("/var/zelkor/last-known-good-lb.json"), lkg);
    // The restored configuration is the one the queries report on.
    ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id()));
    bootstrap();
    const auto restored = pool_status();
    EXPECT_EQ(restored["id"], "p1");
    EXPECT_EQ(restored["members"].size(), 2u) << restored;
}

// The daemon is killed after haproxy took a new configuration and before it became the LKG. The
// next start on the same host, haproxy still running, reloads the same master with the LKG's
// configuration: it serves what the LKG, haproxy.cfg and the anchor say, and the interrupted
// configuration deploys afterwards. A start after a clean stop leaves haproxy alone.
TEST_F(LbDeployE2e, KilledAfterHaproxyTookANewConfigurationRestartsOnTheLkg) {
    ASSERT_TRUE(serve());
    bootstrap();
    ASSERT_EQ(rpc("edge-deploy-lb", lb(1)), "Deploy LB done") << daemon->describe();
    const pid_t master = haproxy_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    const std::string lkg = daemon_file("/var/zelkor/last-known-good-lb.json");
    const std::string config = daemon_file("/var/zelkor/haproxy.cfg");
    const std::string anchor = lb_anchor();

    // One member left, held up at the anchor load that follows haproxy's confirmed reload.
    auto single = lb(2);
    single["pools"][0]["members"].erase(1);
    const std::vector<std::string> anchor_load = {"pfctl", "-a", "lb", "-f", "/tmp/zelkor_lb_pass.tmp"};
    daemon->fail_on_host("load-anchor lb hang\n");
    send_only("edge-deploy-lb", single);
    ASSERT_TRUE(eventually([&] { return times_called(anchor_load) == 2; })) << daemon->describe();
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}})) << "haproxy runs the new configuration";
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_TRUE(daemon->in_order({"haproxy reloaded with the LKG configuration",
                                  "Restored LB configuration from LKG: 1 virtual server(s), 1 pool(s)",
                                  "LB initialized"}));
    EXPECT_EQ(haproxy_pid(), master) << "reloaded, not started again";
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));
    EXPECT_EQ(daemon_file("/var/zelkor/last-known-good-lb.json"), lkg);
    EXPECT_EQ(daemon_file("/var/zelkor/haproxy.cfg"), config);
    EXPECT_EQ(lb_anchor(), anchor);
    bootstrap();
    EXPECT_EQ(pool_status()["members"].size(), 2u);
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("lb"));

    single["incarnation"] = 3;
    ASSERT_EQ(rpc("edge-deploy-lb", single), "Deploy LB done") << daemon->describe();
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));

    // A clean stop and a start: haproxy runs the LKG already and keeps its workers.
    const auto workers = children_of(master);
    ASSERT_FALSE(workers.empty());
    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_TRUE(daemon->in_order({"haproxy already runs the LKG configuration", "LB initialized"}));
    EXPECT_EQ(haproxy_pid(), master);
    EXPECT_TRUE(no_new_children(master, workers));
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));
}

// pf refuses the anchor "lb" of a configuration haproxy has already taken: the previous files
// come back and the same master serves them again, the LKG and the status still describe them,
// and a restart finds haproxy running the LKG already.
TEST_F(LbDeployE2e, RefusedAnchorTakesHaproxyBackToThePreviousConfiguration) {
    ASSERT_TRUE(serve());
    bootstrap();
    ASSERT_EQ(rpc("edge-deploy-lb", lb(1)), "Deploy LB done") << daemon->describe();
    const pid_t master = haproxy_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    const auto files = lb_files();
    const std::string anchor = lb_anchor();

    auto single = lb(2);
    single["pools"][0]["members"].erase(1);
    daemon->fail_on_host("check-anchor lb 1 /tmp/zelkor_lb_pass.tmp:1: syntax error\n");
    const auto refused = rpc("edge-deploy-lb", single);
    daemon->fail_on_host("");
    ASSERT_TRUE(refused.is_object()) << "the deploy did not fail: " << refused;
    EXPECT_EQ(refused["code"], -1);
    EXPECT_THAT(refused["message"].get<std::string>(), StartsWith("lb anchor rules syntax check failed: "));
    EXPECT_TRUE(daemon->in_order({"haproxy reconfigured via SIGUSR2", "haproxy reloaded with the previous configuration"}))
        << daemon->describe();
    EXPECT_EQ(lb_files(), files);
    EXPECT_EQ(lb_anchor(), anchor);
    EXPECT_EQ(haproxy_pid(), master);
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));
    EXPECT_EQ(lb_status()["state"], "FAILURE");
    EXPECT_EQ(pool_status()["members"].size(), 2u);

    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_TRUE(daemon->in_order({"haproxy already runs the LKG configuration", "LB initialized"})) << daemon->describe();
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));
}

// The haproxy.cfg haproxy serves is damaged (a directory, a fifo, a link) and moved aside by the
// next deploy, whose anchor pf then refuses: no previous files can take haproxy back, so the master
// that serves is left serving this deploy, neither reloaded nor stopped, and the reply and the
// status say the previous files were lost. A haproxy.cfg holding bytes that are not UTF-8 is
// haproxy's to take: it is kept and put back as it was. The next deploy works.
TEST_F(LbDeployE2e, APutBackWithThePreviousHaproxyCfgLostLeavesTheMasterServing) {
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(incarnation)), "Deploy LB done") << daemon->describe();
    const std::string not_utf8 = daemon_file("/var/zelkor/haproxy.cfg") + "# caf\xe9\n";
    const std::map<std::string, int> both{{"one", 2}, {"two", 2}};
    for (const auto& damage : unreadable_files(not_utf8)) {
        SCOPED_TRACE(damage.kind);
        const pid_t master = haproxy_pid();
        ASSERT_TRUE(alive(master)) << daemon->describe();
        damage.make(in_host("/var/zelkor/haproxy.cfg"));
        auto single = lb(++incarnation);
        single["pools"][0]["members"].erase(1);
        daemon->fail_on_host("load-anchor lb 1 pfctl: DIOCXCOMMIT: Device busy\n");
        const auto refused = rpc("edge-deploy-lb", single);
        daemon->fail_on_host("");
        ASSERT_TRUE(refused.is_object()) << "the deploy did not fail: " << refused;
        const std::string message = refused["message"].get<std::string>();
        if (std::string_view(damage.kind) == "not UTF-8") {
            EXPECT_THAT(message, Not(HasSubstr("were lost"))) << daemon->describe();
            EXPECT_EQ(daemon_file("/var/zelkor/haproxy.cfg"), not_utf8);
            EXPECT_EQ(spread(4), both);
        } else {
            const std::string lost = "the previous LB files were lost: haproxy (pid " + std::to_string(master) +
                                     ") is left as it runs, neither reloaded nor stopped";
            EXPECT_THAT(message, EndsWith("; " + lost)) << daemon->describe();
            EXPECT_EQ(lb_status()["state"], "FAILURE");
            EXPECT_THAT(lb_status().value("error", ""), EndsWith(lost));
            EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));
        }
        EXPECT_EQ(haproxy_pid(), master);
        EXPECT_TRUE(alive(master)) << daemon->describe();

        ASSERT_EQ(rpc("edge-deploy-lb", lb(++incarnation)), "Deploy LB done") << daemon->describe();
        EXPECT_EQ(lb_status()["state"], "SUCCESS");
        EXPECT_EQ(spread(4), both);
    }
    // Only the haproxy.cfg that was kept took haproxy back; none was reloaded onto files not there.
    EXPECT_EQ(daemon->count("haproxy reloaded with the previous configuration"), 1u) << daemon->describe();
    EXPECT_EQ(daemon->count("Failed to reload haproxy"), 0u) << daemon->describe();
    EXPECT_EQ(daemon->count("Stopped haproxy"), 0u) << daemon->describe();
}

// /var/zelkor turns read-only while pf loads the anchor of a configuration haproxy has taken: its
// LKG cannot be saved and the previous files cannot be put back. The deploy fails; haproxy stays
// on its files, and the reply, the component's status and the LB status all say so. Once the
// disk is writable again, a start goes back to the LKG and leaves no kept copy behind.
TEST_F(LbDeployE2e, StateTurnedReadOnlyAfterTheAnchorLeavesHaproxyOnTheDeployAndSaysSo) {
    ASSERT_TRUE(serve());
    bootstrap();
    ASSERT_EQ(rpc("edge-deploy-lb", lb(1)), "Deploy LB done") << daemon->describe();

    auto single = lb(2);
    single["pools"][0]["members"].erase(1);
    daemon->fail_on_host("load-anchor lb hold\n");
    send_only("edge-deploy-lb", single);
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    ASSERT_TRUE(remount_state_dir("ro"));
    daemon->fail_on_host("");
    const auto answer = controller->next_reply();
    ASSERT_TRUE(answer) << daemon->describe();
    const auto error = nlohmann::json::parse(answer->body)["error"];
    ASSERT_TRUE(error.is_object()) << answer->body;
    EXPECT_THAT(error["message"].get<std::string>(),
                ::testing::AllOf(::testing::HasSubstr("Read-only file system"),
                                 ::testing::EndsWith("; the previous LB files cannot be put back: haproxy is left "
                                                     "on the files of this deploy")));
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));
    EXPECT_EQ(lb_status()["state"], "FAILURE");
    EXPECT_EQ(lb_status()["error"], error["message"]);
    const auto pool = pool_status();
    ASSERT_EQ(pool["members"].size(), 1u) << pool;
    EXPECT_EQ(pool["members"][0]["port"], one.port());

    ASSERT_TRUE(remount_state_dir("rw"));
    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_TRUE(daemon->in_order({"Removed /var/zelkor/haproxy.cfg.prev, left by an interrupted LB deploy",
                                  "haproxy reloaded with the LKG configuration", "LB initialized"}))
        << daemon->describe();
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));
    EXPECT_FALSE(fs::exists(in_host("/var/zelkor/haproxy.cfg.prev")));
}

TEST_F(LbDeployE2e, StatsCountTheRequestsAndHaproxysCheckTakesAStoppedMemberOutAndBack) {
    ASSERT_TRUE(serve());
    bootstrap();
    auto params = lb(1);
    params["pools"][0]["monitor"] = {{"type", "TCP"}, {"interval", 1}, {"timeout", 1}, {"rise", 1}, {"fall", 1}};
    ASSERT_EQ(rpc("edge-deploy-lb", params), "Deploy LB done") << daemon->describe();
    ASSERT_TRUE(wait_until([&] { return pool_status()["status"] == "UP"; })) << pool_status();

    EXPECT_EQ(spread(6), (std::map<std::string, int>{{"one", 3}, {"two", 3}}));
    const auto stats = rpc("edge-get-lb-stats");
    EXPECT_EQ(stats["virtual_servers"][0]["id"], "web");
    EXPECT_EQ(stats["virtual_servers"][0]["total_sessions"], 6) << stats;
    EXPECT_EQ(stats["virtual_servers"][0]["http_requests_total"], 6) << stats;
    EXPECT_EQ(member(stats["pools"][0], one.port())["total_sessions"], 3) << stats;
    EXPECT_EQ(member(stats["pools"][0], two.port())["total_sessions"], 3) << stats;

    two.stop();
    ASSERT_TRUE(wait_until([&] { return member(pool_status(), two.port())["status"] == "DOWN"; })) << pool_status();
    const auto down = pool_status();
    EXPECT_EQ(down["status"], "PARTIALLY_UP");
    EXPECT_EQ(member(down, two.port())["failure_cause"], "L4 connection failure");
    EXPECT_EQ(member(down, one.port())["status"], "UP");
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));

    two.start();
    ASSERT_TRUE(wait_until([&] { return pool_status()["status"] == "UP"; })) << pool_status();
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));
}

// haproxy checks a port that stays open, so only the daemon's passive loop can see the member
// fail: it judges it from the errors of the traffic sent to it, and its TCP probe brings it back.
TEST_F(LbDeployE2e, PassiveProbingTakesAFailingMemberOutAndPutsItBack) {
    ASSERT_TRUE(serve());
    bootstrap();
    TestBackend checked("checked");
    auto params = lb(1);
    params["pools"][0]["monitor"] = {{"type", "TCP"}, {"interval", 1}, {"timeout", 1}, {"rise", 1},
                                     {"fall", 1}, {"max_fails", 1}, {"port", checked.port()}};
    ASSERT_EQ(rpc("edge-deploy-lb", params), "Deploy LB done") << daemon->describe();
    ASSERT_TRUE(wait_until([&] { return pool_status()["status"] == "UP"; })) << pool_status();
    const std::string name = "127.0.0.1:" + std::to_string(two.port());

    two.stop();
    ASSERT_TRUE(wait_until(
        [&] {
            spread(2);
            return member(pool_status(), two.port())["status"] == "DOWN";
        },
        20s))
        << pool_status() << daemon->describe();
    EXPECT_EQ(daemon->count("LB passive member " + name + " of backend 'p1' is down"), 1u) << daemon->describe();
    const auto down = pool_status();
    EXPECT_EQ(down["status"], "PARTIALLY_UP");
    EXPECT_EQ(member(down, two.port())["failure_cause"], "passive monitor failure") << down;
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 4}}));

    two.start();
    ASSERT_TRUE(wait_until([&] { return pool_status()["status"] == "UP"; }, 20s)) << pool_status();
    EXPECT_EQ(daemon->count("LB passive member " + name + " of backend 'p1' is up"), 1u) << daemon->describe();
    EXPECT_EQ(spread(4), (std::map<std::string, int>{{"one", 2}, {"two", 2}}));
}

// /var/run/haproxy.pid is also the pid file of a haproxy an operator runs on the gateway on a
// configuration of their own: the daemon never stops it, neither at a start without an LB LKG
// nor when it starts and stops its own haproxy beside it, and it logs what it left alone.
TEST_F(LbDeployE2e, OperatorsHaproxyOnTheSystemPidFileIsLeftAlone) {
    ASSERT_TRUE(serve());
    bootstrap();
    int operator_port = 0;
    do operator_port = free_tcp_port(kDeployVip);
    while (operator_port == port);
    write_on_host("/tmp/operator-haproxy.cfg",
                  "global\n    daemon\n    pidfile /var/run/haproxy.pid\n\ndefaults\n    mode http\n"
                  "    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n\nfrontend operator\n"
                  "    bind " + std::string(kDeployVip) + ":" + std::to_string(operator_port) +
                      "\n    default_backend b\n\nbackend b\n    server one 127.0.0.1:" + std::to_string(one.port()) + "\n");
    // Started in a session of its own, as an operator's would be: haproxy's child in this mode
    // quits its parent's output before it leaves the parent's process group, and the runner ends
    // whatever is left of that group once the parent has exited and the output is closed.
    const auto started = utils::run_command_output(
        {"/usr/bin/nsenter",
         {"--mount=/proc/" + std::to_string(daemon->pid()) + "/ns/mnt", "--", "/usr/bin/setsid", "--wait",
          "/usr/local/sbin/haproxy", "-f", "/tmp/operator-haproxy.cfg"}});
    ASSERT_TRUE(started && started->code == 0) << (started ? started->stderr_text : "cannot run nsenter");
    const pid_t operators = haproxy_pid();
    ASSERT_TRUE(alive(operators));
    ASSERT_EQ(http_ok_body(kDeployVip, operator_port), "one");
    const std::string left_alone = "Pid file /var/run/haproxy.pid names pid " + std::to_string(operators) +
                                   ", which is not the daemon's /usr/local/sbin/haproxy on /var/zelkor/haproxy.cfg";

    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_TRUE(daemon->in_order({left_alone, "No LB configuration to restore", "LB initialized"})) << daemon->describe();
    EXPECT_EQ(daemon->count("Stopped haproxy of an interrupted first deploy"), 0u);
    EXPECT_EQ(haproxy_pid(), operators) << "its pid file stays";
    bootstrap();

    ASSERT_EQ(rpc("edge-deploy-lb", lb(1)), "Deploy LB done") << daemon->describe();
    EXPECT_EQ(service_masters("/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg").size(), 1u);
    EXPECT_NE(http_ok_body(kDeployVip, port), "");
    ASSERT_EQ(rpc("edge-deploy-lb", nlohmann::json{{"incarnation", 2}, {"enabled", false}}), "Deploy LB done");
    EXPECT_TRUE(wait_until([&] { return service_masters("/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg").empty(); }));
    EXPECT_TRUE(alive(operators));
    EXPECT_EQ(http_ok_body(kDeployVip, operator_port), "one");
}

// haproxy's launcher is still listed, heading the master, when the daemon first looks after its
// start, and the pid file is still to be written.
TEST_F(LbDeployE2e, LauncherThatOutlivesTheFirstLookIsNeverTakenForHaproxy) {
    ASSERT_TRUE(serve());
    bootstrap();
    deploy_past_a_lingering_launcher({"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg",
                                      "edge-deploy-lb", [&](std::uint64_t i) { return lb(i); }, "Deploy LB done",
                                      [&] { return !http_ok_body(kDeployVip, port).empty(); }},
                                     1);
}

// Another machine's haproxy master on a file of the same path ends between the deploy's listing
// and its look at that master: it is never taken for the daemon's haproxy, written into its pid
// file or signalled.
TEST_F(LbDeployE2e, AMasterThatEndsAfterTheListingIsNeverTakenForHaproxy) {
    ASSERT_TRUE(serve());
    bootstrap();
    deploy_past_a_master_that_ends_after_the_listing(
        {"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg", "edge-deploy-lb",
         [&](std::uint64_t i) { return lb(i); }, "Deploy LB done", [&] { return !http_ok_body(kDeployVip, port).empty(); }},
        1);
}

TEST_F(LbDeployE2e, PidFileNamingAnotherProcessNeverStartsASecondHaproxy) {
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(incarnation)), "Deploy LB done") << daemon->describe();
    expect_own_service_found({"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg", "edge-deploy-lb",
                              [&](std::uint64_t i) { return lb(i); }, "Deploy LB done",
                              [&] { return !http_ok_body(kDeployVip, port).empty(); }},
                             incarnation);
}

// The LB LKG x every kind of damage (text that is not UTF-8, a directory, a fifo, a link, JSON that
// is no LB configuration, a read that fails once) x every moment: the "lb" component fails naming
// it (and where it went, when it was moved aside), and the haproxy that serves is left serving as
// it runs, never stopped as one of a first deploy cut short, by a start or a failed deploy's
// put-back.
TEST_F(LbDeployE2e, DamagedLkgIsToldAndHaproxyLeftServing) {
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(incarnation)), "Deploy LB done") << daemon->describe();
    DamagedLkgRow row = service_lkg_row(
        {"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg", "edge-deploy-lb",
         [&](std::uint64_t i) { return lb(i); }, "Deploy LB done", [&] { return !http_ok_body(kDeployVip, port).empty(); }},
        "/var/zelkor/last-known-good-lb.json", "lb", "{\"virtual_servers\": 1,", PutBack::KeepsWhatServes);
    // JSON that is no LB configuration: the daemon's own reader refuses it.
    row.refused_reason = "LB LKG is present but unusable: ";
    expect_damaged_lkgs_told_and_left({row}, incarnation);
    EXPECT_EQ(daemon->count("Stopped haproxy of an interrupted first deploy"), 0u) << daemon->describe();
}

// ps ends well and prints no whole table (a table of three lies): no deploy or start believes
// it, so one haproxy master runs throughout and its pid file stays.
TEST_F(LbDeployE2e, APsThatLiesStartsNoSecondHaproxyAndRemovesNoPidFile) {
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(incarnation)), "Deploy LB done") << daemon->describe();
    expect_a_lying_ps_believed_nowhere({"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg",
                                        "edge-deploy-lb", [&](std::uint64_t i) { return lb(i); }, "Deploy LB done",
                                        [&] { return !http_ok_body(kDeployVip, port).empty(); }},
                                       incarnation);
}

// ps leaves the serving haproxy master out of one listing: the deploy believes none of it, so
// that master serves on alone, with its pid file.
TEST_F(LbDeployE2e, ATableWithoutTheMasterStartsNoSecondHaproxy) {
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(incarnation)), "Deploy LB done") << daemon->describe();
    expect_a_table_without_the_master_believed_nowhere(
        {"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg", "edge-deploy-lb",
         [&](std::uint64_t i) { return lb(i); }, "Deploy LB done", [&] { return !http_ok_body(kDeployVip, port).empty(); }},
        incarnation);
}

// ps is refused once, when the deploy looks whether haproxy runs: the haproxy that serves the
// previous files keeps serving them, neither reloaded nor stopped.
TEST_F(LbDeployE2e, APsRefusedOnceDuringADeployStopsNoHaproxy) {
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(incarnation)), "Deploy LB done") << daemon->describe();
    expect_a_refused_ps_to_stop_nothing(
        {"/run/haproxy.pid", "/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg", "edge-deploy-lb",
         [&](std::uint64_t i) { return lb(i); }, "Deploy LB done", [&] { return !http_ok_body(kDeployVip, port).empty(); }},
        incarnation,
        "the previous LB files are back, and no haproxy was started, reloaded or stopped: whether one runs is not known");
}

}  // namespace
}  // namespace zelkor::testing
