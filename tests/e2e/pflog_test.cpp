// The packet log of the running daemon: frames that reach a real "pflog0" (one end of a veth pair
// in the root network namespace; the test writes into the other end) are captured after the first
// firewall deploy and come back from "edge-get-pfloggs" as a pcap file; the "pflog" component tells
// a missing interface and a capture thread that died.

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/machine_lock.hpp"
#include "../support/pcap_file.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using namespace std::chrono_literals;

utils::CommandOutput ip(std::vector<std::string> args) {
    auto out = utils::run_command_output({"/usr/sbin/ip", std::move(args), std::chrono::seconds(30)});
    if (!out) return utils::CommandOutput{"", utils::display_command_error(out.error()), -1};
    return *out;
}

bool link_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// The veth pair "pflog0" and a peer of a unique name, up, without IPv6 (so the host itself sends
// nothing on it); removed when the object goes, whatever the test's outcome.
class Pflog0Link {
public:
    Pflog0Link() : peer_(fmt::format("zkpl{:x}{:x}", ::getpid() & 0xffff, counter()++)) {
        if (link_exists("pflog0")) ip({"link", "del", "pflog0"});  // left by a run that was killed
        const auto added = ip({"link", "add", "pflog0", "type", "veth", "peer", "name", peer_});
        if (added.code != 0) {
            error_ = "ip link add: " + added.stderr_text;
            return;
        }
        created_ = true;
        for (const auto& name : {std::string("pflog0"), peer_}) {
            std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";
        }
        for (const auto& name : {peer_, std::string("pflog0")}) {
            const auto up = ip({"link", "set", "dev", name, "up"});
            if (up.code != 0) error_ = "ip link set up: " + up.stderr_text;
        }
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd_ < 0) error_ = "no packet socket";
    }
    ~Pflog0Link() { remove(); }
    Pflog0Link(const Pflog0Link&) = delete;
    Pflog0Link& operator=(const Pflog0Link&) = delete;

    const std::string& error() const { return error_; }

    void remove() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (created_) ip({"link", "del", "pflog0"});
        created_ = false;
    }

    // Writes `frame` into the peer; it arrives on pflog0 as it was written.
    bool send(const std::vector<std::uint8_t>& frame) const {
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_ifindex = static_cast<int>(::if_nametoindex(peer_.c_str()));
        addr.sll_halen = ETH_ALEN;
        return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
               static_cast<ssize_t>(frame.size());
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::string peer_;
    std::string error_;
    bool created_ = false;
    int fd_ = -1;
};

// A frame as pf logs it: the pflog header (length 61, AF_INET, padded to 64 bytes) and an IPv4/UDP
// packet whose payload tells the frames apart.
std::vector<std::uint8_t> pflog_frame(int n) {
    std::vector<std::uint8_t> f(64, 0);
    f[0] = 61;  // header length
    f[1] = 2;   // AF_INET
    const std::string ifname = "em0";
    std::copy(ifname.begin(), ifname.end(), f.begin() + 4);
    const std::vector<std::uint8_t> ip = {0x45, 0, 0, 36, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2,
                                          0x30, 0x39, 0, 53, 0, 16, 0, 0};
    f.insert(f.end(), ip.begin(), ip.end());
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(n * 8 + i));
    return f;
}

nlohmann::json pflog_bootstrap_params(std::uint64_t incarnation) {
    return {{"policy", {{"incarnation", incarnation}, {"default_policy", "block"}, {"rules", nlohmann::json::array()}}}};
}

nlohmann::json pflog_policy(std::uint64_t incarnation) {
    return {{"incarnation", incarnation}, {"default_policy", "block"}, {"default_log", true},
            {"rules", nlohmann::json::array()}};
}

class PflogE2e : public EdgeTest {
protected:
    // The message of a result, or {"code", "message"} of an error.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) {
            const auto message = body["result"]["data"]["message"];
            EXPECT_EQ(c.reply->body, rpc_result_body(c.id, message));
            return message;
        }
        const auto error = body["error"];
        EXPECT_EQ(c.reply->body, rpc_error_body(c.id, error["code"].get<int>(), error["message"].get<std::string>()));
        return {{"code", error["code"]}, {"message", error["message"]}};
    }

    nlohmann::json pflog_status() {
        const auto status = rpc("edge-get-status");
        return status.is_object() ? status["services"].value("pflog", nlohmann::json()) : nlohmann::json();
    }

    // The packets of "edge-get-pfloggs" once at least `n` are there (the capture hands packets over
    // up to one read time-out late).
    PcapFile packets_when(std::size_t n, const nlohmann::json& params = nlohmann::json::object()) {
        PcapFile file;
        eventually(
            [&] {
                const auto text = rpc("edge-get-pfloggs", params);
                if (!text.is_string()) return true;
                if (text.get<std::string>().empty()) return false;
                file = read_pcap(decode_base64(text.get<std::string>()));
                return file.packets.size() >= n;
            },
            30s);
        return file;
    }

    // sqlite3 inside the daemon's mount namespace, on its database file (SQLite resolves the
    // /proc/PID/root link to "/" and would open another file).
    std::vector<std::string> sqlite3_on_host(std::vector<std::string> commands) const {
        std::vector<std::string> args = {"-t", std::to_string(daemon->pid()), "-m", "--", "/usr/bin/sqlite3",
                                         "/var/db/zelkor_edge_pflog.db"};
        args.insert(args.end(), commands.begin(), commands.end());
        return args;
    }

    // The incarnations stamped on the rows, read from the daemon's own database file.
    std::vector<std::int64_t> stored_incarnations() const {
        auto out = utils::run_command({"/usr/bin/nsenter", sqlite3_on_host({"SELECT incarnation FROM pf_log ORDER BY id;"}),
                                       std::chrono::seconds(30)});
        std::vector<std::int64_t> values;
        if (!out) {
            ADD_FAILURE() << utils::display_command_error(out.error());
            return values;
        }
        std::istringstream lines(*out);
        for (std::string line; std::getline(lines, line);) values.push_back(std::stoll(line));
        return values;
    }

    // Only one "pflog0" can exist in the machine's network namespace: the tests that need it (or
    // need it absent) hold it in turn.
    MachineLock lock{"pflog0"};
};

TEST_F(PflogE2e, FramesOnPflog0ComeBackAsPcapStampedWithTheirDeploy) {
    Pflog0Link link;
    ASSERT_EQ(link.error(), "");
    ASSERT_TRUE(serve());
    EXPECT_TRUE(daemon->in_order({"PfLogger initialized, db file: /var/db/zelkor_edge_pflog.db",
                                  "zelkor-edge daemon started."}));
    EXPECT_EQ(daemon->count("Packet capture started on"), 0u);  // nothing before a firewall deploy

    // Nothing logged yet: the empty text, not a bare pcap header.
    ASSERT_EQ(rpc("edge-bootstrap", pflog_bootstrap_params(5)), "Bootstrap done") << daemon->describe();
    EXPECT_EQ(rpc("edge-get-pfloggs", nlohmann::json::object()), "");
    ASSERT_TRUE(daemon->wait_for("Packet capture started on pflog0"));
    EXPECT_EQ(pflog_status(), (nlohmann::json{{"incarnation", 5}, {"state", "SUCCESS"}}));

    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(pflog_frame(i));
        ASSERT_TRUE(link.send(sent.back()));
    }
    auto first = packets_when(3);
    EXPECT_EQ(first.linktype, 117);
    ASSERT_EQ(first.packets.size(), 3u) << daemon->describe();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(first.packets[i].bytes, sent[i]) << i;

    // A second firewall deploy: the capture goes on, later packets carry its incarnation.
    ASSERT_EQ(rpc("edge-deploy-policy", pflog_policy(6)), "Deploy policy done") << daemon->describe();
    EXPECT_EQ(pflog_status(), (nlohmann::json{{"incarnation", 6}, {"state", "SUCCESS"}}));
    for (int i = 3; i < 5; ++i) {
        sent.push_back(pflog_frame(i));
        ASSERT_TRUE(link.send(sent.back()));
    }
    auto all = packets_when(5);
    ASSERT_EQ(all.packets.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(all.packets[i].bytes, sent[i]) << i;
    EXPECT_EQ(stored_incarnations(), (std::vector<std::int64_t>{5, 5, 5, 6, 6}));
    EXPECT_EQ(daemon->count("PfLogger has started"), 1u);

    // The params: a limit keeps the newest, a range after the packets gives nothing, the array form.
    auto newest = packets_when(2, {{"limit", "2"}});
    ASSERT_EQ(newest.packets.size(), 2u);
    EXPECT_EQ(newest.packets[1].bytes, sent[4]);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_EQ(rpc("edge-get-pfloggs", nlohmann::json::object({{"ts_start", now + 3600}})), "");
    auto ranged = packets_when(5, nlohmann::json::array({0, now - 3600, " " + std::to_string(now + 60) + " "}));
    EXPECT_EQ(ranged.packets.size(), 5u);
    EXPECT_EQ(rpc("edge-get-pfloggs", nlohmann::json::object({{"limit", -1}})),
              (nlohmann::json{{"code", -1},
                              {"message", "Invalid get-pfloggs params: out of range integral type conversion attempted"}}));
    EXPECT_EQ(rpc("edge-get-pfloggs"), (nlohmann::json{{"code", -1}, {"message", "Missing params"}}));

    // A graceful stop joins the capture.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
    EXPECT_TRUE(daemon->in_order({"Packet capture stopping", "PfLogger has stopped", "Daemon has stopped"}));
}

TEST_F(PflogE2e, WithoutPflog0TheComponentFailsAndALaterDeployRetries) {
    ASSERT_FALSE(link_exists("pflog0"));
    ASSERT_TRUE(serve());
    ASSERT_EQ(rpc("edge-bootstrap", pflog_bootstrap_params(3)), "Bootstrap done") << daemon->describe();
    const auto failed = pflog_status();
    EXPECT_EQ(failed["state"], "FAILURE");
    EXPECT_EQ(failed["incarnation"], 3);
    EXPECT_TRUE(starts_with(failed.value("error", ""), "libpcap error: ")) << failed.dump();
    EXPECT_EQ(daemon->count("Failed to start PfLogger: libpcap error: "), 1u) << daemon->describe();
    // The packet log is not part of the consolidated state.
    EXPECT_EQ(rpc("edge-get-status")["consolidated"], "SUCCESS");

    Pflog0Link link;
    ASSERT_EQ(link.error(), "");
    ASSERT_EQ(rpc("edge-deploy-policy", pflog_policy(4)), "Deploy policy done") << daemon->describe();
    EXPECT_EQ(pflog_status(), (nlohmann::json{{"incarnation", 4}, {"state", "SUCCESS"}}));
    ASSERT_TRUE(link.send(pflog_frame(9)));
    auto got = packets_when(1);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0].bytes, pflog_frame(9));
}

TEST_F(PflogE2e, ACaptureThreadThatCannotInsertTurnsTheComponentFailed) {
    Pflog0Link link;
    ASSERT_EQ(link.error(), "");
    ASSERT_TRUE(serve());
    ASSERT_EQ(rpc("edge-bootstrap", pflog_bootstrap_params(7)), "Bootstrap done") << daemon->describe();
    ASSERT_TRUE(daemon->wait_for("Packet capture started on pflog0"));

    {
        // Another connection holds the write lock past the busy time-out (root ignores the mode);
        // it says so by a file in the daemon's /tmp once it has the lock.
        const std::string marker = "/proc/" + std::to_string(daemon->pid()) + "/root/tmp/pflog-locked";
        DaemonProcess holder("/usr/bin/nsenter",
                             sqlite3_on_host({"BEGIN IMMEDIATE;", ".shell touch /tmp/pflog-locked", ".shell sleep 12",
                                              "ROLLBACK;"}));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 30s)) << holder.err();
        ASSERT_TRUE(link.send(pflog_frame(1)));
        ASSERT_TRUE(daemon->wait_for("Failed to insert packet, stopping capture: database is locked", 1, 30s));
        EXPECT_EQ(holder.wait_exit(30s), 0) << holder.err();
    }
    nlohmann::json status;
    ASSERT_TRUE(eventually([&] { return (status = pflog_status()).value("state", "") == "FAILURE"; }, 10s))
        << status.dump();
    EXPECT_EQ(status, (nlohmann::json{{"error", "Failed to insert packet, stopping capture: database is locked"},
                                      {"incarnation", 7},
                                      {"state", "FAILURE"}}));

    // The next firewall deploy starts a new capture.
    ASSERT_EQ(rpc("edge-deploy-policy", pflog_policy(8)), "Deploy policy done");
    EXPECT_EQ(pflog_status(), (nlohmann::json{{"incarnation", 8}, {"state", "SUCCESS"}}));
    EXPECT_EQ(daemon->count("Packet capture started on pflog0"), 2u);
}

TEST_F(PflogE2e, ALoggerThatCannotOpenItsDatabaseIsNotInitialized) {
    EdgeDaemonOptions options;
    options.extra_args = {"--database-path", "/var/db/missing"};
    ASSERT_TRUE(serve(options));
    const auto failed = daemon->lines_starting("PfLogger initialization failed: ");
    ASSERT_EQ(failed.size(), 1u) << daemon->describe();
    EXPECT_EQ(failed[0].level, "ERROR");
    EXPECT_EQ(failed[0].text,
              "PfLogger initialization failed: Failed to open database: /var/db/missing/zelkor_edge_pflog.db");
    ASSERT_EQ(rpc("edge-bootstrap", pflog_bootstrap_params(2)), "Bootstrap done") << daemon->describe();
    EXPECT_EQ(rpc("edge-get-pfloggs", nlohmann::json::object()),
              (nlohmann::json{{"code", -1}, {"message", "PfLogger is not initialized"}}));
    EXPECT_EQ(pflog_status(),
              (nlohmann::json{{"error", "Failed to open database: /var/db/missing/zelkor_edge_pflog.db"},
                              {"incarnation", 2},
                              {"state", "FAILURE"}}));
}

}  // namespace
}  // namespace zelkor::testing
