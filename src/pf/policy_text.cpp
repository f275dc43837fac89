/*
 * Renders the firewall policy as pf rule text. render_policy_category writes the policy's tables,
 * then one line per enabled rule of one category. Each line is built by append_rule, which
 * resolves the rule's service, maps its action and appends direction, log, interfaces, protocol,
 * addresses, ports, ICMP type, state options and a label. The default rule and the strict TCP rule
 * are separate texts for their own anchors.
 */
#include "pf/policy_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pf/nat_text.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::pf {

namespace {

constexpr std::string_view kTcpStrictRule = "block drop in log quick proto tcp from any to any flags /S\n";

// A service with protocol_number set still gets ports when its proto names one of these.
bool carries_ports(const std::optional<std::string>& proto) {
    return proto && (*proto == "tcp" || *proto == "udp" || *proto == "sctp");
}

void append_decimal(std::string& out, unsigned value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void append_tables(std::string& out, const PolicyData& policy) {
    for (const auto& [name, addresses] : policy.tables) {
        out += "table <";
        out += name;
        out += "> persist { ";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i > 0) out += ' ';
            out += addresses[i];
        }
        out += " }\n";
    }
}

// Action and service are checked before anything is appended, so a failing rule leaves out
// untouched.
Status append_rule(std::string& out, const PolicyData& policy, const PolicyRule& rule, std::size_t position) {
    std::string_view keyword;
    if (rule.action == "pass") {
        keyword = "pass";
    } else if (rule.action == "block") {
        keyword = "block drop";
    } else if (rule.action == "reject") {
        keyword = "block return";
    } else {
        return fail(fmt::format("unknown action '{}'", utils::shown_value(rule.action)));
    }

    // A named service must exist in policy.services, while an inline one is used as given; without
    // a service the rule has no proto, port or icmp-type clause.
    const ServiceDef* service = nullptr;
    if (rule.service) {
        if (const auto* name = rule.service->name()) {
            const auto it = policy.services.find(*name);
            if (it == policy.services.end()) {
                return fail(fmt::format("unknown service '{}'", utils::shown_value(*name)));
            }
            service = &it->second;
        } else {
            service = rule.service->inline_def();
        }
    }

    out += keyword;
    // Any other direction writes no keyword, so the rule is not limited to one direction.
    if (rule.direction == "in") {
        out += " in";
    } else if (rule.direction == "out") {
        out += " out";
    }
    if (rule.log) out += " log";
    out += " quick";
    if (!rule.applied_to.empty()) {
        out += " on {";
        for (const auto& iface : rule.applied_to) {
            out += ' ';
            out += iface;
        }
        out += " }";
    }
    // Every rule is limited to the inet (IPv4) address family.
    out += " inet";
    if (service) {
        // protocol_number wins over proto in the proto clause, but ports, ICMP and the tcp_strict
        // flags still follow proto.
        if (service->protocol_number) {
            out += " proto ";
            append_decimal(out, *service->protocol_number);
        } else if (service->proto) {
            out += " proto ";
            out += *service->proto;
        }
    }
    const bool ports = service && carries_ports(service->proto);
    out += " from ";
    out += render_pf_address(rule.source);
    if (ports && !service->src_ports.empty()) {
        out += " port ";
        out += render_port_list(service->src_ports);
    }
    out += " to ";
    out += render_pf_address(rule.destination);
    if (ports && !service->dst_ports.empty()) {
        out += " port ";
        out += render_port_list(service->dst_ports);
    }
    if (service && service->proto == "icmp" && service->icmp_type) {
        out += " icmp-type ";
        append_decimal(out, *service->icmp_type);
        if (service->icmp_code) {
            out += " code ";
            append_decimal(out, *service->icmp_code);
        }
    }
    // State options apply to pass rules only: stateless ones get no state, and with tcp_strict a
    // TCP service given by proto, not by number, gets flags S/SA keep state; the rest carry no
    // state option.
    if (rule.action == "pass") {
        if (!rule.stateful) {
            out += " no state";
        } else if (policy.tcp_strict && service && service->proto == "tcp" && !service->protocol_number) {
            out += " flags S/SA keep state";
        }
    }
    // The validation keeps double quotes, backslashes and control characters out of names.
    out += " label \"";
    // The position counts over the whole rule list, so an unnamed rule has the same label
    // whichever category text it lands in.
    out += policy_rule_label(rule, position);
    out += "\"\n";
    return {};
}

}  // namespace

std::string_view category_type_name(Category category) {
    switch (category) {
        case Category::Emergency: return "Emergency";
        case Category::System: return "System";
        case Category::SharedPre: return "SharedPre";
        case Category::LocalGw: return "LocalGw";
        case Category::AutoService: return "AutoService";
    }
    return "";
}

std::string policy_rule_label(const PolicyRule& rule, std::size_t position) {
    return rule.name ? *rule.name : fmt::format("rule-{}", position);
}

// Disabled rules count here, so a category whose rules are all disabled still yields its tables
// and no rules.
Result<std::string> render_policy_category(Category category, const PolicyData& policy) {
    const bool used = std::any_of(policy.rules.begin(), policy.rules.end(),
                                  [category](const PolicyRule& r) { return r.category == category; });
    if (!used) return std::string();

    std::string out;
    append_tables(out, policy);
    // i runs over all rules so labels use the global position; the first rule that fails to render
    // ends the category with that error.
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const PolicyRule& rule = policy.rules[i];
        if (rule.category != category || rule.disabled) continue;
        if (auto st = append_rule(out, policy, rule, i); !st) return fail(st.error());
    }
    return out;
}

std::string render_default_rule(const PolicyData& policy) {
    // default_log affects only block and reject; pass all never logs.
    const std::string_view log = policy.default_log ? " log" : "";
    switch (policy.default_policy) {
        case DefaultPolicy::Block: return fmt::format("block drop{} all", log);
        case DefaultPolicy::Reject: return fmt::format("block return{} all", log);
        case DefaultPolicy::Pass: return "pass all";
    }
    return "pass all";
}

std::string default_anchor_text(const PolicyData& policy) { return render_default_rule(policy) + "\n"; }

std::string tcp_strict_anchor_text(const PolicyData& policy) {
    return policy.tcp_strict ? std::string(kTcpStrictRule) : std::string();
}

}  // namespace zelkor::pf
