/*
 * Tests validate_nat_rules and validate_nat_data against exact message text. rule() builds a rule
 * that passes on its own; dnat() turns it into a tcp DNAT with ports. Each test changes a few
 * fields and compares the joined messages. Rules are labelled 'rule-N' by position unless a name
 * is set, and several problems on one rule come out in a fixed order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pf/validate.hpp"

namespace zelkor::pf {
namespace {

// Defaults to a translated address that passes, so callers pass nullopt or "any" only when the
// translated check is the point.
NatRule rule(NatAction action, std::optional<std::string> translated = "198.51.100.7") {
    NatRule r;
    r.action = action;
    r.iface = "em0";
    r.from = "10.0.0.0/24";
    r.to = "any";
    r.translated = std::move(translated);
    return r;
}

NatRule dnat(std::string dst, std::optional<std::string> translated_ports) {
    // DNAT needs a translated address, so the base rule is given one.
    auto r = rule(NatAction::Dnat, "10.0.0.5");
    r.proto = "tcp";
    r.dst_ports = std::move(dst);
    r.translated_ports = std::move(translated_ports);
    return r;
}

TEST(NatValidation, ValidListsGiveNothing) {
    auto with_ports = dnat("80-89", "8080-8089");
    // Bypass is accepted for DNAT here, while for NO_DNAT it is rejected in MessagesPerRule.
    with_ports.firewall_match = FirewallMatch::Bypass;
    auto single = dnat("80", "8080");
    auto no_dnat = rule(NatAction::NoDnat, std::nullopt);
    no_dnat.proto = "udp";
    no_dnat.dst_ports = "53";
    // MatchInternalAddress is the firewall_match NO_DNAT accepts.
    no_dnat.firewall_match = FirewallMatch::MatchInternalAddress;
    EXPECT_EQ(validate_nat_rules({}), std::nullopt);
    EXPECT_EQ(validate_nat_rules({rule(NatAction::Snat), rule(NatAction::Binat), with_ports, single, no_dnat}),
              std::nullopt);
    // validate_nat_data checks the same rules when they are wrapped in NatData.
    EXPECT_EQ(validate_nat_data(NatData{1, {rule(NatAction::Snat)}}), std::nullopt);
}

TEST(NatValidation, Addresses) {
    const struct {
        const char* value;
        bool ok;
    } cases[] = {
        {"any", true},          {"10.1.2.3", true},     {"10.0.0.0/8", true}, {"10.0.0.0/0", true},
        {"10.0.0.0/+8", true},  {"10.0.0.1/8", true},   {"ANY", false},       {"10.0.0.0/33", false},
        {"10.0.0.0/", false},   {"10.0.0.01", false},   {"fd00::1", false},   {" 10.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto r = rule(NatAction::Snat);
        r.from = c.value;
        r.to = c.value;
        const auto got = validate_nat_rules({r});
        if (c.ok) {
            EXPECT_EQ(got, std::nullopt) << c.value;
        } else {
            EXPECT_EQ(got, fmt::format("rule 'rule-0': from invalid address '{0}'; rule 'rule-0': to invalid address "
                                       "'{0}'",
                                       c.value));
        }
    }
}

TEST(NatValidation, MessagesPerRule) {
    auto snat_ports = rule(NatAction::Snat);
    snat_ports.proto = "tcp";
    snat_ports.dst_ports = "80";
    // Uppercase "TCP" is rejected, and the port check then treats the rule as having no valid
    // proto, so two messages follow.
    auto upper_proto = dnat("80", std::nullopt);
    upper_proto.proto = "TCP";
    auto no_snat_any = rule(NatAction::NoSnat, "any");
    auto translated_any = rule(NatAction::Binat, "any");
    // 80-90 spans 11 ports while 8080-8089 spans 10, so the widths differ.
    auto width = dnat("80-90", "8080-8089");
    auto lone_translated = dnat("80", "8080");
    // Translated ports with no destination ports to map from.
    lone_translated.dst_ports.reset();
    auto no_dnat_bypass = rule(NatAction::NoDnat, std::nullopt);
    no_dnat_bypass.firewall_match = FirewallMatch::Bypass;
    auto no_snat_external = rule(NatAction::NoSnat, std::nullopt);
    no_snat_external.firewall_match = FirewallMatch::MatchExternalAddress;
    auto snat_translated_ports = rule(NatAction::Snat);
    // This one field yields four messages: the proto, the action, the missing dst_ports and the
    // spec itself.
    snat_translated_ports.translated_ports = "x";
    // Port 0 is out of range, while "99999999999" is not read as a port spec at all.
    auto no_proto = dnat("0", "99999999999");
    no_proto.proto.reset();
    // Only the start > end error is reported; no width message follows for the single port "80".
    auto bad_order = dnat("90-80", "80");

    const struct {
        NatRule rule;
        const char* messages;
    } cases[] = {
        {rule(NatAction::Dnat, std::nullopt), "rule 'rule-0': translated is required for DNAT"},
        {no_snat_any, "rule 'rule-0': translated is not allowed for NO_SNAT"},
        {translated_any, "rule 'rule-0': translated invalid address 'any'"},
        {snat_ports, "rule 'rule-0': dst_ports is not allowed for SNAT (only DNAT/NO_DNAT)"},
        {upper_proto,
         "rule 'rule-0': unknown proto 'TCP' (expected tcp/udp/sctp); "
         "rule 'rule-0': dst_ports/translated_ports require proto tcp/udp/sctp"},
        {width, "rule 'rule-0': dst_ports '80-90' and translated_ports '8080-8089' must have equal width"},
        {lone_translated, "rule 'rule-0': translated_ports requires dst_ports"},
        {no_dnat_bypass, "rule 'rule-0': firewall_match MATCH_EXTERNAL_ADDRESS/BYPASS is not allowed for NO_DNAT"},
        {no_snat_external, "rule 'rule-0': firewall_match MATCH_EXTERNAL_ADDRESS/BYPASS is not allowed for NO_SNAT"},
        {snat_translated_ports,
         "rule 'rule-0': dst_ports/translated_ports require proto tcp/udp/sctp; "
         "rule 'rule-0': translated_ports is not allowed for SNAT (only DNAT); "
         "rule 'rule-0': translated_ports requires dst_ports; "
         "rule 'rule-0': translated_ports: invalid port spec 'x'"},
        {no_proto,
         "rule 'rule-0': dst_ports/translated_ports require proto tcp/udp/sctp; "
         "rule 'rule-0': dst_ports: port 0 out of range 1..=65535 in '0'; "
         "rule 'rule-0': translated_ports: invalid port spec '99999999999'"},
        {bad_order, "rule 'rule-0': dst_ports: invalid range '90-80': start > end"},
    };
    // One rule per case, so every label is 'rule-0'.
    for (const auto& c : cases) EXPECT_EQ(validate_nat_rules({c.rule}).value_or("<valid>"), c.messages);
}

TEST(NatValidation, LabelsAndOrderAcrossRules) {
    auto empty_iface = rule(NatAction::Snat);
    empty_iface.iface = "";
    auto blank_iface = rule(NatAction::Snat);
    blank_iface.iface = "em 0";
    auto named = rule(NatAction::Dnat, std::nullopt);
    // A name that is set replaces the index label even when it is empty, so the fourth rule is
    // labelled '' rather than 'rule-3'.
    named.name = "";
    // A trailing newline makes the interface invalid; its message comes before the translated one.
    named.iface = "em0\n";
    EXPECT_EQ(validate_nat_rules({empty_iface, blank_iface, rule(NatAction::Snat), named}),
              "rule 'rule-0': invalid interface ''; rule 'rule-1': invalid interface 'em 0'; "
              "rule '': invalid interface 'em0\n'; rule '': translated is required for DNAT");
    auto longest = rule(NatAction::Snat);
    // "vtnet0.12345678" is exactly 15 bytes and passes; the next one is 16.
    longest.iface = "vtnet0.12345678";
    auto too_long = rule(NatAction::Snat);
    too_long.iface = "vtnet0.123456789";
    EXPECT_EQ(validate_nat_rules({longest, too_long}), "rule 'rule-1': iface 'vtnet0.123456789' too long (max 15 bytes)");
}

}  // namespace
}  // namespace zelkor::pf
