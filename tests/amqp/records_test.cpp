/*
 * Checks the record readers of the bootstrap and deploy requests against JSON given either as an
 * object of named members or as an array read by position. Each reader fills its optional records,
 * leaves them absent on null or omission, and reports failures in one message style: wrong type,
 * wrong length, missing or unknown field, or a value out of range. The tables of cases pair input
 * text with the exact message expected, or with "<ok>" where the read must succeed.
 */
#include "amqp/records.hpp"

#include <gtest/gtest.h>

#include "../support/read_both_ways.hpp"

namespace zelkor::amqp {
namespace {

// Parses literal text into a value; nlohmann's parse throws on malformed text, so every literal
// passed here must be valid JSON.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

using zelkor::testing::error_of;

// The readers of the request road, taking the params as a value or as text.
constexpr auto kBootstrapParams = [](const auto& v) { return EdgeBootstrapParams::from_json(v); };
// Wrapped in a generic lambda like the one above, so the overload of from_json is chosen at each
// call and one reader serves both kinds of input.
constexpr auto kDeployData = [](const auto& v) { return DeployData::from_json(v); };
constexpr auto kBootstrapData = [](const auto& v) { return BootstrapData::from_json(v); };

// One row of a table: the input text and the exact error message expected, "<ok>" meaning the read
// succeeds.
struct ParseCase {
    const char* json;
    const char* error;
};

// A policy record in object form, spliced into the params text of the next test.
constexpr const char* kPolicy = R"({"incarnation": 9, "default_policy": "block"})";

// Only policy is required; a member the reader does not know, such as "unknown", is skipped rather
// than refused.
TEST(EdgeBootstrapParams, OnlyPolicy) {
    const std::string text = std::string(R"({"policy": )") + kPolicy + R"(, "unknown": [1]})";
    auto p = EdgeBootstrapParams::from_json(J(text.c_str()));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->policy.incarnation, 9u);
    EXPECT_FALSE(p->nat_rules);
    EXPECT_FALSE(p->routes);
    EXPECT_FALSE(p->dns);
    EXPECT_FALSE(p->dhcp);
    EXPECT_FALSE(p->transit);
    EXPECT_FALSE(p->fw);
    EXPECT_FALSE(p->nat);
    // The three incarnations default to zero when their members are omitted.
    EXPECT_EQ(p->routes_incarnation + p->dns_incarnation + p->dhcp_incarnation, 0u);
}

// Policy given positionally as [incarnation, default_policy]; a route may be an object or a
// two-element array, and both read to the same record.
TEST(EdgeBootstrapParams, EmbeddedRecordsAndLegacyMembers) {
    auto p = EdgeBootstrapParams::from_json(J(R"({
        "policy": [1, "pass"],
        "nat_rules": [{"action": "SNAT", "iface": "wan0", "from": "10.0.0.0/8", "to": "any"}],
        "routes": [{"network": "10.20.0.0/16", "gateway": "10.0.0.1"}, ["10.30.0.0/16", "10.0.0.2"]],
        "routes_incarnation": 2,
        "dns": {"default_upstream": ["9.9.9.9"], "log_level": "debug"},
        "dns_incarnation": 3,
        "dhcp": {"scopes": [["lan0", "10.0.0.100", "10.0.0.200"]]},
        "dhcp_incarnation": 4,
        "transit": {"address": "100.64.0.2", "prefixlen": 30, "carp_vhid": null},
        "fw": null,
        "nat": 0
    })"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->policy.default_policy, pf::DefaultPolicy::Pass);
    ASSERT_TRUE(p->nat_rules);
    EXPECT_EQ(p->nat_rules->at(0).iface, "wan0");
    ASSERT_TRUE(p->routes);
    EXPECT_EQ(p->routes->at(1), (routes::StaticRoute{"10.30.0.0/16", "10.0.0.2"}));
    EXPECT_EQ(p->routes_incarnation, 2u);
    ASSERT_TRUE(p->dns);
    EXPECT_EQ(p->dns->log_level, dns::LogLevel::Debug);
    EXPECT_EQ(p->dns_incarnation, 3u);
    ASSERT_TRUE(p->dhcp);
    // A scope given only as interface, start and end is expected to read with this netmask.
    EXPECT_EQ(p->dhcp->scopes.at(0).netmask, "255.255.255.0");
    EXPECT_EQ(p->dhcp_incarnation, 4u);
    ASSERT_TRUE(p->transit);
    EXPECT_EQ(p->transit->address.to_string(), "100.64.0.2");
    EXPECT_EQ(p->transit->prefixlen, 30);
    // A null carp_vhid reads as absent, not as zero.
    EXPECT_FALSE(p->transit->carp_vhid);
    // null counts as absent; any other value, even 0 or [], counts as present and is kept.
    EXPECT_FALSE(p->fw);
    ASSERT_TRUE(p->nat);
    EXPECT_EQ(*p->nat, nlohmann::json(0));

    auto empty_list = EdgeBootstrapParams::from_json(J(R"({"policy": [1, "pass"], "fw": []})"));
    ASSERT_TRUE(empty_list);
    EXPECT_EQ(empty_list->fw, nlohmann::json::array());
}

// Read failures at the top level and inside embedded records, which surface with the inner
// record's own message and no prefix.
TEST(EdgeBootstrapParams, Errors) {
    const ParseCase cases[] = {
        {"5", "invalid type: integer `5`, expected struct EdgeBootstrapParams"},
        {"{}", "missing field `policy`"},
        {R"({"routes": []})", "missing field `policy`"},
        {"[]", "invalid length 0, expected struct EdgeBootstrapParams with 11 elements"},
        {R"([[1, "pass"], null, null, 0, null, 0, null, 0, null, null, null, 1])",
         "invalid length 12, expected fewer elements in array"},
        {R"({"policy": {"incarnation": 1}})", "missing field `default_policy`"},
        {R"({"policy": [1, "pass"], "routes_incarnation": "5"})", "invalid type: string \"5\", expected u64"},
        {R"({"policy": [1, "pass"], "routes_incarnation": null})", "invalid type: null, expected u64"},
        {R"({"policy": [1, "pass"], "nat_rules": {}})", "invalid type: map, expected a sequence"},
        {R"({"policy": [1, "pass"], "routes": [{"gateway": "x"}]})", "missing field `network`"},
        {R"({"policy": [1, "pass"], "dns": {"zones": [["z"]]}})", "invalid length 1, expected struct DnsZone with 2 elements"},
        {R"({"policy": [1, "pass"], "dns": {"zones": [["z", [], 1]]}})", "invalid length 3, expected fewer elements in array"},
        {R"({"policy": [1, "pass"], "dhcp": {"scopes": [["a", "b", "c", "d", null, null, [], [], null, [], [], [], 1]]}})",
         "invalid length 13, expected fewer elements in array"},
        {R"({"policy": [1, "pass"], "transit": {"address": "100.64.0.2", "prefixlen": 30, "vhid": 1}})",
         "unknown field `vhid`, expected one of `address`, `prefixlen`, `carp_vhid`"},
    };
    // The failing input text is streamed with the assertion so a failed row names itself.
    for (const auto& c : cases) EXPECT_EQ(error_of(kBootstrapParams, c.json), c.error) << c.json;
}

// TransitConfig refuses unknown members, unlike the top-level params, and needs address and
// prefixlen, so an array needs two or three elements.
TEST(TransitConfig, Reads) {
    const ParseCase cases[] = {
        {R"({"address": "10.0.0.1", "prefixlen": 24})", "<ok>"},
        {R"(["10.0.0.1", 24])", "<ok>"},
        {R"(["10.0.0.1", 24, 7])", "<ok>"},
        {R"(["10.0.0.1"])", "invalid length 1, expected struct TransitConfig with 3 elements"},
        {R"(["10.0.0.1", 24, 7, 1])", "invalid length 4, expected fewer elements in array"},
        {R"({"prefixlen": 24})", "missing field `address`"},
        {"{}", "missing field `address`"},
        {R"({"address": "10.0.0.1"})", "missing field `prefixlen`"},
        {R"({"address": "10.0.0.300", "prefixlen": 24})", "invalid IPv4 address syntax"},
        {R"({"address": 1, "prefixlen": 24})", "invalid type: integer `1`, expected IPv4 address"},
        {R"({"address": "10.0.0.1", "prefixlen": 24, "carp_vhid": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"address": "10.0.0.1", "prefixlen": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"address": "10.0.0.1", "prefixlen": 24, "extra": 1})",
         "unknown field `extra`, expected one of `address`, `prefixlen`, `carp_vhid`"},
        {"null", "invalid type: null, expected struct TransitConfig"},
    };
    // from_json is passed directly here; it needs no wrapping lambda.
    for (const auto& c : cases) EXPECT_EQ(error_of(TransitConfig::from_json, c.json), c.error) << c.json;
    // With a carp_vhid of 3, within the u8 range of 0 to 255 that rejects 256 and -1 above, the
    // value is kept.
    EXPECT_EQ(TransitConfig::from_json(J(R"({"address": "1.2.3.4", "prefixlen": 8, "carp_vhid": 3})"))->carp_vhid, 3);
}

// nat given as an object keyed by name reads into a sequence; fw stays a map keyed by its member
// names.
TEST(BootstrapData, Reads) {
    auto b = BootstrapData::from_json(J(R"({
        "incarnation": 5,
        "nat": {"b": ["NAT", "em0", "b", "any", "1.2.3.4"], "a": ["NO_NAT", "em0", "a", "any", ""]},
        "fw": {"1": ["pass", "in", "em0", "any", "any"]},
        "policy": {},
        "nat_rules": null,
        "extra": true
    })"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->incarnation, 5u);
    ASSERT_EQ(b->nat.size(), 2u);
    // nlohmann::json keeps object keys sorted, so the entry under "a" comes before the one under
    // "b" and is nat[0].
    EXPECT_EQ(b->nat[0].action, "NO_NAT");
    EXPECT_EQ(b->fw.at("1").action, "pass");
    // An empty object still counts as a present policy and is kept as raw JSON; only null reads as
    // absent.
    ASSERT_TRUE(b->policy);
    EXPECT_EQ(*b->policy, nlohmann::json::object());
    EXPECT_FALSE(b->nat_rules);

    // Unlike the optional records, nat must not be null, fw must be an object and every
    // incarnation an unsigned integer.
    const ParseCase cases[] = {
        {"{}", "missing field `incarnation`"},
        {R"({"nat": []})", "missing field `incarnation`"},
        {R"({"incarnation": 1, "nat": null})", "expected an array or an object"},
        {R"({"incarnation": 1, "fw": []})", "invalid type: sequence, expected a map"},
        {R"({"incarnation": 1, "dhcp_incarnation": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {"[]", "invalid length 0, expected struct BootstrapData with 12 elements"},
        {"[1, [], {}, null, 0, null, 0, null, 0, null, null, null, 0]",
         "invalid length 13, expected fewer elements in array"},
        {R"("data")", "invalid type: string \"data\", expected struct BootstrapData"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kBootstrapData, c.json), c.error) << c.json;
}

// A one-element array gives only the incarnation; nat and fw default to empty.
TEST(DeployData, Reads) {
    auto d = DeployData::from_json(J("[7]"));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->incarnation, 7u);
    EXPECT_TRUE(d->nat.empty());
    EXPECT_TRUE(d->fw.empty());

    // Positional form takes at most three elements; object form ignores members it does not know.
    const ParseCase cases[] = {
        {"[]", "invalid length 0, expected struct DeployData with 3 elements"},
        {"[7, [], {}, 1]", "invalid length 4, expected fewer elements in array"},
        {R"({"nat": [], "fw": {}})", "missing field `incarnation`"},
        {R"({"incarnation": 7, "nat": 1})", "expected an array or an object"},
        {R"({"incarnation": 7, "whatever": 1})", "<ok>"},
        {"true", "invalid type: boolean `true`, expected struct DeployData"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kDeployData, c.json), c.error) << c.json;
}

}  // namespace
}  // namespace zelkor::amqp
