/*
 * Tests validate_policy and validate_service_def against exact message text. check joins the
 * messages or returns "<valid>", in Deploy mode unless told otherwise. with_rule supplies a table
 * named "servers" so that "@servers" references resolve. The tests cover which categories each
 * mode allows, per-field rule checks, address syntax in source and destination, table names and
 * entries, byte limits with truncated long values in messages, service definitions, and the order
 * messages take across a whole policy.
 */
#include <gtest/gtest.h>

#include "pf/validate.hpp"
#include "policy_builders.hpp"

namespace zelkor::pf {
namespace {

using fixtures::inline_service;
using fixtures::named_service;
using fixtures::policy_rule;
using fixtures::service;

std::string check(const PolicyData& p, PolicyValidationMode mode = PolicyValidationMode::Deploy) {
    return validate_policy(p, mode).value_or("<valid>");
}

PolicyData with_rule(PolicyRule r) {
    PolicyData p;
    // The one table every with_rule policy has, so only unknown table references fail.
    p.tables = {{"servers", {"10.0.0.1"}}};
    p.rules = {std::move(r)};
    return p;
}

TEST(PolicyValidation, EmptyPolicyIsValidInBothModes) {
    EXPECT_EQ(check(PolicyData{}, PolicyValidationMode::Deploy), "<valid>");
    EXPECT_EQ(check(PolicyData{}, PolicyValidationMode::Bootstrap), "<valid>");
}

// Deploy allows only shared_pre and local_gw, Bootstrap only emergency and system; auto_service
// passes neither.
TEST(PolicyValidation, CategoriesByMode) {
    const struct {
        Category category;
        const char* deploy;
        const char* bootstrap;
    } cases[] = {
        {Category::SharedPre, "<valid>",
         "rule 'rule-0': category 'shared_pre' is not allowed in bootstrap (only emergency/system)"},
        {Category::LocalGw, "<valid>",
         "rule 'rule-0': category 'local_gw' is not allowed in bootstrap (only emergency/system)"},
        {Category::Emergency, "rule 'rule-0': category 'emergency' is not allowed in deploy (only shared_pre/local_gw)",
         "<valid>"},
        {Category::System, "rule 'rule-0': category 'system' is not allowed in deploy (only shared_pre/local_gw)",
         "<valid>"},
        {Category::AutoService,
         "rule 'rule-0': category 'auto_service' is not allowed in deploy (only shared_pre/local_gw)",
         "rule 'rule-0': category 'auto_service' is not allowed in bootstrap (only emergency/system)"},
    };
    for (const auto& c : cases) {
        const auto p = with_rule(policy_rule(c.category));
        EXPECT_EQ(check(p, PolicyValidationMode::Deploy), c.deploy);
        EXPECT_EQ(check(p, PolicyValidationMode::Bootstrap), c.bootstrap);
    }
}

TEST(PolicyValidation, RuleFields) {
    // Starts from a LocalGw rule, which Deploy mode accepts, so only the changed field can produce
    // a message.
    auto r = [](auto change) {
        auto rule = policy_rule(Category::LocalGw);
        change(rule);
        return rule;
    };
    // Names reject quote, backslash, tab, DEL and the multi-byte sequence in the "c1" case, but
    // accept other non-ASCII text, single quotes and the empty string. An applied_to interface may
    // be up to 15 bytes, so "ix0_vlan_100_bis" at 16 fails. A quoted value of 100 bytes is shown
    // whole, while one of 200 bytes is cut to 128 plus "...[72 more bytes]". Action and direction
    // are matched case-sensitively, and a disabled rule is still checked.
    const struct {
        PolicyRule rule;
        std::string messages;
    } cases[] = {
        {r([](auto& x) { x.name = "web \"x\""; }), "rule 'web \"x\"': invalid name (label)"},
        {r([](auto& x) { x.name = "a\\b"; }), "rule 'a\\b': invalid name (label)"},
        {r([](auto& x) { x.name = "tab\there"; }), "rule 'tab\there': invalid name (label)"},
        {r([](auto& x) { x.name = "del\x7f"; }), "rule 'del\x7f': invalid name (label)"},
        {r([](auto& x) { x.name = "c1\xc2\x85"; }), "rule 'c1\xc2\x85': invalid name (label)"},
        {r([](auto& x) { x.name = "Grüße 'ok' é\xc2\xa0"; }), "<valid>"},
        {r([](auto& x) { x.name = ""; }), "<valid>"},
        {r([](auto& x) { x.applied_to = {"em0", "", "em 1", "vlan.5"}; }),
         "rule 'rule-0': invalid interface ''; rule 'rule-0': invalid interface 'em 1'"},
        {r([](auto& x) { x.applied_to = {"vlan.1234567890", "igb0.4094.10001", "ix0_vlan_100_bis"}; }),
         "rule 'rule-0': applied_to interface 'ix0_vlan_100_bis' too long (max 15 bytes)"},
        {r([](auto& x) { x.applied_to = {std::string(100, 'e')}; }),
         "rule 'rule-0': applied_to interface '" + std::string(100, 'e') + "' too long (max 15 bytes)"},
        {r([](auto& x) { x.applied_to = {std::string(200, 'e')}; }),
         "rule 'rule-0': applied_to interface '" + std::string(128, 'e') + "...[72 more bytes]' too long (max 15 bytes)"},
        {r([](auto& x) { x.notes = std::string(1024, 'n'); }), "<valid>"},
        {r([](auto& x) { x.notes = std::string(1025, 'n'); }), "rule 'rule-0': notes too long (max 1024 bytes)"},
        {r([](auto& x) {
             // 600 characters of two bytes each come to 1200 bytes, so the 1024 limit is counted
             // in bytes, not characters.
             x.notes = "";
             for (int i = 0; i < 600; ++i) *x.notes += "é";
         }),
         "rule 'rule-0': notes too long (max 1024 bytes)"},
        {r([](auto& x) { x.tag = std::string(2000, 't'); }), "rule 'rule-0': tag too long (max 1024 bytes)"},
        {r([](auto& x) { x.action = "jump_to_application"; }),
         "rule 'rule-0': L7 (profiles/jump_to_application) is not supported on T1 Gateway FW"},
        {r([](auto& x) {
             // The unknown action is reported before the L7 message that the profiles trigger.
             x.action = "allow";
             x.profiles = {"http"};
         }),
         "rule 'rule-0': unknown action 'allow'; "
         "rule 'rule-0': L7 (profiles/jump_to_application) is not supported on T1 Gateway FW"},
        {r([](auto& x) { x.action = "Pass"; }), "rule 'rule-0': unknown action 'Pass'"},
        {r([](auto& x) { x.direction = "inout"; }), "rule 'rule-0': unknown direction 'inout'"},
        {r([](auto& x) { x.direction = "in_out"; }), "<valid>"},
        {r([](auto& x) { x.service = named_service("web"); }), "rule 'rule-0': unknown service 'web'"},
        {r([](auto& x) { x.service = inline_service(ServiceDef{}); }),
         "rule 'rule-0' inline service: must define at least one field "
         "(proto/src_ports/dst_ports/icmp_type/icmp_code/protocol_number)"},
        {r([](auto& x) { x.disabled = true; x.action = "nope"; }), "rule 'rule-0': unknown action 'nope'"},
    };
    // Every rule goes through Deploy mode with the "servers" table present.
    for (const auto& c : cases) EXPECT_EQ(check(with_rule(c.rule)), c.messages);
}

TEST(PolicyValidation, Addresses) {
    const struct {
        const char* value;
        const char* message;  // for the source; nullptr when accepted
    } cases[] = {
        {"any", nullptr},
        {"!any", nullptr},
        {" 10.0.0.0/24 ", nullptr},
        {"!10.1.1.1", nullptr},
        {" ! 10.1.1.1", nullptr},
        {"@servers", nullptr},
        {"!@servers", nullptr},
        {"@web", "rule 'rule-0': source references unknown table 'web'"},
        {"@ servers", "rule 'rule-0': source references unknown table ' servers'"},
        {"", "rule 'rule-0': source invalid address ''"},
        {"   ", "rule 'rule-0': source invalid address ''"},
        {"10.0.0.0/33", "rule 'rule-0': source invalid address '10.0.0.0/33'"},
        {"ANY", "rule 'rule-0': source invalid address 'ANY'"},
        {"!!10.0.0.1", "rule 'rule-0': source invalid address '!10.0.0.1'"},
        {"10.0.0.1\npass all", "rule 'rule-0': source invalid address '10.0.0.1\npass all'"},
    };
    // Each value is tried as the source and then as the destination; the second run expects the
    // same message with "source" replaced by "destination".
    for (const auto& c : cases) {
        auto rule = policy_rule(Category::SharedPre);
        rule.source = c.value;
        EXPECT_EQ(check(with_rule(rule)), c.message ? c.message : "<valid>") << c.value;
        rule.source = "any";
        rule.destination = c.value;
        std::string want = c.message ? c.message : "<valid>";
        if (c.message) want.replace(want.find("source"), 6, "destination");
        EXPECT_EQ(check(with_rule(rule)), want) << c.value;
    }
}

TEST(PolicyValidation, Tables) {
    PolicyData p;
    // Table entries are stricter than rule addresses: "!", "any", a leading space and an "@"
    // reference are all rejected. Messages follow table-name order ('', 'bad name', 'web'), a
    // table's name check comes before its entries, and an empty entry list is fine.
    p.tables = {{"ok", {"10.0.0.1", "10.0.0.0/8"}},
                {"bad name", {}},
                {"", {"!10.0.0.1", "any", " 10.0.0.2"}},
                {"web", {"10.0.0.1", "@ok", "10.0.0.0/8"}}};
    EXPECT_EQ(check(p),
              "table '': invalid table name; table '': invalid CIDR/IP '!10.0.0.1'; table '': invalid CIDR/IP 'any'; "
              "table '': invalid CIDR/IP ' 10.0.0.2'; table 'bad name': invalid table name; "
              "table 'web': invalid CIDR/IP '@ok'");
}

// A label or table name longer than pf keeps would fail pfctl in the middle of a deploy.
TEST(PolicyValidation, LabelAndTableNameBounds) {
    // Labels may be 63 bytes and table names 31 bytes.
    const std::string label63(63, 'l');
    const std::string table31(31, 't');
    struct Case {
        std::string label;
        std::string table;
        std::string want;
    };
    // 60 ASCII bytes plus a two-byte sequence plus one more byte makes exactly 63. A 1<<20-byte
    // value is quoted as its first 128 bytes plus "...[1048448 more bytes]" (1048576 - 128).
    const Case cases[] = {
        {label63, table31, "<valid>"},
        {std::string(60, 'l') + "\xc3\xa9\x61", table31, "<valid>"},
        {label63 + "l", table31, "rule '" + label63 + "l': name (label) too long (max 63 bytes)"},
        {std::string(1 << 20, 'l'), table31,
         "rule '" + std::string(128, 'l') + "...[1048448 more bytes]': name (label) too long (max 63 bytes)"},
        {label63, table31 + "t", "table '" + table31 + "t': table name too long (max 31 bytes)"},
        {label63, std::string(1 << 20, 't'),
         "table '" + std::string(128, 't') + "...[1048448 more bytes]': table name too long (max 31 bytes)"},
    };
    for (const auto& c : cases) {
        auto rule = policy_rule(Category::LocalGw);
        rule.name = c.label;
        // The destination refers to the table, so the table's name is checked both in the table
        // list and as a rule reference.
        rule.destination = "@" + c.table;
        PolicyData p;
        p.tables = {{c.table, {"10.0.0.1"}}};
        p.rules = {rule};
        EXPECT_EQ(check(p), c.want);
    }
}

TEST(PolicyValidation, Services) {
    auto svc = [](auto change) {
        ServiceDef s;
        change(s);
        return s;
    };
    // Every bad port is listed: a trailing space, 0 and a reversed range. protocol_number must be
    // 1..255 and excludes every other field. icmp_type and icmp_code need proto icmp, and a code
    // needs a type.
    const struct {
        ServiceDef service;
        const char* messages;  // with the context "c"
    } cases[] = {
        {svc([](auto& s) { s.proto = "tcp"; s.dst_ports = {"80", "8000-8080", "443 ", "0", "90-80"}; }),
         "c: invalid port '443 '; c: invalid port '0'; c: invalid port '90-80'"},
        {svc([](auto& s) { s.proto = "gre"; }), "c: unknown proto 'gre' (expected tcp/udp/icmp/sctp)"},
        {svc([](auto& s) { s.protocol_number = 0; }), "c: protocol_number 0 out of range 1..=255"},
        {svc([](auto& s) { s.protocol_number = 256; }), "c: protocol_number 256 out of range 1..=255"},
        {svc([](auto& s) { s.protocol_number = 47; }), "<valid>"},
        {svc([](auto& s) { s.protocol_number = 47; s.proto = "tcp"; }),
         "c: protocol_number is mutually exclusive with proto/src_ports/dst_ports/icmp_type/icmp_code"},
        {svc([](auto& s) { s.protocol_number = 47; s.icmp_code = 1; }),
         "c: protocol_number is mutually exclusive with proto/src_ports/dst_ports/icmp_type/icmp_code; "
         "c: icmp_type/icmp_code require proto icmp; c: icmp_code requires icmp_type"},
        {svc([](auto& s) { s.src_ports = {"22"}; }), "c: src_ports/dst_ports require proto tcp/udp/sctp"},
        {svc([](auto& s) { s.proto = "icmp"; s.dst_ports = {"22"}; }),
         "c: src_ports/dst_ports require proto tcp/udp/sctp"},
        {svc([](auto& s) { s.proto = "icmp"; s.icmp_code = 3; }), "c: icmp_code requires icmp_type"},
        {svc([](auto& s) { s.proto = "tcp"; s.icmp_type = 8; }), "c: icmp_type/icmp_code require proto icmp"},
        {svc([](auto& s) { s.proto = "icmp"; s.icmp_type = 8; s.icmp_code = 0; }), "<valid>"},
        {svc([](auto& s) { s.proto = "sctp"; s.src_ports = {"1-65535"}; }), "<valid>"},
    };
    for (const auto& c : cases) {
        utils::ProblemList out;
        validate_service_def("c", c.service, true, out);
        std::string joined;
        // Joined with "; ", the same way validate_policy's messages read.
        for (const auto& m : out) joined += (joined.empty() ? "" : "; ") + m;
        EXPECT_EQ(out.empty() ? "<valid>" : joined, c.messages);
    }
}

TEST(PolicyValidation, EmptyNamedServiceOnlyWhenReferenced) {
    PolicyData p;
    // An empty service that no rule references passes, while the malformed one is reported whether
    // referenced or not.
    p.services = {{"empty", ServiceDef{}}, {"bad", service("TCP")}};
    EXPECT_EQ(check(p), "service 'bad': unknown proto 'TCP' (expected tcp/udp/icmp/sctp)");
    // The referencing rule is disabled and in a category Deploy rejects; Bootstrap mode is used so
    // only service messages appear.
    auto other_category = policy_rule(Category::Emergency);  // referencing counts whatever the category
    other_category.service = named_service("empty");
    other_category.disabled = true;
    p.rules = {other_category};
    EXPECT_EQ(check(p, PolicyValidationMode::Bootstrap),
              "service 'bad': unknown proto 'TCP' (expected tcp/udp/icmp/sctp); service 'empty': must define at "
              "least one field (proto/src_ports/dst_ports/icmp_type/icmp_code/protocol_number)");
    // The disabled rule's reference is still collected.
    EXPECT_EQ(collect_referenced_services(p.rules), std::set<std::string>{"empty"});
}

TEST(PolicyValidation, OrderTablesServicesRulesAndLabels) {
    PolicyData p;
    p.tables = {{"z", {"x"}}, {"a", {"y"}}};
    p.services = {{"s", service("tcp", {"0"})}};
    auto first = policy_rule(Category::SharedPre, "bad");
    first.name = "one";
    auto third = policy_rule(Category::SharedPre, "pass", "sideways");
    third.source = "@missing";
    p.rules = {first, policy_rule(Category::LocalGw), third};
    // Tables come first in name order ('a' before 'z'), then services, then rules in list order.
    // Within a rule, action comes before direction before source, and the table is quoted without
    // its "@".
    EXPECT_EQ(check(p),
              "table 'a': invalid CIDR/IP 'y'; table 'z': invalid CIDR/IP 'x'; service 's': invalid port '0'; "
              "rule 'one': unknown action 'bad'; rule 'rule-2': unknown direction 'sideways'; "
              "rule 'rule-2': source references unknown table 'missing'");
}

}  // namespace
}  // namespace zelkor::pf
