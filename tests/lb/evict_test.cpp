// Eviction of UDP members: which pf states the listing selects, and which pfctl operations a
// deploy or a probe round runs, in order.

#include "lb/evict.hpp"

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "recording_pfctl.hpp"
#include "udp_builders.hpp"

namespace zelkor::lb {
namespace {

using namespace udp_testing;
using Calls = std::vector<RecordingPfctl::Call>;

// Only a sticky member carries a parsed node address. The kill tests pass sticky members when they
// expect a kill_src_nodes call for that address, and the selection tests leave it out.
EvictedMember evicted(std::string address, std::string port, std::string vip, bool sticky = false) {
    std::optional<IpAddress> node;
    if (sticky) node = ip(address);
    return EvictedMember{std::move(address), std::move(port), std::move(vip), node};
}

// One inbound (redirected) and one outbound state per member, each with its age line first.
constexpr std::string_view kListing =
    "all udp 10.0.0.1:53 (192.0.2.10:53) <- 198.51.100.1:5555       MULTIPLE:SINGLE\n"
    "   age 00:00:10, expires in 00:00:20, 1:1 pkts, 68:68 bytes, rule 3\n"
    "   id: 5f0a000000000001 creatorid: 4a6b1c2d\n"
    "all udp 192.0.2.10:40000 (198.51.100.1:5555) -> 10.0.0.1:53       SINGLE:MULTIPLE\r\n"
    "   age 00:00:10, expires in 00:00:20, 1:1 pkts, 68:68 bytes, rule 4\r\n"
    "   id: 5f0a000000000002 creatorid: 4a6b1c2d\r\n"
    "\n"
    "all udp 10.0.0.1:53 (192.0.2.99:53) <- 198.51.100.1:5555       MULTIPLE:SINGLE\n"
    "   id: 0000000000000003 creatorid: 4a6b1c2d\n"
    "all udp 10.0.0.1:54 (192.0.2.10:54) <- 198.51.100.1:5555       MULTIPLE:SINGLE\n"
    "   id: 0000000000000004 creatorid: 4a6b1c2d\n"
    "all udp 10.0.0.1:53 <- 198.51.100.2:5555       MULTIPLE:SINGLE\n"
    "   id: 0000000000000005 creatorid: 4a6b1c2d\n"
    "all tcp 10.0.0.1:53 (192.0.2.10:53) <- 198.51.100.1:5555       ESTABLISHED:ESTABLISHED\n"
    "   id: 0000000000000006 creatorid: 4a6b1c2d\n"
    "all udp 10.0.0.2:53 (192.0.2.10:53) <- 198.51.100.3:1       MULTIPLE:SINGLE\n"
    "   id: zz creatorid: 4a6b1c2d\n"
    "   id: 0000000000000007 creatorid:  4a6b1c2e  \n"
    "   id: 0000000000000008 creatorid: 4a6b1c2e\n"
    "all udp 10.0.0.2:53 (broken) <- 198.51.100.1:5555\n"
    "all udp 10.0.0.2\n"
    "all udp 10.0.0.2:53 <= 1.2.3.4:5\n"
    "all udp 10.0.0.3[53] <- 198.51.100.1:1\n"
    "   id: 0000000000000009 creatorid: 4a6b1c2d\n"
    "all udp 10.0.0.3 -> 10.0.0.4\n"
    "all udp 192.0.2.10:1 -> 10.0.0.2:53\n"
    "   age 00:00:01\n";

TEST(SelectEvictedStates, SelectsByMemberPortAndVip) {
    const std::vector<EvictedMember> members{evicted("10.0.0.1", "53", "192.0.2.10"),
                                             evicted("10.0.0.2", "53", "192.0.2.10")};

    // The selection only reads the listing text and the members, with no pfctl involved, so each
    // expected id below can be traced by hand against kListing.
    const StateSelection sel = select_evicted_states(kListing, members);

    // Not selected: another vip, another port, an inbound state without translation, tcp, and the
    // last state, which has no id line at all.
    EXPECT_EQ(sel.ids, (std::vector<std::string>{"5f0a000000000001/4a6b1c2d", "5f0a000000000002/4a6b1c2d",
                                                 "0000000000000007/4a6b1c2e"}));
    // Every "all" line is one record, whether tcp or malformed, which gives 13 records in
    // kListing.
    EXPECT_EQ(sel.records, 13u);
    // Four of the malformed udp lines count as unparsed, and the tcp record is not counted among
    // them. The sample keeps the first unparsed line in listing order.
    EXPECT_EQ(sel.unparsed_udp, 4u);
    EXPECT_EQ(sel.unparsed_sample, "all udp 10.0.0.2:53 (broken) <- 198.51.100.1:5555");
}

TEST(SelectEvictedStates, ReadsIpv6Endpoints) {
    // IPv6 endpoints are written as address[port], so the colons inside the address must not be
    // taken as the port separator.
    const std::vector<EvictedMember> members{evicted("2001:db8::1", "53", "2001:db8::10")};
    const std::string listing =
        "all udp 2001:db8::1[53] (2001:db8::10[53]) <- 2001:db8::99[4000]       MULTIPLE:SINGLE\n"
        "   id: 00000000000000aa creatorid: 00000001\n"
        "all udp 2001:db8::10[4000] -> 2001:db8::1[53]       SINGLE:MULTIPLE\n"
        "   id: 00000000000000bb creatorid: 00000001\n";

    const StateSelection sel = select_evicted_states(listing, members);

    // Both the inbound state (translated to the vip) and the outbound state (from the vip to the
    // member) are matched in the bracketed form.
    EXPECT_EQ(sel.ids, (std::vector<std::string>{"00000000000000aa/00000001", "00000000000000bb/00000001"}));
    EXPECT_EQ(sel.unparsed_udp, 0u);
}

// FreeBSD 14 may end the id line with where the state routes its packets and its routing table.
TEST(SelectEvictedStates, ReadsTheCreatorIdBeforeTheTailOfFreeBsd14) {
    // The listing holds a single state whose id line gets a different tail in each round, so any
    // change in the ids comes from how the tail is parsed.
    const std::vector<EvictedMember> members{evicted("10.0.0.1", "53", "192.0.2.10")};
    const std::string state = "all udp 10.0.0.1:53 (192.0.2.10:53) <- 198.51.100.1:5555       MULTIPLE:SINGLE\n"
                              "   age 00:01:02, expires in 00:00:28, 3:3 pkts, 204:204 bytes, rule 3\n";
    // The tails include an empty one, each routing keyword alone, route-to combined with rtable,
    // and a tab with trailing spaces.
    const char* const tails[] = {
        "",
        " route-to: 10.0.0.254@em1",
        " reply-to: 192.0.2.1@vtnet0",
        " dup-to: 2001:db8::1@em0",
        " rtable: 2",
        " route-to: 10.0.0.254@em1 rtable: 2",
        "\t rtable: 0  ",
    };
    for (const char* tail : tails) {
        // The creator id must end at the first whitespace, so "0a1b2c3d" is read the same whatever
        // follows it.
        const auto sel = select_evicted_states(state + "   id: 6543210000000abc creatorid: 0a1b2c3d" + tail + "\n", members);
        EXPECT_EQ(sel.ids, (std::vector<std::string>{"6543210000000abc/0a1b2c3d"})) << tail;
    }
}

TEST(KillEvictedStates, KillsSelectedStatesThenSourceNodesInAddressOrder) {
    RecordingPfctl pf;
    pf.listing = std::string(kListing);
    testing::LogCapture logs;

    const auto done = kill_evicted_states(pf, {evicted("10.0.0.2", "53", "192.0.2.10", true),
                                               evicted("10.0.0.1", "53", "192.0.2.10", true),
                                               evicted("10.0.0.2", "53", "192.0.2.10", true)});

    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(pf.calls(), (Calls{{"dump_states"},
                                 {"kill_states_by_id", "5f0a000000000001/4a6b1c2d", "5f0a000000000002/4a6b1c2d",
                                  "0000000000000007/4a6b1c2e"},
                                 {"kill_src_nodes", "10.0.0.1"},
                                 {"kill_src_nodes", "10.0.0.2"}}));
    const auto events = logs.events();
    const auto has = [&](spdlog::level::level_enum level, const std::string& text) {
        return std::find(events.begin(), events.end(),
                         testing::LogEvent{"zelkor_edge_daemon::lb::probe", level, text}) != events.end();
    };
    // The unparsed count, the record count and the first unparsed line are reported together in
    // one warning.
    EXPECT_TRUE(has(spdlog::level::warn, "4 unparsed udp state record(s) of 13; sample: all udp 10.0.0.2:53 (broken) <- 198.51.100.1:5555"));
    // The member count is the length of the given list, 3, duplicate included.
    EXPECT_TRUE(has(spdlog::level::info, "Killed 3 LB state(s) of 3 evicted member(s)"));
}

TEST(KillEvictedStates, NothingSelectedStillKillsSourceNodes) {
    RecordingPfctl pf;
    pf.listing = "all udp 10.0.0.9:53 (192.0.2.10:53) <- 198.51.100.1:5555 MULTIPLE:SINGLE\n"
                 "   id: 01 creatorid: 02\n";
    testing::LogCapture logs;

    ASSERT_TRUE(kill_evicted_states(pf, {evicted("10.0.0.1", "53", "192.0.2.10", true)}).has_value());

    // The kill by id runs with no id, so its count line says 0.
    EXPECT_EQ(pf.calls(), (Calls{{"dump_states"}, {"kill_states_by_id"}, {"kill_src_nodes", "10.0.0.1"}}));
    const auto events = logs.events();
    // An empty selection is warned about with the member count and the record count, but it does
    // not stop the source node kill.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        testing::LogEvent{"zelkor_edge_daemon::lb::probe", spdlog::level::warn,
                                          "No LB states selected for 1 evicted member(s) among 1 records"}),
              events.end());
}

TEST(KillEvictedStates, StopsAtTheFirstFailure) {
    // A single member selects only ids 01 and 02 from kListing, because 0000000000000007 belongs
    // to 10.0.0.2.
    const std::vector<EvictedMember> members{evicted("10.0.0.1", "53", "192.0.2.10", true)};
    struct Case {
        const char* failing;
        Calls calls;
    };
    for (const Case& c :
         {Case{"dump_states", {{"dump_states"}}},
          Case{"kill_states_by_id",
               {{"dump_states"}, {"kill_states_by_id", "5f0a000000000001/4a6b1c2d", "5f0a000000000002/4a6b1c2d"}}},
          Case{"kill_src_nodes",
               {{"dump_states"},
                {"kill_states_by_id", "5f0a000000000001/4a6b1c2d", "5f0a000000000002/4a6b1c2d"},
                {"kill_src_nodes", "10.0.0.1"}}}}) {
        RecordingPfctl pf;
        pf.listing = std::string(kListing);
        // The named operation is refused, and the calls made up to and including it are still
        // recorded.
        pf.fail(c.failing);
        const auto done = kill_evicted_states(pf, members);
        // A failure at any of the three steps makes the whole call fail, and no later step runs.
        ASSERT_FALSE(done.has_value()) << c.failing;
        // The error text comes from the refused operation and must survive display_pf_error
        // unchanged.
        EXPECT_EQ(pf::display_pf_error(done.error()), std::string(c.failing) + " refused");
        EXPECT_EQ(pf.calls(), c.calls) << c.failing;
    }
}

TEST(KillEvictedStates, EmptyListRunsNothing) {
    RecordingPfctl pf;
    // An empty member list returns success without even dumping the states.
    EXPECT_TRUE(kill_evicted_states(pf, {}).has_value());
    EXPECT_TRUE(pf.calls().empty());
}

// The previous configuration of the deploy cases: a sticky pool of three members.
LbData three_members(AdminState second = AdminState::Enabled) {
    // IpHash makes the pool sticky. That is why the deploy cases expect kill_src_nodes for evicted
    // members, while the RoundRobin case below expects none.
    LbData d = udp_service("dns", {member("10.0.0.1", 53), member("10.0.0.2", 53, second), member("10.0.0.3", 53)});
    d.pools[0].algorithm = PoolAlgorithm::IpHash;
    return d;
}

TEST(EvictRemovedUdpMembers, DeployChangesGiveTheirEvictions) {
    struct Case {
        std::string name;
        LbData previous;
        LbData next;
        Calls calls;
    };
    std::vector<Case> cases;
    {
        LbData next = three_members(AdminState::Disabled);
        // The recording pfctl has an empty listing here, so kill_states_by_id always runs with no
        // ids.
        cases.push_back({"member disabled", three_members(), next,
                         {{"dump_states"}, {"kill_states_by_id"}, {"kill_src_nodes", "10.0.0.2"}}});
    }
    {
        LbData next = three_members(AdminState::GracefulDisabled);
        cases.push_back({"member graceful", three_members(), next, {}});
    }
    {
        LbData next = three_members();
        next.pools[0].members.erase(next.pools[0].members.begin() + 1);
        cases.push_back({"member deleted", three_members(), next, {{"dump_states"}, {"kill_states_by_id"}, {"kill_src_nodes", "10.0.0.2"}}});
    }
    {
        // A member that was already disabled before the deploy is not evicted again.
        cases.push_back({"already disabled", three_members(AdminState::Disabled),
                         three_members(AdminState::Disabled), {}});
    }
    {
        LbData next = three_members();
        // Changing the vip evicts every member of the service, since its states point at the old
        // vip.
        next.virtual_servers[0].ip_address = ip("192.0.2.11");
        cases.push_back({"vip changed", three_members(), next,
                         {{"dump_states"},
                          {"kill_states_by_id"},
                          {"kill_src_nodes", "10.0.0.1"},
                          {"kill_src_nodes", "10.0.0.2"},
                          {"kill_src_nodes", "10.0.0.3"}}});
    }
    {
        LbData next = three_members();
        next.pools.clear();
        next.virtual_servers.clear();
        // Removing the service first kills its table, here anchor "lb" and table "lb_udp_dns", and
        // then evicts all three members.
        cases.push_back({"pool deleted", three_members(), next,
                         {{"kill_table", "lb", "lb_udp_dns"},
                          {"dump_states"},
                          {"kill_states_by_id"},
                          {"kill_src_nodes", "10.0.0.1"},
                          {"kill_src_nodes", "10.0.0.2"},
                          {"kill_src_nodes", "10.0.0.3"}}});
    }
    {
        LbData next = three_members();
        next.enabled = false;
        cases.push_back({"load balancer disabled", three_members(AdminState::Disabled), next,
                         {{"kill_table", "lb", "lb_udp_dns"},
                          {"dump_states"},
                          {"kill_states_by_id"},
                          {"kill_src_nodes", "10.0.0.1"},
                          {"kill_src_nodes", "10.0.0.2"},
                          {"kill_src_nodes", "10.0.0.3"}}});
    }
    for (const auto& c : cases) {
        // Each case gets a fresh recorder, so its calls list holds only that deploy's operations.
        RecordingPfctl pf;
        EXPECT_TRUE(evict_removed_udp_members(pf, c.previous, c.next).has_value()) << c.name;
        EXPECT_EQ(pf.calls(), c.calls) << c.name;
    }
}

TEST(EvictRemovedUdpMembers, KillsStatesOfDisabledMember) {
    RecordingPfctl pf;
    pf.listing = "all udp 10.0.0.2:53 (192.0.2.10:53) <- 198.51.100.1:5555 MULTIPLE:SINGLE\n"
                 "   id: 0a creatorid: 0b\n"
                 "all udp 10.0.0.1:53 (192.0.2.10:53) <- 198.51.100.1:5555 MULTIPLE:SINGLE\n"
                 "   id: 0c creatorid: 0b\n";
    LbData previous = three_members();
    // With RoundRobin the pool is not sticky, so only states are killed and no kill_src_nodes call
    // follows.
    previous.pools[0].algorithm = PoolAlgorithm::RoundRobin;
    LbData next = previous;
    next.pools[0].members[1].admin_state = AdminState::Disabled;

    ASSERT_TRUE(evict_removed_udp_members(pf, previous, next).has_value());

    EXPECT_EQ(pf.calls(), (Calls{{"dump_states"}, {"kill_states_by_id", "0a/0b"}}));
}

TEST(EvictRemovedUdpMembers, FailedTableKillIsLoggedAndEvictionGoesOn) {
    RecordingPfctl pf;
    // Only the table kill is refused, and the state and source node steps still succeed.
    pf.fail("kill_table");
    testing::LogCapture logs;
    // A default LbData has no services, so every member of the previous configuration is removed.
    LbData next;

    // A refused table kill does not fail the deploy eviction.
    ASSERT_TRUE(evict_removed_udp_members(pf, three_members(), next).has_value());

    // The six calls are the table kill, the dump, the kill by id and one source node kill for each
    // of the three members.
    EXPECT_EQ(pf.calls().size(), 6u);
    const auto events = logs.events();
    // The table failure is logged under the apply logger, while the eviction logs use the probe
    // logger.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        testing::LogEvent{"zelkor_edge_daemon::lb::apply", spdlog::level::warn,
                                          "Failed to kill LB table 'lb_udp_dns': kill_table refused"}),
              events.end());
}

}  // namespace
}  // namespace zelkor::lb
