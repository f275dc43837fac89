/*
 * Checks that the pf record readers turn JSON into PolicyData, PolicyRule, NatData, NatRule,
 * FloatingIpData and the legacy rule records, and that each failure yields one exact error text.
 * Most cases go through error_of with a reader and JSON text, and compare the returned string,
 * where "<ok>" stands for success. Each record type here can be read from an object or from a
 * positional array. An array may stop once only defaulted fields remain, and is refused when it is
 * longer than the field list. Because nlohmann::json keeps object keys sorted, the reader meets
 * fields in byte order, and that order decides which of several faults gets reported.
 */
#include "pf/records.hpp"

#include <gtest/gtest.h>

#include "../support/read_both_ways.hpp"

namespace zelkor::pf {
namespace {

// nlohmann::json::parse throws on malformed text, so every input here is well-formed JSON, and the
// faults under test are all in shape or value.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

using zelkor::testing::error_of;

// The readers of the request road, taking the params as a value or as text.
constexpr auto kPolicyData = [](const auto& v) { return deserialize_policy_data(v); };
// These generic lambdas, like kPolicyData above, give each reader one callable that error_of can
// invoke with whichever form it passes, value or text.
constexpr auto kNatData = [](const auto& v) { return deserialize_nat_data(v); };
constexpr auto kFloatingIpData = [](const auto& v) { return deserialize_floating_ip_data(v); };

// One reader case: the JSON input and the exact text expected back, which is "<ok>" when reading
// must succeed.
struct Case {
    const char* json;
    const char* error;
};

// The fourteen PolicyRule field names in order. The count matches the "with 14 elements" of the
// array form, and an unknown key lists all of them.
const char* const kRuleNames =
    "one of `name`, `action`, `direction`, `applied_to`, `source`, `destination`, `service`, `log`, `stateful`, "
    "`category`, `disabled`, `notes`, `tag`, `profiles`";

// ---- PolicyData ----

TEST(PolicyData, MinimalFormsTakeDefaults) {
    // Both forms must give the same record. The array [5, "block"] supplies only the first two of
    // seven fields and the rest take defaults, just as the keys left out of the object do.
    for (const char* text : {R"({"incarnation": 5, "default_policy": "block"})", R"([5, "block"])"}) {
        auto p = deserialize_policy_data(J(text));
        ASSERT_TRUE(p) << p.error();
        PolicyData expected;
        expected.incarnation = 5;
        expected.default_policy = DefaultPolicy::Block;
        EXPECT_EQ(*p, expected) << text;
        // Spelled out because `expected` is itself a default PolicyData, so a change to these
        // defaults would still compare equal above.
        EXPECT_TRUE(p->default_log);
        EXPECT_FALSE(p->tcp_strict);
    }
    // The short array form maps the string "pass" to the enum as well.
    EXPECT_EQ(deserialize_policy_data(J(R"([5, "pass"])"))->default_policy, DefaultPolicy::Pass);
}

TEST(PolicyData, ShapeAndFieldErrors) {
    // Array lengths of 0 or 1 lack a required field and name the full count of 7, while 8 overruns
    // and asks for fewer. The integer incarnation must fit u64, so -5 and 5.0 fail. default_policy
    // takes a bare string or a one-key map whose value must be null.
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct PolicyData"},
        {"true", "invalid type: boolean `true`, expected struct PolicyData"},
        {"[]", "invalid length 0, expected struct PolicyData with 7 elements"},
        {"[5]", "invalid length 1, expected struct PolicyData with 7 elements"},
        {R"([5, "block", true, false, {}, {}, [], 0])", "invalid length 8, expected fewer elements in array"},
        {"{}", "missing field `incarnation`"},
        {R"({"default_policy": "block"})", "missing field `incarnation`"},
        {R"({"incarnation": 1})", "missing field `default_policy`"},
        {R"({"incarnation": 1, "default_policy": "block", "extra": 1})",
         "unknown field `extra`, expected one of `incarnation`, `default_policy`, `default_log`, `tcp_strict`, "
         "`tables`, `services`, `rules`"},
        {R"({"incarnation": 1, "default_policy": "block", "default_log": null})",
         "invalid type: null, expected a boolean"},
        {R"({"incarnation": -5, "default_policy": "block"})", "invalid value: integer `-5`, expected u64"},
        {R"({"incarnation": 5.0, "default_policy": "block"})", "invalid type: floating point `5.0`, expected u64"},
        // default_policy in its string-or-map forms
        {R"({"incarnation": 1, "default_policy": {"pass": null}})", "<ok>"},
        {R"({"incarnation": 1, "default_policy": {"pass": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"incarnation": 1, "default_policy": {}})", "invalid value: map, expected map with a single key"},
        {R"({"incarnation": 1, "default_policy": 5})", "invalid type: integer `5`, expected string or map"},
        {R"({"incarnation": 1, "default_policy": "allow"})",
         "unknown variant `allow`, expected one of `block`, `reject`, `pass`"},
        // tables
        {R"({"incarnation": 1, "default_policy": "block", "tables": {"t": ["10.0.0.1", 1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"incarnation": 1, "default_policy": "block", "tables": []})", "invalid type: sequence, expected a map"},
        // services entries report their own faults
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": {"icmp_type": 300}}})",
         "invalid value: integer `300`, expected u8"},
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": {"src_ports": null}}})",
         "invalid type: null, expected a sequence"},
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": {"protocol_number": 70000}}})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": {"protocol_number": 6.0}}})",
         "invalid type: floating point `6.0`, expected u16"},
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": "tcp"}})",
         "invalid type: string \"tcp\", expected struct ServiceDef"},
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": {"port": 1}}})",
         "unknown field `port`, expected one of `proto`, `src_ports`, `dst_ports`, `icmp_type`, `icmp_code`, "
         "`protocol_number`"},
        {R"({"incarnation": 1, "default_policy": "block", "services": {"s": [null, [], [], 1, 2, 3, 4]}})",
         "invalid length 7, expected fewer elements in array"},
        {R"({"incarnation": 1, "default_policy": "block", "rules": [7]})",
         "invalid type: integer `7`, expected struct PolicyRule"},
        {R"({"incarnation": 1, "default_policy": "block", "rules": null})", "invalid type: null, expected a sequence"},
    };
    // error_of hands back the reader's error text, so each comparison is on the exact message.
    for (const auto& c : cases) EXPECT_EQ(error_of(kPolicyData, c.json), c.error) << c.json;
}

// When several keys are bad, the reported one is the first in byte order, not in the text. In
// {"tcp_strict": 1, "tables": 1}, "tables" sorts first because 'a' < 'c', so the map error wins.
// Likewise default_policy comes before incarnation, and default_log comes before default_policy.
TEST(PolicyData, KeysInByteOrderDecideWhichFaultIsReported) {
    // default_log < default_policy < incarnation < rules < services < tables < tcp_strict
    const Case cases[] = {
        {R"({"tcp_strict": 1, "tables": 1})", "invalid type: integer `1`, expected a map"},
        {R"({"incarnation": "x", "default_policy": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"default_log": 1, "default_policy": 1})", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kPolicyData, c.json), c.error) << c.json;
}

// Table and service maps come back ordered by key, whatever order the input used.
TEST(PolicyData, MapsAreKeptInByteOrder) {
    auto p = deserialize_policy_data(
        J(R"({"incarnation": 1, "default_policy": "block", "tables": {"b": [], "a": ["10.0.0.0/8"]},
              "services": {"web": {"proto": "tcp", "dst_ports": ["80", "443"]}, "dns": {}}})"));
    ASSERT_TRUE(p) << p.error();
    // "a" sorts before "b" though written second, and b's empty list is kept rather than dropped.
    EXPECT_EQ(p->tables.begin()->first, "a");
    EXPECT_TRUE(p->tables.at("b").empty());
    // "dns" sorts ahead of "web", and its empty object reads as a service with every field
    // defaulted.
    EXPECT_EQ(p->services.begin()->first, "dns");
    EXPECT_EQ(p->services.at("web").dst_ports, (std::vector<std::string>{"80", "443"}));
}

// ---- PolicyRule ----

std::string rule_error(const std::string& rule) {
    // The rule is placed inside a minimal valid policy, so any error comes from the rule itself.
    const auto text = R"({"incarnation": 1, "default_policy": "block", "rules": [)" + rule + "]}";
    auto p = deserialize_policy_data(J(text.c_str()));
    // Follows the "<ok>" convention of Case, so rule cases share the table form.
    return p ? std::string("<ok>") : p.error();
}

// A failed read is recorded by EXPECT_TRUE, but the test goes on. Returning an empty PolicyRule
// then lets the caller's comparisons fail, where at() on an empty list would throw.
PolicyRule read_rule(const std::string& rule) {
    const auto text = R"({"incarnation": 1, "default_policy": "block", "rules": [)" + rule + "]}";
    auto p = deserialize_policy_data(J(text.c_str()));
    EXPECT_TRUE(p) << p.error();
    return p ? p->rules.at(0) : PolicyRule{};
}

// Only the four required fields are given. Everything else must match a default PolicyRule, and
// stateful true, category LocalGw and no service are checked outright.
TEST(PolicyRule, MinimalObjectTakesDefaults) {
    const auto r = read_rule(R"({"action": "pass", "direction": "in", "source": "any", "destination": "any"})");
    PolicyRule expected;
    expected.action = "pass";
    expected.direction = "in";
    expected.source = "any";
    expected.destination = "any";
    EXPECT_EQ(r, expected);
    EXPECT_TRUE(r.stateful);
    EXPECT_EQ(r.category, Category::LocalGw);
    EXPECT_FALSE(r.service);
}

TEST(PolicyRule, Errors) {
    // The unknown-field text appends the whole name list, so it is built at run time and kept
    // alive for the c_str() used in the table.
    const std::string unknown = std::string("unknown field `port`, expected ") + kRuleNames;
    // Key order decides again: with action 1 and tag 2 the action error comes first, and a type
    // error in tag beats the missing source. In array form the first missing required slot is
    // named. [null] lacks action at index 1. Three elements would stop at applied_to, which
    // defaults, so source at index 4 is named. Five elements lack destination at index 5, so six
    // is the shortest array that reads.
    const Case cases[] = {
        {R"({"action": "pass", "direction": "in", "destination": "any"})", "missing field `source`"},
        {R"({"direction": "in", "destination": "any"})", "missing field `action`"},
        {R"({"action": "pass", "direction": "in", "source": "a", "destination": "b", "port": 1})", unknown.c_str()},
        {R"({"action": 1, "tag": 2})", "invalid type: integer `1`, expected a string"},
        {R"({"action": "pass", "direction": "in", "destination": "any", "tag": 2})",
         "invalid type: integer `2`, expected a string"},
        {R"({"action": "pass", "direction": "in", "source": "a", "destination": "b", "category": null})",
         "invalid type: null, expected string or map"},
        {R"({"action": "pass", "direction": "in", "source": "a", "destination": "b", "category": "global"})",
         "unknown variant `global`, expected one of `emergency`, `system`, `shared_pre`, `local_gw`, `auto_service`"},
        // array form: the defaulted applied_to is passed over, so the position is that of source
        {R"(["r1", "pass", "in"])", "invalid length 4, expected struct PolicyRule with 14 elements"},
        {R"([null])", "invalid length 1, expected struct PolicyRule with 14 elements"},
        {R"(["r", "pass", "in", [], "a"])", "invalid length 5, expected struct PolicyRule with 14 elements"},
        {R"(["r", "pass", "in", [], "a", "b"])", "<ok>"},
        {R"(["r", "pass", "in", [], "a", "b", null, false, true, "local_gw", false, null, null, [], 1])",
         "invalid length 15, expected fewer elements in array"},
    };
    // Each rule text goes through rule_error, so the "<ok>" case passes through the same
    // comparison.
    for (const auto& c : cases) EXPECT_EQ(rule_error(c.json), c.error) << c.json;
}

TEST(PolicyRule, CategoryAndServiceForms) {
    const std::string base = R"("action": "pass", "direction": "in", "source": "a", "destination": "b")";
    // Category is read from its lower-case underscored string, here "system".
    EXPECT_EQ(read_rule("{" + base + R"(, "category": "system"})").category, Category::System);

    // A bare string is taken as a reference to a named service, with no check here that such a
    // service exists.
    const auto named = read_rule("{" + base + R"(, "service": "nowhere"})");
    ASSERT_TRUE(named.service);
    ASSERT_TRUE(named.service->name());
    EXPECT_EQ(*named.service->name(), "nowhere");

    // An explicit null means no service, the same as leaving the key out.
    EXPECT_FALSE(read_rule("{" + base + R"(, "service": null})").service);

    const auto inline_def = read_rule("{" + base + R"(, "service": {"proto": "tcp", "dst_ports": ["22"]}})");
    ASSERT_TRUE(inline_def.service && inline_def.service->inline_def());
    EXPECT_EQ(inline_def.service->inline_def()->proto, "tcp");
    EXPECT_EQ(inline_def.service->inline_def()->dst_ports, std::vector<std::string>{"22"});

    // An empty object is an inline definition with all defaults, not an absent service.
    const auto empty = read_rule("{" + base + R"(, "service": {}})");
    ASSERT_TRUE(empty.service && empty.service->inline_def());
    EXPECT_EQ(*empty.service->inline_def(), ServiceDef{});

    // The array form fills ServiceDef by position, with proto first.
    const auto array_def = read_rule("{" + base + R"(, "service": ["udp"]})");
    ASSERT_TRUE(array_def.service && array_def.service->inline_def());
    EXPECT_EQ(array_def.service->inline_def()->proto, "udp");

    // Any fault of an inline definition becomes the one untagged text.
    for (const char* service : {R"({"port": 1})", R"({"icmp_type": 300})", R"({"src_ports": "80"})", "5", "true",
                                R"([null, [], [], 1, 2, 3, 4])"}) {
        // The six inputs are an unknown key, an out-of-range u8, a string where a list is wanted,
        // a bare number, a boolean and an overlong array. Each one gives the same fixed text, so
        // the detail of the inner fault is not visible.
        EXPECT_EQ(rule_error("{" + base + R"(, "service": )" + service + "}"),
                  "data did not match any variant of untagged enum ServiceRef")
            << service;
    }
}

// ---- NAT ----

TEST(NatData, ReadsAndSkipsUnknownKeys) {
    // Only incarnation is needed, and rules defaults to an empty list.
    auto minimal = deserialize_nat_data(J(R"({"incarnation": 3})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->incarnation, 3u);
    EXPECT_TRUE(minimal->rules.empty());

    // Unlike PolicyData, NatData passes over keys it does not know, so this reads equal to the
    // minimal form.
    auto extra = deserialize_nat_data(J(R"({"incarnation": 3, "whatever": {"x": [1]}})"));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(*extra, *minimal);

    // The rule's unknown comment key is skipped too, even with a number as its value, and every
    // field not given stays at its default.
    auto rule = deserialize_nat_data(J(
        R"({"incarnation": 1, "rules": [{"action": "SNAT", "iface": "wan0", "from": "10.0.0.0/8", "to": "any",
            "comment": 5}]})"));
    ASSERT_TRUE(rule) << rule.error();
    NatRule expected;
    expected.action = NatAction::Snat;
    expected.iface = "wan0";
    expected.from = "10.0.0.0/8";
    expected.to = "any";
    EXPECT_EQ(rule->rules.at(0), expected);
}

TEST(NatData, Errors) {
    // The array form names 2 elements even when incarnation is missing, and three elements
    // overrun. When rules is present it must be a list, and null is refused.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct NatData"},
        {"{}", "missing field `incarnation`"},
        {"[]", "invalid length 0, expected struct NatData with 2 elements"},
        {"[1, [], 3]", "invalid length 3, expected fewer elements in array"},
        {R"({"incarnation": 1, "rules": {}})", "invalid type: map, expected a sequence"},
        {R"({"incarnation": 1, "rules": null})", "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kNatData, c.json), c.error) << c.json;
}

TEST(NatRule, Errors) {
    // The input is the rule list itself. When iface and to are both missing, iface is reported.
    // action may be a bare string or a one-key map, and its variants match with case kept, so
    // "dnat" fails. firewall_match accepts null, dst_ports is one string rather than a list, and
    // array rules need five leading values out of ten.
    const Case cases[] = {
        {R"([{"action": "SNAT", "from": "a"}])", "missing field `iface`"},
        {R"([{"iface": "x", "from": "a", "to": "b"}])", "missing field `action`"},
        {R"([{"from": "a", "to": "b"}])", "missing field `action`"},
        {R"([{"action": {"DNAT": null}, "iface": "x", "from": "a", "to": "b"}])", "<ok>"},
        {R"([{"action": "dnat", "iface": "x", "from": "a", "to": "b"}])",
         "unknown variant `dnat`, expected one of `SNAT`, `DNAT`, `BINAT`, `NO_SNAT`, `NO_DNAT`"},
        {R"([{"action": "SNAT", "iface": "x", "from": "a", "to": "b", "firewall_match": null}])", "<ok>"},
        {R"([{"action": "SNAT", "iface": "x", "from": "a", "to": "b", "firewall_match": "BYPASS"}])", "<ok>"},
        {R"([{"action": "SNAT", "iface": "x", "from": "a", "to": "b", "firewall_match": 1}])",
         "invalid type: integer `1`, expected string or map"},
        {R"([{"action": "SNAT", "iface": "x", "from": "a", "to": "b", "firewall_match": "NONE"}])",
         "unknown variant `NONE`, expected one of `MATCH_INTERNAL_ADDRESS`, `MATCH_EXTERNAL_ADDRESS`, `BYPASS`"},
        {R"([{"action": "DNAT", "iface": "x", "from": "a", "to": "b", "dst_ports": ["80"]}])",
         "invalid type: sequence, expected a string"},
        {R"([["n", "SNAT"]])", "invalid length 2, expected struct NatRule with 10 elements"},
        {R"([[null, "SNAT", "x", "a", "b"]])", "<ok>"},
        {R"([[null, "SNAT", "x", "a", "b", null, null, null, null, null, 1]])",
         "invalid length 11, expected fewer elements in array"},
        {R"(["rule"])", "invalid type: string \"rule\", expected struct NatRule"},
        {R"({})", "invalid type: map, expected a sequence"},
    };
    // deserialize_nat_rules is passed by name rather than through a lambda.
    for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_nat_rules, c.json), c.error) << c.json;

    // A port range and a translated address are kept as the text given, and the reader does not
    // parse them.
    auto ports = deserialize_nat_rules(J(R"([{"action": "DNAT", "iface": "x", "from": "a", "to": "b",
        "dst_ports": "8000:8080", "translated": "10.0.0.5", "translated_ports": "80"}])"));
    ASSERT_TRUE(ports) << ports.error();
    EXPECT_EQ(ports->at(0).dst_ports, "8000:8080");
    EXPECT_EQ(ports->at(0).translated, "10.0.0.5");
}

// ---- floating IPs ----

TEST(FloatingIpData, ReadsAndRejectsUnknownKeys) {
    // bindings defaults to empty when only incarnation is given.
    auto minimal = deserialize_floating_ip_data(J(R"({"incarnation": 3})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->bindings.empty());

    // The array form reads by position, and private_ip takes any string; the reader does not check
    // that it is an address.
    auto full = deserialize_floating_ip_data(
        J(R"([4, [{"public_ip": "203.0.113.5", "private_ip": "not an address", "iface": "wan0"}]])"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->bindings.at(0), (FloatingIpBinding{"203.0.113.5", "not an address", "wan0"}));

    // Here an unknown key fails at both levels, and with only two fields the message reads "or"
    // instead of "one of". A binding that lacks public_ip reports it, but a type error in iface
    // outranks the missing fields.
    const Case cases[] = {
        {R"({"incarnation": 3, "extra": 1})", "unknown field `extra`, expected `incarnation` or `bindings`"},
        {R"({"bindings": []})", "missing field `incarnation`"},
        {R"({"incarnation": 1, "bindings": null})", "invalid type: null, expected a sequence"},
        {"[]", "invalid length 0, expected struct FloatingIpData with 2 elements"},
        {"[1, [], 2]", "invalid length 3, expected fewer elements in array"},
        {R"({"incarnation": 1, "bindings": [{"private_ip": "a"}]})", "missing field `public_ip`"},
        {R"({"incarnation": 1, "bindings": [{"private_ip": "a", "iface": 5}]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"incarnation": 1, "bindings": [{"public_ip": 1}]})", "invalid type: integer `1`, expected a string"},
        {R"({"incarnation": 1, "bindings": [{"public_ip": "a", "private_ip": "b", "iface": "c", "vhid": 1}]})",
         "unknown field `vhid`, expected one of `public_ip`, `private_ip`, `iface`"},
        {R"({"incarnation": 1, "bindings": [["a", "b"]]})",
         "invalid length 2, expected struct FloatingIpBinding with 3 elements"},
        {R"({"incarnation": 1, "bindings": [["a", "b", "c", "d"]]})", "invalid length 4, expected fewer elements in array"},
        {R"({"incarnation": 1, "bindings": ["a"]})", "invalid type: string \"a\", expected struct FloatingIpBinding"},
        {"5", "invalid type: integer `5`, expected struct FloatingIpData"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kFloatingIpData, c.json), c.error) << c.json;
}

// ---- legacy rules ----

TEST(FwRuleData, DefaultsAndLenientLog) {
    // The map keys are arbitrary strings. "10" uses the five-value array form, and "x" uses the
    // object form, whose unknown "odd" key is passed over.
    auto m = deserialize_fw_rule_map(J(R"({"10": ["block", "in", "em0", "0.0.0.0/0", "10.0.0.1"],
        "x": {"action": "pass", "direction": "out", "iface": "em1", "from": "a", "to": "b", "odd": [1]}})"));
    ASSERT_TRUE(m) << m.error();
    // The five leading values fill the required fields, and the rest default: no proto, no
    // destination port, no log, stateful true and scope "user".
    const auto& r = m->at("10");
    EXPECT_EQ(r.action, "block");
    EXPECT_FALSE(r.proto);
    EXPECT_FALSE(r.rule_dst_port);
    EXPECT_FALSE(r.log);
    EXPECT_TRUE(r.stateful);
    EXPECT_EQ(r.scope, "user");
    EXPECT_EQ(m->at("x").direction, "out");

    // Either value holds the expected log, or error holds the expected message. A null error means
    // reading must succeed.
    struct LogCase {
        const char* log;
        std::optional<std::int32_t> value;
        const char* error;
    };
    // log takes null, a boolean read as 1 or 0, or any integer that fits int32. Larger integers
    // fail in conversion, while floats, strings, lists and maps fail on type. -2147483647 - 1 is
    // written out because the literal 2147483648 does not fit int, so -2147483648 would not be an
    // int expression.
    const LogCase logs[] = {
        {"null", std::nullopt, nullptr},
        {"true", 1, nullptr},
        {"false", 0, nullptr},
        {"0", 0, nullptr},
        {"7", 7, nullptr},
        {"-3", -3, nullptr},
        {"2147483647", 2147483647, nullptr},
        {"-2147483648", -2147483647 - 1, nullptr},
        {"2147483648", std::nullopt, "out of range integral type conversion attempted"},
        {"-2147483649", std::nullopt, "out of range integral type conversion attempted"},
        {"18446744073709551615", std::nullopt, "out of range integral type conversion attempted"},
        {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected a number, a boolean or null"},
        {R"("1")", std::nullopt, "invalid type: string \"1\", expected a number, a boolean or null"},
        {"[]", std::nullopt, "invalid type: sequence, expected a number, a boolean or null"},
        {"{}", std::nullopt, "invalid type: map, expected a number, a boolean or null"},
    };
    for (const auto& c : logs) {
        // Each log form is spliced into an otherwise valid object rule keyed "1".
        const std::string text =
            std::string(R"({"1": {"action": "block", "direction": "in", "iface": "a", "from": "b", "to": "c", "log": )") +
            c.log + "}}";
        auto res = deserialize_fw_rule_map(J(text.c_str()));
        if (c.error) {
            ASSERT_FALSE(res) << c.log;
            EXPECT_EQ(res.error(), c.error);
        } else {
            ASSERT_TRUE(res) << c.log << ": " << res.error();
            EXPECT_EQ(res->at("1").log, c.value) << c.log;
        }
    }
    // A log given as an array element is read by the same rule.
    EXPECT_EQ(deserialize_fw_rule_map(J(R"({"1": ["block", "in", "a", "b", "c", null, null, true]})"))->at("1").log, 1);
}

TEST(FwRuleData, Errors) {
    // Array rules need five values and take at most ten. The value at index 6 must fit u16, so
    // 65536 fails. The ninth value, stateful, must be a boolean even though it has a default, and
    // the tenth, scope, must be a string, so null is refused for both.
    const Case cases[] = {
        {"[]", "invalid type: sequence, expected a map"},
        {"null", "invalid type: null, expected a map"},
        {R"({"1": "rule"})", "invalid type: string \"rule\", expected struct FwRuleData"},
        {R"({"1": {"action": "pass", "iface": "a", "from": "b"}})", "missing field `direction`"},
        {R"({"1": ["pass", "in", "a", "b"]})", "invalid length 4, expected struct FwRuleData with 10 elements"},
        {R"({"1": ["pass", "in", "a", "b", "c", null, null, null, true, "user", 0]})",
         "invalid length 11, expected fewer elements in array"},
        {R"({"1": ["pass", "in", "a", "b", "c", "tcp", 65536]})", "invalid value: integer `65536`, expected u16"},
        {R"({"1": ["pass", "in", "a", "b", "c", null, null, null, null]})", "invalid type: null, expected a boolean"},
        {R"({"1": ["pass", "in", "a", "b", "c", null, null, null, true, null]})",
         "invalid type: null, expected a string"},
    };
    // deserialize_fw_rule_map goes to error_of directly, like deserialize_nat_rules above.
    for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_fw_rule_map, c.json), c.error) << c.json;
}

TEST(NatRuleData, ListOrMap) {
    // list_or_map takes either a JSON list or an object. An object's values are read in key order
    // and its keys are dropped, and the unknown "more" key in rule a is passed over.
    auto from_map = list_or_map(J(R"({"b": ["NAT", "em0", "b", "any", "1.2.3.4"],
                                      "a": {"action": "RDR", "iface": "em0", "from": "a", "to": "any", "nat_at": "x",
                                            "proto": "tcp", "dst_port": 80, "nat_port": 8080, "more": 1}})"));
    ASSERT_TRUE(from_map) << from_map.error();
    ASSERT_EQ(from_map->size(), 2u);
    // "a" comes first because the keys sort, though "b" is written first.
    EXPECT_EQ(from_map->at(0).from, "a");
    EXPECT_EQ(from_map->at(0).nat_port, 8080);
    EXPECT_EQ(from_map->at(1).from, "b");
    // b's array form stops at five values, so scope takes its default.
    EXPECT_EQ(from_map->at(1).scope, "user");

    // Both empty containers give an empty list rather than an error.
    for (const char* empty : {"[]", "{}"}) {
        auto r = list_or_map(J(empty));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }

    // Anything other than a list or an object gives one fixed text that names no type. Array rules
    // need five values and take at most nine, and nat_at is required in the object form.
    const Case cases[] = {
        {"null", "expected an array or an object"},
        {R"("x")", "expected an array or an object"},
        {"3", "expected an array or an object"},
        {R"([["NAT", "em0", "a", "b"]])", "invalid length 4, expected struct NatRuleData with 9 elements"},
        {R"([["NAT", "em0", "a", "b", "c", null, null, null, "user", 1]])",
         "invalid length 10, expected fewer elements in array"},
        {R"({"k": {"action": "NAT", "iface": "em0", "from": "a", "to": "b"}})", "missing field `nat_at`"},
        {R"([5])", "invalid type: integer `5`, expected struct NatRuleData"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(list_or_map, c.json), c.error) << c.json;

    // deserialize_nat_rule_data_list, unlike list_or_map, takes only a list, so an empty object
    // fails.
    EXPECT_EQ(error_of(deserialize_nat_rule_data_list, "{}"), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace zelkor::pf
