/*
 * Checks each NAT rule on its own and collects every problem under the rule's label from
 * nat_rule_label, then joins them. Snat, Dnat and Binat are the translating actions. They require
 * a translated address; every other action must not have one. Port fields need proto tcp, udp or
 * sctp. dst_ports is allowed only for Dnat and NoDnat, and translated_ports only for Dnat,
 * together with dst_ports of equal width. The firewall_match modes MatchExternalAddress and Bypass
 * are accepted only on translating actions.
 */
#include <fmt/format.h>

#include "pf/messages.hpp"
#include "pf/nat_text.hpp"
#include "pf/parse.hpp"
#include "pf/validate.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::pf {

namespace {

// An unset proto counts as having no port protocol.
bool has_port_proto(const std::optional<std::string>& proto) {
    return proto && (*proto == "tcp" || *proto == "udp" || *proto == "sctp");
}

void check_nat_rule(const NatRule& rule, const std::string& label, utils::ProblemList& out) {
    const auto action = wire_name(rule.action);
    const bool translating =
        rule.action == NatAction::Snat || rule.action == NatAction::Dnat || rule.action == NatAction::Binat;

    if (auto problem = interface_problem("iface", rule.iface)) {
        out.push_back(fmt::format("rule '{}': {}", label, *problem));
    }
    // "any" must match exactly; anything else must be an IPv4 address or CIDR.
    if (rule.from != "any" && !is_ipv4_or_cidr(rule.from)) {
        out.push_back(fmt::format("rule '{}': {} invalid address '{}'", label, "from", utils::shown_value(rule.from)));
    }
    if (rule.to != "any" && !is_ipv4_or_cidr(rule.to)) {
        out.push_back(fmt::format("rule '{}': {} invalid address '{}'", label, "to", utils::shown_value(rule.to)));
    }
    if (translating) {
        if (!rule.translated) {
            out.push_back(fmt::format("rule '{}': translated is required for {}", label, action));
        } else if (!is_ipv4_or_cidr(*rule.translated)) {
            out.push_back(
                fmt::format("rule '{}': translated invalid address '{}'", label, utils::shown_value(*rule.translated)));
        }
    } else if (rule.translated) {
        out.push_back(fmt::format("rule '{}': translated is not allowed for {}", label, action));
    }
    // Only a set but unknown proto is reported here; an unset proto is caught by the port checks
    // below.
    if (rule.proto && !has_port_proto(rule.proto)) {
        out.push_back(fmt::format("rule '{}': unknown proto '{}' (expected tcp/udp/sctp)", label,
                                  utils::shown_value(*rule.proto)));
    }
    // A rule with ports and a bad proto gets both the unknown-proto message and this one.
    if (rule.dst_ports || rule.translated_ports) {
        if (!has_port_proto(rule.proto)) {
            out.push_back(fmt::format("rule '{}': dst_ports/translated_ports require proto tcp/udp/sctp", label));
        }
        if (rule.dst_ports && rule.action != NatAction::Dnat && rule.action != NatAction::NoDnat) {
            out.push_back(
                fmt::format("rule '{}': dst_ports is not allowed for {} (only DNAT/NO_DNAT)", label, action));
        }
    }
    if (rule.translated_ports) {
        if (rule.action != NatAction::Dnat) {
            out.push_back(fmt::format("rule '{}': translated_ports is not allowed for {} (only DNAT)", label, action));
        }
        if (!rule.dst_ports) out.push_back(fmt::format("rule '{}': translated_ports requires dst_ports", label));
    }
    // The ranges are kept only when parsing succeeds, so a parse error never also produces a width
    // message.
    std::optional<PortRange> dst;
    std::optional<PortRange> translated;
    if (rule.dst_ports) {
        auto r = parse_port_range(*rule.dst_ports);
        if (r) {
            dst = *r;
        } else {
            out.push_back(fmt::format("rule '{}': dst_ports: {}", label, r.error()));
        }
    }
    if (rule.translated_ports) {
        auto r = parse_port_range(*rule.translated_ports);
        if (r) {
            translated = *r;
        } else {
            out.push_back(fmt::format("rule '{}': translated_ports: {}", label, r.error()));
        }
    }
    // Widths compare as end minus start. For example, 80-89 (width 9) against 8080-8090 (width 10)
    // is reported.
    if (dst && translated && dst->end - dst->start != translated->end - translated->start) {
        out.push_back(fmt::format("rule '{}': dst_ports '{}' and translated_ports '{}' must have equal width", label,
                                  utils::shown_value(*rule.dst_ports), utils::shown_value(*rule.translated_ports)));
    }
    if (!translating && (rule.firewall_match == FirewallMatch::MatchExternalAddress ||
                         rule.firewall_match == FirewallMatch::Bypass)) {
        out.push_back(fmt::format(
            "rule '{}': firewall_match MATCH_EXTERNAL_ADDRESS/BYPASS is not allowed for {}", label, action));
    }
}

}  // namespace

std::optional<std::string> validate_nat_rules(const std::vector<NatRule>& rules) {
    utils::ProblemList messages;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // The label goes through shown_value once, and every message for the rule uses that shown
        // form.
        check_nat_rule(rules[i], utils::shown_value(nat_rule_label(rules[i], i)), messages);
    }
    return join_messages(messages);
}

std::optional<std::string> validate_nat_data(const NatData& data) { return validate_nat_rules(data.rules); }

}  // namespace zelkor::pf
