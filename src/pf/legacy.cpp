/*
 * Turns contract v1 filter and NAT records into pf rule lines, writes the user rule file and
 * checks the records before that text is built. validate_legacy_rules runs a LegacyChecker over
 * every NAT rule, then every filter rule, gathering each problem under a label that names the
 * rule. render_user_rules emits NAT lines of non-"system" scope, then the user filter rules sorted
 * by their numeric keys, and write_user_rules stores that text under a name made from the prefix
 * and incarnation. Rule lines copy field texts as they are, so the check has to pass first.
 */
#include "pf/legacy.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "pf/messages.hpp"
#include "pf/parse.hpp"
#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::pf {

namespace {

std::string_view any_for_default_route(std::string_view address) {
    return address == "0.0.0.0/0" ? std::string_view("any") : address;
}

// The protocols for which rdr and no rdr lines get port clauses.
bool is_port_proto(std::string_view proto) { return proto == "tcp" || proto == "udp" || proto == "sctp"; }

// With system true only scope "system" is taken; with false every other scope is, including
// unknown ones. A key that does not parse as an unsigned value up to the uint32 maximum drops its
// rule. Output keeps the map's iteration order.
OrderedFwRules collect_fw_rules(const FwRuleMap& fw, bool system) {
    OrderedFwRules out;
    for (const auto& [key, rule] : fw) {
        if ((rule.scope == "system") != system) continue;
        const auto order = utils::parse_unsigned(key, std::numeric_limits<std::uint32_t>::max());
        if (!order) continue;
        out.emplace_back(static_cast<std::uint32_t>(*order), rule);
    }
    return out;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The accepted values of each checked field; comparison is exact, so "Pass" or "TCP" are refused.
constexpr std::array<std::string_view, 3> kFwActions = {"pass", "block", "reject"};
constexpr std::array<std::string_view, 2> kDirections = {"in", "out"};
constexpr std::array<std::string_view, 4> kFwProtos = {"tcp", "udp", "icmp", "sctp"};
constexpr std::array<std::string_view, 5> kNatActions = {"NAT", "RDR", "biNAT", "NO_NAT", "NO_RDR"};
constexpr std::array<std::string_view, 5> kNatProtos = {"ip", "tcp", "udp", "icmp", "sctp"};
constexpr std::array<std::string_view, 2> kScopes = {"user", "system"};

bool is_rule_address(std::string_view address) { return address == "any" || is_ipv4_or_cidr(address); }

// label_ is reset at the start of each fw or nat call, so every message added during that call
// names its rule, e.g. "fw rule '10': unknown direction 'up' (expected in/out)". Problems
// accumulate across calls; nothing stops at the first.
class LegacyChecker {
public:
    void fw(const std::string& key, const FwRuleData& rule) {
        label_ = fmt::format("fw rule '{}'", utils::shown_value(key));
        if (!one_of(rule.action, kFwActions)) {
            add("unknown action '{}' (expected pass/block/reject)", utils::shown_value(rule.action));
        }
        if (!one_of(rule.direction, kDirections)) {
            add("unknown direction '{}' (expected in/out)", utils::shown_value(rule.direction));
        }
        iface(rule.iface);
        address("from", rule.from);
        address("to", rule.to);
        // An empty proto is a rule for every protocol, as if none were given.
        if (rule.proto && !rule.proto->empty() && !one_of(*rule.proto, kFwProtos)) {
            add("unknown proto '{}' (expected tcp/udp/icmp/sctp)", utils::shown_value(*rule.proto));
        }
        scope(rule.scope);
    }

    // position is the zero-based index in the NAT vector, so the first rule is reported as "nat
    // rule 0".
    void nat(std::size_t position, const NatRuleData& rule) {
        label_ = fmt::format("nat rule {}", position);
        if (!one_of(rule.action, kNatActions)) {
            add("unknown action '{}' (expected NAT/RDR/biNAT/NO_NAT/NO_RDR)", utils::shown_value(rule.action));
        }
        iface(rule.iface);
        address("from", rule.from);
        address("to", rule.to);
        // nat_at and proto reach the text only for these actions.
        if ((rule.action == "NAT" || rule.action == "biNAT" || rule.action == "RDR") && !is_ipv4_or_cidr(rule.nat_at)) {
            add("nat_at invalid address '{}'", utils::shown_value(rule.nat_at));
        }
        // An absent proto is not checked: nat_rule_line renders it as "ip".
        if ((rule.action == "RDR" || rule.action == "NO_RDR") && rule.proto && !one_of(*rule.proto, kNatProtos)) {
            add("unknown proto '{}' (expected ip/tcp/udp/icmp/sctp)", utils::shown_value(*rule.proto));
        }
        scope(rule.scope);
    }

    std::optional<std::string> result() const { return join_messages(messages_); }

private:
    // Every message goes through here, getting the current label_ as its prefix.
    template <class... A>
    void add(fmt::format_string<A...> f, A&&... args) {
        messages_.add([&] { return label_ + ": " + fmt::format(f, std::forward<A>(args)...); });
    }
    void iface(const std::string& name) {
        if (!utils::validate_interface_name(name)) add("invalid interface '{}'", utils::shown_value(name));
    }
    void address(std::string_view field, const std::string& value) {
        if (!is_rule_address(value)) add("{} invalid address '{}'", field, utils::shown_value(value));
    }
    void scope(const std::string& value) {
        if (!one_of(value, kScopes)) add("unknown scope '{}' (expected user/system)", utils::shown_value(value));
    }

    std::string label_;
    utils::ProblemList messages_;
};

}  // namespace

std::optional<std::string> fw_rule_line(const FwRuleData& rule) {
    std::string_view keyword;
    if (rule.action == "pass") {
        keyword = "pass";
    } else if (rule.action == "block") {
        keyword = "block drop";
    } else if (rule.action == "reject") {
        keyword = "block return";
    } else {
        log::warn(kLogRules, "Unsupported action: {}", rule.action);
        return std::nullopt;
    }
    // A pass rule never gets "log", whatever its log value; block and reject get it for any value
    // of 1 or more.
    const bool logged = rule.action != "pass" && rule.log && *rule.log >= 1;
    std::string line = fmt::format("{} {}{} on {}", keyword, rule.direction, logged ? " log" : "", rule.iface);
    if (rule.proto && !rule.proto->empty()) fmt::format_to(std::back_inserter(line), " proto {}", *rule.proto);
    fmt::format_to(std::back_inserter(line), " from {} to {}", any_for_default_route(rule.from),
                   any_for_default_route(rule.to));
    // The port clause needs a nonzero port and proto exactly tcp or udp; sctp and icmp rules get
    // no port even when one is set.
    if (rule.rule_dst_port && *rule.rule_dst_port != 0 && rule.proto && (*rule.proto == "tcp" || *rule.proto == "udp")) {
        fmt::format_to(std::back_inserter(line), " port {}", *rule.rule_dst_port);
    }
    // Only pass lines carry a state clause; block lines end after the address or port.
    if (rule.action == "pass") line += rule.stateful ? " keep state" : " no state";
    return line;
}

std::optional<std::string> nat_rule_line(const NatRuleData& rule) {
    const auto from = any_for_default_route(rule.from);
    const auto to = any_for_default_route(rule.to);
    const std::string_view proto = rule.proto ? std::string_view(*rule.proto) : std::string_view("ip");
    const unsigned dst_port = rule.dst_port.value_or(0);
    const unsigned nat_port = rule.nat_port.value_or(0);

    // NAT and biNAT lines ignore proto and both ports.
    if (rule.action == "NAT" || rule.action == "biNAT") {
        return fmt::format("{} on {} from {} to {} -> {}", rule.action == "NAT" ? "nat" : "binat", rule.iface, from,
                           to, rule.nat_at);
    }
    if (rule.action == "NO_NAT") return fmt::format("no nat on {} from {} to {}", rule.iface, from, to);
    if (rule.action == "RDR") {
        // "ip" yields an inet rdr with no proto or port clause; icmp falls to the last form, with
        // proto but no ports.
        if (proto == "ip") return fmt::format("rdr on {} inet from {} to {} -> {}", rule.iface, from, to, rule.nat_at);
        if (is_port_proto(proto)) {
            return fmt::format("rdr on {} proto {} from {} to {} port {} -> {} port {}", rule.iface, proto, from, to,
                               dst_port, rule.nat_at, nat_port);
        }
        return fmt::format("rdr on {} proto {} from {} to {} -> {}", rule.iface, proto, from, to, rule.nat_at);
    }
    if (rule.action == "NO_RDR") {
        if (proto == "ip") return fmt::format("no rdr on {} inet from {} to {}", rule.iface, from, to);
        if (is_port_proto(proto)) {
            return fmt::format("no rdr on {} proto {} from {} to {} port {}", rule.iface, proto, from, to, dst_port);
        }
        return fmt::format("no rdr on {} proto {} from {} to {}", rule.iface, proto, from, to);
    }
    log::warn(kLogRules, "Unsupported action: {}", rule.action);
    return std::nullopt;
}

OrderedFwRules collect_user_fw_rules(const FwRuleMap& fw) { return collect_fw_rules(fw, false); }

OrderedFwRules collect_system_fw_rules(const FwRuleMap& fw) { return collect_fw_rules(fw, true); }

// Equal order numbers keep their collected order, so the output is repeatable for a given map.
void sort_by_order(OrderedFwRules& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// NAT rules of any scope but "system" are written, the same split collect_user_fw_rules applies to
// filter rules. A rule whose line cannot be built is left out silently here, having been warned
// of.
std::string render_user_rules(const DeployData& rules) {
    std::string text;
    for (const auto& rule : rules.nat) {
        if (rule.scope == "system") continue;
        if (auto line = nat_rule_line(rule)) {
            text += *line;
            text += '\n';
        }
    }
    auto fw = collect_user_fw_rules(rules.fw);
    sort_by_order(fw);
    for (const auto& [order, rule] : fw) {
        if (auto line = fw_rule_line(rule)) {
            text += *line;
            text += '\n';
        }
    }
    return text;
}

// Example: prefix "/var/pf/user" and incarnation 7 give "/var/pf/user_7.conf"; the name is
// returned only after the write succeeded.
Result<std::string> write_user_rules(const DeployData& rules, const std::string& prefix) {
    const std::string file = fmt::format("{}_{}.conf", prefix, rules.incarnation);
    if (auto st = write_rule_file(file, render_user_rules(rules)); !st) return fail(st.error());
    log::info(kLogRules, "User PF config saved to: {}", file);
    return file;
}

// NAT problems come before filter problems in the joined text.
std::optional<std::string> validate_legacy_rules(const std::vector<NatRuleData>& nat, const FwRuleMap& fw) {
    LegacyChecker checker;
    for (std::size_t i = 0; i < nat.size(); ++i) checker.nat(i, nat[i]);
    for (const auto& [key, rule] : fw) checker.fw(key, rule);
    return checker.result();
}

std::optional<std::string> validate_legacy_rules(const DeployData& rules) {
    return validate_legacy_rules(rules.nat, rules.fw);
}

}  // namespace zelkor::pf
