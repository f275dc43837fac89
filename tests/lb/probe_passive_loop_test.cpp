/*
 * Tests the passive probe loop one round at a time, against a FakeHaproxy and a manual clock. Each
 * test builds a one-pool config, seeds haproxy's server states and counters, and calls round(). It
 * then checks the admin commands the loop sent, the health the loop keeps for each member, and its
 * info log lines. Members judged down are probed actively with a TCP connect or an HTTP request,
 * against a ProbeListener or a port with nothing listening. The last test runs the whole loop as a
 * coroutine until a shutdown signal arrives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "../support/log_capture.hpp"
#include "lb/probe/passive.hpp"
#include "probe_fakes.hpp"
#include "probe_listener.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::lb {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeHaproxy;
using fixtures::member;
using fixtures::ProbeListener;

// One pool "web" judged passively, its members on loopback ports.
LbData passive_config(MonitorType type, std::vector<Member> members, std::uint32_t max_fails = 1,
                      std::uint32_t rise = 1) {
    // max_fails and rise default to 1, so in these tests one bad counter reading takes a member
    // out and one good probe brings it back.
    Pool web;
    web.id = "web";
    web.monitor = Monitor{};
    web.monitor->type = type;
    web.monitor->max_fails = max_fails;
    web.monitor->rise = rise;
    web.monitor->interval = 1;
    web.monitor->timeout = 1;
    web.members = std::move(members);
    LbData data;
    data.pools = {web};
    return data;
}

// The haproxy server name the tests expect for a loopback member; for example, port 8080 gives
// "s_127_0_0_1_8080".
std::string server(std::uint16_t port) { return "s_127_0_0_1_" + std::to_string(port); }

class PassiveLoopTest : public ::testing::Test {
protected:
    // The loop gets the haproxy pointer held at this moment, so a test that replaces haproxy must
    // call make_loop again afterwards, as the HTTP test does in each pass.
    void make_loop(LbData data) {
        state = fixtures::state_with(std::move(data));
        loop.emplace(state, haproxy, clock.fn());
    }
    // The clock moves only after the round has finished, so each round sees one more second than
    // the round before it.
    void round() {
        runtime.block_on(loop->round());
        clock.now += 1s;
    }
    // Keeps only the info lines that announce a member going down or up, so the order of the flips
    // can be compared.
    std::vector<std::string> flip_lines() {
        std::vector<std::string> lines;
        for (const auto& e : logs.events())
            if (e.level == spdlog::level::info && e.text.starts_with("LB passive member")) lines.push_back(e.text);
        return lines;
    }

    zelkor::testing::LogCapture logs;
    utils::Runtime runtime{2, 2};
    std::shared_ptr<FakeHaproxy> haproxy = std::make_shared<FakeHaproxy>();
    fixtures::ManualClock clock;
    std::shared_ptr<amqp::DaemonState> state;
    std::optional<PassiveProbeLoop> loop;
};

// Counter growth takes the member out; the member is then probed while down, and once it is back
// up, counters judge it again.
TEST_F(PassiveLoopTest, ErrorsTakeAMemberOutAndAConnectBringsItBack) {
    ProbeListener backend("");
    const auto port = backend.port();
    make_loop(passive_config(MonitorType::Tcp, {member("127.0.0.1", port)}));
    haproxy->set_state("web", server(port), true);
    haproxy->add_counters("web", server(port), {100, 0, 0, 0});

    round();  // first sight: counters stored, no verdict
    // Growth over the stored reading is 2 sessions, 2 connection errors and 1 retry; the errors
    // eat both sessions, and with max_fails 1 that one verdict sends maint.
    haproxy->add_counters("web", server(port), {2, 2, 0, 1});
    round();
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/" + server(port) + " state maint"}));
    // A member judged from its counters is not probed in the same round.
    EXPECT_EQ(backend.connections(), 0);

    round();  // down: probed with a TCP connect, which succeeds
    // connections_reaching waits because the kernel completes the connect before the listener
    // thread accepts it.
    EXPECT_EQ(backend.connections_reaching(1), 1);
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/" + server(port) + " state ready"}));
    EXPECT_EQ(flip_lines(), (std::vector<std::string>{"LB passive member 127.0.0.1:" + std::to_string(port) +
                                                          " of backend 'web' is down",
                                                      "LB passive member 127.0.0.1:" + std::to_string(port) +
                                                          " of backend 'web' is up"}));
    // Judged passively again, against the counters of its last passive judgement: clean traffic.
    haproxy->add_counters("web", server(port), {10, 1, 0, 0});
    // The growth of 10 sessions with 1 connection error is mostly clean, so the member stays up
    // and no command is sent.
    round();
    EXPECT_TRUE(haproxy->take_commands().empty());
    // Health is keyed by pool id, then by the member's (ip, port).
    EXPECT_TRUE(loop->member_health().at("web").at({member("127.0.0.1", port).ip, port}).up);
}

// The listener answers 302. With the default status list that answer counts as accepted and brings
// the member back, but with expect_status [200] it leaves the member down. A fresh FakeHaproxy in
// each pass keeps the command lists separate, while the one listener records the requests from
// both passes.
TEST_F(PassiveLoopTest, HttpMonitorProbesDownMembersWithItsStatusList) {
    ProbeListener found("HTTP/1.1 302 Found\r\n\r\n");
    const auto port = found.port();
    for (const bool only_200 : {false, true}) {
        SCOPED_TRACE(only_200 ? "expect_status [200]" : "default statuses");
        haproxy = std::make_shared<FakeHaproxy>();
        auto data = passive_config(MonitorType::Http, {member("127.0.0.1", port)});
        if (only_200) data.pools[0].monitor->expect_status = std::vector<std::uint32_t>{200};
        make_loop(data);
        haproxy->set_state("web", server(port), true);
        haproxy->add_counters("web", server(port), {1, 0, 0, 0});
        round();
        // One session lost to one connection error gives a down verdict, hence exactly one command
        // below.
        haproxy->add_counters("web", server(port), {1, 1, 0, 0});
        round();
        EXPECT_EQ(haproxy->take_commands().size(), 1u);
        round();
        round();
        const auto commands = haproxy->take_commands();
        // In both passes, the two rounds just run probe the down member against the 302 reply.
        if (only_200) EXPECT_TRUE(commands.empty());
        else EXPECT_EQ(commands, (std::vector<std::string>{"set server web/" + server(port) + " state ready"}));
    }
    const auto requests = found.requests();
    ASSERT_FALSE(requests.empty());
    // The first recorded request is the default probe: GET / over HTTP/1.0 with the member's
    // address as Host.
    EXPECT_EQ(requests[0], "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Uses three members, with max_fails 3: one on a closed port, one with no haproxy row, and one
// that is admin-disabled.
TEST_F(PassiveLoopTest, MembersWithoutTrafficOrServerAreLeftAsTheyAre) {
    const std::uint16_t closed = fixtures::closed_port();
    make_loop(passive_config(MonitorType::Tcp,
                             {member("127.0.0.1", closed), member("127.0.0.1", 1), member("127.0.0.1", 2, AdminState::Disabled)},
                             3, 1));
    // haproxy's own check holds the first server down while the loop holds it up; the second has no
    // row at all.
    haproxy->set_state("web", server(closed), false);
    // The disabled member has a row that reports it up, yet no command is expected for it.
    haproxy->set_state("web", server(2), true);
    // The first reading is only stored, so no verdict is possible yet.
    haproxy->add_counters("web", server(closed), {5, 0, 0, 0});
    round();
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/" + server(closed) + " state ready"}));
    // Puts haproxy back to down, as its own failing check would, to show the loop sends ready
    // again.
    haproxy->set_state("web", server(closed), false);
    round();  // no traffic: no verdict, and still reconciled every round
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/" + server(closed) + " state ready"}));
    // No verdict was ever reached, so the pool's health map holds no member.
    EXPECT_TRUE(loop->member_health().at("web").empty());
}

// Uses rise 2. A generation bump drops the stored counters, so the next reading starts a fresh
// history, but the down state the member already has is kept.
TEST_F(PassiveLoopTest, NewGenerationForgetsCountersButNotHealth) {
    const std::uint16_t closed = fixtures::closed_port();
    auto data = passive_config(MonitorType::Tcp, {member("127.0.0.1", closed)}, 1, 2);
    make_loop(data);
    haproxy->set_state("web", server(closed), true);
    haproxy->add_counters("web", server(closed), {10, 0, 0, 0});
    round();
    haproxy->add_counters("web", server(closed), {3, 3, 0, 0});
    fixtures::bump_generation(*state);
    round();  // history cleared with the generation: this reading is only stored
    EXPECT_TRUE(haproxy->take_commands().empty());
    haproxy->add_counters("web", server(closed), {3, 3, 0, 0});
    // Growth is 3 sessions with 3 connection errors, all of them lost, so the member goes down and
    // maint is sent.
    round();
    EXPECT_EQ(haproxy->take_commands(), (std::vector<std::string>{"set server web/" + server(closed) + " state maint"}));
    fixtures::bump_generation(*state);
    round();  // a connect to a closed port fails: still down across the new generation
    EXPECT_FALSE(loop->member_health().at("web").begin()->second.up);
    EXPECT_TRUE(haproxy->take_commands().empty());
}

// Sets ended only after run_passive_probe_loop returns, so the test can see that shutdown really
// ended the loop.
asio::awaitable<void> run_passive_loop_until_shutdown(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown,
                                         std::shared_ptr<FakeHaproxy> haproxy, std::shared_ptr<std::atomic<bool>> ended) {
    co_await run_passive_probe_loop(std::move(state), std::move(shutdown), std::move(haproxy));
    *ended = true;
}

// on_read adds a session with a connection error at every read, so each reading after the first
// one judges the member down. The test waits up to 5 s for the first commands, then signals
// shutdown and waits up to 3 s for the loop to end.
TEST(PassiveLoopRun, JudgesTrafficUntilShutdown) {
    ProbeListener backend("");
    auto haproxy = std::make_shared<FakeHaproxy>();
    const auto port = backend.port();
    haproxy->set_state("web", server(port), true);
    haproxy->add_counters("web", server(port), {1, 0, 0, 0});
    haproxy->on_read = [h = haproxy.get(), port] { h->add_counters("web", server(port), {1, 1, 0, 0}); };

    utils::Runtime runtime(2, 2);
    auto state = fixtures::state_with(passive_config(MonitorType::Tcp, {member("127.0.0.1", port)}));
    auto [tx, rx] = utils::make_shutdown_channel();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(asio::make_strand(runtime.executor()), run_passive_loop_until_shutdown(state, rx, haproxy, ended), asio::detached);
    std::vector<std::string> sent;
    for (int i = 0; i < 50 && sent.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        sent = haproxy->take_commands();
    }
    tx.send(true);
    for (int i = 0; i < 30 && !*ended; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(sent, (std::vector<std::string>{"set server web/" + server(port) + " state maint"}));
}

}  // namespace
}  // namespace zelkor::lb
