/*
 * Checks how NAT rules and floating IP bindings become pf text, one newline-ended line per rule,
 * and how address and port fields are normalised on the way. The nat_rule helper builds rules on
 * interface em0 with only the action, addresses and translation set, and each test then sets the
 * optional fields it needs. The error tests pin both the wording of each message and which rule it
 * blames.
 */
#include "pf/nat_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelkor::pf {
namespace {

// Every optional field other than translated stays unset, so a rendered line shows only what a
// case adds on top.
NatRule nat_rule(NatAction action, std::string from, std::string to, std::optional<std::string> translated) {
    NatRule r;
    r.action = action;
    r.iface = "em0";
    r.from = std::move(from);
    r.to = std::move(to);
    r.translated = std::move(translated);
    return r;
}

TEST(PfAddress, Items) {
    // Blanks around the text are dropped, a leading '!' is followed by one space and '@name'
    // becomes '<name>'. Blanks after the '@' are kept, so '@ t1' gives '< t1>', and a lone '!'
    // still gets its space.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" any ", "any"},
        {"10.0.0.0/24", "10.0.0.0/24"},
        {"!10.1.2.3", "! 10.1.2.3"},
        {" ! 10.1.2.3", "! 10.1.2.3"},
        {"@t1", "<t1>"},
        {"!@t1", "! <t1>"},
        {"@ t1", "< t1>"},
        {"!", "! "},
    };
    for (const auto& c : cases) EXPECT_EQ(render_pf_address(c.in), c.out) << c.in;
}

TEST(PfAddress, PortItemsAndLists) {
    EXPECT_EQ(render_port_item("22"), "22");
    EXPECT_EQ(render_port_item("100-200"), "100:200");
    // Only the first dash becomes a colon, so '1-2-3' renders as '1:2-3' instead of failing here.
    EXPECT_EQ(render_port_item("1-2-3"), "1:2-3");
    // A single item needs no braces, while two or more are wrapped as '{ a b }'.
    EXPECT_EQ(render_port_list({"22"}), "22");
    EXPECT_EQ(render_port_list({"100-200"}), "100:200");
    EXPECT_EQ(render_port_list({"22", "100-200"}), "{ 22 100:200 }");
}

TEST(NatRules, LinesPerAction) {
    auto snat = nat_rule(NatAction::Snat, "10.0.0.0/24", "0.0.0.0/0", "198.51.100.7");
    auto dnat = nat_rule(NatAction::Dnat, "0.0.0.0/0", "198.51.100.7", "10.0.0.5");
    dnat.proto = "tcp";
    dnat.dst_ports = "443";
    dnat.translated_ports = "80-90";
    auto binat = nat_rule(NatAction::Binat, "10.0.0.9", "any", "198.51.100.9");
    binat.firewall_match = FirewallMatch::MatchExternalAddress;
    // Exclusions print no '->' part, so both the translation and the junk translated_ports of this
    // rule are left out of its line.
    auto no_snat = nat_rule(NatAction::NoSnat, "10.0.0.0/24", "10.1.0.0/16", "1.2.3.4");
    no_snat.translated_ports = "junk";  // not read for exclusions
    no_snat.firewall_match = FirewallMatch::MatchInternalAddress;
    auto no_dnat = nat_rule(NatAction::NoDnat, " 0.0.0.0/0", "0.0.0.0/00", std::nullopt);
    no_dnat.proto = "udp";
    // A range whose two ends are equal collapses to one port, giving 'port 80'.
    no_dnat.dst_ports = "80-80";
    auto bypass = nat_rule(NatAction::Snat, "10.0.0.0/8", "any", "198.51.100.1");
    bypass.firewall_match = FirewallMatch::Bypass;
    auto range = nat_rule(NatAction::Dnat, "any", "198.51.100.7", "10.0.0.5");
    range.proto = "sctp";
    // With no translated_ports, the line ends at the translated address with no port after it.
    range.dst_ports = "100-200";

    const auto text = render_nat_rules({snat, dnat, binat, no_snat, no_dnat, bypass, range});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text,
              "nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7\n"
              "rdr on em0 inet proto tcp from any to 198.51.100.7 port 443 -> 10.0.0.5 port 80:90\n"
              "binat pass on em0 inet from 10.0.0.9 to any -> 198.51.100.9\n"
              "no nat on em0 inet from 10.0.0.0/24 to 10.1.0.0/16\n"
              "no rdr on em0 inet proto udp from  0.0.0.0/0 to 0.0.0.0/00 port 80\n"
              "nat pass on em0 inet from 10.0.0.0/8 to any -> 198.51.100.1\n"
              "rdr on em0 inet proto sctp from any to 198.51.100.7 port 100:200 -> 10.0.0.5\n");
    EXPECT_EQ(*render_nat_rules({}), "");
}

TEST(NatRules, FirstFaultyRuleEndsTheCall) {
    auto ok = nat_rule(NatAction::Snat, "any", "any", "1.2.3.4");
    auto no_translation = nat_rule(NatAction::Snat, "any", "any", std::nullopt);
    auto named = nat_rule(NatAction::NoDnat, "any", "any", std::nullopt);
    named.name = "keep-out";
    named.firewall_match = FirewallMatch::Bypass;
    auto empty_name = no_translation;
    empty_name.name = "";
    auto bad_dst = nat_rule(NatAction::Dnat, "any", "any", "1.2.3.4");
    bad_dst.dst_ports = "200-100";
    auto bad_translated = nat_rule(NatAction::Dnat, "any", "any", "1.2.3.4");
    bad_translated.dst_ports = "80";
    bad_translated.translated_ports = "x";

    // Unnamed rules are called 'rule-N', where N is their zero-based position in the list, so the
    // third rule is 'rule-2'. An empty name is kept as ''. The NoDnat rule has no translation and
    // fails only over pass, since exclusions need none.
    const struct {
        std::vector<NatRule> rules;
        const char* error;
    } cases[] = {
        {{ok, ok, no_translation}, "rule 'rule-2': translated is required"},
        {{named}, "rule 'keep-out': pass is not applicable to exclusions"},
        {{empty_name}, "rule '': translated is required"},
        {{bad_dst}, "rule 'rule-0': dst_ports: invalid range '200-100': start > end"},
        {{ok, bad_translated}, "rule 'rule-1': translated_ports: invalid port spec 'x'"},
    };
    for (const auto& c : cases) {
        const auto text = render_nat_rules(c.rules);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error().message, c.error);
    }
}

TEST(FloatingIps, OneBinatLinePerBinding) {
    FloatingIpData data;
    // Each binding lists the external address, then the internal one, then the interface. The
    // internal address becomes the source and the external one the target.
    data.bindings = {{"198.51.100.7", "10.0.0.7", "em0"}, {"198.51.100.8", "10.0.0.8", "em1"}};
    EXPECT_EQ(*render_floating_ips(data),
              "binat on em0 inet from 10.0.0.7 to any -> 198.51.100.7\n"
              "binat on em1 inet from 10.0.0.8 to any -> 198.51.100.8\n");
    EXPECT_EQ(*render_floating_ips(FloatingIpData{}), "");

    const NatRule r = binding_to_nat_rule({"198.51.100.7", "10.0.0.7", "em0"});
    EXPECT_EQ(r.action, NatAction::Binat);
    EXPECT_EQ(r.to, "any");
    EXPECT_FALSE(r.name || r.proto || r.dst_ports || r.translated_ports || r.firewall_match);
}

}  // namespace
}  // namespace zelkor::pf
