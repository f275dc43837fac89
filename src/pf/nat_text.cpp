/*
 * Turns validated NAT records and floating-IP bindings into pf rule text, and renders the address
 * and port items that policy rule lines embed. render_nat_rules builds each line in a fixed order:
 * keyword, optional "pass", interface and family, protocol, endpoints, destination ports, then the
 * translation target for actions that translate. render_floating_ips maps every binding to a binat
 * NatRule and goes through the same path. The first rule whose combination has no pf form ends the
 * render with a message naming that rule by its label.
 */
#include "pf/nat_text.hpp"

#include <fmt/format.h>

#include "pf/parse.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::pf {

namespace {

// Exclusions keep the "no" prefix pf expects before the keyword; the "nat" after the switch is
// reached only for a value outside the named enumerators.
std::string_view nat_keyword(NatAction action) {
    switch (action) {
        case NatAction::Snat: return "nat";
        case NatAction::Dnat: return "rdr";
        case NatAction::Binat: return "binat";
        case NatAction::NoSnat: return "no nat";
        case NatAction::NoDnat: return "no rdr";
    }
    return "nat";
}

// Exclusion rules take neither "pass" nor a translation target; render_nat_rules checks this
// twice.
bool is_exclusion(NatAction action) { return action == NatAction::NoSnat || action == NatAction::NoDnat; }

std::string_view default_route_as_any(std::string_view address) {
    return address == "0.0.0.0/0" ? std::string_view("any") : address;
}

// Appends " port N" or " port N:M".
Status append_ports(std::string& line, const std::string& label, std::string_view field, const std::string& spec) {
    // The spec uses parse_port_range's hyphen syntax while pf wants a colon: "443" appends " port
    // 443", "8000-8010" appends " port 8000:8010".
    auto range = parse_port_range(spec);
    if (!range) return fail(fmt::format("rule '{}': {}: {}", label, field, range.error()));
    if (range->start == range->end) {
        fmt::format_to(std::back_inserter(line), " port {}", range->start);
    } else {
        fmt::format_to(std::back_inserter(line), " port {}:{}", range->start, range->end);
    }
    return {};
}

}  // namespace

// Example: " ! @blocked " trims to "! @blocked", the '!' is dropped and the rest trimmed to
// "@blocked", which becomes "<blocked>", returned as "! <blocked>". Only a leading '@' turns into
// table brackets.
std::string render_pf_address(std::string_view address) {
    auto body = utils::trim(address);
    bool negated = false;
    if (!body.empty() && body.front() == '!') {
        negated = true;
        body = utils::trim(body.substr(1));
    }
    std::string text;
    if (!body.empty() && body.front() == '@') {
        text.reserve(body.size() + 1);
        text += '<';
        text += body.substr(1);
        text += '>';
    } else {
        text = body;
    }
    return negated ? "! " + text : text;
}

// Only the first hyphen is replaced: "1000-2000" gives "1000:2000".
std::string render_port_item(std::string_view item) {
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return std::string(item);
    std::string text(item);
    text[dash] = ':';
    return text;
}

// Example: ["22", "80-90"] gives "{ 22 80:90 }"; a single ["443"] gives "443" with no braces.
std::string render_port_list(const std::vector<std::string>& items) {
    if (items.size() == 1) return render_port_item(items.front());
    std::string text = "{";
    for (const auto& item : items) {
        text += ' ';
        text += render_port_item(item);
    }
    text += " }";
    return text;
}

// `position` is the zero-based index used by render_nat_rules, so an unnamed first rule is
// "rule-0".
std::string nat_rule_label(const NatRule& rule, std::size_t position) {
    return rule.name ? *rule.name : fmt::format("rule-{}", position);
}

Result<std::string> render_nat_rules(const std::vector<NatRule>& rules) {
    std::string out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const NatRule& rule = rules[i];
        // The label is quoted in every error below, so it goes through shown_value like other
        // request text.
        const std::string label = utils::shown_value(nat_rule_label(rule, i));
        std::string line(nat_keyword(rule.action));
        // Both MatchExternalAddress and Bypass add " pass"; any other firewall_match adds nothing.
        if (rule.firewall_match == FirewallMatch::MatchExternalAddress || rule.firewall_match == FirewallMatch::Bypass) {
            if (is_exclusion(rule.action)) {
                return fail(fmt::format("rule '{}': pass is not applicable to exclusions", label));
            }
            line += " pass";
        }
        fmt::format_to(std::back_inserter(line), " on {} inet", rule.iface);
        if (rule.proto) fmt::format_to(std::back_inserter(line), " proto {}", *rule.proto);
        fmt::format_to(std::back_inserter(line), " from {} to {}", default_route_as_any(rule.from),
                       default_route_as_any(rule.to));
        if (rule.dst_ports) {
            if (auto st = append_ports(line, label, "dst_ports", *rule.dst_ports); !st) return fail(st.error());
        }
        if (!is_exclusion(rule.action)) {
            // A translating action without a target fails, e.g. an unnamed third Snat rule gives
            // "rule 'rule-2': translated is required".
            if (!rule.translated) return fail(fmt::format("rule '{}': translated is required", label));
            fmt::format_to(std::back_inserter(line), " -> {}", *rule.translated);
            if (rule.translated_ports) {
                if (auto st = append_ports(line, label, "translated_ports", *rule.translated_ports); !st) {
                    return fail(st.error());
                }
            }
        }
        // Text accumulates only in `out`; any failure returns the error, so a partial rule set is
        // never returned.
        out += line;
        out += '\n';
    }
    return out;
}

// The binding becomes a binat rule from its private address to "any", translated to its public
// address; it has no name, so its label is "rule-N" by binding index, and other fields keep
// NatRule's defaults.
NatRule binding_to_nat_rule(const FloatingIpBinding& binding) {
    NatRule rule;
    rule.action = NatAction::Binat;
    rule.iface = binding.iface;
    rule.from = binding.private_ip;
    rule.to = "any";
    rule.translated = binding.public_ip;
    return rule;
}

Result<std::string> render_floating_ips(const FloatingIpData& data) {
    std::vector<NatRule> rules;
    rules.reserve(data.bindings.size());
    for (const auto& binding : data.bindings) rules.push_back(binding_to_nat_rule(binding));
    return render_nat_rules(rules);
}

}  // namespace zelkor::pf
