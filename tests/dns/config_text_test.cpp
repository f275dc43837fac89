// dnsmasq.conf and the anchor text, and the checks that keep outside texts inside their field.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dnsmasq.hpp"

#include "dns/config_text.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::dns {
namespace {

using testing::TempDir;

std::string read_golden(const std::string& name) {
    std::ifstream in(testing::kGoldenDir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

DnsData full_data() {
    return DnsData{{"9.9.9.9", "2620:fe::fe"},
                   {{"corp.example", {"10.0.0.53", "10.0.0.54"}}, {"lab.example", {"192.168.50.1#5353"}}},
                   LogLevel::Debug};
}

TEST(DnsmasqConfig, MatchesGoldenFileThatRealDnsmasqAccepts) {
    const std::string text = render_dnsmasq_config(config::DnsSettings{}, full_data());
    EXPECT_EQ(text, read_golden("dnsmasq.conf"));
    if (::access(testing::kDnsmasq.c_str(), X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    TempDir dir;
    EXPECT_EQ(testing::dnsmasq_test(dir, text), "");
}

TEST(DnsmasqConfig, FixedLinesOnlyWithoutUpstreamsOrQueryLogging) {
    const config::DnsSettings settings{"lan0", 5353, 150};
    const std::string fixed = "no-resolv\nlisten-address=127.0.0.1\nport=5353\ncache-size=150\npid-file=/var/run/dnsmasq.pid\n";
    EXPECT_EQ(render_dnsmasq_config(settings, DnsData{}), fixed);
    EXPECT_EQ(render_dnsmasq_config(settings, DnsData{{}, {}, LogLevel::Info}), fixed);
    // A zone without upstreams forwards nothing.
    EXPECT_EQ(render_dnsmasq_config(settings, DnsData{{}, {{"empty.example", {}}}, std::nullopt}), fixed);
}

// An empty zone sends every name without a dot to its upstreams, in dnsmasq's own form.
TEST(DnsmasqConfig, EmptyZoneForNamesWithoutADot) {
    const DnsData data{{}, {{"", {"192.0.2.7", "192.0.2.8#5353"}}}, {}};
    ASSERT_EQ(check_dns_texts(data), std::nullopt);
    const std::string text = render_dnsmasq_config(config::DnsSettings{}, data);
    EXPECT_THAT(text, ::testing::EndsWith("\nserver=//192.0.2.7\nserver=//192.0.2.8#5353\n"));
    if (::access(testing::kDnsmasq.c_str(), X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    TempDir dir;
    EXPECT_EQ(testing::dnsmasq_test(dir, text), "");
}

TEST(DnsAnchor, RedirectsUdpOnTheLanToTheForwarder) {
    EXPECT_EQ(render_dns_anchor_rules("em1", 5300),
              "rdr on em1 proto udp from any to any port 53 tag zelkor_dns -> 127.0.0.1 port 5300\n"
              "pass in on em1 proto udp from any to 127.0.0.1 port 5300 tagged zelkor_dns keep state\n");
}

// How a refusal quotes a refused upstream or zone.
std::string refused_upstream(const std::string& field, const std::string& upstream) {
    return field + ": upstream '" + utils::shown_value(upstream) +
           "' is not an address as dnsmasq's server= takes it (address[#port][@interface][@source[#port]], IPv6 "
           "with an optional %interface)";
}

std::string refused_zone(std::size_t i, const std::string& zone) {
    return "zones[" + std::to_string(i) + "].zone: '" + utils::shown_value(zone) +
           "' is not a domain (letters, digits, '-', '_', '.', '*'; at most 253 bytes)";
}

TEST(DnsTexts, RefusedWithTheFieldNamed) {
    struct Case {
        DnsData data;
        std::optional<std::string> problem;
    };
    // A line of dnsmasq.conf that dnsmasq would read as two: the tail becomes a directive.
    const std::string long_line = "192.0.2.53 #" + std::string(1005, 'a') + "host-record=evil.example,6.6.6.6";
    const std::string huge(1 << 20, '1');
    const Case cases[] = {
        {{{"127.0.0.1"}, {}, {}}, "Upstream 127.0.0.1 points at the forwarder itself"},
        {{{"8.8.8.8"}, {{"corp", {"127.255.0.9"}}}, {}}, "Upstream 127.255.0.9 points at the forwarder itself"},
        // Only a plain dotted quad is the forwarder's own address; the other address forms pass.
        {{{"127.0.0.1#53", "127.000.0.1", "::1", "128.0.0.1", "2620:fe::fe#5353", "::ffff:192.0.2.1"},
          {{"*.corp.example", {"10.0.0.2#65535"}}},
          {}},
         std::nullopt},
        {{{"8.8.8.8\nserver=1.1.1.1"}, {}, {}}, refused_upstream("default_upstream[0]", "8.8.8.8\nserver=1.1.1.1")},
        {{{"8.8.8.8", "8.8.8.8\r"}, {}, {}}, refused_upstream("default_upstream[1]", "8.8.8.8\r")},
        {{{std::string("8.8.8.8\0", 8)}, {}, {}}, refused_upstream("default_upstream[0]", std::string("8.8.8.8\0", 8))},
        {{{"8.8.8.8\t"}, {}, {}}, refused_upstream("default_upstream[0]", "8.8.8.8\t")},
        {{{"\"8.8.8.8\""}, {}, {}}, refused_upstream("default_upstream[0]", "\"8.8.8.8\"")},
        {{{long_line}, {}, {}}, refused_upstream("default_upstream[0]", long_line)},
        {{{}, {{"corp", {"10.0.0.1", long_line}}}, {}}, refused_upstream("zones[0].upstream[1]", long_line)},
        {{{huge}, {}, {}}, refused_upstream("default_upstream[0]", huge)},
        {{{"localhost", "8.8.8.8 # x"}, {}, {}}, refused_upstream("default_upstream[0]", "localhost")},
        {{{}, {{"corp", {"1.2.3.4#65536"}}}, {}}, refused_upstream("zones[0].upstream[0]", "1.2.3.4#65536")},
        {{{}, {{"corp", {"10.0.0.1/evil"}}}, {}}, refused_upstream("zones[0].upstream[0]", "10.0.0.1/evil")},
        {{{}, {{"corp", {"10.0.0.1"}}, {"corp/evil.example", {"10.0.0.1"}}}, {}},
         refused_zone(1, "corp/evil.example")},
        {{{}, {{"corp\x7f", {"10.0.0.1"}}}, {}}, refused_zone(0, "corp\x7f")},
        {{{}, {{"corp\nhost-record=evil.example,6.6.6.6", {"10.0.0.1"}}}, {}},
         refused_zone(0, "corp\nhost-record=evil.example,6.6.6.6")},
        {{{}, {{std::string("co\0rp", 5), {"10.0.0.1"}}}, {}}, refused_zone(0, std::string("co\0rp", 5))},
        {{{}, {{"\"corp\"", {"10.0.0.1"}}}, {}}, refused_zone(0, "\"corp\"")},
        {{{}, {{"corp #x", {"10.0.0.1"}}}, {}}, refused_zone(0, "corp #x")},
        {{{}, {{std::string(254, 'a'), {"10.0.0.1"}}}, {}}, refused_zone(0, std::string(254, 'a'))},
        // An empty zone is dnsmasq's own form for every name without a dot.
        {{{}, {{"corp", {"10.0.0.1"}}, {"", {"10.0.0.1"}}}, {}}, std::nullopt},
        // The first problem in walking order wins: default upstreams, then each zone in turn.
        {{{"127.0.0.2"}, {{"a\nb", {"10.0.0.1"}}}, {}}, "Upstream 127.0.0.2 points at the forwarder itself"},
        {{{}, {{"a\nb", {"127.0.0.1"}}}, {}}, refused_zone(0, "a\nb")},
        {{{}, {{"", {"127.0.0.1"}}}, {}}, "Upstream 127.0.0.1 points at the forwarder itself"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_dns_texts(c.data), c.problem) << (c.problem ? *c.problem : "accepted");
    }
    // A quoted value is cut short.
    EXPECT_LT(check_dns_texts({{huge}, {}, {}})->size(), 512U);
    // The longest zone and upstream still give a line dnsmasq reads whole.
    const DnsData longest{
        {},
        {{std::string(253, 'a'),
          {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%abcdefghijklmno#65535@abcdefghijklmno@"
           "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%abcdefghijklmno#65535"}}},
        {}};
    ASSERT_EQ(check_dns_texts(longest), std::nullopt);
    EXPECT_EQ(check_dnsmasq_lines(render_dnsmasq_config(config::DnsSettings{}, longest)), std::nullopt);
}

// Every form of dnsmasq's server= that names one server by its address passes, in the default
// upstreams and in a zone alike; what only the host can tell (whether a scope names one of its
// interfaces, whether a source fits the server's family) is dnsmasq's own check to refuse.
TEST(DnsTexts, UpstreamFormsAsTheRealDnsmasqReadsThem) {
    struct Case {
        std::string upstream;
        std::string dnsmasq;  // empty: its check passes; else part of what it says
    };
    const Case taken[] = {
        {"192.0.2.1", ""},
        {"192.0.2.1#5353", ""},
        {"192.0.2.1#0", ""},
        {"192.0.2.1#053", ""},
        {"192.0.2.1@lo", ""},
        {"192.0.2.1@em0.5", ""},
        {"192.0.2.1@127.0.0.1", ""},
        {"192.0.2.1@127.0.0.1#5353", ""},
        {"192.0.2.1#5353@lo", ""},
        {"192.0.2.1@lo@127.0.0.1#5353", ""},
        {"192.0.2.1#53@lo@127.0.0.1", ""},
        {"127.0.0.1#5353@lo", ""},
        {"2001:db8::1", ""},
        {"2001:db8::1#53", ""},
        {"2001:db8::1@::1", ""},
        {"2001:db8::1@::1#5353", ""},
        {"2001:db8::1@lo", ""},
        {"fe80::1%lo", ""},
        {"fe80::1%lo#53", ""},
        {"fe80::1%lo@lo", ""},
        {"fe80::1%lo@fe80::2%lo#5353", ""},
        {"fe80::1%zknone0", "bad interface name"},
        {"fe80::1%1", "bad interface name"},
        {"192.0.2.1@::1", "cannot use IPv4 server address with IPv6 source address"},
        {"2001:db8::1@127.0.0.1", "cannot use IPv6 server address with IPv4 source address"},
    };
    const bool have_dnsmasq = ::access(testing::kDnsmasq.c_str(), X_OK) == 0;
    TempDir dir;
    for (const auto& c : taken) {
        const DnsData data{{c.upstream}, {{"corp.example", {c.upstream}}}, {}};
        ASSERT_EQ(check_dns_texts(data), std::nullopt) << c.upstream;
        if (!have_dnsmasq) continue;
        const auto said = testing::dnsmasq_test(dir, render_dnsmasq_config(config::DnsSettings{}, data));
        if (c.dnsmasq.empty()) {
            EXPECT_EQ(said, "") << c.upstream;
        } else {
            EXPECT_THAT(said, ::testing::HasSubstr(c.dnsmasq)) << c.upstream;
        }
    }

    // Still one value of one line: no blank, no second server, no second directive, and the
    // address of the forwarder itself stays refused however it is dressed.
    const std::string refused[] = {
        "",
        " 192.0.2.1",
        "192.0.2.1 ",
        "192.0.2.1#",
        "192.0.2.1@",
        "192.0.2.1#65536",
        "192.0.2.1#+53",
        "192.0.2.1#53#54",
        "192.0.2.1@@lo",
        "192.0.2.1@lo@lo",
        "192.0.2.1@127.0.0.1@lo",
        "192.0.2.1@127.0.0.1#53@lo",
        "192.0.2.1@lo@127.0.0.1@lo",
        "192.0.2.1,192.0.2.2",
        "192.0.2.1@lo,x",
        "192.0.2.1@lo/x",
        "192.0.2.1@abcdefghijklmnop",
        "192.0.2.1@lo.",
        "192.0.2.1%lo",
        "fe80::1%",
        "fe80::1%lo%lo",
        "[2001:db8::1]",
        "192.0.2.1\n",
        "192.0.2.1@lo\nserver=192.0.2.2",
        "localhost",
        "#",
    };
    for (const auto& upstream : refused) {
        EXPECT_EQ(check_dns_texts({{upstream}, {}, {}}), refused_upstream("default_upstream[0]", upstream));
        EXPECT_EQ(check_dns_texts({{}, {{"corp", {upstream}}}, {}}), refused_upstream("zones[0].upstream[0]", upstream));
    }
    for (const std::string upstream : {"127.0.0.1@lo", "127.0.0.1@127.0.0.1", "127.1.2.3@lo@127.0.0.1#5353"}) {
        EXPECT_EQ(check_dns_texts({{}, {{"corp", {upstream}}}, {}}),
                  "Upstream " + upstream + " points at the forwarder itself");
    }
}

TEST(DnsmasqLines, ALineDnsmasqWouldSplitIsRefused) {
    struct Case {
        std::string text;
        std::optional<std::string> problem;
    };
    const std::string at_limit = "server=/" + std::string(1023 - 18, 'a') + "/192.0.2.1";
    ASSERT_EQ(at_limit.size(), 1023U);
    const Case cases[] = {
        {"no-resolv\n" + at_limit + "\nport=53\n", std::nullopt},
        {"no-resolv\n" + at_limit + "a\n",
         "dnsmasq.conf line 2 is 1024 bytes long, dnsmasq reads at most 1023 bytes per line: " +
             utils::shown_value(at_limit + "a")},
        {"no-resolv\nport=53\n" + std::string(1 << 20, 'x'),
         "dnsmasq.conf line 3 is 1048576 bytes long, dnsmasq reads at most 1023 bytes per line: " +
             utils::shown_value(std::string(1 << 20, 'x'))},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check_dnsmasq_lines(c.text), c.problem);
}

// What the check is for: dnsmasq itself takes a split line as two and finds nothing wrong.
TEST(DnsmasqLines, RealDnsmasqReadsTheTailOfALongLineAsADirective) {
    if (::access(testing::kDnsmasq.c_str(), X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    TempDir dir;
    const std::string injected = "no-resolv\nserver=192.0.2.53 #" + std::string(1005, 'a') +
                                 "host-record=evil.example,6.6.6.6\n";
    EXPECT_EQ(testing::dnsmasq_test(dir, injected), "") << "dnsmasq accepts the split line";
    EXPECT_TRUE(check_dnsmasq_lines(injected));
}

}  // namespace
}  // namespace zelkor::dns
