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

TEST(DnsTexts, RefusedWithTheTextNamed) {
    struct Case {
        DnsData data;
        std::optional<std::string> problem;
    };
    const std::string bad = " must not contain a line break, a control character or '/'";
    const Case cases[] = {
        {{{"127.0.0.1"}, {}, {}}, "Upstream 127.0.0.1 points at the forwarder itself"},
        {{{"8.8.8.8"}, {{"corp", {"127.255.0.9"}}}, {}}, "Upstream 127.255.0.9 points at the forwarder itself"},
        // Only a plain dotted quad is the forwarder's own address.
        {{{"127.0.0.1#53", "0127.0.0.1", "localhost", "::1", "128.0.0.1"}, {}, {}}, std::nullopt},
        {{{"8.8.8.8\nserver=1.1.1.1"}, {}, {}}, "Upstream 8.8.8.8\nserver=1.1.1.1" + bad},
        {{{"8.8.8.8\r"}, {}, {}}, "Upstream 8.8.8.8\r" + bad},
        {{{std::string("8.8.8.8\0", 8)}, {}, {}}, "Upstream " + std::string("8.8.8.8\0", 8) + bad},
        {{{"8.8.8.8\t"}, {}, {}}, "Upstream 8.8.8.8\t" + bad},
        {{{}, {{"corp/evil.example", {"10.0.0.1"}}}, {}}, "Zone corp/evil.example" + bad},
        {{{}, {{"corp\x7f", {"10.0.0.1"}}}, {}}, "Zone corp\x7f" + bad},
        {{{}, {{"corp", {"10.0.0.1/evil"}}}, {}}, "Upstream 10.0.0.1/evil" + bad},
        // The first problem in walking order wins: default upstreams, then each zone in turn.
        {{{"127.0.0.2"}, {{"a\nb", {"10.0.0.1"}}}, {}}, "Upstream 127.0.0.2 points at the forwarder itself"},
        {{{}, {{"a\nb", {"127.0.0.1"}}}, {}}, "Zone a\nb" + bad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_dns_texts(c.data), c.problem) << (c.problem ? *c.problem : "accepted");
    }
}

}  // namespace
}  // namespace zelkor::dns
