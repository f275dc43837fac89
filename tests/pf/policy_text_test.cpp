/*
 * Checks the text of policy anchors: one pf line per rule, the table definitions that come before
 * the rules in a category, and the default and tcp_strict anchors. line_of wraps a single rule in
 * a policy so each token of a rule line can be compared on its own. The category tests cover which
 * tables and rules a category's text includes, and which faulty rule ends rendering.
 */
#include "pf/policy_text.hpp"

#include <gtest/gtest.h>

#include "policy_builders.hpp"

namespace zelkor::pf {
namespace {

using fixtures::inline_service;
using fixtures::named_service;
using fixtures::policy_rule;
using fixtures::service;

// One rule line of category shared_pre in a policy with `tcp_strict`, without the table lines.
std::string line_of(PolicyRule rule, bool tcp_strict = false, std::map<std::string, ServiceDef> services = {}) {
    PolicyData p;
    p.tcp_strict = tcp_strict;
    p.services = std::move(services);
    rule.category = Category::SharedPre;
    // A rule without a name gets 'r' here, so the label in every expected line is 'r' unless the
    // case names the rule.
    rule.name = rule.name.value_or("r");
    p.rules = {rule};
    auto text = render_policy_category(Category::SharedPre, p);
    // Errors are turned into text, so a failing case shows the error message in the mismatch.
    return text ? *text : "ERROR " + text.error().message;
}

TEST(PolicyRuleLine, TokensInOrder) {
    auto web = policy_rule(Category::SharedPre, "pass", "in");
    web.name = "web";
    web.applied_to = {"em1"};
    web.destination = "@servers";
    web.service = inline_service(service("tcp", {"80", "443"}));

    auto full = policy_rule(Category::SharedPre, "block", "out");
    full.log = true;
    full.applied_to = {"em0", "em1.100"};
    full.source = " !10.0.0.0/8 ";
    full.destination = "!@bad";
    auto svc = service("udp", {"53"});
    svc.src_ports = {"1024-65535"};
    full.service = inline_service(svc);

    // 'reject' becomes 'block return', and 'in_out' leaves the direction out of the line.
    auto icmp = policy_rule(Category::SharedPre, "reject", "in_out");
    auto echo = service("icmp");
    echo.icmp_type = 8;
    echo.icmp_code = 0;
    icmp.service = inline_service(echo);

    auto icmp_code_only = policy_rule(Category::SharedPre);
    auto code_only = service("icmp");
    code_only.icmp_code = 3;
    // An icmp code without a type is dropped from the line.
    icmp_code_only.service = inline_service(code_only);

    auto gre = policy_rule(Category::SharedPre);
    ServiceDef by_number;
    by_number.protocol_number = 47;
    by_number.proto = "tcp";  // the number wins for proto; ports look at proto, the state keyword at both
    by_number.dst_ports = {"22"};
    gre.service = inline_service(by_number);

    auto stateless = policy_rule(Category::SharedPre);
    stateless.stateful = false;
    stateless.service = inline_service(service("tcp"));

    auto udp = policy_rule(Category::SharedPre);
    udp.service = inline_service(service("udp"));

    auto named = policy_rule(Category::SharedPre);
    named.service = named_service("ssh");

    // Tokens come in a fixed order: action, direction, log, quick, the interfaces (in braces even
    // when there is one), inet, proto, the source and its ports, the destination and its ports,
    // icmp type and code, the state part, then the label. Here 'flags S/SA keep state' comes from
    // stateful tcp services with tcp_strict on. The stateless tcp rule gets 'no state', and udp
    // gets no state keyword.
    const struct {
        PolicyRule rule;
        bool tcp_strict;
        const char* line;
    } cases[] = {
        {web, true,
         "pass in quick on { em1 } inet proto tcp from any to <servers> port { 80 443 } flags S/SA keep state label "
         "\"web\"\n"},
        {web, false, "pass in quick on { em1 } inet proto tcp from any to <servers> port { 80 443 } label \"web\"\n"},
        {full, true,
         "block drop out log quick on { em0 em1.100 } inet proto udp from ! 10.0.0.0/8 port 1024:65535 to ! <bad> "
         "port 53 label \"r\"\n"},
        {icmp, true, "block return quick inet proto icmp from any to any icmp-type 8 code 0 label \"r\"\n"},
        {icmp_code_only, true, "pass in quick inet proto icmp from any to any label \"r\"\n"},
        {gre, true, "pass in quick inet proto 47 from any to any port 22 label \"r\"\n"},
        {stateless, true, "pass in quick inet proto tcp from any to any no state label \"r\"\n"},
        {udp, true, "pass in quick inet proto udp from any to any label \"r\"\n"},
        {named, true, "pass in quick inet proto tcp from any to any port 22 flags S/SA keep state label \"r\"\n"},
        {policy_rule(Category::SharedPre, "pass", "out"), true, "pass out quick inet from any to any label \"r\"\n"},
    };
    for (const auto& c : cases) {
        // Every case gets the same services map, in which the named 'ssh' reference resolves to
        // tcp port 22.
        EXPECT_EQ(line_of(c.rule, c.tcp_strict, {{"ssh", service("tcp", {"22"})}}), c.line);
    }
}

TEST(PolicyRuleLine, ProtocolNumberWithoutProtoHasNoPortsOrState) {
    auto r = policy_rule(Category::SharedPre);
    ServiceDef s;
    s.protocol_number = 47;
    r.service = inline_service(s);
    EXPECT_EQ(line_of(r, true), "pass in quick inet proto 47 from any to any label \"r\"\n");
}

TEST(PolicyCategory, TablesThenEnabledRulesOfTheCategory) {
    PolicyData p;
    // Tables are sorted by byte value, so the upper-case 'Beta' comes before 'alpha'. An empty
    // table still prints its braces, with two blanks between them.
    p.tables = {{"zeta", {"10.0.0.1", "10.0.0.2/31"}}, {"alpha", {}}, {"Beta", {"192.0.2.1"}}};
    auto other = policy_rule(Category::LocalGw);
    auto disabled = policy_rule(Category::SharedPre, "bogus");
    disabled.disabled = true;
    auto first = policy_rule(Category::SharedPre, "block");
    auto second = policy_rule(Category::SharedPre);
    second.name = "";
    // Rules of other categories and disabled rules are skipped, and the disabled rule's bogus
    // action is never checked. Default labels number rules by their position in the whole list, so
    // the fifth rule is 'rule-4'. An empty name gives an empty label.
    p.rules = {other, other, disabled, other, first, second};

    EXPECT_EQ(*render_policy_category(Category::SharedPre, p),
              "table <Beta> persist { 192.0.2.1 }\n"
              "table <alpha> persist {  }\n"
              "table <zeta> persist { 10.0.0.1 10.0.0.2/31 }\n"
              "block drop in quick inet from any to any label \"rule-4\"\n"
              "pass in quick inet from any to any label \"\"\n");
    // No rule of the category: no tables either.
    EXPECT_EQ(*render_policy_category(Category::Emergency, p), "");
}

TEST(PolicyCategory, OnlyDisabledRulesGiveTablesAlone) {
    PolicyData p;
    p.tables = {{"t", {"10.0.0.1"}}};
    auto r = policy_rule(Category::System);
    r.disabled = true;
    p.rules = {r};
    // A disabled rule still marks the category as present, so its tables are written even though
    // no rule line follows.
    EXPECT_EQ(*render_policy_category(Category::System, p), "table <t> persist { 10.0.0.1 }\n");
}

TEST(PolicyCategory, FaultsOfTheCategoryOnly) {
    PolicyData p;
    // Actions are case-sensitive. The first faulty rule of the rendered category, in list order,
    // decides the error, and a faulty rule of another category is ignored until its own category
    // is rendered.
    auto foreign = policy_rule(Category::LocalGw, "Pass");
    auto unknown_service = policy_rule(Category::SharedPre);
    unknown_service.service = named_service("nope");
    auto bad_action = policy_rule(Category::SharedPre, "Pass");
    p.rules = {foreign, unknown_service, bad_action};
    EXPECT_EQ(render_policy_category(Category::SharedPre, p).error().message, "unknown service 'nope'");
    p.rules = {foreign, bad_action, unknown_service};
    EXPECT_EQ(render_policy_category(Category::SharedPre, p).error().message, "unknown action 'Pass'");
    p.rules = {foreign};
    EXPECT_EQ(render_policy_category(Category::LocalGw, p).error().message, "unknown action 'Pass'");
}

TEST(PolicyMainAnchors, DefaultAndTcpStrictTexts) {
    const struct {
        DefaultPolicy policy;
        bool log;
        const char* text;
    } cases[] = {
        {DefaultPolicy::Block, false, "block drop all"},
        {DefaultPolicy::Block, true, "block drop log all"},
        {DefaultPolicy::Reject, false, "block return all"},
        {DefaultPolicy::Reject, true, "block return log all"},
        {DefaultPolicy::Pass, true, "pass all"},
        {DefaultPolicy::Pass, false, "pass all"},
    };
    for (const auto& c : cases) {
        PolicyData p;
        p.default_policy = c.policy;
        p.default_log = c.log;
        EXPECT_EQ(render_default_rule(p), c.text);
        EXPECT_EQ(default_anchor_text(p), std::string(c.text) + "\n");
    }

    PolicyData strict;
    strict.tcp_strict = true;
    EXPECT_EQ(tcp_strict_anchor_text(strict), "block drop in log quick proto tcp from any to any flags /S\n");
    EXPECT_EQ(tcp_strict_anchor_text(strict).size(), 59u);
    // With tcp_strict off, the text is empty rather than a bare newline.
    EXPECT_EQ(tcp_strict_anchor_text(PolicyData{}), "");
}

}  // namespace
}  // namespace zelkor::pf
