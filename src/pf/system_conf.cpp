/*
 * Assembles the main pf rule set as text and writes it with write_rule_file. Both versions start
 * with the same head of options and scrub lines, then translation lines, then filter lines and
 * fixed anchor blocks, in the order pf.conf sections take. Version 2 renders a NatRule list as one
 * block through render_nat_rules and can fail there. Version 1 takes DeployData, keeps only the
 * NAT rules of scope "system" and the system firewall rules sorted by order, and places them
 * between its own two anchor blocks.
 */
#include "pf/system_conf.hpp"

#include <string_view>

#include "pf/legacy.hpp"
#include "pf/nat_text.hpp"
#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

namespace {

constexpr std::string_view kHead =
    "set skip on lo0\n"
    "scrub out all no-df max-mss 1452 fragment reassemble\n";

// pf applies the last matching rule unless one is quick. Anchors after "block drop all" can
// therefore still pass what it blocks, while those before it override it only with quick rules.
constexpr std::string_view kV2Anchors =
    "binat-anchor \"fip\"\n"
    "nat-anchor \"user\"\n"
    "binat-anchor \"user\"\n"
    "rdr-anchor \"user\"\n"
    "nat-anchor \"nat\"\n"
    "binat-anchor \"nat\"\n"
    "rdr-anchor \"nat\"\n"
    "nat-anchor \"lb\"\n"
    "rdr-anchor \"lb\"\n"
    "rdr-anchor \"waf\"\n"
    "rdr-anchor \"dns\"\n"
    "pass quick proto carp no state\n"
    "pass quick proto pfsync no state\n"
    "anchor \"emergency\"\n"
    "anchor \"system\"\n"
    "anchor \"shared_pre\"\n"
    "anchor \"local_gw\"\n"
    "anchor \"auto_service\"\n"
    "anchor \"tcp_strict\"\n"
    "block drop all\n"
    "anchor \"default\"\n"
    "anchor \"dns\"\n"
    "anchor \"dhcp\"\n"
    "anchor \"lb\"\n"
    "anchor \"waf\"\n";

constexpr std::string_view kV1TranslationAnchors =
    "nat-anchor \"user\"\n"
    "binat-anchor \"user\"\n"
    "rdr-anchor \"user\"\n"
    "nat-anchor \"lb\"\n"
    "rdr-anchor \"lb\"\n"
    "rdr-anchor \"dns\"\n";

constexpr std::string_view kV1FilterAnchors =
    "anchor \"user\"\n"
    "anchor \"dhcp\"\n"
    "anchor \"lb\"\n";

}  // namespace

Result<std::string> render_system_pf_conf_v2(const std::vector<NatRule>& nat_rules) {
    std::string text(kHead);
    // An empty list skips render_nat_rules, so this path cannot fail.
    if (!nat_rules.empty()) {
        auto nat = render_nat_rules(nat_rules);
        if (!nat) return fail(nat.error());
        text += *nat;
    }
    text += kV2Anchors;
    return text;
}

Result<std::string> write_system_pf_conf_v2(const std::vector<NatRule>& nat_rules, const std::string& path) {
    auto text = render_system_pf_conf_v2(nat_rules);
    // A render failure is returned unchanged and nothing is written.
    if (!text) return text;
    if (auto st = write_rule_file(path, *text); !st) return fail(st.error());
    log::info(kLogRules, "System PF config (v2) saved to: {}", path);
    return text;
}

std::string render_system_pf_conf_v1(const DeployData& rules) {
    std::string text(kHead);
    for (const auto& rule : rules.nat) {
        // Rules of any other scope are skipped, and a rule for which nat_rule_line gives nothing
        // is dropped without a message.
        if (rule.scope != "system") continue;
        if (auto line = nat_rule_line(rule)) {
            text += *line;
            text += '\n';
        }
    }
    text += kV1TranslationAnchors;
    auto fw = collect_system_fw_rules(rules.fw);
    // Each element is an (order, rule) pair; the lines come out in ascending sort_by_order order.
    sort_by_order(fw);
    for (const auto& [order, rule] : fw) {
        if (auto line = fw_rule_line(rule)) {
            text += *line;
            text += '\n';
        }
    }
    text += kV1FilterAnchors;
    return text;
}

Result<std::string> write_system_pf_conf_v1(const DeployData& rules, const std::string& path) {
    // Unlike version 2, the result holds the path, not the text.
    if (auto st = write_rule_file(path, render_system_pf_conf_v1(rules)); !st) return fail(st.error());
    log::info(kLogRules, "System PF config saved to: {}", path);
    return path;
}

}  // namespace zelkor::pf
