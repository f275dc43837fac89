#include "waf/records.hpp"

#include <gtest/gtest.h>

namespace zelkor::waf {
namespace {

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

// The outcome of reading the parsed value; the same reading the text in place.
std::string error_of(const char* text) {
    auto r = DeployWafParams::from_json(J(text));
    const std::string outcome = r ? std::string("<ok>") : r.error();
    auto t = DeployWafParams::from_json(json::TextValue(text));
    EXPECT_EQ(t ? std::string("<ok>") : t.error(), outcome) << "read as text: " << text;
    if (r && t) {
        EXPECT_EQ(*t, *r) << "read as text: " << text;
    }
    return outcome;
}

TEST(DeployWafParams, IncarnationAloneIsTheWafSwitchedOff) {
    auto p = DeployWafParams::from_json(J(R"({"incarnation": 7, "unknown": [1, 2]})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->incarnation, 7u);
    EXPECT_EQ(p->data.mode, WafMode::Detect);
    EXPECT_EQ(p->data.paranoia_level, 1);
    EXPECT_EQ(p->data.worker_processes, "auto");
    EXPECT_TRUE(p->data.sites.empty());
}

TEST(DeployWafParams, ReadsObjectAndArrayForms) {
    auto p = DeployWafParams::from_json(J(R"({"incarnation": 3, "mode": "block", "paranoia_level": 9,
        "worker_processes": " +4", "sites": [
          {"iface": "em0", "listen": {"addr": "203.0.113.10", "port": 80}, "backend": {"port": 8000, "addr": "10.0.0.5"}},
          {"iface": "em1", "listen": ["203.0.113.11", 0], "tls": null, "backend": ["10.0.0.6", 80]},
          ["em2", ["203.0.113.12", 80], [443, ["CERT"], " KEY "], ["10.0.0.7", 80]],
          ["em3", ["203.0.113.13", 80], null, ["10.0.0.8", 80]]
        ]})"));
    ASSERT_TRUE(p) << p.error();
    const WafData& d = p->data;
    EXPECT_EQ(d.mode, WafMode::Block);
    EXPECT_EQ(d.paranoia_level, 9);  // validation refuses it, reading does not
    EXPECT_EQ(d.worker_processes, " +4");
    ASSERT_EQ(d.sites.size(), 4u);
    EXPECT_EQ(d.sites[0], (WafSite{"em0", {"203.0.113.10", 80}, std::nullopt, {"10.0.0.5", 8000}}));
    EXPECT_EQ(d.sites[1].listen, (WafListen{"203.0.113.11", 0}));
    EXPECT_FALSE(d.sites[1].tls);
    ASSERT_TRUE(d.sites[2].tls);
    EXPECT_EQ(*d.sites[2].tls, (WafTls{443, {"CERT"}, " KEY "}));
    EXPECT_FALSE(d.sites[3].tls);
}

TEST(DeployWafParams, Errors) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "missing field `incarnation`"},
        {R"({"mode": "BLOCK"})", "missing field `incarnation`"},
        {"[1]", "invalid type: sequence, expected struct DeployWafParams"},
        {R"("x")", "invalid type: string \"x\", expected struct DeployWafParams"},
        {R"({"incarnation": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"incarnation": 1, "mode": "BLOCK"})", "unknown variant `BLOCK`, expected `detect` or `block`"},
        {R"({"incarnation": 1, "mode": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"incarnation": 1, "mode": {"block": null}})", "<ok>"},
        {R"({"incarnation": 1, "paranoia_level": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"incarnation": 1, "paranoia_level": "1"})", "invalid type: string \"1\", expected u8"},
        {R"({"incarnation": 1, "worker_processes": 4})", "invalid type: integer `4`, expected a string"},
        {R"({"incarnation": 1, "sites": {}})", "invalid type: map, expected a sequence"},
        {R"({"incarnation": 1, "sites": [5]})", "invalid type: integer `5`, expected struct WafSite"},
        // keys are visited in byte order: "mode" before "sites"
        {R"({"incarnation": 1, "sites": 1, "mode": "x"})", "unknown variant `x`, expected `detect` or `block`"},
        {R"({"incarnation": 1, "sites": [{"iface": "em0", "listen": {"addr": "a", "port": 1}}]})",
         "missing field `backend`"},
        {R"({"incarnation": 1, "sites": [{}]})", "missing field `iface`"},
        {R"({"incarnation": 1, "sites": [{"iface": "em0", "Listen": 1}]})",
         "unknown field `Listen`, expected one of `iface`, `listen`, `tls`, `backend`"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], null]]})",
         "invalid length 3, expected struct WafSite with 4 elements"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], null, ["b", 2], 5]]})",
         "invalid length 5, expected 4 elements in sequence"},
        {R"({"incarnation": 1, "sites": [["em0", {"addr": "a", "port": 1, "x": 0}, null, ["b", 2]]]})",
         "unknown field `x`, expected `addr` or `port`"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 70000], null, ["b", 2]]]})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", -1], null, ["b", 2]]]})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1, 2], null, ["b", 2]]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"incarnation": 1, "sites": [["em0", ["a"], null, ["b", 2]]]})",
         "invalid length 1, expected struct WafListen with 2 elements"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], null, {"addr": "b", "port": 2, "host": "h"}]]})",
         "unknown field `host`, expected `addr` or `port`"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], null, "b"]]})",
         "invalid type: string \"b\", expected struct WafBackend"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], {"port": 443}, ["b", 2]]]})",
         "missing field `certificate`"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], {"port": 443, "sni": 1}, ["b", 2]]]})",
         "unknown field `sni`, expected one of `port`, `certificate`, `private_key`"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], [443, ["C"]], ["b", 2]]]})",
         "invalid length 2, expected struct WafTls with 3 elements"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], [443, {"pem": "C"}, "K"], ["b", 2]]]})",
         "unknown field `pem`, expected `pem_encoded`"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], [443, [], "K"], ["b", 2]]]})",
         "invalid length 0, expected struct WafCertificate with 1 element"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], [443, ["C", 1], "K"], ["b", 2]]]})",
         "invalid length 2, expected 1 element in sequence"},
        {R"({"incarnation": 1, "sites": [["em0", ["a", 1], [443, "C", "K"], ["b", 2]]]})",
         "invalid type: string \"C\", expected struct WafCertificate"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

}  // namespace
}  // namespace zelkor::waf
