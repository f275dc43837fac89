// The UDP table loop: the probe against small responders on loopback, the rise/fall and live
// member rules, and rounds against a recording pfctl.

#include "lb/probe/udp_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "recording_pfctl.hpp"
#include "udp_builders.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::lb {
namespace {

using namespace std::chrono_literals;
using namespace udp_testing;
using Calls = std::vector<RecordingPfctl::Call>;

// Answers every datagram on `address` with `reply` (after `delay`), or never when there is none.
class UdpResponder {
public:
    UdpResponder(const char* address, std::optional<std::string> reply, std::chrono::milliseconds delay = 0ms)
        : reply_(std::move(reply)), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        timeval tv{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        std::array<char, 4096> buf{};
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            {
                std::lock_guard lock(mu_);
                requests_.emplace_back(buf.data(), static_cast<std::size_t>(n));
            }
            if (!reply_) continue;
            std::this_thread::sleep_for(delay_);
            ::sendto(fd_, reply_->data(), reply_->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::optional<std::string> reply_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

bool logged(testing::LogCapture& logs, spdlog::level::level_enum level, const std::string& text) {
    for (const auto& e : logs.events()) {
        if (e.level == level && e.text == text) return true;
    }
    return false;
}

TEST(ProbeUdp, OutcomesFromTheReply) {
    struct Case {
        std::string name;
        std::optional<std::string> reply;
        std::string expected;
        UdpProbeOutcome outcome;
    };
    const std::string long_reply = std::string(2048, 'x') + "pong";
    for (const Case& c : {Case{"matched", "ok pong ok", "pong", UdpProbeOutcome::Matched},
                          Case{"unexpected", "nope", "pong", UdpProbeOutcome::Unexpected},
                          Case{"no reply", std::nullopt, "pong", UdpProbeOutcome::NoReply},
                          Case{"empty expected, empty reply", "", "", UdpProbeOutcome::Matched},
                          Case{"empty expected, no reply", std::nullopt, "", UdpProbeOutcome::NoReply},
                          Case{"expected beyond 2048 bytes", long_reply, "pong", UdpProbeOutcome::Unexpected},
                          Case{"expected within 2048 bytes", "pong" + long_reply, "pong", UdpProbeOutcome::Matched},
                          Case{"invalid UTF-8 around it", "\xff\xfepong\xc3", "pong", UdpProbeOutcome::Matched}}) {
        UdpResponder responder("127.0.0.1", c.reply);
        utils::Runtime runtime(2, 2);
        const auto start = std::chrono::steady_clock::now();

        const auto result = runtime.block_on(
            probe_udp("lb_udp_t", "ping\n", c.expected, ip("127.0.0.1"), responder.port(), std::nullopt, 1s));

        EXPECT_EQ(result, (UdpProbeResult{"lb_udp_t", ip("127.0.0.1"), c.outcome})) << c.name;
        EXPECT_EQ(responder.requests(), std::vector<std::string>{"ping\n"}) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    }
}

TEST(ProbeUdp, RefusedPortIsNoReply) {
    std::uint16_t port = 0;
    { port = UdpResponder("127.0.0.1", std::nullopt).port(); }
    utils::Runtime runtime(2, 2);
    const auto result = runtime.block_on(probe_udp("t", "x", "y", ip("127.0.0.1"), port, std::nullopt, 5s));
    EXPECT_EQ(result.outcome, UdpProbeOutcome::NoReply);
}

TEST(ProbeUdp, SourceNotOnTheHostFailsAtBind) {
    UdpResponder responder("127.0.0.1", "pong");
    utils::Runtime runtime(2, 2);
    testing::LogCapture logs;

    const auto result =
        runtime.block_on(probe_udp("t", "ping", "pong", ip("127.0.0.1"), responder.port(), ip("192.0.2.77"), 1s));

    EXPECT_EQ(result.outcome, UdpProbeOutcome::EdgeSideFailure);
    EXPECT_TRUE(responder.requests().empty());
    bool found = false;
    for (const auto& e : logs.events()) {
        found = found || (e.level == spdlog::level::warn &&
                          e.text.starts_with("LB probe failed to bind the source 192.0.2.77:0: "));
    }
    EXPECT_TRUE(found);
}

TEST(TableHealth, RiseFallLiveAndEvicted) {
    LbData d = udp_service("dns", {member("10.0.0.1", 53), member("10.0.0.2", 53),
                                   member("10.0.0.3", 53, AdminState::GracefulDisabled),
                                   member("10.0.0.4", 53, AdminState::Disabled)});
    d.pools[0].algorithm = PoolAlgorithm::IpHash;
    const auto targets = udp_targets(d);
    ASSERT_EQ(targets.size(), 1u);
    const UdpTarget& t = targets[0];
    const IpAddress a = ip("10.0.0.1"), b = ip("10.0.0.2");

    struct Step {
        std::vector<HealthObservation> seen;
        std::optional<std::vector<IpAddress>> live;  // when some member flipped
        std::vector<EvictedMember> evicted;
    };
    const EvictedMember b_out{"10.0.0.2", "53", "192.0.2.10", b};
    // fall 3, rise 2: down, down, up, down, down, down takes b out; two ups bring it back.
    const std::vector<Step> steps{
        {{{a, true}, {b, false}}, std::nullopt, {}},
        {{{b, false}}, std::nullopt, {}},
        {{{b, true}}, std::nullopt, {}},
        {{{b, false}, {b, false}}, std::nullopt, {}},
        {{{b, false}}, std::vector<IpAddress>{a}, {b_out}},
        {{{b, true}}, std::nullopt, {}},
        {{{b, true}}, std::vector<IpAddress>{a, b}, {}},
    };
    HealthMap<IpAddress> health;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto change = update_table_health(t, health, steps[i].seen, 2, 3);
        ASSERT_EQ(change.has_value(), steps[i].live.has_value()) << "step " << i;
        if (!change) continue;
        EXPECT_EQ(change->live, *steps[i].live) << "step " << i;
        EXPECT_EQ(collect_evicted_members(change->flips, t), steps[i].evicted) << "step " << i;
    }

    // Never probed members count as live; DISABLED and GRACEFUL_DISABLED never do.
    EXPECT_EQ(collect_live_members(t.pool->members, {}), (std::vector<IpAddress>{a, b}));
    // A threshold of 0 acts as 1: the first failure of a new member takes it out.
    HealthMap<IpAddress> fresh;
    const auto change = update_table_health(t, fresh, {{a, false}}, 0, 0);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->live, std::vector<IpAddress>{b});
}

TEST(ReplaceLbTable, WritesOneAddressPerLineAfresh) {
    testing::TempDir dir;
    const std::string file = dir.file("table.tmp");
    std::filesystem::create_symlink(dir.file("elsewhere"), file);
    RecordingPfctl pf;

    ASSERT_TRUE(replace_lb_table(pf, "lb_udp_dns", {ip("10.0.0.1"), ip("10.0.0.2")}, file).has_value());
    ASSERT_TRUE(replace_lb_table(pf, "lb_udp_dns", {}, file).has_value());

    EXPECT_EQ(pf.calls(), (Calls{{"replace_table", "lb", "lb_udp_dns", "10.0.0.1\n10.0.0.2\n"},
                                 {"replace_table", "lb", "lb_udp_dns", ""}}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));

    const auto failed = replace_lb_table(pf, "lb_udp_dns", {}, dir.file("missing/table.tmp"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(pf::display_pf_error(failed.error()).starts_with("write " + dir.file("missing/table.tmp") + ": "));
}

// A daemon state whose pfctl records, holding a UDP pool of two loopback members on one port: the
// first answers, the second refuses.
class TableLoop : public ::testing::Test {
protected:
    void SetUp() override {
        amqp::DaemonServices services;
        services.pfctl_ops = pf;
        state = amqp::new_daemon_state(std::string("no packet logger"), std::move(services), true);
        loop.table_file = dir.file("table.tmp");
    }

    LbData config(std::uint32_t rise, std::uint32_t fall) {
        LbData d = udp_service("dns", {member("127.0.0.2", responder.port()), member("127.0.0.3", responder.port())});
        d.pools[0].algorithm = PoolAlgorithm::IpHash;
        d.pools[0].monitor = udp_monitor("ping", "pong");
        d.pools[0].monitor->interval = 0;
        d.pools[0].monitor->timeout = 0;
        d.pools[0].monitor->rise = rise;
        d.pools[0].monitor->fall = fall;
        return d;
    }

    void deploy(LbData data) {
        runtime.block_on([](std::shared_ptr<amqp::DaemonState> s, LbData d) -> asio::awaitable<void> {
            auto guard = co_await s->deploy_lock.write();
            guard->desired_lb = std::move(d);
            guard->lb_generation += 1;
        }(state, std::move(data)));
    }

    void round() { runtime.block_on(run_table_probe_round(state, loop)); }

    UdpResponder responder{"127.0.0.2", std::string("pong")};
    std::shared_ptr<RecordingPfctl> pf = std::make_shared<RecordingPfctl>();
    std::shared_ptr<amqp::DaemonState> state;
    utils::Runtime runtime{2, 4};
    testing::TempDir dir;
    TableProbeLoopState loop;
};

const Calls kTakeOut{{"replace_table", "lb", "lb_udp_dns", "127.0.0.2\n"},
                     {"dump_states"},
                     {"kill_states_by_id"},
                     {"kill_src_nodes", "127.0.0.3"}};

TEST_F(TableLoop, FlipRewritesTableAndKillsStates) {
    testing::LogCapture logs;
    round();  // no configuration yet
    deploy(config(1, 2));

    round();
    EXPECT_TRUE(pf->calls().empty());
    round();  // not due yet: nothing
    EXPECT_TRUE(pf->calls().empty());
    std::this_thread::sleep_for(1s);
    round();

    EXPECT_EQ(pf->calls(), kTakeOut);
    EXPECT_TRUE(logged(logs, spdlog::level::info, "LB member 127.0.0.3 of table 'lb_udp_dns' is down"));
    EXPECT_EQ(responder.requests(), (std::vector<std::string>{"ping", "ping"}));
}

TEST_F(TableLoop, FailedRewriteAndKillAreRetriedUntilTaken) {
    deploy(config(1, 1));
    pf->fail("replace_table");
    pf->fail("kill_src_nodes");

    round();
    EXPECT_EQ(pf->calls(), kTakeOut);
    pf->clear();
    round();  // nothing due, the pending change is tried again
    EXPECT_EQ(pf->calls(), kTakeOut);
    pf->clear();
    pf->heal("replace_table");
    round();
    EXPECT_EQ(pf->calls(), kTakeOut);
    pf->clear();
    pf->heal("kill_src_nodes");
    round();
    EXPECT_EQ(pf->calls(), (Calls{{"dump_states"}, {"kill_states_by_id"}, {"kill_src_nodes", "127.0.0.3"}}));
    pf->clear();
    round();
    EXPECT_TRUE(pf->calls().empty());
}

TEST_F(TableLoop, NewGenerationForgetsHealthAndPendingChanges) {
    deploy(config(1, 1));
    pf->fail("replace_table");
    round();
    pf->clear();
    pf->heal("replace_table");

    deploy(config(1, 2));  // one miss is no longer enough
    round();

    EXPECT_TRUE(pf->calls().empty());
}

TEST_F(TableLoop, DeployDuringProbesSkipsTheApply) {
    UdpResponder slow("127.0.0.4", std::string("pong"), 600ms);
    LbData d = config(1, 1);
    d.pools[0].members.push_back(member("127.0.0.4", slow.port()));
    d.pools[0].members[0].port = d.pools[0].members[1].port = slow.port();  // one port for the pool
    deploy(d);
    const auto previous = log::threshold();
    log::set_threshold(log::Level::Debug);
    testing::LogCapture logs;

    auto probing = std::async(std::launch::async, [&] { round(); });
    std::this_thread::sleep_for(200ms);
    deploy(d);
    probing.get();
    log::set_threshold(previous);

    EXPECT_TRUE(pf->calls().empty());
    EXPECT_TRUE(logged(logs, spdlog::level::debug, "LB desired changed while probing, skipping round"));
}

TEST_F(TableLoop, LoopRunsRoundsUntilShutdown) {
    deploy(config(1, 1));
    auto [tx, rx] = utils::make_shutdown_channel();

    auto running = std::async(std::launch::async, [&, rx = rx] { runtime.block_on(run_table_probe_loop(state, rx)); });
    std::this_thread::sleep_for(2500ms);
    tx.send(true);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);

    EXPECT_EQ(pf->calls(), kTakeOut);
}

}  // namespace
}  // namespace zelkor::lb
