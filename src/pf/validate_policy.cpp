/*
 * Validates a policy in three steps: tables first, then the named services, then each rule. A
 * table must have a name token within pf's size limit and hold only IPv4 addresses or networks. A
 * named service must define at least one field only when some rule refers to it by name. Each rule
 * is checked for its label text and length, interfaces, a category allowed in the mode, note and
 * tag length, action, direction, source and destination, and its service: a known name or a valid
 * inline definition. All problems are collected in that order and joined by join_messages.
 */
#include <algorithm>

#include <fmt/format.h>

#include "pf/messages.hpp"
#include "pf/parse.hpp"
#include "pf/policy_text.hpp"
#include "pf/validate.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::pf {

namespace {

// Limit for notes and tag, counted in bytes.
constexpr std::size_t kMaxTextBytes = 1024;
// pf keeps a rule label and a table name in fixed buffers with their terminating NUL
// (PF_RULE_LABEL_SIZE 64, PF_TABLE_NAME_SIZE 32): pfctl refuses a longer text, after the deploy
// has begun.
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxTableNameBytes = 31;

bool is_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> list) {
    return value && std::find(list.begin(), list.end(), *value) != list.end();
}

// A rule label goes between double quotes in the rule text: no quote, backslash or control
// character (C0, DEL, C1) may end the string or the line early.
bool is_valid_rule_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Rejects C0 controls, DEL, the double quote and the backslash.
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
        // In UTF-8, the C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F.
        if (c == 0xc2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

bool category_allowed(Category category, PolicyValidationMode mode) {
    // Every other category is rejected in the given mode.
    if (mode == PolicyValidationMode::Deploy) return category == Category::SharedPre || category == Category::LocalGw;
    return category == Category::Emergency || category == Category::System;
}

std::string_view mode_text(PolicyValidationMode mode) {
    return mode == PolicyValidationMode::Deploy ? "deploy (only shared_pre/local_gw)"
                                                : "bootstrap (only emergency/system)";
}

void check_rule(const PolicyData& data, PolicyValidationMode mode, const PolicyRule& rule, const std::string& label,
                utils::ProblemList& out) {
    // The else makes an invalid name give only that message, without a length message as well.
    if (rule.name && !is_valid_rule_name(*rule.name)) {
        out.push_back(fmt::format("rule '{}': invalid name (label)", label));
    } else if (rule.name && rule.name->size() > kMaxLabelBytes) {
        out.push_back(fmt::format("rule '{}': name (label) too long (max {} bytes)", label, kMaxLabelBytes));
    }
    for (const auto& iface : rule.applied_to) {
        if (auto problem = interface_problem("applied_to interface", iface)) {
            out.push_back(fmt::format("rule '{}': {}", label, *problem));
        }
    }
    if (!category_allowed(rule.category, mode)) {
        out.push_back(fmt::format("rule '{}': category '{}' is not allowed in {}", label, wire_name(rule.category),
                                  mode_text(mode)));
    }
    if (rule.notes && rule.notes->size() > kMaxTextBytes) {
        out.push_back(fmt::format("rule '{}': {} too long (max {} bytes)", label, "notes", kMaxTextBytes));
    }
    if (rule.tag && rule.tag->size() > kMaxTextBytes) {
        out.push_back(fmt::format("rule '{}': {} too long (max {} bytes)", label, "tag", kMaxTextBytes));
    }
    // jump_to_application is a known action, but the L7 check below always reports it.
    const bool jump = rule.action == "jump_to_application";
    if (!jump && rule.action != "pass" && rule.action != "block" && rule.action != "reject") {
        out.push_back(fmt::format("rule '{}': unknown action '{}'", label, utils::shown_value(rule.action)));
    }
    // Non-empty profiles are reported even with a pass, block or reject action.
    if (jump || !rule.profiles.empty()) {
        out.push_back(
            fmt::format("rule '{}': L7 (profiles/jump_to_application) is not supported on T1 Gateway FW", label));
    }
    if (rule.direction != "in" && rule.direction != "out" && rule.direction != "in_out") {
        out.push_back(fmt::format("rule '{}': unknown direction '{}'", label, utils::shown_value(rule.direction)));
    }
    check_policy_address(label, "source", rule.source, data.tables, out);
    check_policy_address(label, "destination", rule.destination, data.tables, out);
    if (rule.service) {
        // A service is either a name, which must be a key of data.services, or an inline
        // definition, which is checked with must_define true so an empty inline service is an
        // error.
        if (const auto* name = rule.service->name()) {
            if (!data.services.contains(*name)) {
                out.push_back(fmt::format("rule '{}': unknown service '{}'", label, utils::shown_value(*name)));
            }
        } else {
            validate_service_def(fmt::format("rule '{}' inline service", label), *rule.service->inline_def(), true,
                                 out);
        }
    }
}

}  // namespace

void validate_service_def(std::string_view context, const ServiceDef& s, bool must_define,
                          utils::ProblemList& out) {
    // With no proto, the definition is empty only if all five other fields are unset too. When
    // proto is set, it is checked against the four known names instead.
    if (must_define && !s.proto) {
        if (s.src_ports.empty() && s.dst_ports.empty() && !s.icmp_type && !s.icmp_code && !s.protocol_number) {
            out.push_back(fmt::format(
                "{}: must define at least one field (proto/src_ports/dst_ports/icmp_type/icmp_code/protocol_number)",
                context));
        }
    } else if (s.proto && !is_one_of(s.proto, {"tcp", "udp", "icmp", "sctp"})) {
        out.push_back(
            fmt::format("{}: unknown proto '{}' (expected tcp/udp/icmp/sctp)", context, utils::shown_value(*s.proto)));
    }
    if (s.protocol_number && (*s.protocol_number < 1 || *s.protocol_number > 255)) {
        out.push_back(fmt::format("{}: protocol_number {} out of range 1..=255", context, *s.protocol_number));
    }
    // protocol_number set together with any other field is one error, on top of any range error
    // above.
    if (s.protocol_number &&
        (s.proto || !s.src_ports.empty() || !s.dst_ports.empty() || s.icmp_type || s.icmp_code)) {
        out.push_back(fmt::format(
            "{}: protocol_number is mutually exclusive with proto/src_ports/dst_ports/icmp_type/icmp_code", context));
    }
    // An unset proto fails is_one_of, so ports with no proto are reported, and so are ports with
    // proto "icmp".
    if ((!s.src_ports.empty() || !s.dst_ports.empty()) && !is_one_of(s.proto, {"tcp", "udp", "sctp"})) {
        out.push_back(fmt::format("{}: src_ports/dst_ports require proto tcp/udp/sctp", context));
    }
    if (s.icmp_type || s.icmp_code) {
        // An unset optional compares unequal to "icmp", so icmp fields without a proto are
        // reported too.
        if (s.proto != "icmp") out.push_back(fmt::format("{}: icmp_type/icmp_code require proto icmp", context));
        if (s.icmp_code && !s.icmp_type) out.push_back(fmt::format("{}: icmp_code requires icmp_type", context));
    }
    for (const auto* ports : {&s.src_ports, &s.dst_ports}) {
        for (const auto& item : *ports) {
            if (!is_policy_port_item(item)) {
                out.push_back(fmt::format("{}: invalid port '{}'", context, utils::shown_value(item)));
            }
        }
    }
}

void check_policy_address(std::string_view label, std::string_view field, std::string_view value,
                          const std::map<std::string, std::vector<std::string>>& tables,
                          utils::ProblemList& out) {
    // Trims, strips one leading '!', and trims again. "! any" passes, while "!!x" keeps its second
    // '!' and fails as an address.
    auto body = utils::trim(value);
    if (!body.empty() && body.front() == '!') body = utils::trim(body.substr(1));
    if (body == "any") return;
    // The text after '@' is looked up as an exact key, so "@" alone looks up the empty name.
    if (!body.empty() && body.front() == '@') {
        const auto table = body.substr(1);
        if (tables.find(std::string(table)) == tables.end()) {
            out.push_back(
                fmt::format("rule '{}': {} references unknown table '{}'", label, field, utils::shown_value(table)));
        }
        return;
    }
    if (!is_ipv4_or_cidr(body)) {
        out.push_back(fmt::format("rule '{}': {} invalid address '{}'", label, field, utils::shown_value(body)));
    }
}

// Inline services add no names.
std::set<std::string> collect_referenced_services(const std::vector<PolicyRule>& rules) {
    std::set<std::string> names;
    for (const auto& rule : rules) {
        if (rule.service) {
            if (const auto* name = rule.service->name()) names.insert(*name);
        }
    }
    return names;
}

std::optional<std::string> validate_policy(const PolicyData& data, PolicyValidationMode mode) {
    utils::ProblemList out;
    // std::map iteration gives table messages in name order.
    for (const auto& [name, addresses] : data.tables) {
        if (!is_name_token(name)) {
            out.push_back(fmt::format("table '{}': invalid table name", utils::shown_value(name)));
        } else if (name.size() > kMaxTableNameBytes) {
            out.push_back(fmt::format("table '{}': table name too long (max {} bytes)", utils::shown_value(name),
                                      kMaxTableNameBytes));
        }
        for (const auto& address : addresses) {
            if (!is_ipv4_or_cidr(address)) {
                out.push_back(fmt::format("table '{}': invalid CIDR/IP '{}'", utils::shown_value(name),
                                          utils::shown_value(address)));
            }
        }
    }
    // A name referenced here but missing from data.services is reported by check_rule, not by this
    // loop.
    const auto referenced = collect_referenced_services(data.rules);
    for (const auto& [name, service] : data.services) {
        validate_service_def(fmt::format("service '{}'", utils::shown_value(name)), service, referenced.contains(name),
                             out);
    }
    for (std::size_t i = 0; i < data.rules.size(); ++i) {
        check_rule(data, mode, data.rules[i], utils::shown_value(policy_rule_label(data.rules[i], i)), out);
    }
    return join_messages(out);
}

}  // namespace zelkor::pf
