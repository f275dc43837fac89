// Fifos and symbolic links where the daemon keeps its own files (LKGs, records, markers, pid
// files): the daemon never waits on one and never follows one. Start-up completes and says what
// it found; a deploy answers, and the deploys after it work. Directories and text it cannot read
// there are moved aside, and block nothing.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/http_backend.hpp"
#include "../support/machine_lock.hpp"
#include "../support/moved_aside.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;

// The virtual server's address: its own loopback address, so its port cannot meet another test's.
constexpr const char* kStateFilesVip = "127.0.0.66";

enum class Plant { Fifo, Link };

// Puts a fifo, or a link to `link_target` (a path on the daemon's host), at `at`.
void plant(Plant what, const std::string& at, const std::string& link_target = "/var/zelkor/victim") {
    std::error_code ec;
    fs::remove(at, ec);
    if (what == Plant::Fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
    } else {
        fs::create_symlink(link_target, at);
    }
}

std::string found_text(Plant what) {
    return what == Plant::Fifo ? "found a fifo, not a regular file" : "found a symbolic link, not a regular file";
}

class StateFilesE2e : public EdgeTest {
protected:
    // A path on the daemon's host as this side reaches it (/var/run is a link to /run, which this
    // side would resolve in its own namespace).
    std::string on_host(std::string path) const {
        if (path.starts_with("/var/run/")) path.erase(0, 4);
        return "/proc/" + std::to_string(daemon->pid()) + "/root" + path;
    }

    // Some line of the log names `path` and what stood there.
    ::testing::AssertionResult told(const std::string& path, Plant what) const {
        const std::string kind = found_text(what);
        for (const auto& line : daemon->texts()) {
            if (line.find(path) != std::string::npos && line.find(kind) != std::string::npos) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "no line names " << path << " and \"" << kind << "\"\n"
                                             << daemon->describe();
    }

    nlohmann::json lb(std::uint64_t incarnation) const {
        return {{"incarnation", incarnation},
                {"virtual_servers",
                 {{{"id", "web"}, {"ip_address", kStateFilesVip}, {"ports", {std::to_string(port)}},
                   {"profile", {{"type", "http"}}}, {"pool", "p1"}}}},
                {"pools",
                 {{{"id", "p1"}, {"algorithm", "ROUND_ROBIN"}, {"members", {{{"ip", "127.0.0.1"}, {"port", backend.port()}}}}}}}};
    }

    static nlohmann::json routes(std::uint64_t incarnation) {
        return {{"incarnation", incarnation},
                {"routes", nlohmann::json::parse(R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}])")}};
    }

    int port = 0;
    TestBackend backend{"one"};
};

// Before a start: a fifo or a link at the files each part of the start-up reads. The start goes
// through to the broker and names each file it passed over; the deploys that follow replace them.
// The LB's LKG keeps its start-up from reading haproxy's pid file: a second start without it.
TEST_F(StateFilesE2e, StartUpPassesOverFifosAndLinksAndNamesThem) {
    daemon = std::make_unique<EdgeDaemon>(broker->port());
    daemon->seed("/var/zelkor/victim", "[]");
    daemon->seed("/var/zelkor/elsewhere/nginx.conf", "events {}\n");
    struct Planted {
        std::string path;
        Plant what;
        int named_by;  // the start (1 or 2) that reads it and says so; 0: read only beside a service
    };
    const std::vector<Planted> planted = {
        {"/var/zelkor/last-known-good-lb.json", Plant::Fifo, 1},
        {"/var/zelkor/last-known-good-ha.json", Plant::Link, 1},
        {"/var/zelkor/last-known-good-routes.json", Plant::Fifo, 1},
        {"/var/run/zelkor-waf.pid", Plant::Link, 1},
        {"/var/run/haproxy.pid", Plant::Fifo, 2},
        {"/var/run/dhcpd.pid.started", Plant::Fifo, 0},
        {"/var/run/dnsmasq.pid", Plant::Fifo, 0},
    };
    for (const auto& p : planted) plant(p.what, daemon->seed_path(p.path));
    plant(Plant::Link, daemon->seed_path("/var/zelkor/waf"), "/var/zelkor/elsewhere");

    for (const int run : {1, 2}) {
        SCOPED_TRACE("start " + std::to_string(run));
        if (run == 2) {
            daemon->signal(SIGTERM);
            ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
            fs::remove(daemon->seed_path("/var/zelkor/last-known-good-lb.json"));
        }
        ASSERT_TRUE(daemon->restart());
        ASSERT_TRUE(daemon->wait_for("Starting main loop")) << daemon->describe();
        ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id())) << daemon->describe();
        for (const auto& p : planted) {
            if (p.named_by == run) {
                EXPECT_TRUE(told(p.path, p.what));
            }
        }
        EXPECT_EQ(daemon->count("Removed the symbolic link /var/zelkor/waf: the directory is the daemon's own"), 1u)
            << daemon->describe();
        EXPECT_EQ(daemon->count("No WAF LKG config found, WAF idle"), 1u) << daemon->describe();
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(on_host("/var/zelkor/waf"))));
        EXPECT_TRUE(fs::exists(on_host("/var/zelkor/elsewhere/nginx.conf")));
    }

    bootstrap();
    EXPECT_EQ(rpc("edge-deploy-static-routes", routes(2)), "Deploy routes done") << daemon->describe();
    EXPECT_EQ(rpc("edge-deploy-lb", nlohmann::json{{"incarnation", 2}, {"enabled", false}}), "Deploy LB done")
        << daemon->describe();
    for (const char* lkg : {"/var/zelkor/last-known-good-routes.json", "/var/zelkor/last-known-good-lb.json"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(on_host(lkg)))) << lkg;
    }
    EXPECT_EQ(read_file(on_host("/var/zelkor/victim")), "[]");
}

// While haproxy runs: a fifo or a link at each file an LB deploy reads (and the routes LKG). Each
// deploy answers; one that cannot go on says which file stood in its way, and once that file is
// gone the next deploy works.
TEST_F(StateFilesE2e, DeploysAnswerBesideFifosAndLinksAndTheNextOnesWork) {
    MachineLock vip_lock{std::string("lb-vip-") + kStateFilesVip};
    port = free_tcp_port(kStateFilesVip);
    ASSERT_TRUE(serve());
    bootstrap();
    std::uint64_t incarnation = 1;
    ASSERT_EQ(rpc("edge-deploy-lb", lb(++incarnation)), "Deploy LB done") << daemon->describe();
    const std::string victim = on_host("/var/zelkor/victim");
    { std::ofstream(victim) << "keep me"; }

    struct Case {
        std::string path;
        Plant what;
        const char* method;
    };
    const std::vector<Case> cases = {
        {"/var/zelkor/haproxy.cfg", Plant::Fifo, "edge-deploy-lb"},
        {"/var/zelkor/haproxy.cfg.loaded", Plant::Fifo, "edge-deploy-lb"},
        {"/var/zelkor/haproxy.cfg.loaded", Plant::Link, "edge-deploy-lb"},
        {"/var/zelkor/last-known-good-lb.json", Plant::Fifo, "edge-deploy-lb"},
        {"/var/zelkor/last-known-good-lb.json", Plant::Link, "edge-deploy-lb"},
        {"/var/run/haproxy.pid", Plant::Fifo, "edge-deploy-lb"},
        {"/var/run/haproxy.pid", Plant::Link, "edge-deploy-lb"},
        {"/var/zelkor/last-known-good-routes.json", Plant::Fifo, "edge-deploy-static-routes"},
    };
    const auto deploy = [&](const std::string& method) {
        return method == "edge-deploy-lb" ? rpc(method, lb(++incarnation)) : rpc(method, routes(++incarnation));
    };
    const auto done_text = [](const std::string& method) {
        return method == "edge-deploy-lb" ? "Deploy LB done" : "Deploy routes done";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.what == Plant::Fifo ? " (fifo)" : " (link)"));
        plant(c.what, on_host(c.path));
        const auto answer = deploy(c.method);
        EXPECT_EQ(read_file(victim), "keep me");
        if (answer == done_text(c.method)) {
            // It went on past the file and said so; the next case's deploy is the one after it.
            EXPECT_TRUE(told(c.path, c.what));
            continue;
        }
        ASSERT_TRUE(answer.is_object()) << answer;
        const auto message = answer["message"].get<std::string>();
        EXPECT_NE(message.find(c.path), std::string::npos) << message;
        EXPECT_NE(message.find(found_text(c.what)), std::string::npos) << message;
        // The operator takes the file away; nothing of the refused deploy is in the way of the next.
        fs::remove(on_host(c.path));
        EXPECT_EQ(deploy(c.method), done_text(c.method)) << daemon->describe();
    }
    EXPECT_EQ(deploy("edge-deploy-lb"), "Deploy LB done") << daemon->describe();
    EXPECT_EQ(service_masters("/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg").size(), 1u) << daemon->describe();
}

// A directory at each file of the pf LKG set a bootstrap saves (and at the names the save uses
// beside them), then a fifo, a link, a directory and text that is not UTF-8 at the marker of a
// WAF deploy under way: each is moved aside, under a name that says so, and the bootstrap and
// each deploy work.
TEST_F(StateFilesE2e, DamagedRecordsAreMovedAsideAndBlockNothing) {
    daemon = std::make_unique<EdgeDaemon>(broker->port());
    const std::vector<std::string> pf_lkgs = {
        "/var/zelkor/last-known-good-system.conf",        "/var/zelkor/last-known-good-system.conf.prev",
        "/var/zelkor/last-known-good-system.conf.tmp",    "/var/zelkor/last-known-good-default.conf",
        "/var/zelkor/last-known-good-policy-system.conf", "/var/zelkor/last-known-good-tcp-strict.conf",
    };
    daemon->seed("/var/zelkor/victim", "keep me");
    for (const auto& path : pf_lkgs) {
        daemon->seed(path + "/inside", "somebody's");
    }
    ASSERT_TRUE(daemon->restart());
    ASSERT_TRUE(daemon->wait_for("Starting main loop")) << daemon->describe();
    ASSERT_TRUE(controller->next_bootstrap_request(daemon->edge_id())) << daemon->describe();
    bootstrap();
    for (const auto& path : pf_lkgs) {
        SCOPED_TRACE(path);
        const auto aside = moved_aside(on_host(path));
        ASSERT_EQ(aside.size(), 1u) << daemon->describe();
        EXPECT_EQ(read_file(aside[0] + "/inside"), "somebody's");
        EXPECT_EQ(daemon->count("Moved " + path + " aside as " + path + aside[0].substr(on_host(path).size()) +
                                ": found a directory, not a regular file"),
                  1u)
            << daemon->describe();
        if (!path.ends_with(".prev") && !path.ends_with(".tmp")) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(on_host(path))));
        }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(on_host("/var/zelkor/last-known-good-system.conf.tmp"))));

    std::uint64_t incarnation = 1;
    const auto waf_off = [&] { return nlohmann::json{{"incarnation", ++incarnation}, {"sites", nlohmann::json::array()}}; };
    const auto done = rpc("edge-deploy-waf", waf_off());
    ASSERT_TRUE(done.is_string()) << done << daemon->describe();
    const std::string pending = "/var/zelkor/waf/deploy.pending";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a fifo", [](const std::string& p) { plant(Plant::Fifo, p); }, "found a fifo, not a regular file"},
        {"a link", [](const std::string& p) { plant(Plant::Link, p, "/var/zelkor/victim"); },
         "found a symbolic link, not a regular file"},
        {"a directory", [](const std::string& p) { fs::create_directories(p + "/inside"); },
         "found a directory, not a regular file"},
        {"not UTF-8", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "kept /var/zelkor/waf/caf\xe9\n"; },
         "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string at = on_host(pending);
        clear_moved_aside(at);
        c.plant(at);
        EXPECT_EQ(rpc("edge-deploy-waf", waf_off()), done) << daemon->describe();
        const auto aside = moved_aside(at);
        ASSERT_EQ(aside.size(), 1u) << daemon->describe();
        EXPECT_EQ(daemon->count("Moved " + pending + " aside as " + pending + aside[0].substr(at.size()) + ": " + c.why),
                  1u)
            << daemon->describe();
        EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        EXPECT_EQ(rpc("edge-deploy-waf", waf_off()), done) << daemon->describe();
    }
    EXPECT_EQ(read_file(on_host("/var/zelkor/victim")), "keep me");
}

}  // namespace
}  // namespace zelkor::testing
