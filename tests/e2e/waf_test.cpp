// The web application firewall of the running daemon: Debian's nginx with ModSecurity and the
// core rule set on the stand-in host, in front of a small HTTP backend of the test on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSqlInjection = "/?id=1'%20OR%20'1'='1";

// An HTTP server on 127.0.0.1 at a free port: answers every request with 200 and "backend".
class TestBackend {
public:
    TestBackend() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("test backend: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestBackend() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nbackend";
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string body;
};

HttpReply http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    HttpReply out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.0\r\nHost: www.example.test\r\nUser-Agent: zelkor-test\r\n\r\n";
        std::string resp;
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
        }
        if (resp.rfind("HTTP/1.", 0) == 0 && resp.size() > 12) out.status = std::stoi(resp.substr(9, 3));
        if (const auto body = resp.find("\r\n\r\n"); body != std::string::npos) out.body = resp.substr(body + 4);
    }
    ::close(fd);
    return out;
}

// A process that exists and is not a zombie.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A pid that no process has: a child that has been reaped.
pid_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

nlohmann::json site(int backend_port, const std::string& listen = "203.0.113.10") {
    return {{"iface", "em0"},
            {"listen", {{"addr", listen}, {"port", 80}}},
            {"backend", {{"addr", "127.0.0.1"}, {"port", backend_port}}}};
}

nlohmann::json waf(std::uint64_t incarnation, std::vector<nlohmann::json> sites) {
    return {{"incarnation", incarnation}, {"mode", "block"}, {"sites", sites}};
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
    void SetUp() override {
        EdgeTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "Debian's nginx is missing: run scripts/install-deps";
    }

    // The reply's message, or the error as {"code", "message"}.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) return body["result"]["data"]["message"];
        return {{"code", body["error"]["code"]}, {"message", body["error"]["message"]}};
    }

    void bootstrap() {
        const auto params = nlohmann::json::parse(R"({"policy": {"incarnation": 1, "default_policy": "block",
            "default_log": false, "tcp_strict": false, "rules": []}})");
        ASSERT_EQ(rpc("edge-bootstrap", params), "Bootstrap done") << daemon->describe();
    }

    std::string in_host(const std::string& path) const { return "/proc/" + std::to_string(daemon->pid()) + "/root" + path; }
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
    const auto plain = http_get(8080, "/index.html");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "backend");
    const int reached = backend.requests();
    EXPECT_EQ(http_get(8080, kSqlInjection).status, 403);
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
    EXPECT_EQ(http_get(8080, "/").status, 200);

    // A redeploy with a second, TLS site reloads the same master while the first site serves on.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, dropped{0};
    std::thread traffic([&] {
        while (!stop) (http_get(8080, "/") .status == 200 ? served : dropped)++;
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
    EXPECT_TRUE(wait_until([&] { return http_get(8082, "/").status == 200; })) << "the second site serves";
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
    EXPECT_EQ(http_get(8080, "/").status, 200);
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
    EXPECT_EQ(http_get(8080, "/").status, 200);
    EXPECT_EQ(http_get(8080, kSqlInjection).status, 403);
}

}  // namespace
}  // namespace zelkor::testing
