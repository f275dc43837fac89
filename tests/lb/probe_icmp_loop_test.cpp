/*
 * Drives the ICMP probe loop one round at a time against the fake haproxy. A scripted probe
 * replaces the network, and a manual clock decides when pools are due. The tests cover flips with
 * rise/fall, unavailable probes kept apart from verdicts, reconciliation of pools that are not
 * due, dropping the apply step when the deployed generation moves mid-round, and doing nothing
 * without ICMP work. One last test runs the real loop with real sockets on loopback until
 * shutdown.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "../support/lb_builders.hpp"
#include "../support/log_capture.hpp"
#include "lb/probe/icmp.hpp"
#include "probe_fakes.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::lb {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeHaproxy;
using fixtures::member;

using builders::ip;
using fixtures::raw_sockets_allowed;

// What the scripted probe answers, per address; every probe is counted.
std::mutex g_mu;
// Scripted outcome per address; an address with no script answers with Reply.
std::map<IpAddress, IcmpOutcome> g_outcomes;
// Every address probed, in call order, drained by take_probed().
std::vector<IpAddress> g_probed;

// Takes the place of the real ICMP probe. It ignores the timeout, records the address, and
// attaches a message only to Unavailable; that message is what the loop is expected to store as
// the address's probe error.
asio::awaitable<IcmpProbeResult> scripted_probe(std::string pool_id, IpAddress address,
                                                std::chrono::steady_clock::duration) {
    std::lock_guard lock(g_mu);
    g_probed.push_back(address);
    const auto outcome = g_outcomes.count(address) ? g_outcomes[address] : IcmpOutcome::Reply;
    std::optional<std::string> message;
    if (outcome == IcmpOutcome::Unavailable) message = "ICMP probe unavailable (raw socket)";
    co_return IcmpProbeResult{std::move(pool_id), address, outcome, message};
}

void script(const char* address, IcmpOutcome outcome) {
    std::lock_guard lock(g_mu);
    g_outcomes[ip(address)] = outcome;
}
std::vector<IpAddress> take_probed() {
    std::lock_guard lock(g_mu);
    return std::exchange(g_probed, {});
}

LbData icmp_config(std::uint32_t interval = 1) {
    Pool web;
    web.id = "web";
    web.monitor = Monitor{};
    web.monitor->type = MonitorType::Icmp;
    web.monitor->rise = 2;
    web.monitor->fall = 2;
    web.monitor->interval = interval;
    web.members = {member("10.0.0.5", 80), member("10.0.0.5", 8080), member("10.0.0.6", 80),
                   member("10.0.0.7", 80, AdminState::Disabled)};
    Pool tcp;
    tcp.id = "tcp";
    tcp.monitor = Monitor{};
    tcp.members = {member("10.0.0.9", 80)};
    LbData data;
    data.pools = {web, tcp};
    return data;
}

class IcmpLoopTest : public ::testing::Test {
protected:
    // Every web server starts ready in the fake haproxy. Because the fake applies the commands it
    // records, a command shows up only on a real state change.
    void SetUp() override {
        std::lock_guard lock(g_mu);
        g_outcomes.clear();
        g_probed.clear();
        haproxy->set_state("web", "s_10_0_0_5_80", true);
        haproxy->set_state("web", "s_10_0_0_5_8080", true);
        haproxy->set_state("web", "s_10_0_0_6_80", true);
        haproxy->set_state("web", "s_10_0_0_7_80", true);
    }
    // The loop is built over the current `haproxy` pointer, so tests that replace it must do so
    // before calling this.
    void make_loop(std::optional<LbData> data) {
        state = fixtures::state_with(std::move(data));
        loop.emplace(state, haproxy, &scripted_probe, clock.fn());
    }
    // Runs one full round, then moves the clock 1s, so a pool with interval 1 is due again on the
    // next round.
    void round() {
        runtime.block_on(loop->round());
        clock.now += 1s;
    }
    // Copies the daemon's per-address probe errors under their mutex.
    std::map<IpAddress, std::string> probe_errors() {
        std::lock_guard lock(state->icmp_health_mu);
        return state->icmp_health;
    }

    utils::Runtime runtime{2, 2};
    std::shared_ptr<FakeHaproxy> haproxy = std::make_shared<FakeHaproxy>();
    fixtures::ManualClock clock;
    std::shared_ptr<amqp::DaemonState> state;
    std::optional<IcmpProbeLoop> loop;
};

TEST_F(IcmpLoopTest, SilentMemberGoesToMaintAndComesBack) {
    zelkor::testing::LogCapture logs;
    make_loop(icmp_config());
    script("10.0.0.5", IcmpOutcome::NoReply);

    round();
    // One probe per address, however many ports; DISABLED members never.
    EXPECT_EQ(take_probed().size(), 2u);
    EXPECT_TRUE(haproxy->take_commands().empty());

    round();
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/s_10_0_0_5_80 state maint",
                                                                  "set server web/s_10_0_0_5_8080 state maint"}));
    round();
    EXPECT_TRUE(haproxy->take_commands().empty());

    script("10.0.0.5", IcmpOutcome::Reply);
    // The first reply counts 1 of rise 2; the second reply brings both ports back to ready.
    round();
    EXPECT_TRUE(haproxy->take_commands().empty());
    round();
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/s_10_0_0_5_80 state ready",
                                                                  "set server web/s_10_0_0_5_8080 state ready"}));
    std::vector<std::string> flips;
    // Each flip is logged once at info level, down and then up.
    for (const auto& e : logs.events())
        if (e.target == "zelkor_edge_daemon::amqp::dispatch" && e.level == spdlog::level::info) flips.push_back(e.text);
    EXPECT_EQ(flips, (std::vector<std::string>{"LB ICMP member 10.0.0.5 of backend 'web' is down",
                                               "LB ICMP member 10.0.0.5 of backend 'web' is up"}));
}

TEST_F(IcmpLoopTest, UnavailableProbesAreReportedNotCounted) {
    make_loop(icmp_config());
    script("10.0.0.6", IcmpOutcome::Unavailable);
    round();
    round();
    round();
    EXPECT_EQ(probe_errors(), (std::map<IpAddress, std::string>{{ip("10.0.0.6"), "ICMP probe unavailable (raw socket)"}}));
    EXPECT_FALSE(loop->member_health().at("web").count(ip("10.0.0.6")));
    EXPECT_TRUE(haproxy->take_commands().empty());

    script("10.0.0.6", IcmpOutcome::Reply);
    round();
    EXPECT_TRUE(probe_errors().empty());

    // An address that leaves every ICMP pool loses its error entry, and its health entry.
    script("10.0.0.6", IcmpOutcome::Unavailable);
    round();
    script("10.0.0.5", IcmpOutcome::NoReply);
    round();
    ASSERT_EQ(probe_errors().size(), 1u);
    auto changed = icmp_config();
    changed.pools[0].members.pop_back();
    changed.pools[0].members[2].admin_state = AdminState::Disabled;  // 10.0.0.6
    {
        // Publishes the changed configuration under the deploy lock with a new generation, as a
        // deploy would.
        auto guard = state->deploy_lock.try_write();
        (**guard).desired_lb = changed;
        ++(**guard).lb_generation;
    }
    round();
    EXPECT_TRUE(probe_errors().empty());
    EXPECT_FALSE(loop->member_health().at("web").count(ip("10.0.0.6")));
    // Health survives the new generation: 10.0.0.5 had one miss, this round's miss takes it down.
    EXPECT_FALSE(loop->member_health().at("web").at(ip("10.0.0.5")).up);
}

TEST_F(IcmpLoopTest, PoolsNotDueAreStillReconciled) {
    make_loop(icmp_config(5));
    round();
    EXPECT_EQ(take_probed().size(), 2u);
    // An operator (or a reload) put a server into maintenance: the loop holds it up.
    haproxy->set_state("web", "s_10_0_0_6_80", false);
    round();
    EXPECT_TRUE(take_probed().empty());
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/s_10_0_0_6_80 state ready"}));
    clock.now += 3s;
    round();
    EXPECT_EQ(take_probed().size(), 2u);
}

TEST_F(IcmpLoopTest, DeployDuringTheRoundDropsTheApplyStep) {
    const auto saved = log::threshold();
    // Debug level is needed to capture the skip message, and the saved level is restored
    // afterwards.
    log::set_threshold(log::Level::Debug);
    zelkor::testing::LogCapture logs;
    make_loop(icmp_config());
    script("10.0.0.5", IcmpOutcome::NoReply);
    round();
    haproxy->on_read = [s = state.get()] { fixtures::bump_generation(*s); };
    round();
    EXPECT_TRUE(haproxy->take_commands().empty());
    EXPECT_FALSE(loop->member_health().at("web").at(ip("10.0.0.5")).up);
    bool logged = false;
    for (const auto& e : logs.events())
        logged = logged || e.text == "LB desired changed while ICMP probing, skipping round";
    EXPECT_TRUE(logged);
    log::set_threshold(saved);
    haproxy->on_read = nullptr;
    round();
    EXPECT_EQ(haproxy->take_commands().size(), 2u);
}

TEST_F(IcmpLoopTest, NothingHappensWithoutWork) {
    struct Case {
        const char* name;
        std::optional<LbData> data;
        bool haproxy_up;
        int reads;
    };
    auto disabled = icmp_config();
    disabled.enabled = false;
    auto no_icmp = icmp_config();
    no_icmp.pools.erase(no_icmp.pools.begin());
    // The first three cases stop before haproxy is even read. With haproxy unavailable, the loop
    // reads once and then neither probes nor sends anything.
    const std::vector<Case> cases = {
        {"no configuration", std::nullopt, true, 0},
        {"disabled configuration", disabled, true, 0},
        {"no ICMP pool", no_icmp, true, 0},
        {"haproxy unavailable", icmp_config(), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each case, so the read counts start from zero.
        haproxy = std::make_shared<FakeHaproxy>();
        haproxy->available = c.haproxy_up;
        make_loop(c.data);
        round();
        EXPECT_EQ(haproxy->reads(), c.reads);
        EXPECT_TRUE(take_probed().empty());
        EXPECT_TRUE(haproxy->take_commands().empty());
    }
}

// Sets `ended` only once the loop has returned, so the test can tell that the shutdown was
// honoured.
asio::awaitable<void> run_icmp_loop_until_shutdown(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown,
                                         std::shared_ptr<FakeHaproxy> haproxy, std::shared_ptr<std::atomic<bool>> ended) {
    co_await run_icmp_probe_loop(std::move(state), std::move(shutdown), std::move(haproxy));
    *ended = true;
}

TEST(IcmpLoopRun, PutsAnAnsweringMemberBackUntilShutdown) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "needs raw sockets (root)";
    LbData data;
    Pool pool;
    pool.id = "lo";
    pool.monitor = Monitor{};
    pool.monitor->type = MonitorType::Icmp;
    pool.monitor->rise = 1;
    pool.members = {member("127.0.0.1", 80), member("::1", 80)};
    data.pools = {pool};
    auto haproxy = std::make_shared<FakeHaproxy>();
    haproxy->set_state("lo", "s_127_0_0_1_80", false);
    haproxy->set_state("lo", "s___1_80", true);

    utils::Runtime runtime(2, 2);
    auto state = fixtures::state_with(data);
    auto [tx, rx] = utils::make_shutdown_channel();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(asio::make_strand(runtime.executor()), run_icmp_loop_until_shutdown(state, rx, haproxy, ended), asio::detached);
    std::vector<std::string> sent;
    // Waits up to 4s for the first command, then signals shutdown and waits up to 3s more for the
    // loop to end.
    for (int i = 0; i < 40 && sent.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        sent = haproxy->take_commands();
    }
    tx.send(true);
    for (int i = 0; i < 30 && !*ended; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(sent, (std::vector<std::string>{"set server lo/s_127_0_0_1_80 state ready"}));
    EXPECT_GE(haproxy->reads(), 1);
    std::lock_guard lock(state->icmp_health_mu);
    // Both loopback probes went out, so no address carries an unavailable error.
    EXPECT_TRUE(state->icmp_health.empty());
}

}  // namespace
}  // namespace zelkor::lb
