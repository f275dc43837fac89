/*
 * Tests reading the DNS deployment parameters and their DnsData payload from JSON, checking both
 * the parsed values and the exact error text for each rejected input. error_of runs a reader on a
 * JSON text and yields the error text, with "<ok>" standing for success. Structs are read from
 * objects or positional arrays. A zone is either {"zone", "upstream"} or a two-element [name,
 * upstreams] array. Keys the reader does not know are skipped.
 */
#include "dns/records.hpp"

#include <gtest/gtest.h>

#include "../support/read_both_ways.hpp"

namespace zelkor::dns {
namespace {

// nlohmann::json::parse throws on malformed text, so J is only given well-formed literals.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

using zelkor::testing::error_of;

// The reader of the request road, taking the params as a value or as text.
constexpr auto kParams = [](const auto& v) { return DeployDnsParams::from_json(v); };

struct Case {
    const char* json;
    const char* error;
};

TEST(DeployDnsParams, IncarnationAlone) {
    // The largest u64 must survive exactly. Every other field is left out, so the payload must
    // equal a default-constructed DnsData.
    auto p = DeployDnsParams::from_json(J(R"({"incarnation": 18446744073709551615})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->incarnation, 18446744073709551615u);
    EXPECT_EQ(p->data, DnsData{});
}

TEST(DeployDnsParams, Reads) {
    // Mixes both zone forms: an object with an empty upstream list and a [name, upstreams] array.
    // log_level comes as a map whose value is null. "Zones" differs from "zones" only in case and,
    // like "extra", is ignored.
    auto p = DeployDnsParams::from_json(J(R"({"incarnation": 2, "default_upstream": ["9.9.9.9"],
        "zones": [{"zone": "corp", "upstream": []}, ["lab", ["10.0.0.53"]]], "log_level": {"debug": null},
        "Zones": 5, "extra": {}})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->data.default_upstream, std::vector<std::string>{"9.9.9.9"});
    ASSERT_EQ(p->data.zones.size(), 2u);
    EXPECT_TRUE(p->data.zones[0].upstream.empty());
    EXPECT_EQ(p->data.zones[1], (DnsZone{"lab", {"10.0.0.53"}}));
    EXPECT_EQ(p->data.log_level, LogLevel::Debug);
}

TEST(DeployDnsParams, Errors) {
    // The texts pin the order of checks. A missing incarnation is reported ahead of a badly typed
    // default_upstream. default_upstream is reported ahead of zones even though zones comes first
    // in the text. A null log_level counts as absent.
    const Case cases[] = {
        {"{}", "missing field `incarnation`"},
        {R"({"default_upstream": 5})", "missing field `incarnation`"},
        {"[1]", "invalid type: sequence, expected struct DeployDnsParams"},
        {"null", "invalid type: null, expected struct DeployDnsParams"},
        {R"({"incarnation": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"incarnation": "1"})", "invalid type: string \"1\", expected u64"},
        {R"({"incarnation": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"incarnation": 1, "zones": 1, "default_upstream": 2})", "invalid type: integer `2`, expected a sequence"},
        {R"({"incarnation": 1, "log_level": null})", "<ok>"},
        {R"({"incarnation": 1, "log_level": "trace"})", "unknown variant `trace`, expected `debug` or `info`"},
        {R"({"incarnation": 1, "log_level": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"incarnation": 1, "zones": [{"upstream": []}]})", "missing field `zone`"},
        {R"({"incarnation": 1, "zones": [{"zone": "z"}]})", "missing field `upstream`"},
        {R"({"incarnation": 1, "zones": [{}]})", "missing field `zone`"},
        {R"({"incarnation": 1, "zones": [["z"]]})", "invalid length 1, expected struct DnsZone with 2 elements"},
        {R"({"incarnation": 1, "zones": [[]]})", "invalid length 0, expected struct DnsZone with 2 elements"},
        // set-aside members count surplus elements against the field count
        {R"({"incarnation": 1, "zones": [["z", [], 1]]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"incarnation": 1, "zones": [5]})", "invalid type: integer `5`, expected struct DnsZone"},
    };
    // Streaming c.json names the input whose error text differed.
    for (const auto& c : cases) EXPECT_EQ(error_of(kParams, c.json), c.error) << c.json;
}

TEST(DnsData, ReadDirectly) {
    // As an array, DnsData is positional with trailing elements optional. Only default_upstream is
    // given here, so zones stays empty and log_level unset.
    auto only_upstreams = DnsData::from_json(J(R"([["1.1.1.1"]])"));
    ASSERT_TRUE(only_upstreams) << only_upstreams.error();
    EXPECT_TRUE(only_upstreams->zones.empty());
    EXPECT_FALSE(only_upstreams->log_level);

    // Read directly, surplus elements give "expected fewer elements in array". Through
    // DeployDnsParams the same zone gives "expected 2 elements in sequence". The "debug" variant
    // accepts only a null value.
    const Case cases[] = {
        {R"([[], [], null])", "<ok>"},
        {R"([[], [], "info"])", "<ok>"},
        {R"([[], [], null, 1])", "invalid length 4, expected fewer elements in array"},
        {R"({"zones": [["z", [], 1]]})", "invalid length 3, expected fewer elements in array"},
        {R"({"zones": null})", "invalid type: null, expected a sequence"},
        {R"({"log_level": {"debug": {}}})", "invalid type: map, expected unit"},
        {"5", "invalid type: integer `5`, expected struct DnsData"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(DnsData::from_json, c.json), c.error) << c.json;
    // wire_name yields the lowercase spelling that the JSON variants use.
    EXPECT_EQ(wire_name(LogLevel::Info), "info");
}

}  // namespace
}  // namespace zelkor::dns
