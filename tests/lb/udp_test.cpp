// The UDP services pf balances and the text of the anchor "lb".

#include "lb/udp.hpp"

#include <gtest/gtest.h>

#include "anchor_cases.hpp"

namespace zelkor::lb {
namespace {

using namespace udp_testing;

class AnchorText : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(AnchorText, MatchesGolden) { EXPECT_EQ(render_lb_anchor_rules(GetParam().data), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Configurations, AnchorText, ::testing::ValuesIn(anchor_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(UdpTargets, FieldsFollowPoolAndServer) {
    LbData d = udp_service("dns", {member("10.0.0.1", 53), member("10.0.0.2", 53)});
    d.virtual_servers[0].ports = {"+053", "x", "54"};
    d.virtual_servers[0].max_concurrent_connections = 7;
    d.virtual_servers[0].profile.idle_timeout = 30;
    d.pools[0].monitor = udp_monitor("q", "a");
    d.pools[0].snat = Snat{SnatType::Automap, {}};

    auto targets = udp_targets(d);
    ASSERT_EQ(targets.size(), 1u);
    const UdpTarget& t = targets[0];
    EXPECT_EQ(t.table, "lb_udp_dns");
    EXPECT_EQ(t.ports, (std::vector<std::uint16_t>{53, 54}));
    EXPECT_EQ(t.max_connections, 7u);
    EXPECT_EQ(t.pool, &d.pools[0]);
    EXPECT_EQ(t.monitor, &*d.pools[0].monitor);
    EXPECT_EQ(t.idle_timeout, 30u);
    EXPECT_EQ(t.member_port, 53);
    EXPECT_EQ(t.probe_port, 53);  // the monitor has no port of its own
    EXPECT_EQ(t.vip, ip("192.0.2.10"));
    EXPECT_FALSE(t.sticky);
    EXPECT_EQ(t.source, ip("192.0.2.10"));

    d.pools[0].snat = Snat{SnatType::Disabled, {ip("198.51.100.1")}};
    d.pools[0].monitor->port = 5353;
    d.pools[0].algorithm = PoolAlgorithm::IpHash;
    targets = udp_targets(d);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].source, std::nullopt);
    EXPECT_EQ(targets[0].probe_port, 5353);
    EXPECT_TRUE(targets[0].sticky);

    d.enabled = false;
    EXPECT_TRUE(udp_targets(d).empty());
}

TEST(UdpTargets, TcpServersMakeNoTarget) {
    LbData d = udp_service("dns", {member("10.0.0.1", 53)});
    d.virtual_servers[0].profile.type = ProfileType::FastTcp;
    EXPECT_TRUE(udp_targets(d).empty());
}

TEST(ParsePort, ReadsOnlyPortNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    for (const Case& c : {Case{"1", 1}, Case{"+443", 443}, Case{"0443", 443}, Case{"65535", 65535}, Case{"0", {}},
                          Case{"65536", {}}, Case{"", {}}, Case{"+", {}}, Case{"-1", {}}, Case{" 53", {}},
                          Case{"53 ", {}}, Case{"5e3", {}}, Case{"99999999999999999999", {}}}) {
        EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    }
}

}  // namespace
}  // namespace zelkor::lb
