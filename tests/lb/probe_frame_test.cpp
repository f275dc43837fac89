/*
 * Tests the pure pieces shared by the probe loops. Rise/fall hysteresis turns observations into
 * MemberHealth (a count of disagreeing observations and an up flag) and reports flips. A per-pool
 * schedule says when a pool is due, and a generation tracker reports each change once. Health maps
 * are pruned to enabled members. Reconciliation compares the health maps with haproxy's server
 * flags to yield "set server" updates, and those updates are pushed to a sink in order.
 */
#include "lb/probe/frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../support/lb_builders.hpp"

namespace zelkor::lb {
namespace {

using builders::ip;

// One hysteresis scenario. The whole `rounds` list runs against a single address, and the flip
// rounds and final health are then compared.
struct HysteresisCase {
    const char* name;
    std::uint32_t rise;
    std::uint32_t fall;
    std::optional<MemberHealth> start;  // none: the member is new
    std::vector<bool> rounds;           // one observation per round
    std::vector<int> flip_rounds;       // rounds (0-based) that report a flip
    MemberHealth end;
};

TEST(ProbeHysteresis, RiseAndFallOverRounds) {
    // Trace of the first case (rise 3, fall 3, new member): F F leaves {2, up}. T agrees with up
    // and resets the count to 0. F F brings it back to {2, up}, so nothing flips. The second case
    // adds a third F, which reaches fall and flips at round 5 to {0, down}. "down then up again"
    // (rise 2, fall 1): F flips at 0, T T flips at 2, and F flips at 3.
    const std::vector<HysteresisCase> cases = {
        {"a success resets the count", 3, 3, std::nullopt, {false, false, true, false, false}, {}, {2, true}},
        {"third consecutive failure flips", 3, 3, std::nullopt, {false, false, true, false, false, false}, {5},
         {0, false}},
        {"rise 0 comes back at once", 0, 3, MemberHealth{0, false}, {true}, {0}, {0, true}},
        {"rise 1 comes back at once", 1, 3, MemberHealth{0, false}, {true}, {0}, {0, true}},
        {"new member down with fall 1", 3, 1, std::nullopt, {false}, {0}, {0, false}},
        {"fall 0 counts as 1", 3, 0, std::nullopt, {false}, {0}, {0, false}},
        {"agreeing observation clears the count", 3, 3, MemberHealth{2, true}, {true}, {}, {0, true}},
        {"down member needs rise successes", 2, 3, MemberHealth{0, false}, {true, false, true, true}, {3},
         {0, true}},
        {"down then up again", 2, 1, std::nullopt, {false, true, true, false}, {0, 2, 3}, {0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HealthMap<IpAddress> health;
        if (c.start) health[ip("10.0.0.5")] = *c.start;
        std::vector<int> flipped;
        for (std::size_t round = 0; round < c.rounds.size(); ++round) {
            auto flips = update_icmp_health(health, {{ip("10.0.0.5"), c.rounds[round]}}, c.rise, c.fall);
            if (!flips.empty()) {
                ASSERT_EQ(flips.size(), 1u);
                // The flip reports the same up state the map now holds for the address.
                EXPECT_EQ(flips[0].second, health[ip("10.0.0.5")].up);
                flipped.push_back(static_cast<int>(round));
            }
        }
        EXPECT_EQ(flipped, c.flip_rounds);
        EXPECT_EQ(health[ip("10.0.0.5")], c.end);
    }
}

TEST(ProbeHysteresis, KeysRepeatedInARoundCountTwiceAndFlipsKeepObservationOrder) {
    HealthMap<SocketAddress> health;
    const SocketAddress a{ip("10.0.0.5"), 80};
    const SocketAddress b{ip("10.0.0.6"), 80};
    // Rise 3, fall 2. b's miss counts 1. a's two misses reach fall, and a flips down. b's later
    // success agrees with up and clears b's count, which is why b ends at {0, up} with no flip.
    auto flips = update_passive_health(health, {{b, false}, {a, false}, {a, false}, {b, true}}, 3, 2);
    ASSERT_EQ(flips.size(), 1u);
    EXPECT_EQ(flips[0], std::make_pair(a, false));
    EXPECT_EQ(health[b], (MemberHealth{0, true}));

    // b's two misses flip it down, and a, now down, needs three successes to come back. The flips
    // come out in the order their deciding observations arrived, so b comes before a.
    flips = update_passive_health(health, {{b, false}, {b, false}, {a, true}, {a, true}, {a, true}}, 3, 2);
    ASSERT_EQ(flips.size(), 2u);
    EXPECT_EQ(flips[0], std::make_pair(b, false));
    EXPECT_EQ(flips[1], std::make_pair(a, true));
}

TEST(ProbeFrame, SocketAddressTextBracketsIpv6) {
    EXPECT_EQ(to_string(SocketAddress{ip("10.0.0.5"), 80}), "10.0.0.5:80");
    EXPECT_EQ(to_string(SocketAddress{ip("2001:db8::1"), 8080}), "[2001:db8::1]:8080");
}

// A key is due when the instant is at or after its next due time. Taking it sets the next due time
// to that instant plus the interval: web is taken at t0, refused at t0+4s, and taken at t0+5s with
// the next due at t0+10s. Keys are independent, and clear() makes every key due again.
TEST(ProbeFrame, ScheduleDueAtOrAfterItsInstant) {
    using namespace std::chrono_literals;
    ProbeSchedule schedule;
    const auto t0 = ProbeSchedule::Clock::time_point{} + 100s;
    EXPECT_TRUE(schedule.take_if_due("web", t0, 5s));
    EXPECT_FALSE(schedule.take_if_due("web", t0 + 4s, 5s));
    EXPECT_TRUE(schedule.take_if_due("api", t0 + 4s, 1s));
    EXPECT_TRUE(schedule.take_if_due("web", t0 + 5s, 5s));
    EXPECT_EQ(schedule.next_due("web"), t0 + 10s);
    schedule.clear();
    EXPECT_TRUE(schedule.take_if_due("web", t0 + 6s, 5s));

    // A pool without a monitor, or with interval 0, falls back to 1s.
    Pool pool;
    EXPECT_EQ(pool_interval(pool), 1s);
    pool.monitor = Monitor{};
    pool.monitor->interval = 0;
    EXPECT_EQ(pool_interval(pool), 1s);
    pool.monitor->interval = 7;
    EXPECT_EQ(pool_interval(pool), 7s);
}

TEST(ProbeFrame, GenerationTrackerReportsEachChangeOnce) {
    GenerationTracker tracker;
    // The tracker starts at 0, so generation 0 is not a change and only new values report true.
    EXPECT_FALSE(tracker.changed(0));
    EXPECT_TRUE(tracker.changed(1));
    EXPECT_FALSE(tracker.changed(1));
    EXPECT_TRUE(tracker.changed(5));
    EXPECT_EQ(tracker.last(), 5u);
}

using builders::member;

TEST(ProbeFrame, PruneKeepsOnlyEnabledMembers) {
    Pool pool;
    pool.members = {member("10.0.0.5", 80), member("10.0.0.6", 80, AdminState::Disabled),
                    member("10.0.0.7", 80, AdminState::GracefulDisabled)};
    HealthMap<IpAddress> health{{ip("10.0.0.5"), {1, true}},
                                {ip("10.0.0.6"), {0, false}},
                                {ip("10.0.0.7"), {0, false}},
                                {ip("10.0.0.9"), {0, false}}};
    prune_health(health, pool, member_address_key);
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health.begin()->first, ip("10.0.0.5"));

    HealthMap<SocketAddress> passive{{{ip("10.0.0.5"), 80}, {}}, {{ip("10.0.0.5"), 8080}, {}}};
    prune_health(passive, pool, member_socket_key);
    ASSERT_EQ(passive.size(), 1u);
    EXPECT_EQ(passive.begin()->first.port, 80);
}

TEST(ProbeFrame, ReconciliationAgainstHaproxyFlags) {
    using StateMap = std::map<std::string, std::map<std::string, bool>>;
    Pool web;
    web.id = "web";
    web.members = {member("10.0.0.5", 80), member("10.0.0.5", 8080), member("10.0.0.6", 80),
                   member("10.0.0.7", 80, AdminState::Disabled), member("10.0.0.8", 80), member("10.0.0.9", 80)};
    Pool gone;
    gone.id = "gone";
    gone.members = {member("10.0.1.1", 80)};
    // "gone" has no entry in the health map at all, and web has no entry for 10.0.0.8.
    const std::map<std::string, HealthMap<IpAddress>> health{
        {"web", {{ip("10.0.0.5"), {0, false}}, {ip("10.0.0.6"), {2, true}}, {ip("10.0.0.9"), {0, false}}}}};

    struct Case {
        const char* name;
        StateMap haproxy;
        std::vector<ServerStateUpdate> want;
    };
    const std::vector<Case> cases = {
        {"both ports of a down address go to maint; a down server held up goes back to ready",
         {{"web",
           {{"s_10_0_0_5_80", true},
            {"s_10_0_0_5_8080", true},
            {"s_10_0_0_6_80", false},
            {"s_10_0_0_7_80", true},
            {"s_10_0_0_8_80", true},
            {"s_10_0_0_9_80", false}}}},
         {{"web", "s_10_0_0_5_80", false}, {"web", "s_10_0_0_5_8080", false}, {"web", "s_10_0_0_6_80", true}}},
        {"haproxy already agrees", {{"web", {{"s_10_0_0_5_80", false}, {"s_10_0_0_6_80", true}}}}, {}},
        {"servers and backends haproxy does not list are left alone", {{"other", {{"s_10_0_0_5_80", true}}}}, {}},
        {"a member without an entry is wanted up", {{"gone", {{"s_10_0_1_1_80", false}}}}, {{"gone", "s_10_0_1_1_80", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reconcile_server_states(std::vector<const Pool*>{&web, &gone}, health, c.haproxy, member_address_key),
                  c.want);
    }
}

// A sink that refuses every command by returning false.
struct RecordingSink : ServerStateSink {
    std::vector<std::string> commands;
    bool set_server_state(const std::string& backend, const std::string& server, bool ready) override {
        commands.push_back(backend + "/" + server + (ready ? " ready" : " maint"));
        return false;
    }
};

// A false return from the sink does not stop the push: the second update still goes out.
TEST(ProbeFrame, PushSendsEveryUpdateInOrderEvenAfterARefusal) {
    RecordingSink sink;
    push_server_states(sink, {{"web", "s_10_0_0_5_80", false}, {"web", "s_10_0_0_6_80", true}});
    EXPECT_EQ(sink.commands, (std::vector<std::string>{"web/s_10_0_0_5_80 maint", "web/s_10_0_0_6_80 ready"}));
}

}  // namespace
}  // namespace zelkor::lb
