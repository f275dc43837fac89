/*
 * Tests for the readers that turn JSON into DHCP records. DhcpData::from_json takes an object with
 * a scopes list, or a positional array, and each scope, static binding and classless route may be
 * an object or a positional array. DeployDhcpParams::from_json reads the same scopes and also
 * needs an incarnation number. Tests that fail compare the exact error text, so any change to the
 * reader's wording shows here.
 */
#include "dhcp/records.hpp"

#include <gtest/gtest.h>

#include "../support/read_both_ways.hpp"

namespace zelkor::dhcp {
namespace {

// nlohmann::json::parse throws on malformed text, so every literal passed here must be valid JSON.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

using zelkor::testing::error_of;

// The reader of the request road, taking the params as a value or as text.
constexpr auto kParams = [](const auto& v) { return DeployDhcpParams::from_json(v); };

// One input and the exact error text expected for it.
struct Case {
    const char* json;
    const char* error;
};

TEST(DhcpData, EmptyForms) {
    // "[]" is the positional form with zero elements, so scopes takes its default. The Errors case
    // "[[], 1]" shows this array holds at most one element.
    for (const char* text : {"{}", R"({"scopes": []})", "[]"}) {
        auto d = DhcpData::from_json(J(text));
        ASSERT_TRUE(d) << text;
        EXPECT_TRUE(d->scopes.empty());
    }
}

TEST(DhcpScope, ArrayOfThreeTakesDefaults) {
    // The three elements fill iface, range_start and range_end in that order. The other nine of
    // the twelve positional slots take their defaults.
    auto d = DhcpData::from_json(J(R"({"scopes": [["lan0", "10.0.0.100", "10.0.0.200"]]})"));
    ASSERT_TRUE(d) << d.error();
    DhcpScope expected;
    expected.iface = "lan0";
    expected.range_start = "10.0.0.100";
    expected.range_end = "10.0.0.200";
    EXPECT_EQ(d->scopes.at(0), expected);
    EXPECT_EQ(d->scopes.at(0).netmask, default_netmask());
}

TEST(DhcpScope, FullObject) {
    // The reader checks types and ranges, not meaning: "not an address" is kept as a string.
    // lease_time 4294967295 is the u32 maximum and passes, and an mtu of 0 passes. The two static
    // forms, object and pair, are mixed in one list.
    auto d = DhcpData::from_json(J(R"({"scopes": [{
        "iface": "lan0", "range_start": "not an address", "range_end": "10.0.0.200", "netmask": "255.255.0.0",
        "lease_time": 4294967295, "gateway": null, "dns": ["10.0.0.1"], "mtu": 0,
        "static": [{"mac": "aa:bb:cc:dd:ee:ff", "ip": "10.0.0.5"}, ["00:11:22:33:44:55", "10.0.0.6"]],
        "ntp_servers": [], "wins_servers": ["10.0.0.2"],
        "classless_routes": [{"network": "10.8.0.0/16", "gateway": "10.0.0.254"}], "comment": [1]}]})"));
    ASSERT_TRUE(d) << d.error();
    const auto& s = d->scopes.at(0);
    EXPECT_EQ(s.range_start, "not an address");
    EXPECT_EQ(s.netmask, "255.255.0.0");
    EXPECT_EQ(s.lease_time, 4294967295u);
    EXPECT_FALSE(s.gateway);
    EXPECT_EQ(s.mtu, 0);
    EXPECT_EQ(s.static_bindings.at(1), (StaticBinding{"00:11:22:33:44:55", "10.0.0.6"}));
    EXPECT_EQ(s.classless_routes.at(0), (ClasslessRoute{"10.8.0.0/16", "10.0.0.254"}));
}

TEST(DhcpScope, Errors) {
    // Each numeric bound is probed one past its limit. 65536 is the u16 maximum plus one, and
    // 4294967296 is the u32 maximum plus one. A whole-valued float such as 3600.0 is still
    // refused. A null in a string or sequence field is an error, not a default.
    const Case cases[] = {
        {R"({"scopes": [["lan0", "a"]]})", "invalid length 2, expected struct DhcpScope with 12 elements"},
        {R"({"scopes": [["a", "b", "c", "d", null, null, [], [], null, [], [], [], 1]]})",
         "invalid length 13, expected fewer elements in array"},
        {R"({"scopes": [{"range_start": "a"}]})", "missing field `iface`"},
        {R"({"scopes": [{"iface": "x", "range_start": "a"}]})", "missing field `range_end`"},
        {R"({"scopes": [["a", "b", "c", null]]})", "invalid type: null, expected a string"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "dns": null}]})",
         "invalid type: null, expected a sequence"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "mtu": 65536}]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "lease_time": 4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "lease_time": 3600.0}]})",
         "invalid type: floating point `3600.0`, expected u32"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "static": [{"ip": "a"}]}]})",
         "missing field `mac`"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "static": [["m"]]}]})",
         "invalid length 1, expected struct StaticBinding with 2 elements"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "classless_routes": [{"gateway": "g"}]}]})",
         "missing field `network`"},
        {R"({"scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "classless_routes": [[]]}]})",
         "invalid length 0, expected struct ClasslessRoute with 2 elements"},
        {R"({"scopes": {}})", "invalid type: map, expected a sequence"},
        {R"([[], 1])", "invalid length 2, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct DhcpData"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(DhcpData::from_json, c.json), c.error) << c.json;
}

TEST(DeployDhcpParams, Reads) {
    // Only incarnation is required, and scopes is empty when absent.
    auto p = DeployDhcpParams::from_json(J(R"({"incarnation": 7})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->incarnation, 7u);
    EXPECT_TRUE(p->data.scopes.empty());

    // Unlike DhcpData, these params refuse the array form. An over-long scope or binding array is
    // reported in different wording than through DhcpData::from_json, and both are pinned. "<ok>"
    // marks an input expected to read without error: unknown keys in a scope and at the top level
    // pass.
    const Case cases[] = {
        {R"({"scopes": []})", "missing field `incarnation`"},
        {"[7]", "invalid type: sequence, expected struct DeployDhcpParams"},
        {R"({"incarnation": 7, "scopes": [["a", "b", "c", "d", null, null, [], [], null, [], [], [], 1]]})",
         "invalid length 13, expected 12 elements in sequence"},
        {R"({"incarnation": 7, "scopes": [["a", "b", "c", "d", null, null, [], [["m", "i", 1]]]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"incarnation": 7, "scopes": [["a", "b"]]})", "invalid length 2, expected struct DhcpScope with 12 elements"},
        {R"({"incarnation": 7, "scopes": [{"iface": "x", "range_start": "a", "range_end": "b", "extra": 1}],
            "other": 1})", "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kParams, c.json), c.error) << c.json;
}

}  // namespace
}  // namespace zelkor::dhcp
