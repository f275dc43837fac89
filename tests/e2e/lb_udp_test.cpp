// The UDP side of the load balancer in the running daemon: the anchor "lb" with its pf table, the
// table loop taking a silent member out (table rewrite, its states killed) and back, and a deploy
// without the pool killing its table, as the stand-in pfctl records them.

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/http_backend.hpp"
#include "../support/machine_lock.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using namespace std::chrono_literals;
using Call = std::vector<std::string>;

// Address of the fast_udp virtual server; vip_lock_ takes a machine-wide lock named after it, so
// another run using this address waits.
constexpr const char* kUdpVip = "127.0.0.62";
// The pf table the anchor "lb" holds for pool "dns"; the replace and kill calls the test looks for
// all name it.
constexpr const char* kTable = "lb_udp_dns";

// Answers "pong" to every datagram on addr:port while it is switched on; silent otherwise.
class UdpResponder {
public:
    // Throws when the socket cannot be made or bound; the serving thread starts only after that,
    // so a throwing constructor leaves no thread to join.
    UdpResponder(const char* addr, int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, addr, &sa.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error(std::string("cannot bind UDP ") + addr);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() polls with a 50 ms time-out, so after stop_ is set the join returns within about
    // that long; the socket is closed only once the thread no longer reads it.
    ~UdpResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Off keeps the port bound but sends nothing back, so a probe gets no reply; on_ is atomic
    // because the serving thread reads it.
    void answer(bool on) { on_ = on; }

private:
    void serve() {
        char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A time-out or a poll error just loops, so stop_ is checked again at least every 50
            // ms.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Datagrams are read even while off, so none pile up and get answered late once
            // answering resumes; the reply is the monitor's expected "pong".
            if (n >= 0 && on_) ::sendto(fd_, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::atomic<bool> on_{true};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

class LbUdpE2e : public EdgeTest {
protected:
    // The address and its responders, from this file's tests in any suite or clone on the machine.
    MachineLock vip_lock_{std::string("lb-vip-") + kUdpVip};

    // Without the pool both lists stay empty, which is how a deploy removes it; with it, the
    // monitor sends "ping" and expects "pong", as UdpResponder answers.
    nlohmann::json lb(std::uint64_t incarnation, bool with_pool) const {
        nlohmann::json params = {{"incarnation", incarnation}, {"virtual_servers", nlohmann::json::array()},
                                 {"pools", nlohmann::json::array()}};
        if (!with_pool) return params;
        params["virtual_servers"] = {{{"id", "dns"}, {"ip_address", kUdpVip}, {"ports", {"53"}},
                                      {"profile", {{"type", "fast_udp"}}}, {"pool", "dns"}}};
        params["pools"] = {{{"id", "dns"},
                            {"algorithm", "ROUND_ROBIN"},
                            {"members", {{{"ip", "127.0.0.2"}, {"port", port}}, {{"ip", "127.0.0.3"}, {"port", port}}}},
                            {"monitor",
                             {{"type", "UDP"}, {"interval", 1}, {"timeout", 1}, {"rise", 1}, {"fall", 1},
                              {"send", "ping"}, {"receive", "pong"}}}}};
        return params;
    }

    // The stand-in's state listing: one state through the redirection to each member, with the
    // tails FreeBSD 14 may print after the creator id.
    void seed_states() const {
        std::ofstream(daemon->state_dir() + "/pf/states")
            << "all udp 127.0.0.3:" << port << " (" << kUdpVip << ":53) <- 198.51.100.1:4000       MULTIPLE:SINGLE\n"
            << "   age 00:00:12, expires in 00:00:18, 2:2 pkts, 136:136 bytes, rule 5\n"
            << "   id: 00000000000000a1 creatorid: 0000beef route-to: 127.0.0.3@lo0\n"
            << "all udp 127.0.0.2:" << port << " (" << kUdpVip << ":53) <- 198.51.100.1:4001       MULTIPLE:SINGLE\n"
            << "   age 00:00:12, expires in 00:00:18, 2:2 pkts, 136:136 bytes, rule 5\n"
            << "   id: 00000000000000a2 creatorid: 0000beef reply-to: 198.51.100.1@lo0 rtable: 1\n";
    }

    // A mark past the end is clamped to the list's size, giving an empty list rather than an
    // iterator beyond end().
    std::vector<Call> calls_since(std::size_t from) const {
        const auto all = daemon->calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // Matches a call only when every argument is equal and in the same order.
    static bool has(const std::vector<Call>& calls, const Call& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // Looks only at the first pool; when no member has the address it returns null, so a
    // comparison such as ["status"] == "UP" just fails.
    nlohmann::json member_status(const std::string& ip) {
        const auto status = rpc("edge-get-lb-status");
        for (const auto& m : status["pools"][0]["members"])
            if (m["ip"] == ip) return m;
        return nullptr;
    }

    // Chosen when the fixture is built, before the test body; both responders and both pool
    // members use this one port.
    int port = free_udp_port();
};

TEST_F(LbUdpE2e, AnchorTableRewritesStateKillsAndTheRemovedPoolsTable) {
    ASSERT_TRUE(serve());
    bootstrap();
    UdpResponder a("127.0.0.2", port);
    UdpResponder b("127.0.0.3", port);

    ASSERT_EQ(rpc("edge-deploy-lb", lb(1, true)), "Deploy LB done") << daemon->describe();
    const std::string anchor = read_file(daemon->state_dir() + "/pf/anchors/lb.conf");
    EXPECT_NE(anchor.find("table <lb_udp_dns> persist counters { 127.0.0.2, 127.0.0.3 }\n"), std::string::npos)
        << anchor;
    EXPECT_NE(anchor.find("rdr inet proto udp from any to 127.0.0.62 port 53 tag lb_udp_dns -> <lb_udp_dns> port " +
                          std::to_string(port) + " round-robin\n"),
              std::string::npos)
        << anchor;
    // Waiting for UP first makes the DOWN that follows a real change of state.
    ASSERT_TRUE(wait_until([&] { return member_status("127.0.0.3")["status"] == "UP"; })) << daemon->describe();

    // 127.0.0.3 falls silent: the loop rewrites the table without it and kills its state only.
    seed_states();
    // Only calls recorded after this mark count, so calls from the first deploy cannot satisfy the
    // checks below.
    const auto before = daemon->calls().size();
    b.answer(false);
    const Call replace = {"pfctl", "-a", "lb", "-t", kTable, "-T", "replace", "-f", "/tmp/zelkor_lb_table.tmp"};
    const Call kill_a1 = {"pfctl", "-k", "id", "-k", "00000000000000a1/0000beef"};
    // The kill of a1 is awaited because it follows the member going down; the table replace is
    // then expected among the same calls.
    ASSERT_TRUE(wait_until([&] { return has(calls_since(before), kill_a1); }, 20s)) << daemon->describe();
    EXPECT_TRUE(has(calls_since(before), replace));
    EXPECT_FALSE(has(calls_since(before), Call{"pfctl", "-k", "id", "-k", "00000000000000a2/0000beef"}));
    EXPECT_TRUE(daemon->wait_for("LB member 127.0.0.3 of table 'lb_udp_dns' is down"));
    const auto down = member_status("127.0.0.3");
    EXPECT_EQ(down["status"], "DOWN") << down;
    EXPECT_EQ(down["failure_cause"], "UDP probe failure") << down;
    EXPECT_EQ(member_status("127.0.0.2")["status"], "UP");

    // It answers again: back into the table.
    b.answer(true);
    ASSERT_TRUE(wait_until([&] { return member_status("127.0.0.3")["status"] == "UP"; }, 20s))
        << member_status("127.0.0.3");
    EXPECT_TRUE(daemon->wait_for("LB member 127.0.0.3 of table 'lb_udp_dns' is up"));

    // A deploy without the pool kills its table and the states of both members.
    seed_states();
    const auto before_removal = daemon->calls().size();
    // Incarnation 2 exceeds the first deploy's, and the empty lists remove pool "dns" and its
    // table.
    ASSERT_EQ(rpc("edge-deploy-lb", lb(2, false)), "Deploy LB done") << daemon->describe();
    const auto removal = calls_since(before_removal);
    EXPECT_TRUE(has(removal, Call{"pfctl", "-a", "lb", "-t", kTable, "-T", "kill"}));
    EXPECT_TRUE(has(removal, Call{"pfctl", "-k", "id", "-k", "00000000000000a1/0000beef"}))
        << nlohmann::json(removal).dump();
    EXPECT_TRUE(has(removal, Call{"pfctl", "-k", "id", "-k", "00000000000000a2/0000beef"}))
        << nlohmann::json(removal).dump();
    EXPECT_EQ(read_file(daemon->state_dir() + "/pf/anchors/lb.conf").find(kTable), std::string::npos);
}

}  // namespace
}  // namespace zelkor::testing
