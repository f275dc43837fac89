// The load-balancer status and statistics: pf table counters, member, pool and virtual-server
// states from haproxy's rows, and the replies as JSON.

#include "lb/status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "../pf/fakes.hpp"
#include "../support/lb_builders.hpp"
#include "json/write.hpp"

namespace zelkor::lb {
namespace {

using ::testing::_;
using ::testing::Return;
using testing::LogCapture;
using testing::MockStatsSource;

// Tests how pf table listings and haproxy `show stat` rows become member, pool and virtual-server
// states and counters, and how those records are written as JSON. Small builders assemble LbData,
// and server_line writes rows that match kStatHeader column by column. The builds take the stat
// text, per-pool table counters and ICMP probe errors. read_lb_runtime is driven through a
// MockStatsSource standing in for pfctl table listings. The last test checks that the streaming
// writers produce the same bytes as the compact writing of the JSON value trees. kCounterMax is
// the saturation bound for summed counters.
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

// A timed-out pfctl run, used as the mock's failure. The expected warning is built with
// display_command_error, so the test does not depend on how that text is formatted.
utils::CommandError pfctl_timeout() {
    utils::CommandError e;
    e.kind = utils::CommandError::Kind::Timeout;
    e.program = "/sbin/pfctl";
    e.args = "-a lb -t lb_udp_udp1 -T show -v";
    e.secs = 30;
    return e;
}

using builders::ip;

// Defaults to port 80 and an enabled admin state.
Member make_member(std::string_view addr, std::uint16_t port = 80, AdminState admin = AdminState::Enabled) {
    Member m;
    m.ip = ip(addr);
    m.port = port;
    m.admin_state = admin;
    return m;
}

Pool make_pool(std::string id, std::vector<Member> members, std::uint32_t min_active = 1) {
    Pool p;
    p.id = std::move(id);
    p.members = std::move(members);
    p.min_active_members = min_active;
    return p;
}

// Every virtual server shares one address; the port is "53" for FastUdp and "80" otherwise.
VirtualServer vs(std::string id, std::string pool_id, ProfileType type = ProfileType::FastTcp, bool enabled = true) {
    VirtualServer v;
    v.id = std::move(id);
    v.ip_address = ip("192.0.2.10");
    v.ports = {type == ProfileType::FastUdp ? "53" : "80"};
    v.profile.type = type;
    v.pool = std::move(pool_id);
    v.enabled = enabled;
    return v;
}

Monitor make_monitor(MonitorType type, std::optional<std::uint32_t> max_fails = std::nullopt) {
    Monitor m;
    m.type = type;
    m.max_fails = max_fails;
    return m;
}

// server_line and the frontend lines below are positional against this order: scur, stot, bin,
// bout, status, type, rate, check_status, req_tot.
constexpr std::string_view kStatHeader =
    "# pxname,svname,scur,stot,bin,bout,status,type,rate,check_status,req_tot\n";

// `counters` fills scur, stot, bin and bout. Type is 2 (server) and rate is 0, and the trailing
// comma leaves req_tot empty. svname comes from server_name, so the row carries the name the
// status code looks up for the member. For example, counters "1,10,100,1000" with status UP and
// check L7OK give "web1,<name>,1,10,100,1000,UP,2,0,L7OK,".
std::string server_line(std::string_view pool_id, const Member& m, std::string_view status,
                        std::string_view check = "L4OK", std::string_view counters = "1,2,3,4") {
    return fmt::format("{},{},{},{},2,0,{},\n", pool_id, server_name(m.ip, m.port), counters, status, check);
}

TEST(TableCounters, ParsesThePfctlListing) {
    const std::string listing =
        "   10.0.0.1\n"
        "\tCleared:     Thu Jan  1 00:00:00 1970\n"
        "\tIn/Block:    [ Packets: 9                  Bytes: 9                  ]\n"
        "\tIn/Pass:     [ Packets: 10                 Bytes: 840                ]\n"
        "\tOut/Block:   [ Packets: 9                  Bytes: 9                  ]\n"
        "\tOut/Pass:    [ Packets: 11                 Bytes: 900                ]\r\n"
        "\r\n"
        "   10.0.0.2/32\n"
        "\tIn/Pass:     [ Packets: 3                  Bytes: x                  ]\n"
        "   not-an-address\n"
        "\tIn/Pass:     [ Packets: 99                 Bytes: 99                 ]\n"
        "   2001:db8::1\n"
        "   10.0.0.1\n"
        "    In/Pass:   [ Packets: 77 Bytes: 77 ]\n";
    const TableCounterMap want{
        {ip("10.0.0.1"), {10, 840, 11, 900}},
        {ip("10.0.0.2"), {3, std::nullopt, std::nullopt, std::nullopt}},
        {ip("2001:db8::1"), {}},
    };
    EXPECT_EQ(parse_table_counters(listing), want);
    // A counter line with no address before it starts no entry, so the map stays empty.
    EXPECT_TRUE(parse_table_counters("").empty());
    EXPECT_TRUE(parse_table_counters("\tIn/Pass: [ Packets: 1 Bytes: 1 ]\n").empty());
}

// pfctl -vT show as FreeBSD prints it: XPass and Match rows (14) beside the Pass ones, which alone
// count.
TEST(TableCounters, ReadsFreeBsdsListing) {
    // Only the In/Pass and Out/Pass rows are read, and Match and XPass are ignored. Explicit zeros
    // come out as 0, not as unset values.
    const std::string listing =
        "   10.0.0.1\n"
        "\tCleared:     Thu Dec 17 03:00:00 2026\n"
        "\tIn/Block:    [ Packets: 1                  Bytes: 60                 ]\n"
        "\tIn/Match:    [ Packets: 5                  Bytes: 500                ]\n"
        "\tIn/Pass:     [ Packets: 10                 Bytes: 840                ]\n"
        "\tIn/XPass:    [ Packets: 7                  Bytes: 70                 ]\n"
        "\tOut/Block:   [ Packets: 2                  Bytes: 120                ]\n"
        "\tOut/Match:   [ Packets: 6                  Bytes: 600                ]\n"
        "\tOut/Pass:    [ Packets: 11                 Bytes: 900                ]\n"
        "\tOut/XPass:   [ Packets: 8                  Bytes: 80                 ]\n"
        "   10.0.0.2\n"
        "\tCleared:     Thu Dec 17 03:00:00 2026\n"
        "\tIn/Block:    [ Packets: 0                  Bytes: 0                  ]\n"
        "\tIn/Pass:     [ Packets: 0                  Bytes: 0                  ]\n"
        "\tIn/XPass:    [ Packets: 0                  Bytes: 0                  ]\n"
        "\tOut/Block:   [ Packets: 0                  Bytes: 0                  ]\n"
        "\tOut/Pass:    [ Packets: 0                  Bytes: 0                  ]\n"
        "\tOut/XPass:   [ Packets: 0                  Bytes: 0                  ]\n";
    const TableCounterMap want{
        {ip("10.0.0.1"), {10, 840, 11, 900}},
        {ip("10.0.0.2"), {0, 0, 0, 0}},
    };
    EXPECT_EQ(parse_table_counters(listing), want);
}

// The three flags are the UDP-only pool, ICMP monitoring and passive monitoring. The pointers are
// the haproxy rows and the pool's table. Disabled admin states win over every other input.
TEST(MemberStatus, FromAdminStateTableAndHaproxyRows) {
    const Member m = make_member("10.0.0.1");
    const std::string px = "p1";
    const auto rows_with = [&](std::string_view status, std::string_view check) {
        return parse_show_stat(std::string(kStatHeader) + server_line(px, m, status, check));
    };
    const TableCounterMap listed{{ip("10.0.0.1"), {}}};
    const TableCounterMap other{{ip("10.0.0.9"), {}}};
    using R = std::pair<LbState, std::optional<std::string>>;

    EXPECT_EQ(member_status(make_member("10.0.0.1", 80, AdminState::Disabled), px, false, false, false, nullptr, nullptr),
              R(LbState::Disabled, std::nullopt));
    EXPECT_EQ(member_status(make_member("10.0.0.1", 80, AdminState::GracefulDisabled), px, true, false, false, nullptr,
                            nullptr),
              R(LbState::GracefulDisabled, std::nullopt));
    // UDP-only pools go by the pool's table.
    EXPECT_EQ(member_status(m, px, true, false, false, nullptr, nullptr), R(LbState::Unknown, std::nullopt));
    // For a UDP-only pool, no table gives Unknown, a table without the member's address gives Down
    // with "UDP probe failure", and a listed address gives Up.
    EXPECT_EQ(member_status(m, px, true, false, false, nullptr, &other), R(LbState::Down, "UDP probe failure"));
    EXPECT_EQ(member_status(m, px, true, false, false, nullptr, &listed), R(LbState::Up, std::nullopt));
    // haproxy pools go by the server's row.
    EXPECT_EQ(member_status(m, px, false, false, false, nullptr, nullptr), R(LbState::Down, std::nullopt));
    const std::vector<HaproxyStatRow> none;
    EXPECT_EQ(member_status(m, px, false, false, false, &none, nullptr), R(LbState::Unknown, std::nullopt));
    const auto wrong_pool = rows_with("UP", "L4OK");
    EXPECT_EQ(member_status(m, "p2", false, false, false, &wrong_pool, nullptr), R(LbState::Unknown, std::nullopt));

    // Check codes are translated, with any leading '*' and space dropped, and an unknown code such
    // as PROCERR passes through unchanged. Under MAINT, the cause comes from the monitor flags,
    // with ICMP ahead of passive, and there is none when both are off.
    const struct {
        std::string_view status;
        std::string_view check;
        bool icmp;
        bool passive;
        R want;
    } cases[] = {
        {"UP", "L4OK", false, false, {LbState::Up, std::nullopt}},
        {"UP 1/2", "L4OK", false, false, {LbState::Up, std::nullopt}},
        {"no check", "", false, false, {LbState::Up, std::nullopt}},
        {"DOWN", "* L4TOUT", false, false, {LbState::Down, "L4 connection timeout"}},
        {"DOWN", "L4CON", false, false, {LbState::Down, "L4 connection failure"}},
        {"DOWN", "L6TOUT", false, false, {LbState::Down, "TLS handshake timeout"}},
        {"DOWN", "L6RSP", false, false, {LbState::Down, "TLS handshake failure"}},
        {"DOWN", "L7TOUT", false, false, {LbState::Down, "L7 response timeout"}},
        {"DOWN", "L7RSP", false, false, {LbState::Down, "invalid L7 response"}},
        {"DOWN", "*L7STS", false, false, {LbState::Down, "unexpected L7 status"}},
        {"DOWN", "SOCKERR", false, false, {LbState::Down, "socket error"}},
        {"MAINT", "L7OK", true, true, {LbState::Down, "ICMP probe failure"}},
        {"MAINT", "L7OKC", false, true, {LbState::Down, "passive monitor failure"}},
        {"MAINT", "", false, false, {LbState::Down, std::nullopt}},
        {"DOWN", "PROCERR", false, false, {LbState::Down, "PROCERR"}},
    };
    for (const auto& c : cases) {
        const auto rows = rows_with(c.status, c.check);
        EXPECT_EQ(member_status(m, px, false, c.icmp, c.passive, &rows, nullptr), c.want) << c.status << " " << c.check;
    }
}

// With no configuration, the state is UNKNOWN. A disabled configuration reports DISABLED with its
// pools omitted, and its stats equal the default value even when stat text is supplied.
TEST(LbStatusBuild, NoOrDisabledConfiguration) {
    const auto absent = build_lb_status(std::nullopt, std::nullopt, {}, {});
    EXPECT_EQ(lb_status_json(absent).dump(), R"({"consolidated":"UNKNOWN","pools":[],"virtual_servers":[]})");
    EXPECT_EQ(lb_stats_json(build_lb_stats(std::nullopt, std::nullopt, {})).dump(),
              R"({"pools":[],"virtual_servers":[]})");
    LbData disabled;
    disabled.enabled = false;
    disabled.pools = {make_pool("p1", {make_member("10.0.0.1")})};
    EXPECT_EQ(lb_status_json(build_lb_status(disabled, std::nullopt, {}, {})).dump(),
              R"({"consolidated":"DISABLED","pools":[],"virtual_servers":[]})");
    EXPECT_EQ(build_lb_stats(disabled, "whatever", {}), LbStats{});
    // Only disabled virtual servers and no pools: nothing left to be down.
    LbData idle;
    idle.virtual_servers = {vs("v1", "p1", ProfileType::Http, false)};
    // No pools and no enabled virtual servers: nothing is down, so the consolidated state is Up.
    EXPECT_EQ(build_lb_status(idle, std::nullopt, {}, {}).consolidated, LbState::Up);
}

// Members a and b are always UP, and the third member varies. With min_active 1 one down member
// gives PartiallyUp, while min_active 3 with two up gives Down. A graceful-disabled member that is
// down leaves the pool Up. An admin-disabled member does not count toward min_active even when
// haproxy says UP.
TEST(LbStatusBuild, PoolStateFromItsMembers) {
    const Member a = make_member("10.0.0.1"), b = make_member("10.0.0.2"), c = make_member("10.0.0.3");
    const auto stat = [&](std::string_view third) {
        return std::string(kStatHeader) + server_line("p1", a, "UP") + server_line("p1", b, "UP") +
               server_line("p1", c, third, "L4CON");
    };
    const struct {
        std::uint32_t min_active;
        AdminState third_admin;
        std::string_view third_status;
        LbState want;
    } cases[] = {
        {1, AdminState::Enabled, "DOWN", LbState::PartiallyUp},
        {3, AdminState::Enabled, "DOWN", LbState::Down},
        {1, AdminState::GracefulDisabled, "DOWN", LbState::Up},
        {1, AdminState::Enabled, "UP", LbState::Up},
        {3, AdminState::Disabled, "UP", LbState::Down},
    };
    for (const auto& k : cases) {
        LbData data;
        data.pools = {make_pool("p1", {a, b, make_member("10.0.0.3", 80, k.third_admin)}, k.min_active)};
        EXPECT_EQ(build_lb_status(data, stat(k.third_status), {}, {}).pools.at(0).status, k.want)
            << k.min_active << " " << k.third_status;
    }
    // A pool whose members are all down, or that has none.
    LbData data;
    data.pools = {make_pool("p1", {a}), make_pool("empty", {})};
    const auto st = build_lb_status(data, stat("DOWN"), {}, {});
    EXPECT_EQ(st.pools.at(0).status, LbState::Up);
    EXPECT_EQ(st.pools.at(1).status, LbState::Down);
    EXPECT_EQ(st.consolidated, LbState::PartiallyUp);
}

// Frontend lines follow kStatHeader: all counters 0, then the status, and type 0. OPEN and FULL
// frontends count as open, but a STOP frontend or a missing frontend row is Down. A pool that is
// only partly up still gives Up, and v2, whose pool does not exist, is always Down.
TEST(LbStatusBuild, VirtualServersNeedTheirPoolAndAnOpenFrontend) {
    const Member a = make_member("10.0.0.1"), b = make_member("10.0.0.2");
    const struct {
        std::string_view name;
        std::string frontend;
        std::string_view b_status;
        bool have_stats;
        LbState want;
    } cases[] = {
        {"open, pool down", "v1,FRONTEND,0,0,0,0,OPEN,0,0,,\n", "DOWN", true, LbState::Down},
        {"open, pool partial", "v1,FRONTEND,0,0,0,0,OPEN,0,0,,\n", "UP", true, LbState::Up},
        {"full", "v1,FRONTEND,0,0,0,0,FULL,0,0,,\n", "UP", true, LbState::Up},
        {"stopped", "v1,FRONTEND,0,0,0,0,STOP,0,0,,\n", "UP", true, LbState::Down},
        {"no frontend row", "", "UP", true, LbState::Down},
        {"no stats at all", "", "UP", false, LbState::Down},
    };
    for (const auto& c : cases) {
        LbData data;
        data.virtual_servers = {vs("v1", "p1"), vs("v2", "nowhere")};
        data.pools = {make_pool("p1", {a, b})};
        const std::string stat =
            std::string(kStatHeader) + c.frontend + server_line("p1", a, "DOWN") + server_line("p1", b, c.b_status);
        const auto st = build_lb_status(data, c.have_stats ? std::optional<std::string>(stat) : std::nullopt, {}, {});
        EXPECT_EQ(st.virtual_servers.at(0).status, c.want) << c.name;
        EXPECT_EQ(st.virtual_servers.at(1).status, LbState::Down) << c.name;
        // Without any stat text, every member of a haproxy pool is Down on port 80 with no cause
        // and no probe error.
        if (!c.have_stats) {
            for (const auto& m : st.pools.at(0).members) EXPECT_EQ(m, (MemberStatus{m.ip, 80, LbState::Down, {}, {}}));
        }
    }
}

// A UDP-only pool listed by its table, and an ICMP-monitored haproxy pool.
LbData mixed_data() {
    // "off" shares web1 but is disabled, so it is listed as DISABLED in status and left out of
    // stats.
    LbData data;
    data.virtual_servers = {vs("dns", "udp1", ProfileType::FastUdp), vs("web", "web1", ProfileType::Http),
                            vs("off", "web1", ProfileType::Http, false)};
    Pool udp = make_pool("udp1", {make_member("10.0.1.1", 53), make_member("10.0.1.2", 53)});
    Pool web = make_pool("web1", {make_member("10.0.2.1"), make_member("10.0.2.2")});
    web.monitor = make_monitor(MonitorType::Icmp);
    data.pools = {udp, web};
    return data;
}

const std::string kMixedStat = std::string(kStatHeader) + "web,FRONTEND,3,30,300,3000,OPEN,0,5,,42\n" +
                               "web1,BACKEND,2,20,200,2000,UP,1,0,,\n" +
                               server_line("web1", make_member("10.0.2.1"), "UP", "L7OK", "1,10,100,1000") +
                               server_line("web1", make_member("10.0.2.2"), "MAINT", "L7OK", "0,5,50,500");

TEST(LbStatusBuild, UdpPoolsGoByTheirTableAndProbeErrorsOnlyForIcmpPools) {
    LbData data = mixed_data();
    const PoolTableCounters tables{{"udp1", {{ip("10.0.1.1"), {}}}}};
    const IcmpProbeErrors errors{{ip("10.0.2.2"), "timeout"}, {ip("10.0.1.2"), "unreachable"}};
    const auto st = build_lb_status(data, kMixedStat, tables, errors);
    EXPECT_EQ(lb_status_json(st).dump(),
              R"({"consolidated":"PARTIALLY_UP","pools":[)"
              R"({"id":"udp1","members":[{"ip":"10.0.1.1","port":53,"status":"UP"},)"
              R"({"failure_cause":"UDP probe failure","ip":"10.0.1.2","port":53,"status":"DOWN"}],"status":"PARTIALLY_UP"},)"
              R"({"id":"web1","members":[{"ip":"10.0.2.1","port":80,"status":"UP"},)"
              R"({"failure_cause":"ICMP probe failure","ip":"10.0.2.2","port":80,"probe_error":"timeout","status":"DOWN"}],)"
              R"("status":"PARTIALLY_UP"}],)"
              R"("virtual_servers":[{"id":"dns","status":"UP"},{"id":"web","status":"UP"},{"id":"off","status":"DISABLED"}]})");
    // Without a table map for the pool its members are unknown; a failed listing (empty map)
    // shows them down, the fast_udp virtual server with them.
    EXPECT_EQ(build_lb_status(data, kMixedStat, {}, {}).pools.at(0).members.at(0).status, LbState::Unknown);
    // An empty map for udp1 makes every member Down, so the pool and the fast_udp virtual server
    // are Down too.
    const auto empty = build_lb_status(data, kMixedStat, {{"udp1", {}}}, {});
    EXPECT_EQ(empty.pools.at(0).status, LbState::Down);
    EXPECT_EQ(empty.virtual_servers.at(0).status, LbState::Down);
}

// udp1's stats list only the member found in its table, and unset counters are omitted. web1's
// pool sum is the BACKEND row's scur (2). Virtual-server stats map bin and bout to rx_bytes and
// tx_bytes and rate to session_rate. The Http "web" gets http_requests_total 42, while the FastTcp
// "tcp" has no such field despite its req_tot of 9. dns and off are absent.
TEST(LbStatsBuild, HaproxyAndTableCounters) {
    LbData data = mixed_data();
    data.virtual_servers.push_back(vs("tcp", "web1", ProfileType::FastTcp));
    const std::string stat = kMixedStat + "tcp,FRONTEND,1,2,3,4,OPEN,0,5,,9\n";
    const PoolTableCounters tables{{"udp1", {{ip("10.0.1.2"), {1, 2, std::nullopt, std::nullopt}}}}};
    EXPECT_EQ(lb_stats_json(build_lb_stats(data, stat, tables)).dump(),
              R"({"pools":[)"
              R"({"bytes_in":2,"id":"udp1","members":[{"bytes_in":2,"ip":"10.0.1.2","packets_in":1,"port":53}],"packets_in":1},)"
              R"({"current_sessions":2,"id":"web1","members":[)"
              R"({"bytes_in":100,"bytes_out":1000,"current_sessions":1,"ip":"10.0.2.1","port":80,"total_sessions":10},)"
              R"({"bytes_in":50,"bytes_out":500,"current_sessions":0,"ip":"10.0.2.2","port":80,"total_sessions":5}]}],)"
              R"("virtual_servers":[)"
              R"({"current_sessions":3,"http_requests_total":42,"id":"web","rx_bytes":300,"session_rate":5,"total_sessions":30,"tx_bytes":3000},)"
              R"({"current_sessions":1,"id":"tcp","rx_bytes":3,"session_rate":5,"total_sessions":2,"tx_bytes":4}]})");
    // haproxy unreachable: only the table side is left; a failed listing lists the pool bare.
    EXPECT_EQ(lb_stats_json(build_lb_stats(data, std::nullopt, {{"udp1", {}}})).dump(),
              R"({"pools":[{"id":"udp1","members":[]}],"virtual_servers":[]})");
}

// Sums are taken per field and saturate. Packets in are 1 + 1 = 2. Bytes in are kCounterMax + 5,
// which is held at kCounterMax. Packets out are 2 plus an unset value, giving 2. Bytes out are 3 +
// 4 = 7. web1 is missing because no haproxy stats were given.
TEST(LbStatsBuild, PoolSumsHoldAtTheLargestValue) {
    LbData data = mixed_data();
    const PoolTableCounters tables{
        {"udp1", {{ip("10.0.1.1"), {1, kCounterMax, 2, 3}}, {ip("10.0.1.2"), {1, 5, std::nullopt, 4}}}}};
    const auto stats = build_lb_stats(data, std::nullopt, tables);
    ASSERT_EQ(stats.pools.size(), 1u);
    EXPECT_EQ(std::get<TableCounters>(stats.pools[0].counters), (TableCounters{2, kCounterMax, 2, 7}));
}

// The socket path does not exist, yet no warning is logged: no table is listed and haproxy is not
// contacted when the configuration is absent or disabled.
TEST(LbRuntimeRead, AsksNothingWithoutAnEnabledConfiguration) {
    MockStatsSource source;
    EXPECT_CALL(source, show_table(_, _)).Times(0);
    testing::TempDir dir;
    LogCapture logs;
    EXPECT_FALSE(read_lb_runtime(source, std::nullopt, dir.file("none.sock")).haproxy_stats.has_value());
    LbData disabled = mixed_data();
    disabled.enabled = false;
    EXPECT_TRUE(read_lb_runtime(source, disabled, dir.file("none.sock")).table_counters.empty());
    EXPECT_TRUE(logs.events().empty());
}

// Table names are "lb_udp_" plus the pool id with '-' turned into '_' (udp-2 becomes
// lb_udp_udp_2), and all are in anchor "lb". The first listing fails and the second is still read.
// The failed pool keeps an empty map, which status later shows as down.
TEST(LbRuntimeRead, ListsEachUdpTableAndKeepsGoingPastAFailure) {
    LbData data = mixed_data();
    Pool udp2 = make_pool("udp-2", {make_member("10.0.3.1", 53)});
    data.pools.push_back(udp2);
    data.virtual_servers.push_back(vs("dns2", "udp-2", ProfileType::FastUdp));
    MockStatsSource source;
    EXPECT_CALL(source, show_table("lb", "lb_udp_udp1"))
        .WillOnce(Return(pf::StatsText(tl::unexpected(pfctl_timeout()))));
    EXPECT_CALL(source, show_table("lb", "lb_udp_udp_2")).WillOnce(Return(pf::StatsText("   10.0.3.1\n")));
    testing::TempDir dir;
    LogCapture logs;
    const auto runtime = read_lb_runtime(source, data, dir.file("none.sock"));
    EXPECT_FALSE(runtime.haproxy_stats.has_value());
    const PoolTableCounters want{{"udp1", {}}, {"udp-2", {{ip("10.0.3.1"), {}}}}};
    EXPECT_EQ(runtime.table_counters, want);
    std::vector<std::string> warns;
    for (const auto& e : logs.events()) {
        if (e.target == kLbStatsTarget && e.level == spdlog::level::warn) warns.push_back(e.text);
    }
    // The haproxy socket warning comes first, then the warning for the failed table.
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_TRUE(warns[0].starts_with("HAProxy stats socket ")) << warns[0];
    EXPECT_EQ(warns[1], "LB table 'lb_udp_udp1' unavailable: " +
                            utils::display_command_error(pfctl_timeout()));
}

// Texts that take every road of the string writer: plain, escaped, control characters, multi-byte
// and invalid UTF-8.
constexpr std::string_view kReplyTexts[] = {"pool-a", "quote\"back\\slash", "tab\tline\nfeed\x01", "caf\xC3\xA9 \xE2\x82\xAC",
                                            "bad\xFF\xC3", ""};

// Cycles through the texts, so every index maps to one of them.
std::string_view reply_text(std::size_t i) { return kReplyTexts[i % std::size(kReplyTexts)]; }

// Every fifth index gives an IPv6 address. The others give 10.x.y.z from the low bytes of i,
// truncated by the casts: for i = 301, that is 10.0.1.45.
IpAddress reply_ip(std::size_t i) {
    return i % 5 == 0 ? ip("2001:db8::" + std::to_string(i % 9000 + 1))
                      : IpAddress::v4_from({10, static_cast<std::uint8_t>(i / 65536), static_cast<std::uint8_t>(i / 256),
                                            static_cast<std::uint8_t>(i)});
}

// Bit `which` of i decides whether the counter is present, and multiples of 7 give kCounterMax to
// exercise the largest number. For i = 5, which 0 gives 5000, while which 1 gives no value.
std::optional<std::uint64_t> reply_counter(std::size_t i, unsigned which) {
    if ((i >> which) % 2 == 0) return std::nullopt;
    return i % 7 == 0 ? kCounterMax : i * 1000 + which;
}

// Every combination of the optional members, across a few thousand entries.
TEST(LbRepliesWritten, AreTheBytesOfTheValueWriter) {
    LbStatus status;
    status.consolidated = LbState::PartiallyUp;
    LbStats stats;
    std::size_t n = 0;
    // Pool p has p * 5 members, so the 40 pools hold 5 × 780 = 3900 members. States cycle through
    // the first six LbState values.
    for (std::size_t p = 0; p < 40; ++p) {
        PoolStatus ps{std::string(reply_text(p)) + std::to_string(p), static_cast<LbState>(p % 6), {}};
        PoolStats pst;
        pst.id = ps.id;
        // Even pools carry a single summed counter and odd pools carry table counters, so both
        // alternatives of the variant are written.
        if (p % 2 == 0) {
            pst.counters = std::uint64_t{p * 3};
        } else {
            pst.counters = TableCounters{reply_counter(p, 0), reply_counter(p, 1), reply_counter(p, 2), reply_counter(p, 3)};
        }
        for (std::size_t m = 0; m < p * 5; ++m, ++n) {
            MemberStatus ms{reply_ip(n), static_cast<std::uint16_t>(n % 65536), static_cast<LbState>(n % 6), {}, {}};
            if (n % 2) ms.failure_cause = std::string(reply_text(n));
            if (n % 3 == 0) ms.probe_error = std::string(reply_text(n + 1));
            ps.members.push_back(ms);
            // Every fourth member carries haproxy counters, with one near kCounterMax, and the
            // others carry table counters with varying unset fields.
            if (n % 4 == 0) {
                pst.members.push_back(MemberStats{reply_ip(n), ms.port, HaproxyMemberCounters{n, n * 2, kCounterMax - n, n * 4}});
            } else {
                pst.members.push_back(MemberStats{
                    reply_ip(n), ms.port,
                    TableCounters{reply_counter(n, 0), reply_counter(n, 1), reply_counter(n, 2), reply_counter(n, 3)}});
            }
        }
        status.pools.push_back(std::move(ps));
        stats.pools.push_back(std::move(pst));
        status.virtual_servers.push_back({std::string(reply_text(p + 2)), static_cast<LbState>(p % 6)});
        VirtualServerStats vs{std::string(reply_text(p + 3)), p, p * 2, p * 3, kCounterMax - p, p * 5, std::nullopt};
        if (p % 2) vs.http_requests_total = p * 6;
        stats.virtual_servers.push_back(vs);
    }
    ASSERT_GT(n, 3000u);

    // Streams the record through json::StreamWriter into a string, with `if constexpr` choosing
    // the status or stats writer by the argument's type.
    const auto written = [](const auto& record) {
        std::string text;
        json::StreamWriter w(text);
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, LbStatus>) write_lb_status(w, record);
        else write_lb_stats(w, record);
        return text;
    };
    // The streaming writers must match, byte for byte, the compact writing of the JSON value built
    // for the same record.
    EXPECT_EQ(written(status), json::write_compact(lb_status_json(status)));
    EXPECT_EQ(written(stats), json::write_compact(lb_stats_json(stats)));

    // Also covers both empty forms of the status, the default one and the one built with no
    // configuration, plus empty stats.
    for (const auto& empty : {LbStatus{}, build_lb_status(std::nullopt, std::nullopt, {}, {})}) {
        EXPECT_EQ(written(empty), json::write_compact(lb_status_json(empty)));
    }
    EXPECT_EQ(written(LbStats{}), json::write_compact(lb_stats_json(LbStats{})));
}

}  // namespace
}  // namespace zelkor::lb
