// "edge-get-lb-status" and "edge-get-lb-stats": built from a copy of the desired configuration,
// with haproxy and pf asked while no lock is held.

#include "pf_methods_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "amqp/reply_budget.hpp"
#include "lb/model/ip_address.hpp"
#include "lb/status.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using ::testing::_;
using ::testing::Return;

using LbQueries = PfMethods;

// One fast_udp virtual server in front of a UDP-only pool of two members, watched by ICMP.
lb::LbData udp_lb() {
    lb::LbData data;
    lb::VirtualServer vs;
    vs.id = "dns";
    vs.ip_address = *lb::IpAddress::parse("192.0.2.53");
    vs.ports = {"53"};
    // The fast_udp profile on pool "resolvers" is why the tests below expect the counter table
    // lb_udp_resolvers to be listed.
    vs.profile.type = lb::ProfileType::FastUdp;
    vs.pool = "resolvers";
    data.virtual_servers = {vs};
    lb::Pool pool;
    pool.id = "resolvers";
    for (const char* addr : {"10.0.0.1", "10.0.0.2"}) {
        lb::Member m;
        m.ip = *lb::IpAddress::parse(addr);
        m.port = 53;
        pool.members.push_back(m);
    }
    lb::Monitor monitor;
    monitor.type = lb::MonitorType::Icmp;
    pool.monitor = monitor;
    data.pools = {pool};
    return data;
}

// With no desired configuration, both queries answer empty lists and status is UNKNOWN. The
// counter source is never asked, and no component status is recorded.
TEST_F(LbQueries, WithoutAConfigurationNothingIsAsked) {
    bootstrapped(true);
    EXPECT_CALL(*stats, show_table(_, _)).Times(0);
    EXPECT_EQ(outcome(call("edge-get-lb-status")),
              R"(ok: {"consolidated":"UNKNOWN","pools":[],"virtual_servers":[]})");
    EXPECT_EQ(outcome(call("edge-get-lb-stats")), R"(ok: {"pools":[],"virtual_servers":[]})");
    EXPECT_EQ(logged("edge_get_lb_status"), std::vector<std::string>{"Getting LB status"});
    EXPECT_EQ(logged("edge_get_lb_stats"), std::vector<std::string>{"Getting LB stats"});
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

TEST_F(LbQueries, ReadTheTableWithoutHoldingTheDeployLock) {
    bootstrapped(true);
    {
        // The configuration is stored through the write guard, which is released at the block's
        // end, so the queries start with the lock free.
        auto held = state->deploy_lock.try_write();
        ASSERT_TRUE(held);
        (**held).desired_lb = udp_lb();
    }
    {
        std::lock_guard lock(state->icmp_health_mu);
        state->icmp_health[*lb::IpAddress::parse("10.0.0.2")] = "Request timed out";
    }
    int listings = 0;
    bool lock_free_during_listing = true;
    EXPECT_CALL(*stats, show_table("lb", "lb_udp_resolvers")).WillRepeatedly([&](auto&&...) {
        ++listings;
        // If try_write succeeds while the table is listed, the query is reading pf without holding
        // the deploy lock; a single failure latches the flag to false.
        lock_free_during_listing = lock_free_during_listing && state->deploy_lock.try_write().has_value();
        return pf::StatsText("   10.0.0.1\n\tIn/Pass:     [ Packets: 4                  Bytes: 400                ]\n");
    });
    EXPECT_EQ(outcome(call("edge-get-lb-status")),
              R"(ok: {"consolidated":"PARTIALLY_UP","pools":[{"id":"resolvers","members":[)"
              R"({"ip":"10.0.0.1","port":53,"status":"UP"},)"
              R"({"failure_cause":"UDP probe failure","ip":"10.0.0.2","port":53,"probe_error":"Request timed out",)"
              R"("status":"DOWN"}],"status":"PARTIALLY_UP"}],"virtual_servers":[{"id":"dns","status":"UP"}]})");
    EXPECT_EQ(outcome(call("edge-get-lb-stats")),
              R"(ok: {"pools":[{"bytes_in":400,"id":"resolvers","members":[)"
              R"({"bytes_in":400,"ip":"10.0.0.1","packets_in":4,"port":53}],"packets_in":4}],"virtual_servers":[]})");
    // One listing per query: status and stats each read the table exactly once.
    EXPECT_EQ(listings, 2);
    EXPECT_TRUE(lock_free_during_listing);
}

// A large query takes its turn in the reply budget before it copies or reads anything, and gives
// its share back once its reply is made.
TEST_F(LbQueries, ALargeQueryPastTheBudgetWaitsItsTurnBeforeReadingAnything) {
    bootstrapped(true);
    lb::LbData data = udp_lb();
    for (int m = 3; data.pools[0].members.size() < 1000; ++m) {
        lb::Member member;
        member.ip = lb::IpAddress::v4_from({10, 0, static_cast<std::uint8_t>(m / 250), static_cast<std::uint8_t>(m % 250 + 1)});
        member.port = 53;
        data.pools[0].members.push_back(member);
    }
    // The test relies on this configuration's estimated reply size reaching kLargeReplyMin.
    ASSERT_GE(lb::reply_build_bytes(data), kLargeReplyMin);
    {
        auto held = state->deploy_lock.try_write();
        ASSERT_TRUE(held);
        (**held).desired_lb = data;
    }
    std::atomic<int> listings{0};
    EXPECT_CALL(*stats, show_table("lb", "lb_udp_resolvers")).WillRepeatedly([&](auto&&...) {
        ++listings;
        return pf::StatsText("");
    });
    for (const char* method : {"edge-get-lb-status", "edge-get-lb-stats"}) {
        SCOPED_TRACE(method);
        const int before = listings;
        // Holding the whole capacity leaves no room for the query's share, so it has to queue.
        auto everything = reply_budget().try_take(reply_budget().capacity());
        ASSERT_TRUE(everything);
        auto answered = std::async(std::launch::async, [&] { return call(method); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls for up to 60 seconds until the query thread is seen waiting in the budget.
        while (reply_budget().waiting() == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(reply_budget().waiting(), 1u);
        EXPECT_EQ(listings, before) << "nothing is read before the query's turn";
        // Releasing the held capacity is what lets the queued query take its share and proceed.
        everything.reset();
        const MethodResult r = answered.get();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_written());
        EXPECT_EQ(listings, before + 1);
        // r is still in scope here, so its share is still counted as held.
        EXPECT_GT(reply_budget().held(), 0u) << "the share goes with the reply";
    }
    // Each reply has gone out of scope with its loop iteration, so every share has been returned.
    EXPECT_EQ(reply_budget().held(), 0u);
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
