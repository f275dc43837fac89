// The daemon's own member probes against the real haproxy of the stand-in host: a pool whose
// monitor is ICMP, with one member on loopback and one behind a veth pair whose far end (in a
// network namespace of the test) answers only once the test gives it its address.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/http_backend.hpp"
#include "../support/machine_lock.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProbeVip = "127.0.0.63";
constexpr const char* kFarMember = "10.213.9.2";

// 10.213.9.1/30 on our end of a veth pair; the other end sits in a namespace of its own without an
// address until `answer()`. Both go when the object goes, also when the test fails.
class FarPeer {
public:
    FarPeer() : ns_("zkpe2e" + std::to_string(::getpid())), link_("zke" + std::to_string(::getpid())) {
        ok_ = run("ip netns add " + ns_) && run("ip link add " + link_ + "a type veth peer name " + link_ + "b") &&
              run("ip link set " + link_ + "b netns " + ns_) && run("ip addr add 10.213.9.1/30 dev " + link_ + "a") &&
              run("ip link set " + link_ + "a up") && run("ip -n " + ns_ + " link set " + link_ + "b up");
    }
    ~FarPeer() {
        run("ip link del " + link_ + "a 2>/dev/null");
        run("ip netns del " + ns_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    bool answer() { return run("ip -n " + ns_ + " addr add " + std::string(kFarMember) + "/30 dev " + link_ + "b"); }

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    // The subnet routes to one device only: another run's peer waits.
    MachineLock lock_{"lb-probe-10.213.9.0"};
    std::string ns_;
    std::string link_;
    bool ok_ = false;
};

// Incarnation 1: one http virtual server on kProbeVip:port in front of pool p1.
nlohmann::json one_pool_lb(int port, nlohmann::json monitor, nlohmann::json members) {
    return {{"incarnation", 1},
            {"virtual_servers",
             {{{"id", "web"}, {"ip_address", kProbeVip}, {"ports", {std::to_string(port)}}, {"profile", {{"type", "http"}}},
               {"pool", "p1"}}}},
            {"pools",
             {{{"id", "p1"}, {"algorithm", "ROUND_ROBIN"}, {"monitor", std::move(monitor)}, {"members", std::move(members)}}}}};
}

class LbProbeE2e : public EdgeTest {
protected:
    // The status the daemon reports for the member at `ip`.
    std::string member_status(const std::string& ip) {
        const auto status = rpc("edge-get-lb-status");
        if (!status.is_object() || !status.contains("pools")) return "no status: " + status.dump();
        for (const auto& pool : status["pools"])
            for (const auto& m : pool["members"])
                if (m["ip"] == ip) return m["status"].get<std::string>();
        return "no member";
    }
};

TEST_F(LbProbeE2e, IcmpMonitoredMemberIsTakenOutWhileSilentAndPutBackWhenItAnswers) {
    if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "Debian's haproxy is missing";
    FarPeer far;
    ASSERT_TRUE(far.ok());
    TestBackend one("one");
    const int port = free_tcp_port(kProbeVip);
    ASSERT_TRUE(serve());
    ASSERT_NO_FATAL_FAILURE(bootstrap());

    const auto lb = one_pool_lb(port, {{"type", "ICMP"}, {"interval", 1}, {"timeout", 1}, {"rise", 2}, {"fall", 2}},
                                {{{"ip", "127.0.0.1"}, {"port", one.port()}}, {{"ip", kFarMember}, {"port", 80}}});
    ASSERT_EQ(rpc("edge-deploy-lb", lb), "Deploy LB done") << daemon->describe();

    ASSERT_TRUE(daemon->wait_for("LB ICMP member 10.213.9.2 of backend 'p1' is down")) << daemon->describe();
    EXPECT_TRUE(wait_until([&] { return member_status(kFarMember) == "DOWN"; }, 10s)) << member_status(kFarMember);
    EXPECT_EQ(member_status("127.0.0.1"), "UP");
    // haproxy sends nothing to the member in maintenance.
    std::map<std::string, int> bodies;
    for (int i = 0; i < 4; ++i) ++bodies[http_ok_body(kProbeVip, port)];
    EXPECT_EQ(bodies, (std::map<std::string, int>{{"one", 4}}));
    EXPECT_EQ(daemon->count("LB ICMP member 127.0.0.1 of backend 'p1' is down"), 0u);

    ASSERT_TRUE(far.answer());
    ASSERT_TRUE(daemon->wait_for("LB ICMP member 10.213.9.2 of backend 'p1' is up")) << daemon->describe();
    EXPECT_TRUE(wait_until([&] { return member_status(kFarMember) == "UP"; }, 10s)) << member_status(kFarMember);
}

TEST_F(LbProbeE2e, PassiveMemberIsTakenOutOnFailedTrafficAndBackWhenItAcceptsAgain) {
    if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "Debian's haproxy is missing";
    // haproxy's own checks go to this port on the members' address, so they keep passing: only the
    // traffic tells the stopped member apart.
    TestBackend health("health");
    TestBackend one("one");
    auto two = std::make_unique<TestBackend>("two");
    const int two_port = two->port();
    const int port = free_tcp_port(kProbeVip);
    ASSERT_TRUE(serve());
    ASSERT_NO_FATAL_FAILURE(bootstrap());
    const auto lb = one_pool_lb(port,
                                {{"type", "TCP"}, {"interval", 1}, {"timeout", 1}, {"rise", 1}, {"fall", 3},
                                 {"max_fails", 1}, {"port", health.port()}},
                                {{{"ip", "127.0.0.1"}, {"port", one.port()}}, {{"ip", "127.0.0.1"}, {"port", two_port}}});
    ASSERT_EQ(rpc("edge-deploy-lb", lb), "Deploy LB done") << daemon->describe();
    std::map<std::string, int> bodies;
    for (int i = 0; i < 4; ++i) ++bodies[http_ok_body(kProbeVip, port)];
    EXPECT_EQ(bodies, (std::map<std::string, int>{{"one", 2}, {"two", 2}}));

    const std::string member = "LB passive member 127.0.0.1:" + std::to_string(two_port) + " of backend 'p1' is ";
    two.reset();
    EXPECT_TRUE(wait_until(
        [&] {
            http_ok_body(kProbeVip, port);
            return daemon->count(member + "down") > 0;
        },
        20s))
        << daemon->describe();
    // In maintenance it gets no traffic; the member that works is left alone.
    std::this_thread::sleep_for(500ms);
    bodies.clear();
    for (int i = 0; i < 4; ++i) ++bodies[http_ok_body(kProbeVip, port)];
    EXPECT_EQ(bodies, (std::map<std::string, int>{{"one", 4}}));
    EXPECT_EQ(daemon->count("LB passive member 127.0.0.1:" + std::to_string(one.port())), 0u);

    two = std::make_unique<TestBackend>("two", two_port);
    ASSERT_TRUE(daemon->wait_for(member + "up", 1, 20s)) << daemon->describe();
    EXPECT_TRUE(wait_until(
        [&] {
            std::map<std::string, int> spread;
            for (int i = 0; i < 4; ++i) ++spread[http_ok_body(kProbeVip, port)];
            return spread.count("two") > 0;
        },
        10s));
}

}  // namespace
}  // namespace zelkor::testing
