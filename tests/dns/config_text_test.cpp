// dnsmasq.conf and the anchor text, and the checks that keep outside texts inside their field.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "dnsmasq.hpp"

#include "dns/config_text.hpp"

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

TEST(DnsAnchor, RedirectsUdpOnTheLanToTheForwarder) {
    EXPECT_EQ(render_dns_anchor_rules("em1", 5300),
              "rdr on em1 proto udp from any to any port 53 tag zelkor_dns -> 127.0.0.1 port 5300\n"
              "pass in on em1 proto udp from any to 127.0.0.1 port 5300 tagged zelkor_dns keep state\n");
}

TEST(DnsTexts, RefusedWithTheFieldNamed) {
    struct Case {
        DnsData data;
        std::optional<std::string> problem;
    };
    const std::string not_upstream = "' is not an IPv4 or IPv6 address with an optional #port";
    const std::string not_zone = "' is not a domain (letters, digits, '-', '_', '.', '*'; at most 253 bytes)";
    // A line of dnsmasq.conf that dnsmasq would read as two: the tail becomes a directive.
    const std::string long_line = "192.0.2.53 #" + std::string(1005, 'a') + "host-record=evil.example,6.6.6.6";
    const Case cases[] = {
        {{{"127.0.0.1"}, {}, {}}, "Upstream 127.0.0.1 points at the forwarder itself"},
        {{{"8.8.8.8"}, {{"corp", {"127.255.0.9"}}}, {}}, "Upstream 127.255.0.9 points at the forwarder itself"},
        // Only a plain dotted quad is the forwarder's own address; the other address forms pass.
        {{{"127.0.0.1#53", "127.000.0.1", "::1", "128.0.0.1", "2620:fe::fe#5353", "::ffff:192.0.2.1"},
          {{"", {"10.0.0.1"}}, {"*.corp.example", {"10.0.0.2#65535"}}},
          {}},
         std::nullopt},
        {{{"8.8.8.8\nserver=1.1.1.1"}, {}, {}}, "default_upstream[0]: upstream '8.8.8.8\\x0aserver=1.1.1.1" + not_upstream},
        {{{"8.8.8.8", "8.8.8.8\r"}, {}, {}}, "default_upstream[1]: upstream '8.8.8.8\\x0d" + not_upstream},
        {{{std::string("8.8.8.8\0", 8)}, {}, {}}, "default_upstream[0]: upstream '8.8.8.8\\x00" + not_upstream},
        {{{"8.8.8.8\t"}, {}, {}}, "default_upstream[0]: upstream '8.8.8.8\\x09" + not_upstream},
        {{{"\"8.8.8.8\""}, {}, {}}, "default_upstream[0]: upstream '\"8.8.8.8\"" + not_upstream},
        {{{long_line}, {}, {}},
         "default_upstream[0]: upstream '192.0.2.53 #" + std::string(52, 'a') + "... (1049 bytes)" + not_upstream},
        {{{}, {{"corp", {"10.0.0.1", long_line}}}, {}},
         "zones[0].upstream[1]: upstream '192.0.2.53 #" + std::string(52, 'a') + "... (1049 bytes)" + not_upstream},
        {{{std::string(1 << 20, '1')}, {}, {}},
         "default_upstream[0]: upstream '" + std::string(64, '1') + "... (1048576 bytes)" + not_upstream},
        {{{"localhost", "8.8.8.8 # x", "1.2.3.4#65536", "1.2.3.4#", "1.2.3.4@em0", "1.2.3.4.5", "1.2.3.256", ""},
          {},
          {}},
         "default_upstream[0]: upstream 'localhost" + not_upstream},
        {{{}, {{"corp", {"1.2.3.4#65536"}}}, {}}, "zones[0].upstream[0]: upstream '1.2.3.4#65536" + not_upstream},
        {{{}, {{"corp", {"10.0.0.1/evil"}}}, {}}, "zones[0].upstream[0]: upstream '10.0.0.1/evil" + not_upstream},
        {{{}, {{"corp", {"10.0.0.1"}}, {"corp/evil.example", {"10.0.0.1"}}}, {}},
         "zones[1].zone: 'corp/evil.example" + not_zone},
        {{{}, {{"corp\x7f", {"10.0.0.1"}}}, {}}, "zones[0].zone: 'corp\\x7f" + not_zone},
        {{{}, {{"corp\nhost-record=evil.example,6.6.6.6", {"10.0.0.1"}}}, {}},
         "zones[0].zone: 'corp\\x0ahost-record=evil.example,6.6.6.6" + not_zone},
        {{{}, {{std::string("co\0rp", 5), {"10.0.0.1"}}}, {}}, "zones[0].zone: 'co\\x00rp" + not_zone},
        {{{}, {{"\"corp\"", {"10.0.0.1"}}}, {}}, "zones[0].zone: '\"corp\"" + not_zone},
        {{{}, {{"corp #x", {"10.0.0.1"}}}, {}}, "zones[0].zone: 'corp #x" + not_zone},
        {{{}, {{std::string(254, 'a'), {"10.0.0.1"}}}, {}},
         "zones[0].zone: '" + std::string(64, 'a') + "... (254 bytes)" + not_zone},
        // The first problem in walking order wins: default upstreams, then each zone in turn.
        {{{"127.0.0.2"}, {{"a\nb", {"10.0.0.1"}}}, {}}, "Upstream 127.0.0.2 points at the forwarder itself"},
        {{{}, {{"a\nb", {"127.0.0.1"}}}, {}}, "zones[0].zone: 'a\\x0ab" + not_zone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_dns_texts(c.data), c.problem) << (c.problem ? *c.problem : "accepted");
    }
    // The longest zone and upstream still give a line dnsmasq reads whole.
    const DnsData longest{{}, {{std::string(253, 'a'), {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255#65535"}}}, {}};
    ASSERT_EQ(check_dns_texts(longest), std::nullopt);
    EXPECT_EQ(check_dnsmasq_lines(render_dnsmasq_config(config::DnsSettings{}, longest)), std::nullopt);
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
         "dnsmasq.conf line 2 is 1024 bytes long, dnsmasq reads at most 1023 bytes per line: server=/" +
             std::string(56, 'a') + "... (1024 bytes)"},
        {"no-resolv\nport=53\n" + std::string(1 << 20, 'x'),
         "dnsmasq.conf line 3 is 1048576 bytes long, dnsmasq reads at most 1023 bytes per line: " +
             std::string(64, 'x') + "... (1048576 bytes)"},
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
