// The web application firewall of the running daemon: Debian's nginx with ModSecurity and the
// core rule set on the stand-in host, in front of a small HTTP backend of the test on loopback.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/http_backend.hpp"
#include "../support/machine_lock.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSqlInjection = "/?id=1'%20OR%20'1'='1";

nlohmann::json site(int backend_port, const std::string& listen = "203.0.113.10") {
    return {{"iface", "em0"},
            {"listen", {{"addr", listen}, {"port", 80}}},
            {"backend", {{"addr", "127.0.0.1"}, {"port", backend_port}}}};
}

// One worker unless a test says otherwise: every worker frees the whole core rule set when it ends,
// writing to each page it shares with the master, and with a worker per processor those copies
// were most of this file's processor time. The worker count has a test of its own below.
nlohmann::json waf(std::uint64_t incarnation, std::vector<nlohmann::json> sites) {
    return {{"incarnation", incarnation}, {"mode", "block"}, {"sites", sites}, {"worker_processes", "1"}};
}

// The TLS material of the golden files.
nlohmann::json fixture_tls() {
    const auto params = nlohmann::json::parse(read_file(fs::path(kHostDir).parent_path() / "waf/golden/mixed/params.json"));
    auto tls = params["sites"][1]["tls"];
    tls["port"] = 443;
    return tls;
}

class WafE2e : public EdgeTest {
protected:
    // nginx listens on the WAF's fixed local ports, 127.0.0.1:8080 and up.
    MachineLock waf_ports_{"waf-ports"};

    void SetUp() override {
        EdgeTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "Debian's nginx is missing: run scripts/install-deps";
    }

    // The daemon serving, bootstrapped, with nginx running incarnation 1: one site in front of
    // `backend`.
    void serve_with_nginx() {
        ASSERT_TRUE(serve());
        bootstrap();
        ASSERT_EQ(rpc("edge-deploy-waf", waf(1, {site(backend.port())})), "Deploy WAF done") << daemon->describe();
    }

    std::string daemon_file(const std::string& path) const { return read_file(in_host(path)); }
    std::map<std::string, std::string> waf_dir() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(in_host("/var/zelkor/waf"), ec)) out[e.path().filename()] = read_file(e.path());
        return out;
    }
    pid_t nginx_pid() const {
        // /var/run is a link to /run, which the test would resolve in its own namespace.
        const std::string text = daemon_file("/run/zelkor-waf.pid");
        return text.empty() ? -1 : std::stoi(text);
    }
    std::string waf_anchor() const { return read_file(daemon->state_dir() + "/pf/anchors/waf.conf"); }
    std::vector<std::vector<std::string>> waf_anchor_loads() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : daemon->calls()) {
            if (c.size() > 2 && c[0] == "pfctl" && c[1] == "-a" && c[2] == "waf") out.push_back(c);
        }
        return out;
    }
    nlohmann::json waf_status() { return rpc("edge-get-status")["services"]["waf"]; }

    // The audit log once it holds `text` (ModSecurity writes at the end of each transaction).
    std::string audit_log_with(const std::string& text) const {
        std::string log;
        wait_until([&] { return (log = daemon_file("/var/log/zelkor-waf-audit.log")).find(text) != std::string::npos; });
        return log;
    }

    TestBackend backend;

    // The daemon's nginx as the service-lookup checks of the shared fixture see it.
    OwnServiceCase own_nginx() {
        return {"/run/zelkor-waf.pid", "/usr/local/sbin/nginx", "/var/zelkor/waf/nginx.conf", "edge-deploy-waf",
                [this](std::uint64_t i) { return waf(i, {site(backend.port())}); }, "Deploy WAF done",
                [] { return http_request("127.0.0.1", 8080, "/").status == 200; }};
    }
};

TEST_F(WafE2e, ServesBlocksReloadsRefusesAndSwitchesOff) {
    ASSERT_TRUE(serve());
    bootstrap();

    ASSERT_EQ(rpc("edge-deploy-waf", waf(1, {site(backend.port())})), "Deploy WAF done") << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"Deploying WAF", "nginx (WAF) started", "PF anchor 'waf' reloaded"}));
    EXPECT_EQ(waf_anchor_loads(), (std::vector<std::vector<std::string>>{
                                      {"pfctl", "-a", "waf", "-n", "-f", "/tmp/zelkor_anchor_waf.tmp"},
                                      {"pfctl", "-a", "waf", "-f", "/tmp/zelkor_anchor_waf.tmp"}}));
    EXPECT_EQ(waf_anchor(),
              "rdr on em0 proto tcp from any to 203.0.113.10 port 80 tag zelkor_waf -> 127.0.0.1 port 8080\n"
              "pass in on em0 proto tcp from any to 127.0.0.1 port 8080 tagged zelkor_waf keep state\n"
              "pass out proto tcp from any to 127.0.0.1 port " + std::to_string(backend.port()) + " keep state\n");
    EXPECT_EQ(waf_status(), nlohmann::json({{"incarnation", 1}, {"state", "SUCCESS"}}));
    const pid_t master = nginx_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();

    // A plain request passes through; a classic SQL injection is refused by the rule set.
    const auto plain = http_request("127.0.0.1", 8080, "/index.html");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "backend");
    const int reached = backend.requests();
    EXPECT_EQ(http_request("127.0.0.1", 8080, kSqlInjection).status, 403);
    EXPECT_EQ(backend.requests(), reached) << "the refused request never reached the backend";
    EXPECT_THAT(audit_log_with(kSqlInjection), HasSubstr(std::string("GET ") + kSqlInjection));
    struct stat st {};
    ASSERT_EQ(::stat(in_host("/var/log/zelkor-waf-audit.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // nginx refuses the next configuration (a certificate that is no certificate): the running
    // site keeps serving and every deployed file stays as it was.
    const auto deployed = waf_dir();
    const auto anchor_before = waf_anchor();
    auto broken = site(backend.port(), "203.0.113.11");
    broken["tls"] = fixture_tls();
    broken["tls"]["certificate"]["pem_encoded"] = "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n";
    const auto refused = rpc("edge-deploy-waf", waf(2, {site(backend.port()), broken}));
    EXPECT_EQ(refused["code"], -1);
    EXPECT_THAT(refused["message"].get<std::string>(),
                StartsWith("nginx config test failed: /usr/local/sbin/nginx -c /var/zelkor/waf/nginx.conf.next -t failed"));
    EXPECT_EQ(waf_dir(), deployed);
    EXPECT_EQ(waf_anchor(), anchor_before);
    EXPECT_EQ(waf_status()["state"], "FAILURE");
    EXPECT_EQ(nginx_pid(), master);
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/").status, 200);

    // A redeploy with a second, TLS site reloads the same master while the first site serves on.
    // The reply comes once the new workers run, so the traffic spans the change of generation:
    // the old workers stop accepting as the new ones start, and on a busy host the new ones may
    // take seconds before they accept; connections wait in the listening queue meanwhile.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, dropped{0};
    std::thread traffic([&] {
        while (!stop) {
            (http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).status == 200 ? served : dropped)++;
        }
    });
    auto second = site(backend.port(), "203.0.113.11");
    second["tls"] = fixture_tls();
    const auto redeployed = rpc("edge-deploy-waf", waf(3, {site(backend.port()), second}));
    std::this_thread::sleep_for(500ms);
    stop = true;
    traffic.join();
    ASSERT_EQ(redeployed, "Deploy WAF done") << daemon->describe();
    EXPECT_EQ(dropped.load(), 0) << served.load() << " served";
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(daemon->count("nginx (WAF) reloaded"), 1u);
    EXPECT_EQ(nginx_pid(), master);
    EXPECT_TRUE(wait_until([&] { return http_request("127.0.0.1", 8082, "/").status == 200; })) << "the second site serves";
    EXPECT_EQ(waf_dir().count("site1.key"), 1u);
    ASSERT_EQ(::stat(in_host("/var/zelkor/waf/site1.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No sites: nginx stops, the anchor is emptied and the files go.
    ASSERT_EQ(rpc("edge-deploy-waf", waf(4, {})), "Deploy WAF done");
    EXPECT_TRUE(wait_until([&] { return !alive(master); })) << "nginx still runs";
    EXPECT_EQ(waf_anchor(), "");
    EXPECT_TRUE(waf_dir().empty());
    EXPECT_EQ(daemon->count("WAF disabled (no sites)"), 1u);
    EXPECT_EQ(waf_status(), nlohmann::json({{"incarnation", 4}, {"state", "SUCCESS"}}));
}

// nginx accepts the reload signal of a set whose new port is held by another listener, then cannot
// bind it and goes on with its old workers. The deploy fails, the previous files come back, nginx
// serves on with them, and the anchor keeps its rules; once the port is free the set deploys.
TEST_F(WafE2e, ReloadNginxCouldNotTakeIsRolledBack) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    const pid_t master = nginx_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();
    const auto anchor_loads = waf_anchor_loads().size();

    // Site 1's local port (loopback is the host's own, shared with the stand-in host).
    TestBackend holder("holder", 8082);
    auto two_sites = waf(2, {site(backend.port()), site(backend.port(), "203.0.113.11")});
    const auto refused = rpc("edge-deploy-waf", two_sites);
    ASSERT_TRUE(refused.is_object()) << "the deploy did not fail: " << refused;
    EXPECT_EQ(refused["code"], -1);
    EXPECT_THAT(refused["message"].get<std::string>(),
                StartsWith("Failed to reload nginx: nginx master " + std::to_string(master) + " started no new workers"));
    EXPECT_EQ(waf_dir(), deployed);
    EXPECT_EQ(waf_anchor(), anchor);
    EXPECT_EQ(waf_anchor_loads().size(), anchor_loads);
    EXPECT_EQ(waf_status()["state"], "FAILURE");
    EXPECT_EQ(daemon->count("nginx (WAF) runs the previous configuration again"), 1u) << daemon->describe();
    EXPECT_EQ(nginx_pid(), master);
    // The workers of the reload back onto the previous set may still be starting.
    const auto served = http_request("127.0.0.1", 8080, "/", "www.example.test", 60s);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "backend");

    holder.stop();
    two_sites["incarnation"] = 3;
    ASSERT_EQ(rpc("edge-deploy-waf", two_sites), "Deploy WAF done") << daemon->describe();
    EXPECT_EQ(nginx_pid(), master);
    EXPECT_EQ(http_request("127.0.0.1", 8082, "/", "www.example.test", 60s).body, "backend") << "the second site serves";
}

// pf refuses to load the anchor "waf" of a set nginx has already taken: the previous files come
// back, the same master runs them again and the second site is served nowhere.
TEST_F(WafE2e, RefusedAnchorTakesNginxBackToThePreviousSet) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    const pid_t master = nginx_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();

    daemon->fail_on_host("load-anchor waf 1 pfctl: DIOCXCOMMIT: Device busy\n");
    const auto refused = rpc("edge-deploy-waf", waf(2, {site(backend.port()), site(backend.port(), "203.0.113.11")}));
    daemon->fail_on_host("");
    ASSERT_TRUE(refused.is_object()) << "the deploy did not fail: " << refused;
    EXPECT_EQ(refused["code"], -1);
    EXPECT_THAT(refused["message"].get<std::string>(), StartsWith("Failed to load waf anchor: "));
    EXPECT_TRUE(daemon->in_order({"nginx (WAF) reloaded", "nginx (WAF) runs the previous configuration again"}))
        << daemon->describe();
    EXPECT_EQ(waf_dir(), deployed);
    EXPECT_EQ(waf_anchor(), anchor);
    EXPECT_EQ(nginx_pid(), master);
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");
    EXPECT_TRUE(wait_until([&] { return http_request("127.0.0.1", 8082, "/").status == 0; }))
        << "the second site is no longer served";
}

// The nginx.conf nginx serves is damaged (a directory, a fifo, a link, text that is not UTF-8)
// and moved aside by the next deploy, whose anchor pf then refuses: no previous files can take
// nginx back, so the master that serves is left serving, neither reloaded nor stopped, and the
// reply and the status say the previous files were lost. The next deploy works.
TEST_F(WafE2e, APutBackWithThePreviousNginxConfLostLeavesTheMasterServing) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    std::uint64_t incarnation = 1;
    for (const auto& damage : unreadable_files("events {}\n# caf\xe9\n")) {
        SCOPED_TRACE(damage.kind);
        const pid_t master = nginx_pid();
        ASSERT_TRUE(alive(master)) << daemon->describe();
        damage.make(in_host("/var/zelkor/waf/nginx.conf"));
        daemon->fail_on_host("load-anchor waf 1 pfctl: DIOCXCOMMIT: Device busy\n");
        const auto refused = rpc("edge-deploy-waf", waf(++incarnation, {site(backend.port())}));
        daemon->fail_on_host("");
        ASSERT_TRUE(refused.is_object()) << "the deploy did not fail: " << refused;
        const std::string lost = "the previous WAF files were lost: nginx (pid " + std::to_string(master) +
                                 ") is left as it runs, neither reloaded nor stopped";
        EXPECT_THAT(refused["message"].get<std::string>(), EndsWith("; " + lost)) << daemon->describe();
        const auto status = rpc("edge-get-status")["services"]["waf"];
        EXPECT_EQ(status["state"], "FAILURE") << status;
        EXPECT_THAT(status.value("error", ""), EndsWith(lost)) << status;
        EXPECT_EQ(nginx_pid(), master);
        EXPECT_TRUE(alive(master)) << daemon->describe();
        EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");

        ASSERT_EQ(rpc("edge-deploy-waf", waf(++incarnation, {site(backend.port())})), "Deploy WAF done")
            << daemon->describe();
        EXPECT_EQ(rpc("edge-get-status")["services"]["waf"]["state"], "SUCCESS");
        EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");
    }
    EXPECT_EQ(daemon->count("Stopped nginx"), 0u) << daemon->describe();
}

// /var/zelkor turns read-only while pf loads the anchor of a set nginx has taken: the deploy can
// neither be marked done nor put its previous files back. It fails, nginx and the anchor stay on
// its set, and the reply and the status say so; once the disk is writable again, a start puts the
// deployed set back and runs it.
TEST_F(WafE2e, StateTurnedReadOnlyAfterTheAnchorLeavesNginxOnTheDeployAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();

    daemon->fail_on_host("load-anchor waf hold\n");
    send_only("edge-deploy-waf", waf(2, {site(backend.port()), site(backend.port(), "203.0.113.11")}));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    ASSERT_TRUE(remount_state_dir("ro"));
    daemon->fail_on_host("");
    const auto answer = controller->next_reply();
    ASSERT_TRUE(answer) << daemon->describe();
    const auto error = nlohmann::json::parse(answer->body)["error"];
    ASSERT_TRUE(error.is_object()) << answer->body;
    EXPECT_THAT(error["message"].get<std::string>(),
                ::testing::AllOf(HasSubstr("Read-only file system"),
                                 ::testing::EndsWith("nginx and the anchor 'waf' are left on the files of this deploy "
                                                     "until the next start puts them back")));
    EXPECT_EQ(waf_status()["error"], error["message"]);
    EXPECT_EQ(http_request("127.0.0.1", 8082, "/", "www.example.test", 60s).body, "backend");
    EXPECT_NE(waf_anchor(), anchor);

    ASSERT_TRUE(remount_state_dir("rw"));
    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_TRUE(daemon->in_order({"Put back the WAF files of an interrupted deploy", "nginx (WAF) reloaded from LKG config",
                                  "WAF initialized"}))
        << daemon->describe();
    EXPECT_EQ(waf_dir(), deployed);
    EXPECT_EQ(waf_anchor(), anchor);
    EXPECT_TRUE(wait_until([&] { return http_request("127.0.0.1", 8082, "/").status == 0; }))
        << "the second site is no longer served";
}

// The daemon is killed while nginx reloads onto a new set (the reload command does not return).
// nginx goes on to serve the new set; the next start on the same host, nginx still running, puts
// the deployed files back and reloads the same master onto them, and the anchor holds their
// rules: the second site is served nowhere. The interrupted set deploys afterwards. A start
// after a clean stop leaves nginx alone.
TEST_F(WafE2e, KilledDuringTheReloadOfANewSetRestartsOnTheDeployedOne) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    const pid_t master = nginx_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();

    const auto two_sites = waf(2, {site(backend.port()), site(backend.port(), "203.0.113.11")});
    std::ofstream(in_host("/run/zelkor-nginx-stall-reload")).put('\n');
    send_only("edge-deploy-waf", two_sites);
    ASSERT_TRUE(wait_until([&] { return !fs::exists(in_host("/run/zelkor-nginx-stall-reload")); }))
        << daemon->describe();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    ASSERT_TRUE(wait_until([&] { return http_request("127.0.0.1", 8082, "/", "www.example.test", 60s).status == 200; }))
        << "nginx runs the new set";
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_TRUE(daemon->in_order({"Put back the WAF files of an interrupted deploy", "nginx (WAF) reloaded from LKG config",
                                  "WAF initialized"}));
    EXPECT_EQ(nginx_pid(), master) << "reloaded, not started again";
    EXPECT_EQ(waf_dir(), deployed);
    EXPECT_EQ(waf_anchor(), anchor);
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");
    EXPECT_TRUE(wait_until([&] { return http_request("127.0.0.1", 8082, "/").status == 0; }))
        << "the second site is no longer served";
    bootstrap();
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("waf"));

    auto again = two_sites;
    again["incarnation"] = 3;
    ASSERT_EQ(rpc("edge-deploy-waf", again), "Deploy WAF done") << daemon->describe();
    EXPECT_EQ(http_request("127.0.0.1", 8082, "/", "www.example.test", 60s).body, "backend");
    const auto redeployed = waf_dir();

    // A clean stop and a start: nginx runs the deployed set already and keeps its workers.
    const auto workers = children_of(master);
    ASSERT_FALSE(workers.empty());
    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_TRUE(daemon->in_order({"nginx (WAF) already runs the LKG config", "WAF initialized"}));
    EXPECT_EQ(nginx_pid(), master);
    EXPECT_TRUE(no_new_children(master, workers));
    EXPECT_EQ(waf_dir(), redeployed);
    EXPECT_EQ(http_request("127.0.0.1", 8082, "/").body, "backend");
}

// nginx takes any worker count up to 65535 and forks that many workers, each with the whole rule
// set: a count above the host's processors is refused before anything runs, a key sent in its place
// is not repeated, and nginx runs exactly the count it was given. A deploy without sites answers
// only once the master and every worker have ended, even a worker that ends only when the master
// kills it (stopped here, so that it outlives the master's first signal by seconds).
TEST_F(WafE2e, WorkerCountHeldToTheProcessorsAndASwitchOffEndsEveryProcess) {
    ASSERT_TRUE(serve());
    bootstrap();
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(cpus, 0);
    auto with_workers = [&](std::uint64_t incarnation, const std::string& count) {
        auto params = waf(incarnation, {site(backend.port())});
        params["worker_processes"] = count;
        return params;
    };

    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7secret\n"
                            "-----END PRIVATE KEY-----\n";
    struct Refusal {
        std::string count;
        std::string message;
    };
    const Refusal refusals[] = {
        {"65535", "worker_processes must be \"auto\" or at most the " + std::to_string(cpus) +
                      " processors of this host, got \"65535\""},
        {std::to_string(cpus + 1), "worker_processes must be \"auto\" or at most the " + std::to_string(cpus) +
                                       " processors of this host, got \"" + std::to_string(cpus + 1) + "\""},
        {key, "worker_processes must be \"auto\" or a positive number, got \"[private key withheld]\""},
    };
    std::uint64_t incarnation = 0;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.count);
        const auto refused = rpc("edge-deploy-waf", with_workers(++incarnation, r.count));
        EXPECT_EQ(refused, nlohmann::json({{"code", -1}, {"message", r.message}}));
        const auto status = rpc("edge-get-status");
        EXPECT_EQ(status["services"]["waf"]["error"], r.message);
        EXPECT_EQ(status.dump().find("MIIEvQ"), std::string::npos);
        EXPECT_EQ(nginx_pid(), -1) << "nginx never started";
        EXPECT_TRUE(waf_dir().empty());
    }
    EXPECT_EQ((daemon->out() + daemon->err()).find("MIIEvQ"), std::string::npos) << "the key reached the log";

    // As many workers as processors: nginx runs exactly that many.
    ASSERT_EQ(rpc("edge-deploy-waf", with_workers(++incarnation, std::to_string(cpus))), "Deploy WAF done")
        << daemon->describe();
    const pid_t master = nginx_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    EXPECT_TRUE(wait_until([&] { return children_of(master).size() == static_cast<std::size_t>(cpus); }, 30s))
        << children_of(master).size() << " workers for " << cpus << " processors";
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");
    // "auto" is nginx's own count.
    ASSERT_EQ(rpc("edge-deploy-waf", with_workers(++incarnation, "auto")), "Deploy WAF done") << daemon->describe();
    EXPECT_EQ(nginx_pid(), master);

    // One worker of the running generation is stopped: it ends only when the master kills it.
    std::set<pid_t> workers;
    ASSERT_TRUE(wait_until([&] {
        workers = children_of(master);
        return workers.size() == static_cast<std::size_t>(cpus);
    }, 30s)) << "the workers of the reload";
    ASSERT_EQ(::kill(*workers.begin(), SIGSTOP), 0);
    ASSERT_EQ(rpc("edge-deploy-waf", waf(++incarnation, {})), "Deploy WAF done") << daemon->describe();
    EXPECT_FALSE(alive(master)) << "the deploy answered while the nginx master ran";
    for (const pid_t worker : workers) EXPECT_FALSE(alive(worker)) << "worker " << worker << " still runs";
    EXPECT_EQ(waf_anchor(), "");
    EXPECT_TRUE(waf_dir().empty());
    EXPECT_EQ(daemon->count("WAF disabled (no sites)"), 1u);
}

// The daemon is killed during the reload of a new set, and the host goes down with it; the
// put-back of the next start is cut short by a kill too (the files the new set added are gone and
// the first kept file is back). The start after that finishes the put-back, starts nginx on the
// deployed set and loads its anchor.
TEST_F(WafE2e, StartAfterAKillDuringThePutBackFinishesItAndStartsNginx) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    const pid_t old_master = nginx_pid();
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();

    std::ofstream(in_host("/run/zelkor-nginx-stall-reload")).put('\n');
    send_only("edge-deploy-waf", waf(2, {site(backend.port()), site(backend.port(), "203.0.113.11")}));
    ASSERT_TRUE(wait_until([&] { return !fs::exists(in_host("/run/zelkor-nginx-stall-reload")); }))
        << daemon->describe();
    // The daemon waits in the reload: the files are those a kill leaves.
    auto files = waf_dir();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    ASSERT_TRUE(files.contains("deploy.pending"));

    std::vector<std::string> kept;
    std::istringstream marker(files.at("deploy.pending"));
    for (std::string line; std::getline(marker, line);) {
        const auto name = line.substr(line.rfind('/') + 1);
        if (line.starts_with("created ")) files.erase(name);
        if (line.starts_with("kept ")) kept.push_back(name);
    }
    ASSERT_GT(kept.size(), 1u);
    ASSERT_TRUE(files.contains(kept[0] + ".prev"));
    files[kept[0]] = files.at(kept[0] + ".prev");
    files.erase(kept[0] + ".prev");

    EdgeDaemonOptions options;
    options.edge_id = daemon->edge_id();
    daemon.reset();
    ASSERT_TRUE(wait_until([&] { return !alive(old_master); }));
    daemon = std::make_unique<EdgeDaemon>(broker->port(), options);
    for (const auto& [name, text] : files) daemon->seed("/var/zelkor/waf/" + name, text);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->wait_for("Starting main loop"));

    EXPECT_TRUE(daemon->in_order({"Put back the WAF files of an interrupted deploy", "nginx (WAF) started from LKG config",
                                  "WAF initialized"}))
        << daemon->describe();
    EXPECT_EQ(waf_dir(), deployed);
    EXPECT_EQ(waf_anchor(), anchor);
    EXPECT_TRUE(alive(nginx_pid()));
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");
    EXPECT_EQ(http_request("127.0.0.1", 8082, "/").status, 0) << "the second site is served nowhere";
}

// Stopped (SIGTERM) while pf's load of a new set's anchor hangs, nginx having taken the set: the
// load runs out its own time limit of 30 s just before the 30 s drain ends, so the put-back
// starts inside the drain: the previous files come back, and nginx's reload onto them is held
// across the drain's end. The drain's end cuts forward work only: once let go, the reload
// completes within the stop's window, and the daemon stops with nginx and its files on the
// previous set.
TEST_F(WafE2e, APutBackHeldAcrossTheDrainsEndCompletesWithinTheWindow) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    const pid_t master = nginx_pid();
    ASSERT_TRUE(alive(master)) << daemon->describe();
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();

    daemon->fail_on_host("load-anchor waf hold\n");
    send_only("edge-deploy-waf", waf(2, {site(backend.port()), site(backend.port(), "203.0.113.11")}));
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    // nginx has taken the new set; its next reload, the put-back's, is held.
    std::ofstream(in_host("/run/zelkor-nginx-hold-reload")).put('\n');
    // The signal comes 5 s into the load, which therefore runs out 5 s before the drain does: the
    // put-back has those to reach the reload (a few renames and one look at the process table).
    std::this_thread::sleep_for(5s);
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait_for("Shutdown requested, draining 1 in-flight handler(s)")) << daemon->describe();
    ASSERT_TRUE(wait_until([&] { return fs::exists(in_host("/run/zelkor-nginx-reload-held")); }, 60s))
        << daemon->describe();
    ASSERT_EQ(daemon->count("Drain timed out"), 0u) << "the put-back's reload began after the drain";
    ASSERT_TRUE(daemon->wait_for("Stopping: 1 command(s) putting a previous configuration back go on, 10s at most", 1,
                                 std::chrono::seconds(60)))
        << daemon->describe();
    fs::remove(in_host("/run/zelkor-nginx-hold-reload"));
    ASSERT_TRUE(daemon->wait_for("Daemon has stopped", 1, std::chrono::seconds(60))) << daemon->describe();
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();

    EXPECT_TRUE(daemon->in_order({"nginx (WAF) reloaded", "Drain timed out, aborting remaining handlers",
                                  "nginx (WAF) runs the previous configuration again", "Daemon has stopped"}))
        << daemon->describe();
    EXPECT_EQ(daemon->count("nginx did not take the previous WAF configuration again"), 0u) << daemon->describe();
    EXPECT_EQ(daemon->count("Stopping: 1 running command(s) ended"), 0u) << daemon->describe();
    EXPECT_EQ(waf_anchor(), anchor);
    // The daemon is gone; nginx runs on in its host, whose files it shows.
    ASSERT_TRUE(alive(master));
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(master) + "/root/var/zelkor/waf")) {
        files[e.path().filename()] = read_file(e.path());
    }
    EXPECT_EQ(files, deployed);
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/", "www.example.test", 60s).body, "backend");
    EXPECT_TRUE(wait_until([&] { return http_request("127.0.0.1", 8082, "/").status == 0; }))
        << "the second site is no longer served";
}

TEST_F(WafE2e, StalePidFileThenRestartRestore) {
    EdgeDaemonOptions options;
    daemon = std::make_unique<EdgeDaemon>(broker->port(), options);
    daemon->seed("/var/run/zelkor-waf.pid", std::to_string(dead_pid()) + "\n");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->wait_for("Starting main loop"));
    ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id()));
    EXPECT_EQ(daemon->count("No WAF LKG config found, WAF idle"), 1u);
    bootstrap();

    ASSERT_EQ(rpc("edge-deploy-waf", waf(1, {site(backend.port())})), "Deploy WAF done") << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"Removed stale nginx pid file /var/run/zelkor-waf.pid", "nginx (WAF) started"}));
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/").status, 200);
    const auto deployed = waf_dir();
    const auto anchor = waf_anchor();
    const pid_t old_master = nginx_pid();

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    // The host goes down with everything on it; the new one starts with the deployed files only.
    options.edge_id = daemon->edge_id();
    daemon.reset();
    ASSERT_TRUE(wait_until([&] { return !alive(old_master); }));
    daemon = std::make_unique<EdgeDaemon>(broker->port(), options);
    for (const auto& [name, text] : deployed) daemon->seed("/var/zelkor/waf/" + name, text);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->wait_for("Starting main loop"));

    EXPECT_TRUE(daemon->in_order({"PF is ready", "nginx (WAF) started from LKG config", "WAF initialized"}))
        << daemon->describe();
    EXPECT_EQ(waf_anchor_loads(), (std::vector<std::vector<std::string>>{
                                      {"pfctl", "-a", "waf", "-n", "-f", "/tmp/zelkor_anchor_waf.tmp"},
                                      {"pfctl", "-a", "waf", "-f", "/tmp/zelkor_anchor_waf.tmp"}}));
    EXPECT_EQ(waf_anchor(), anchor);
    EXPECT_TRUE(alive(nginx_pid()));
    EXPECT_EQ(http_request("127.0.0.1", 8080, "/").status, 200);
    EXPECT_EQ(http_request("127.0.0.1", 8080, kSqlInjection).status, 403);
}

// nginx's launcher is still listed, heading the master, when the daemon first looks after its
// start, and the pid file is still to be written.
TEST_F(WafE2e, LauncherThatOutlivesTheFirstLookIsNeverTakenForNginx) {
    ASSERT_TRUE(serve());
    bootstrap();
    deploy_past_a_lingering_launcher(own_nginx(), 1);
}

// Another machine's nginx master on a file of the same path ends between the deploy's listing and
// its look at that master: it is never taken for the daemon's nginx, written into its pid file or
// signalled.
TEST_F(WafE2e, AMasterThatEndsAfterTheListingIsNeverTakenForNginx) {
    ASSERT_TRUE(serve());
    bootstrap();
    deploy_past_a_master_that_ends_after_the_listing(own_nginx(), 1);
}

TEST_F(WafE2e, PidFileNamingAnotherProcessNeverStartsASecondNginx) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    std::uint64_t incarnation = 1;
    expect_own_service_found(own_nginx(), incarnation);
}

// Every record of the WAF x every kind of damage x every moment: nginx.conf (the LKG nginx runs),
// and the marker of a deploy under way, which a start finds only when a deploy was cut short. Each
// start fails "waf" naming the record and where it went, and the nginx that serves is left serving
// as it runs, never stopped as one of a deploy cut short; so does a deploy whose save fails. A
// damaged marker names no file any longer: what an interrupted deploy created is unknown until a
// deploy settles it.
TEST_F(WafE2e, DamagedLkgIsToldAndNginxLeftServing) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    std::uint64_t incarnation = 1;
    const DamagedLkgRow conf = service_lkg_row(own_nginx(), "/var/zelkor/waf/nginx.conf", "waf",
                                               "this is no configuration;\n", PutBack::KeepsWhatServes);
    DamagedLkgRow marker = own_service_row(own_nginx(), "/var/zelkor/waf/deploy.pending", "waf");
    // A file outside the WAF directory, which no marker may name.
    marker.refused = "kept /etc/passwd\n";
    marker.refused_reason = "/etc/passwd: not a file of /var/zelkor/waf";
    marker.put_back_keeps = true;
    marker.moved_aside_told = [](const std::string& path, const std::string& aside, const std::string& why) {
        return "WAF deploy marker " + path + " is unusable (" + why + ") and was moved aside as " + aside +
               ": the files of an interrupted deploy are known only by their previous copies";
    };
    // A marker that names nothing, for a damage that needs a file there.
    marker.prepare = [this](std::uint64_t&) {
        write_on_host("/var/zelkor/waf/deploy.pending", "\n");
        return true;
    };
    marker.stays_after_deploy = false;
    // The previous copy of nginx.conf a deploy cut short kept, which its marker names: one that
    // cannot go back leaves nginx.conf as it is and the marker in place, and a deploy replaces it.
    DamagedLkgRow copy = own_service_row(own_nginx(), "/var/zelkor/waf/nginx.conf.prev", "waf");
    copy.moved_aside_told = [](const std::string& path, const std::string& aside, const std::string& why) {
        return "WAF files of an interrupted deploy not put back: " + path + " is unusable (" + why +
               ") and was moved aside as " + aside;
    };
    copy.prepare = [this](std::uint64_t&) {
        write_on_host("/var/zelkor/waf/deploy.pending", "kept /var/zelkor/waf/nginx.conf\n");
        write_on_host("/var/zelkor/waf/nginx.conf.prev", read_on_host("/var/zelkor/waf/nginx.conf"));
        return true;
    };
    copy.stays_after_deploy = false;
    expect_damaged_lkgs_told_and_left({conf, marker, copy}, incarnation);
    EXPECT_EQ(daemon->count("Stopped nginx (WAF) of an interrupted deploy"), 0u) << daemon->describe();
}

// ps ends well and prints no whole table (a table of three lies): no deploy or start believes
// it, so one nginx master runs throughout and its pid file stays.
TEST_F(WafE2e, APsThatLiesStartsNoSecondNginxAndRemovesNoPidFile) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    std::uint64_t incarnation = 1;
    expect_a_lying_ps_believed_nowhere(own_nginx(), incarnation);
}

// ps leaves the serving nginx master out of one listing: the deploy believes none of it, so that
// master serves on alone, with its pid file, and is never stopped.
TEST_F(WafE2e, ATableWithoutTheMasterStartsNoSecondNginxAndStopsNone) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    std::uint64_t incarnation = 1;
    expect_a_table_without_the_master_believed_nowhere(own_nginx(), incarnation);
}

// ps is refused once, when the deploy looks whether nginx runs: the nginx that serves the
// previous set keeps serving it, neither reloaded nor stopped.
TEST_F(WafE2e, APsRefusedOnceDuringADeployStopsNoNginx) {
    ASSERT_NO_FATAL_FAILURE(serve_with_nginx());
    std::uint64_t incarnation = 1;
    expect_a_refused_ps_to_stop_nothing(
        own_nginx(), incarnation,
        "the previous WAF files are back, and no nginx was started, reloaded or stopped: whether one runs is not known");
}

}  // namespace
}  // namespace zelkor::testing
