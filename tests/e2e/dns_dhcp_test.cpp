// The DNS forwarder and the DHCP server of the running daemon with Debian's dnsmasq and dhcpd: a
// forwarded query answered by a small upstream of the test, the cache counters, a refused
// configuration, a SIGHUP redeploy; a lease obtained by a DHCP client in a network namespace over
// a veth pair "lan0"; the bootstrap sections; the restore after a restart; and a start on the same
// host after the daemon was killed in a deploy, with the services it started still running; a DNS
// deploy that finds a directory where dnsmasq writes its pid file.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../dns/dnsmasq.hpp"
#include "../support/machine_lock.hpp"
#include "../support/moved_aside.hpp"
#include "edge_test.hpp"
#include "utils/async/runtime.hpp"
#include "utils/command.hpp"

namespace zelkor::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

int udp_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// An upstream DNS server on loopback: every A question is answered with 192.0.2.`last`, TTL 300.
class TestUpstream {
public:
    explicit TestUpstream(std::uint8_t last = 77) : last_(last), fd_(udp_socket(0)), port_(bound_port(fd_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~TestUpstream() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1#" + std::to_string(port_); }
    int questions() const { return questions_; }

private:
    void serve() {
        while (true) {
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) return;
            ++questions_;
            Bytes a(buf, buf + n);
            a[2] = 0x81;
            a[3] = 0x80;
            a[7] = 1;
            a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 192, 0, 2, last_});
            ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::uint8_t last_;
    int fd_;
    std::uint16_t port_;
    std::atomic<int> questions_{0};
    std::thread thread_;
};

// The first A record of the answer to `name` from the forwarder on `port`, as a dotted quad.
std::optional<std::string> resolve(std::uint16_t port, const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n < static_cast<ssize_t>(q.size()) + 16 || buf[7] == 0) return std::nullopt;
    const std::uint8_t* ip = buf + n - 4;
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string run(const std::vector<std::string>& argv) {
    auto out = utils::run_command_output({argv[0], {argv.begin() + 1, argv.end()}});
    if (!out) return "cannot run " + argv[0];
    return out->stdout_text + out->stderr_text;
}

// "lan0" in the host's network namespace, 10.251.0.1/24, whose veth peer sits in a namespace of
// its own for the DHCP client. Only one test on the machine at a time may hold the name (and
// dhcpd's port 67); both go when it ends.
class LanLink {
public:
    static constexpr const char* kPeer = "zkdhcpc0";

    LanLink() : ns_("zelkor-dhcp-" + std::to_string(::getpid())) {
        run({"/sbin/ip", "netns", "add", ns_});
        run({"/sbin/ip", "link", "add", "lan0", "type", "veth", "peer", "name", kPeer});
        run({"/sbin/ip", "link", "set", kPeer, "netns", ns_});
        run({"/sbin/ip", "addr", "add", "10.251.0.1/24", "dev", "lan0"});
        run({"/sbin/ip", "link", "set", "lan0", "up"});
        run({"/sbin/ip", "netns", "exec", ns_, "/sbin/ip", "link", "set", kPeer, "up"});
        ok_ = ::access("/sys/class/net/lan0", F_OK) == 0;
    }
    ~LanLink() {
        run({"/sbin/ip", "link", "del", "lan0"});
        run({"/sbin/ip", "netns", "del", ns_});
    }
    bool ok() const { return ok_; }

    std::string client_mac() const {
        auto mac = run({"/sbin/ip", "netns", "exec", ns_, "/bin/cat", std::string("/sys/class/net/") + kPeer + "/address"});
        while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
        return mac;
    }

    // Asks for a lease with busybox udhcpc; gives the address obtained, or what the client said.
    std::string obtain_lease() const {
        const auto said = ask_for_lease("/bin/true");
        const auto at = said.find("lease of ");
        if (at == std::string::npos) return said;
        const auto from = at + 9;
        return said.substr(from, said.find(' ', from) - from);
    }

    // The interface MTU (option 26) of a lease, or what the client said.
    std::string leased_mtu() const {
        const TempDir dir;
        const auto said = ask_for_lease(dir.script("show-mtu", R"([ "$1" = bound ] && echo "leased mtu=$mtu")"));
        const auto at = said.find("leased mtu=");
        if (at == std::string::npos) return said;
        const auto from = at + 11;
        return said.substr(from, said.find('\n', from) - from);
    }

private:
    std::string ask_for_lease(const std::string& script) const {
        return run({"/sbin/ip", "netns", "exec", ns_, "/bin/busybox", "udhcpc", "-i", kPeer, "-f", "-q", "-n", "-t",
                    "10", "-T", "1", "-s", script});
    }

    MachineLock lock_{"lan0"};
    std::string ns_;
    bool ok_ = false;
};

class ServicesE2e : public EdgeTest {
protected:
    void SetUp() override {
        EdgeTest::SetUp();
        if (IsSkipped()) return;
        if (::access("/usr/sbin/dnsmasq", X_OK) != 0 || ::access("/usr/sbin/dhcpd", X_OK) != 0 ||
            ::access("/bin/busybox", X_OK) != 0) {
            GTEST_SKIP() << "needs dnsmasq, dhcpd and busybox (scripts/install-deps)";
        }
        dns_port = free_dnsmasq_port();
    }

    EdgeDaemonOptions options() const {
        EdgeDaemonOptions o;
        o.extra_ini = "[DNS]\nport = " + std::to_string(dns_port) + "\n";
        return o;
    }

    // The daemon's dnsmasq and dhcpd as the service-lookup checks of the shared fixture see them.
    std::vector<OwnServiceCase> own_services(const TestUpstream& upstream, LanLink& lan) {
        return {
            {"/run/dnsmasq.pid", "/usr/local/sbin/dnsmasq", "/var/zelkor/dnsmasq.conf", "edge-deploy-dns",
             [address = upstream.address()](std::uint64_t incarnation) {
                 return nlohmann::json{{"incarnation", incarnation}, {"default_upstream", {address}}};
             },
             "Deploy DNS done", [this] { return resolve(dns_port, "www.test.example") == "192.0.2.77"; }},
            {"/run/dhcpd.pid", "/usr/local/sbin/dhcpd", "/var/zelkor/dhcpd.conf", "edge-deploy-dhcp",
             [](std::uint64_t incarnation) { return nlohmann::json{{"incarnation", incarnation}, {"scopes", dhcp_scopes()}}; },
             "Deploy DHCP done", [&lan] { return lan.obtain_lease().starts_with("10.251.0.1"); }},
        };
    }

    static nlohmann::json bootstrap_params(std::uint64_t incarnation) {
        auto p = J(R"({"policy": {"default_policy": "block", "default_log": false, "tcp_strict": false,
            "rules": [{"name": "ssh", "action": "pass", "direction": "in", "source": "any", "destination": "any",
                       "category": "system", "service": {"proto": "tcp", "dst_ports": ["22"]}}]}})");
        p["policy"]["incarnation"] = incarnation;
        return p;
    }
    void bootstrap(nlohmann::json params) {
        ASSERT_EQ(rpc("edge-bootstrap", params), "Bootstrap done") << daemon->describe();
    }

    static nlohmann::json dhcp_scopes() {
        return J(R"([{"iface": "lan0", "range_start": "10.251.0.100", "range_end": "10.251.0.150",
                      "gateway": "10.251.0.1", "dns": ["10.251.0.1"]}])");
    }

    // A file as the running daemon sees it.
    std::string daemon_file(const std::string& path) const {
        return read_file("/proc/" + std::to_string(daemon->pid()) + "/root" + path);
    }
    // Under /run: /var/run is a symbolic link, which /proc/PID/root would resolve on this side.
    std::optional<int> service_pid(const std::string& name) const {
        const auto text = daemon_file("/run/" + name);
        if (text.empty()) return std::nullopt;
        const int pid = std::stoi(text);
        return ::kill(pid, 0) == 0 ? std::optional<int>(pid) : std::nullopt;
    }
    std::string anchor(const std::string& name) const {
        return read_file(daemon->state_dir() + "/pf/anchors/" + name + ".conf");
    }
    std::vector<std::string> anchor_loads(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& c : daemon->calls()) {
            if (c.size() == 5 && c[0] == "pfctl" && c[1] == "-a" && c[2] == name && c[3] == "-f") out.push_back(c[4]);
        }
        return out;
    }

    // Sends a request whose answer is never awaited.
    void send_only(const std::string& method, const nlohmann::json& params) {
        const std::string id = fresh_uuid();
        controller->send_control(daemon->edge_id(), rpc_request_body(id, method, params), controller->reply_here(id));
    }

    std::uint16_t dns_port = 0;
};

// The process has ended: gone, or a zombie nobody has reaped yet.
bool ended(int pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST_F(ServicesE2e, DnsForwardsCountsRefusesAndHups) {
    TestUpstream upstream;
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));

    nlohmann::json params{{"incarnation", 1}, {"default_upstream", {upstream.address()}}};
    ASSERT_EQ(rpc("edge-deploy-dns", params), "Deploy DNS done") << daemon->describe();
    EXPECT_EQ(anchor("dns"), "rdr on lan0 proto udp from any to any port 53 tag zelkor_dns -> 127.0.0.1 port " +
                                 std::to_string(dns_port) + "\npass in on lan0 proto udp from any to 127.0.0.1 port " +
                                 std::to_string(dns_port) + " tagged zelkor_dns keep state\n");
    const auto pid = service_pid("dnsmasq.pid");
    ASSERT_TRUE(pid) << daemon->describe();

    EXPECT_EQ(resolve(dns_port, "www.test.example"), "192.0.2.77");
    const auto before = rpc("edge-get-dns-status");
    ASSERT_TRUE(before.contains("hits")) << before;
    EXPECT_EQ(before["cache_size"], 1000);
    EXPECT_GE(before["misses"].get<std::uint64_t>(), 1u);
    EXPECT_GE(before["insertions"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(resolve(dns_port, "www.test.example"), "192.0.2.77");
    const auto after = rpc("edge-get-dns-status");
    // dnsmasq counts its own CHAOS answers as hits too, so only the direction is certain.
    EXPECT_GT(after["hits"].get<std::uint64_t>(), before["hits"].get<std::uint64_t>()) << after;
    EXPECT_EQ(after["insertions"], before["insertions"]) << after;
    EXPECT_EQ(upstream.questions(), 1) << "the second answer came from the cache";

    // dnsmasq's own check refuses it (a label longer than 63 bytes): the running forwarder and its file stay.
    const auto lkg = daemon_file("/var/zelkor/dnsmasq.conf");
    nlohmann::json zone{{"zone", std::string(70, 'a') + ".example"}, {"upstream", {upstream.address()}}};
    const auto refused = rpc("edge-deploy-dns", nlohmann::json{{"incarnation", 2}, {"zones", {zone}}});
    EXPECT_EQ(refused["code"], -1);
    EXPECT_THAT(refused["message"].get<std::string>(), ::testing::StartsWith("dnsmasq config syntax check failed: "));
    EXPECT_EQ(daemon_file("/var/zelkor/dnsmasq.conf"), lkg);
    EXPECT_EQ(service_pid("dnsmasq.pid"), pid);
    EXPECT_EQ(resolve(dns_port, "www.test.example"), "192.0.2.77");

    // dnsmasq reads a line longer than 1,023 bytes as two, and its check passes the tail as a
    // directive of its own: such an upstream is refused before anything is written.
    const std::string injected = "192.0.2.53 #" + std::string(1005, 'a') + "host-record=evil.example,6.6.6.6";
    zone = {{"zone", "corp.example"}, {"upstream", {injected}}};
    for (const auto& [field, bad] : {std::pair{"default_upstream[0]", nlohmann::json{{"default_upstream", {injected}}}},
                                     std::pair{"zones[0].upstream[0]", nlohmann::json{{"zones", {zone}}}}}) {
        auto request = bad;
        request["incarnation"] = 2;
        const auto answer = rpc("edge-deploy-dns", request);
        ASSERT_TRUE(answer.is_object() || answer.is_string()) << answer;
        EXPECT_TRUE(answer.is_object() && answer.value("code", 0) == -1) << answer;
        EXPECT_THAT(answer.is_object() ? answer.value("message", "") : answer.get<std::string>(),
                    ::testing::StartsWith(std::string(field) + ": upstream '192.0.2.53 #aaa"));
        EXPECT_EQ(daemon_file("/var/zelkor/dnsmasq.conf"), lkg);
        EXPECT_EQ(service_pid("dnsmasq.pid"), pid);
        EXPECT_EQ(resolve(dns_port, "evil.example"), "192.0.2.77") << "answered by the upstream, not the file";
    }
    const auto status = rpc("edge-get-status");
    EXPECT_EQ(status["services"]["dns"]["state"], "FAILURE");

    // The same text again keeps the process and only flushes its cache.
    params["incarnation"] = 3;
    ASSERT_EQ(rpc("edge-deploy-dns", params), "Deploy DNS done");
    EXPECT_EQ(service_pid("dnsmasq.pid"), pid);
    EXPECT_EQ(daemon->count("dnsmasq cache flushed via SIGHUP (config unchanged)"), 1u) << daemon->describe();
    EXPECT_EQ(anchor_loads("dns").size(), 2u);
}

// A directory stands where dnsmasq writes its pid file: no dnsmasq could start, the new one nor
// the previous one. The deploy finds that before it stops the running forwarder, which goes on
// serving its file; once the path is clear, the same deploy goes through.
TEST_F(ServicesE2e, DnsDeployWithADirectoryAtThePidFileKeepsTheRunningForwarder) {
    TestUpstream upstream;
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    ASSERT_EQ(rpc("edge-deploy-dns", nlohmann::json{{"incarnation", 1}, {"default_upstream", {upstream.address()}}}),
              "Deploy DNS done")
        << daemon->describe();
    const auto pid = service_pid("dnsmasq.pid");
    ASSERT_TRUE(pid) << daemon->describe();
    const auto lkg = daemon_file("/var/zelkor/dnsmasq.conf");
    const std::string pid_path = "/proc/" + std::to_string(daemon->pid()) + "/root/run/dnsmasq.pid";
    ASSERT_TRUE(std::filesystem::remove(pid_path));
    ASSERT_TRUE(std::filesystem::create_directory(pid_path));

    TestUpstream other(78);
    const nlohmann::json next{{"incarnation", 2}, {"default_upstream", {other.address()}}};
    const auto refused = rpc("edge-deploy-dns", next);
    EXPECT_EQ(refused, (nlohmann::json{{"code", -1},
                                      {"message", "Failed to start dnsmasq: Found a directory at the pid file "
                                                  "/var/run/dnsmasq.pid"}}))
        << daemon->describe();
    EXPECT_FALSE(ended(*pid));
    EXPECT_EQ(daemon_file("/var/zelkor/dnsmasq.conf"), lkg);
    EXPECT_EQ(resolve(dns_port, "www.test.example"), "192.0.2.77");
    EXPECT_TRUE(std::filesystem::is_directory(pid_path));

    std::filesystem::remove(pid_path);
    ASSERT_EQ(rpc("edge-deploy-dns", next), "Deploy DNS done") << daemon->describe();
    EXPECT_TRUE(ended(*pid));
    EXPECT_EQ(resolve(dns_port, "www.test.example"), "192.0.2.78");
}

TEST_F(ServicesE2e, DhcpServesLan0AndRestartsWithoutARace) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));

    nlohmann::json params{{"incarnation", 1}, {"scopes", dhcp_scopes()}};
    ASSERT_EQ(rpc("edge-deploy-dhcp", params), "Deploy DHCP done") << daemon->describe();
    EXPECT_EQ(anchor("dhcp"), "pass on lan0 proto udp from any to any port { 67, 68 }\n");

    const auto ip = lan.obtain_lease();
    ASSERT_THAT(ip, ::testing::StartsWith("10.251.0.1")) << ip << daemon->describe();
    const auto leases = rpc("edge-get-dhcp-leases");
    ASSERT_TRUE(leases.contains("leases")) << leases;
    bool listed = false;
    for (const auto& l : leases["leases"]) {
        if (l["ip"] == ip) {
            listed = true;
            EXPECT_EQ(l["mac"], lan.client_mac());
            EXPECT_EQ(l["state"], "active");
        }
    }
    EXPECT_TRUE(listed) << leases;

    // Every redeploy stops dhcpd, waits for it and starts a new one on lan0.
    for (std::uint64_t inc = 2; inc <= 21; ++inc) {
        params["incarnation"] = inc;
        ASSERT_EQ(rpc("edge-deploy-dhcp", params), "Deploy DHCP done") << inc << daemon->describe();
        ASSERT_TRUE(service_pid("dhcpd.pid")) << inc;
    }
    EXPECT_EQ(daemon->count("dhcpd started"), 21u);
    EXPECT_THAT(lan.obtain_lease(), ::testing::StartsWith("10.251.0.1")) << daemon->describe();

    // A directory in the record's place is moved aside, and the deploy is recorded.
    const std::string pid = std::to_string(daemon->pid());
    const std::string record = "/proc/" + pid + "/root/run/dhcpd.pid.started";
    std::filesystem::remove(record);
    std::filesystem::create_directories(record + "/held");
    params["incarnation"] = 22;
    ASSERT_EQ(rpc("edge-deploy-dhcp", params), "Deploy DHCP done") << daemon->describe();
    EXPECT_EQ(moved_aside(record).size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));

    // The start of a dhcpd that cannot be recorded (a directory that cannot be moved aside, being
    // a mount point, stands in the record's place) is no success: the reply says that dhcpd runs
    // the configuration unrecorded.
    std::filesystem::remove(record);
    std::filesystem::create_directories(record + "/held");
    const std::string in_daemon = "/usr/bin/nsenter --mount=/proc/" + pid + "/ns/mnt -- ";
    ASSERT_EQ(std::system((in_daemon + "/bin/mount --bind /run/dhcpd.pid.started /run/dhcpd.pid.started").c_str()), 0);
    params["incarnation"] = 23;
    const auto unrecorded = rpc("edge-deploy-dhcp", params);
    EXPECT_THAT(unrecorded.dump(), ::testing::HasSubstr("Failed to record the DHCP configuration dhcpd runs: rename "))
        << daemon->describe();
    EXPECT_TRUE(service_pid("dhcpd.pid"));
    EXPECT_EQ(std::system((in_daemon + "/bin/umount /run/dhcpd.pid.started").c_str()), 0);
}

TEST_F(ServicesE2e, BootstrapDeploysBothAndARestartRestoresThem) {
    TestUpstream upstream;
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    ASSERT_TRUE(serve(options()));
    auto params = bootstrap_params(1);
    params["dns"] = {{"default_upstream", {upstream.address()}}};
    params["dns_incarnation"] = 4;
    params["dhcp"] = {{"scopes", dhcp_scopes()}};
    params["dhcp_incarnation"] = 6;
    bootstrap(params);
    const auto status = rpc("edge-get-status");
    EXPECT_EQ(status["services"]["dns"], J(R"({"incarnation": 4, "state": "SUCCESS"})")) << daemon->describe();
    EXPECT_EQ(status["services"]["dhcp"], J(R"({"incarnation": 6, "state": "SUCCESS"})"));
    EXPECT_EQ(resolve(dns_port, "a.test.example"), "192.0.2.77");
    EXPECT_THAT(lan.obtain_lease(), ::testing::StartsWith("10.251.0.1"));

    std::map<std::string, std::string> kept;
    for (const char* path : {"/var/zelkor/dnsmasq.conf", "/var/zelkor/dhcpd.conf",
                             "/var/db/dhcpd/dhcpd.leases"}) {
        kept[path] = daemon_file(path);
        ASSERT_FALSE(kept[path].empty()) << path;
    }
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    // A reboot: the services are gone, pf is empty, /var/zelkor and the leases stay.
    daemon->end_host_processes();
    ASSERT_TRUE(eventually([&] { return daemon->host_processes().empty(); }));

    auto o = options();
    o.edge_id = daemon->edge_id();
    daemon = std::make_unique<EdgeDaemon>(broker->port(), o);
    for (const auto& [path, text] : kept) daemon->seed(path, text);
    ASSERT_TRUE(daemon->start()) << daemon->describe();
    ASSERT_TRUE(daemon->in_order({"PF is ready", "dnsmasq started from LKG config", "DNS rdr anchor 'dns' reloaded",
                                  "DNS forwarder initialized", "dhcpd started from LKG config",
                                  "DHCP anchor 'dhcp' reloaded", "DHCP server initialized"}));
    EXPECT_EQ(anchor_loads("dns"), std::vector<std::string>{"/tmp/zelkor_rdr_dns.tmp"});
    EXPECT_EQ(anchor_loads("dhcp"), std::vector<std::string>{"/tmp/zelkor_dhcp_pass.tmp"});
    EXPECT_EQ(anchor("dhcp"), "pass on lan0 proto udp from any to any port { 67, 68 }\n");
    EXPECT_EQ(resolve(dns_port, "b.test.example"), "192.0.2.77");
    EXPECT_THAT(lan.obtain_lease(), ::testing::StartsWith("10.251.0.1")) << daemon->describe();
}

// The daemon dies (SIGKILL) in a DHCP deploy that turns the server off: the LKG file serves no
// scope any more, the anchor load hangs, and the dhcpd of the previous scope still serves. Started
// again on the same host, the daemon stops that dhcpd and empties the anchor, and the interrupted
// deploy goes through again. Before that, a clean stop and a start keep a dhcpd that runs the LKG.
TEST_F(ServicesE2e, KilledDuringADhcpDeployRestartsOnTheLkg) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    auto scopes = dhcp_scopes();
    scopes[0]["mtu"] = 1400;
    ASSERT_EQ(rpc("edge-deploy-dhcp", nlohmann::json{{"incarnation", 1}, {"scopes", scopes}}), "Deploy DHCP done") << daemon->describe();
    const auto serving = service_pid("dhcpd.pid");
    ASSERT_TRUE(serving);

    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_EQ(service_pid("dhcpd.pid"), serving) << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"dhcpd (pid " + std::to_string(*serving) + ") already runs the LKG config, kept",
                                  "DHCP anchor 'dhcp' reloaded", "DHCP server initialized"}));
    bootstrap(bootstrap_params(1));
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("dhcp"));

    const auto loads = anchor_loads("dhcp").size();
    daemon->fail_on_host("load-anchor dhcp hang\n");
    send_only("edge-deploy-dhcp", {{"incarnation", 2}, {"scopes", nlohmann::json::array()}});
    ASSERT_TRUE(eventually([&] { return anchor_loads("dhcp").size() > loads; })) << daemon->describe();
    ASSERT_EQ(daemon_file("/var/zelkor/dhcpd.conf"), "authoritative;\ndefault-lease-time 43200;\nmax-lease-time 86400;\n\n");
    ASSERT_EQ(service_pid("dhcpd.pid"), serving) << "the old scope is still served";
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("");
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_TRUE(daemon->in_order({"dhcpd (pid " + std::to_string(*serving) + ") does not run the LKG config, stopping it",
                                  "DHCP LKG config serves no scope, dhcpd not started", "DHCP anchor 'dhcp' reloaded",
                                  "DHCP server initialized"}));
    EXPECT_TRUE(ended(*serving)) << daemon->describe();
    EXPECT_FALSE(service_pid("dhcpd.pid"));
    EXPECT_EQ(anchor("dhcp"), "");
    bootstrap(bootstrap_params(1));
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("dhcp"));
    EXPECT_EQ(rpc("edge-deploy-dhcp", nlohmann::json{{"incarnation", 2}, {"scopes", nlohmann::json::array()}}),
              "Deploy DHCP done");
    EXPECT_EQ(daemon->count("Failed to start dhcpd"), 0u) << daemon->describe();
}

// The daemon dies (SIGKILL) in a DHCP deploy after the new LKG file took its place and before the
// running dhcpd was stopped: the LKG says MTU 1300, the dhcpd still serves 1400. Started again on
// the same host, the daemon replaces that dhcpd with one on the LKG file, and the leases carry 1300.
TEST_F(ServicesE2e, DhcpdLeftOnAnOlderFileIsReplacedAtStartUp) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    auto scopes = dhcp_scopes();
    scopes[0]["mtu"] = 1400;
    ASSERT_EQ(rpc("edge-deploy-dhcp", nlohmann::json{{"incarnation", 1}, {"scopes", scopes}}), "Deploy DHCP done");
    ASSERT_EQ(lan.leased_mtu(), "1400") << daemon->describe();
    const auto old = service_pid("dhcpd.pid");
    ASSERT_TRUE(old);

    // What the deploy of MTU 1300 leaves when it dies right after its rename: the file is the
    // rendering of 1300, the process the one of 1400.
    std::string lkg = daemon_file("/var/zelkor/dhcpd.conf");
    const auto at = lkg.find("option interface-mtu 1400;");
    ASSERT_NE(at, std::string::npos) << lkg;
    lkg.replace(at, std::string("option interface-mtu 1400;").size(), "option interface-mtu 1300;");
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    {
        std::ofstream out("/proc/" + std::to_string(*old) + "/root/var/zelkor/dhcpd.conf", std::ios::binary | std::ios::trunc);
        out << lkg;
        ASSERT_TRUE(out.flush()) << "cannot write the LKG file on the host";
    }
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_TRUE(daemon->in_order({"dhcpd (pid " + std::to_string(*old) + ") does not run the LKG config, stopping it",
                                  "dhcpd started from LKG config", "DHCP server initialized"}));
    const auto now = service_pid("dhcpd.pid");
    ASSERT_TRUE(now) << daemon->describe();
    EXPECT_NE(now, old);
    EXPECT_TRUE(ended(*old));
    EXPECT_EQ(lan.leased_mtu(), "1300") << daemon->describe();
    bootstrap(bootstrap_params(1));
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("dhcp"));
}

// The daemon dies in a DNS deploy while it loads the redirect, the new forwarder already running on
// the new LKG file. Started again on the same host, with the redirect's load failing this time, the
// daemon keeps that forwarder, which answers per the LKG, and reports the redirect it could not
// load as the DNS component's failure; the interrupted configuration then deploys again. Before
// that, a clean stop and a start keep the forwarder.
TEST_F(ServicesE2e, KilledDuringADnsDeployRestartsOnTheLkg) {
    TestUpstream first(77);
    TestUpstream second(88);
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    ASSERT_EQ(rpc("edge-deploy-dns", nlohmann::json{{"incarnation", 1}, {"default_upstream", {first.address()}}}), "Deploy DNS done")
        << daemon->describe();
    const auto forwarder = service_pid("dnsmasq.pid");
    ASSERT_TRUE(forwarder);
    EXPECT_EQ(resolve(dns_port, "a.test.example"), "192.0.2.77");

    ASSERT_TRUE(stop_and_serve_again());
    EXPECT_EQ(service_pid("dnsmasq.pid"), forwarder) << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"dnsmasq (pid " + std::to_string(*forwarder) + ") already runs the LKG config, kept",
                                  "DNS rdr anchor 'dns' reloaded", "DNS forwarder initialized"}));
    bootstrap(bootstrap_params(1));
    EXPECT_FALSE(rpc("edge-get-status")["services"].contains("dns"));

    const auto loads = anchor_loads("dns").size();
    daemon->fail_on_host("load-anchor dns hang\n");
    const nlohmann::json interrupted{{"incarnation", 2}, {"default_upstream", {second.address()}}};
    send_only("edge-deploy-dns", interrupted);
    ASSERT_TRUE(eventually([&] { return anchor_loads("dns").size() > loads; })) << daemon->describe();
    const auto restarted = service_pid("dnsmasq.pid");
    ASSERT_TRUE(restarted);
    ASSERT_NE(restarted, forwarder);
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    daemon->fail_on_host("load-anchor dns 1 pfctl: DIOCXCOMMIT: Device busy\n");
    ASSERT_TRUE(serve_again_on_the_same_host());

    EXPECT_EQ(service_pid("dnsmasq.pid"), restarted) << daemon->describe();
    EXPECT_EQ(resolve(dns_port, "b.test.example"), "192.0.2.88") << "the forwarder runs the LKG";
    bootstrap(bootstrap_params(1));
    const auto failed = rpc("edge-get-status")["services"]["dns"];
    EXPECT_EQ(failed["state"], "FAILURE") << failed;
    EXPECT_EQ(failed["incarnation"], 0) << failed;
    EXPECT_THAT(failed.value("error", ""), ::testing::StartsWith("Failed to reload DNS rdr rule at init: "));
    EXPECT_THAT(failed.value("error", ""), ::testing::HasSubstr("Device busy"));

    daemon->fail_on_host("");
    auto again = interrupted;
    again["incarnation"] = 3;
    EXPECT_EQ(rpc("edge-deploy-dns", again), "Deploy DNS done") << daemon->describe();
    EXPECT_EQ(rpc("edge-get-status")["services"]["dns"], J(R"({"incarnation": 3, "state": "SUCCESS"})"));
    EXPECT_EQ(service_pid("dnsmasq.pid"), restarted);
    EXPECT_THAT(anchor("dns"), ::testing::StartsWith("rdr on lan0 proto udp"));
}

// Stopped (SIGTERM) while a DNS deploy's new forwarder fails so late that its put-back is under
// way when the drain ends: the look after the new start hangs until its own 30 s limit ends it,
// a second after the signal, so the put-back begins a second before the drain's end, and its
// look at the process table is slow enough to run across it. The drain's end cuts forward work
// only: the put-back goes on within the stop's window, stops the new forwarder and starts the
// previous one, and after the stop a forwarder answers from the previous configuration.
TEST_F(ServicesE2e, ADnsPutBackUnderWayAtTheDrainsEndLeavesThePreviousForwarderAnswering) {
    TestUpstream first(77);
    TestUpstream second(88);
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    ASSERT_EQ(rpc("edge-deploy-dns", nlohmann::json{{"incarnation", 1}, {"default_upstream", {first.address()}}}),
              "Deploy DNS done")
        << daemon->describe();

    // The deploy looks at the process table before the stop of the running forwarder, in it and
    // right before the new start; the look after the new start hangs; the put-back's own look
    // takes 4 s.
    daemon->fail_on_host("ps * once:wait=0\nps * once:wait=0\nps * once:wait=0\nps * once:hang\nps * once:wait=4\n");
    send_only("edge-deploy-dns", nlohmann::json{{"incarnation", 2}, {"default_upstream", {second.address()}}});
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait_for("Daemon has stopped", 1, std::chrono::seconds(90))) << daemon->describe();
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();

    EXPECT_TRUE(daemon->in_order({"Stopping: 1 command(s) putting a previous configuration back go on, 10s at most",
                                  "dnsmasq restarted on the previous config", "Daemon has stopped"}))
        << daemon->describe();
    EXPECT_EQ(daemon->count("Stopping: 1 running command(s) ended"), 0u) << daemon->describe();
    EXPECT_EQ(resolve(dns_port, "c.test.example"), "192.0.2.77") << daemon->describe();
}

// An LKG the daemon cannot use (text that is not UTF-8, a directory, a fifo, a link, text the
// program's own check refuses) at dnsmasq.conf or dhcpd.conf is moved aside at the next start, and
// the component is failed with a reason that names it and where it went, at every start and (for
// DNS) through a failed deploy's put-back; one whose read fails once fails that start alone. The
// dnsmasq or dhcpd that outlived the daemon is left serving as it runs, and the next deploy works.
TEST_F(ServicesE2e, DamagedLkgsAreToldAndTheServicesLeftServing) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    TestUpstream upstream;
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    for (const auto& service : own_services(upstream, lan)) {
        std::uint64_t incarnation = 1;
        ASSERT_EQ(rpc(service.method, service.params(incarnation)), service.done) << daemon->describe();
        const std::string component = service.method == "edge-deploy-dns" ? "dns" : "dhcp";
        // dhcpd's deploy puts nothing back: a failed one has no put-back to keep the service.
        expect_a_damaged_lkg_told_and_the_service_left(service, service.config, component, incarnation,
                                                       "this is no configuration\n",
                                                       component == "dns" ? PutBack::KeepsWhatServes : PutBack::None);
    }
}

// /var/run/dnsmasq.pid and /var/run/dhcpd.pid may name another process (a pid taken again after
// a reboot, an operator's service) or be damaged: the daemon finds its own dnsmasq and dhcpd by
// their command lines, never starts a second one beside them, and leaves the other process alone.
TEST_F(ServicesE2e, PidFileNamingAnotherProcessNeverStartsASecondService) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    TestUpstream upstream;
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    const auto services = own_services(upstream, lan);
    for (const auto& service : services) {
        std::uint64_t incarnation = 1;
        ASSERT_EQ(rpc(service.method, service.params(incarnation)), service.done) << daemon->describe();
        expect_own_service_found(service, incarnation);
    }
}

// ps ends well and prints no whole table (a table of three lies): no deploy or start believes
// it, so one dnsmasq and one dhcpd run throughout and their pid files stay.
TEST_F(ServicesE2e, APsThatLiesStartsNoSecondServiceAndRemovesNoPidFile) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    TestUpstream upstream;
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    const auto services = own_services(upstream, lan);
    for (const auto& service : services) {
        std::uint64_t incarnation = 1;
        ASSERT_EQ(rpc(service.method, service.params(incarnation)), service.done) << daemon->describe();
        expect_a_lying_ps_believed_nowhere(service, incarnation);
    }
}

// ps leaves the serving dnsmasq, then the serving dhcpd, out of one listing: the deploy believes
// none of it, so one of each serves on, with its pid file.
TEST_F(ServicesE2e, ATableWithoutTheServiceStartsNoSecondOne) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    TestUpstream upstream;
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    for (const auto& service : own_services(upstream, lan)) {
        std::uint64_t incarnation = 1;
        ASSERT_EQ(rpc(service.method, service.params(incarnation)), service.done) << daemon->describe();
        expect_a_table_without_the_master_believed_nowhere(service, incarnation);
    }
}

// The daemon's dhcpd went down with the daemon, and its pid file names another live process:
// dhcpd refuses to start while its pid file names a live process, so the start-up removes the
// file (the process itself is left alone) and dhcpd serves from the LKG again.
TEST_F(ServicesE2e, DhcpdStartsFromTheLkgWhenItsPidFileNamesAnotherProcess) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    ASSERT_EQ(rpc("edge-deploy-dhcp", nlohmann::json{{"incarnation", 1}, {"scopes", dhcp_scopes()}}), "Deploy DHCP done")
        << daemon->describe();
    const auto masters = service_masters("/usr/local/sbin/dhcpd", "/var/zelkor/dhcpd.conf");
    ASSERT_EQ(masters.size(), 1u);

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    Bystander other;
    // Through dhcpd's view of the host, the daemon being gone.
    std::ofstream("/proc/" + std::to_string(masters[0]) + "/root/run/dhcpd.pid") << other.pid() << "\n";
    ::kill(masters[0], SIGKILL);
    ASSERT_TRUE(eventually([&] { return ended(masters[0]); }));

    ASSERT_TRUE(serve_again_on_the_same_host());
    EXPECT_EQ(daemon->count("dhcpd started from LKG config"), 1u) << daemon->describe();
    EXPECT_EQ(service_masters("/usr/local/sbin/dhcpd", "/var/zelkor/dhcpd.conf").size(), 1u);
    EXPECT_THAT(lan.obtain_lease(), ::testing::StartsWith("10.251.0.1")) << daemon->describe();
    EXPECT_TRUE(other.alive());
}

// The daemon's dhcpd dies while the daemon runs, and its pid is taken again by another process,
// which the pid file now names: dhcpd refuses to start while its pid file names a live process,
// so the deploys that follow remove that file (the process itself is never signalled) and dhcpd
// serves again.
TEST_F(ServicesE2e, DhcpdStartsOnADeployWhenItsPidFileNamesAnotherProcess) {
    LanLink lan;
    ASSERT_TRUE(lan.ok()) << "cannot create lan0";
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    nlohmann::json params{{"incarnation", 1}, {"scopes", dhcp_scopes()}};
    ASSERT_EQ(rpc("edge-deploy-dhcp", params), "Deploy DHCP done") << daemon->describe();
    Bystander other;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto masters = service_masters("/usr/local/sbin/dhcpd", "/var/zelkor/dhcpd.conf");
        ASSERT_EQ(masters.size(), 1u) << daemon->describe();
        ::kill(masters[0], SIGKILL);
        ASSERT_TRUE(eventually([&] { return ended(masters[0]); }));
        write_on_host("/run/dhcpd.pid", std::to_string(other.pid()) + "\n");

        params["incarnation"] = round + 1;
        ASSERT_EQ(rpc("edge-deploy-dhcp", params), "Deploy DHCP done") << daemon->describe();
        EXPECT_EQ(service_masters("/usr/local/sbin/dhcpd", "/var/zelkor/dhcpd.conf").size(), 1u) << daemon->describe();
        EXPECT_THAT(lan.obtain_lease(), ::testing::StartsWith("10.251.0.1")) << daemon->describe();
        EXPECT_TRUE(other.alive()) << "the process the pid file named was signalled";
    }
}

// dhcpd's lease file is wherever the operator's path leads. A fifo there, which no writer ever
// opens, holds no thread: more queries than the blocking pool has threads each get their error at
// once, and a deploy sent behind them is answered. A link to /dev/zero is an error at once and the
// daemon's memory stays where it was; a link to a regular file is read.
TEST_F(ServicesE2e, ALeaseFileThatNeverAnswersOrNeverEndsHoldsNothing) {
    ASSERT_TRUE(serve(options()));
    bootstrap(bootstrap_params(1));
    const std::string lease_file = "/var/db/dhcpd/dhcpd.leases";
    const std::string at = in_host(lease_file);
    const auto refusal = [&](const std::string& why) { return "Failed to read lease file " + lease_file + ": " + why; };

    std::filesystem::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    std::set<std::string> queries;
    for (std::size_t i = 0; i < utils::Runtime::kBlockingThreads + 8; ++i) {
        const std::string id = fresh_uuid();
        controller->send_control(daemon->edge_id(), rpc_request_body(id, "edge-get-dhcp-leases"),
                                 controller->reply_here(id));
        queries.insert(id);
    }
    const std::string deploy = fresh_uuid();
    auto nat = J(R"({"incarnation": 2, "rules": [{"action": "SNAT", "iface": "wan0", "from": "10.1.0.0/24",
        "to": "any", "translated": "198.51.100.20"}]})");
    controller->send_control(daemon->edge_id(), rpc_request_body(deploy, "edge-deploy-nat", nat),
                             controller->reply_here(deploy));
    for (std::size_t n = 0; n <= queries.size(); ++n) {
        const auto reply = controller->next_reply();
        ASSERT_TRUE(reply) << n << " replies of " << queries.size() + 1 << "\n" << daemon->describe();
        const auto body = nlohmann::json::parse(reply->body);
        if (reply->correlation_id == deploy) {
            EXPECT_EQ(body["result"]["data"]["message"], "Deploy NAT done") << reply->body;
        } else {
            EXPECT_TRUE(queries.contains(reply->correlation_id.value_or(""))) << reply->body;
            EXPECT_EQ(body["error"]["message"], refusal("found a fifo, not a regular file")) << reply->body;
        }
    }

    std::filesystem::remove(at);
    std::filesystem::create_symlink("/dev/zero", at);
    const bool measured = !daemon->sanitized_memory();
    ASSERT_TRUE(daemon->reset_peak_memory());
    const std::uint64_t idle = daemon->memory_kib("VmRSS");
    EXPECT_EQ(rpc("edge-get-dhcp-leases")["message"], refusal("found a character device, not a regular file"));
    if (measured) {
        EXPECT_LT(daemon->peak_kib_over(idle), 64u << 10) << "KiB over idle";
    }

    std::filesystem::remove(at);
    std::ofstream(in_host("/var/db/dhcpd/kept.leases")) << "lease 10.251.0.120 {\n  binding state active;\n}\n";
    std::filesystem::create_symlink("kept.leases", at);
    EXPECT_EQ(rpc("edge-get-dhcp-leases"), J(R"({"leases": [{"ends": null, "ip": "10.251.0.120", "mac": null,
        "starts": null, "state": "active"}]})"));
}

}  // namespace
}  // namespace zelkor::testing
