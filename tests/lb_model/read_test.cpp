// Both reading roads of the load-balancer configuration: the request params (a parsed value,
// keys in byte order, last of repeated keys) and the LKG text (document order, positions).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "lb/model/records.hpp"
#include "../support/log_capture.hpp"

namespace zelkor::lb {
namespace {

// The request road: "" when the params read, else the reading error; the same reading the
// text in place.
std::string request_error(std::string_view params_text) {
    auto value = json::parse(params_text);
    if (!value) return "bad test JSON: " + value.error();
    auto read = deserialize_deploy_lb_params(*value);
    const std::string outcome = read ? "" : read.error();
    auto in_place = deserialize_deploy_lb_params(json::TextValue(params_text));
    EXPECT_EQ(in_place ? "" : in_place.error(), outcome) << "read as text: " << params_text;
    if (read && in_place) {
        EXPECT_EQ(*in_place, *read) << "read as text: " << params_text;
    }
    return outcome;
}

// The LKG road, without the position suffix ("" when the text reads).
std::string lkg_error(std::string_view text) {
    auto read = parse_lb_data(text);
    if (read) return "";
    const auto at = read.error().rfind(" at line ");
    return at == std::string::npos ? "NO POSITION: " + read.error() : read.error().substr(0, at);
}

constexpr std::string_view kVs = R"({"id":"vs1","ip_address":"10.0.0.1","ports":["80"],"pool":"p1"})";
constexpr std::string_view kPool = R"({"id":"p1","algorithm":"ROUND_ROBIN"})";

// One LbData member set, read on both roads: the request params get an incarnation beside it.
struct Case {
    std::string members;  // the LbData object's members, without braces
    std::string request;  // expected request-road error, "" for success
    std::string lkg;      // expected LKG-road error (without position), "" for success
};

std::string vs_with(std::string_view extra) {
    return fmt::format(R"("virtual_servers":[{{"id":"vs1","ip_address":"10.0.0.1","ports":["80"],"pool":"p1"{}}}])",
                       extra);
}
std::string pool_with(std::string_view extra) {
    return fmt::format(R"("pools":[{{"id":"p1","algorithm":"ROUND_ROBIN"{}}}])", extra);
}
std::string member_with(std::string_view member) { return pool_with(fmt::format(R"(,"members":[{}])", member)); }
std::string monitor_with(std::string_view monitor) { return pool_with(fmt::format(R"(,"monitor":{})", monitor)); }
std::string rule_with(std::string_view rule) { return vs_with(fmt::format(R"(,"rules":[{}])", rule)); }

const std::vector<Case>& both_roads_cases() {
    static const std::vector<Case> cases = {
        // scalars and their words
        {member_with(R"({"ip":"10.0.0.1","port":"80"})"), "invalid type: string \"80\", expected u16",
         "invalid type: string \"80\", expected u16"},
        {member_with(R"({"ip":"10.0.0.1","port":70000})"), "invalid value: integer `70000`, expected u16",
         "invalid value: integer `70000`, expected u16"},
        {member_with(R"({"ip":"10.0.0.1","port":80.0})"), "invalid type: floating point `80.0`, expected u16",
         "invalid type: floating point `80.0`, expected u16"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"weight":-1})"), "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"weight":1e2})"),
         "invalid type: floating point `100.0`, expected u32", "invalid type: floating point `100.0`, expected u32"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"weight":18446744073709551616})"),
         "invalid type: floating point `1.8446744073709552e19`, expected u32",
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"backup":1})"), "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"backup":"false"})"),
         "invalid type: string \"false\", expected a boolean", "invalid type: string \"false\", expected a boolean"},
        {member_with(R"({"ip":"10.0.0.010","port":80})"), "invalid IP address syntax", "invalid IP address syntax"},
        {member_with(R"({"ip":"fe80::1%em0","port":80})"), "invalid IP address syntax", "invalid IP address syntax"},
        {member_with(R"({"ip":"10.0.0.0/24","port":80})"), "invalid IP address syntax", "invalid IP address syntax"},
        {member_with(R"({"ip":167772161,"port":80})"), "invalid type: integer `167772161`, expected IP address",
         "invalid type: integer `167772161`, expected IP address"},
        {member_with(R"({"ip":"::ffff:10.0.0.1","port":80})"), "", ""},
        {member_with(R"({"ip":"10.0.0.1","port":-0})"), "", ""},
        {R"("enabled":"true")", "invalid type: string \"true\", expected a boolean",
         "invalid type: string \"true\", expected a boolean"},
        {R"("enabled":null)", "invalid type: null, expected a boolean", "invalid type: null, expected a boolean"},
        {pool_with(R"(,"members":null)"), "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {pool_with(R"(,"members":{"ip":"10.0.0.1","port":80})"), "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {pool_with(R"(,"monitor":null,"snat":null)"), "", ""},
        {vs_with(R"(,"profile":null)"), "invalid type: null, expected struct Profile",
         "invalid type: null, expected struct Profile"},
        {vs_with(R"(,"ssl":{})"), "missing field `mode`", "missing field `mode`"},
        {R"("virtual_servers":[{"id":"vs1","ip_address":"10.0.0.1","ports":[80],"pool":"p1"}])", "invalid type: integer `80`, expected a string",
         "invalid type: integer `80`, expected a string"},
        {vs_with(R"(,"max_concurrent_connections":4294967296)"), "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        // records: missing, unknown, array forms
        {R"("virtual_servers":[{"id":"vs1","ports":["80"]}])", "missing field `ip_address`",
         "missing field `ip_address`"},
        {member_with(R"({"port":"x"})"), "invalid type: string \"x\", expected u16",
         "invalid type: string \"x\", expected u16"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"name":"a"})"),
         "unknown field `name`, expected one of `ip`, `port`, `weight`, `backup`, `admin_state`",
         "unknown field `name`, expected one of `ip`, `port`, `weight`, `backup`, `admin_state`"},
        {pool_with(R"(,"snat":{"kind":1})"), "unknown field `kind`, expected `type` or `ip_addresses`",
         "unknown field `kind`, expected `type` or `ip_addresses`"},
        {R"("certificates":[{"id":"c","pem_encoded":"x","extra":1}])",
         "unknown field `extra`, expected one of `id`, `pem_encoded`, `private_key`",
         "unknown field `extra`, expected one of `id`, `pem_encoded`, `private_key`"},
        {R"("certificates":[{}])", "missing field `id`", "missing field `id`"},
        {R"("certificates":[["c"]])", "invalid length 1, expected struct Certificate with 3 elements",
         "invalid length 1, expected struct Certificate with 3 elements"},
        {R"("certificates":[["c","pem","key","x"]])", "invalid length 4, expected 3 elements in sequence",
         "trailing characters"},
        {R"("certificates":[["c","pem"]])", "", ""},
        {R"("certificates":["c"])", "invalid type: string \"c\", expected struct Certificate",
         "invalid type: string \"c\", expected struct Certificate"},
        {R"("virtual_servers":[["vs1","10.0.0.1",["80"]]])",
         "invalid length 4, expected struct VirtualServer with 10 elements",
         "invalid length 4, expected struct VirtualServer with 10 elements"},
        {R"("virtual_servers":[["vs1","10.0.0.1"]])",
         "invalid length 2, expected struct VirtualServer with 10 elements",
         "invalid length 2, expected struct VirtualServer with 10 elements"},
        {R"("virtual_servers":[["vs1","10.0.0.1",["80"],{},"p1"]])", "", ""},
        {R"("virtual_servers":[["vs1","10.0.0.1",["80"],{},"p1",true,null,null,null,[],1]])",
         "invalid length 11, expected 10 elements in sequence", "trailing characters"},
        {vs_with(R"(,"persistence":[])"), "invalid length 0, expected struct Persistence with 4 elements",
         "invalid length 0, expected struct Persistence with 4 elements"},
        {vs_with(R"(,"ssl":["TERMINATION"])"), "invalid length 1, expected struct SslConfig with 5 elements",
         "invalid length 1, expected struct SslConfig with 5 elements"},
        {rule_with(R"(["ACCESS"])"), "invalid length 3, expected struct L7Rule with 4 elements",
         "invalid length 3, expected struct L7Rule with 4 elements"},
        {rule_with(R"({"phase":"ACCESS","match":[["PATH"]],"action":[]})"),
         "invalid length 3, expected struct Match with 6 elements",
         "invalid length 3, expected struct Match with 6 elements"},
        {rule_with(R"({"phase":"ACCESS","match":[["PATH",null,"EQUALS","/",true,false,"z"]],"action":[]})"),
         "invalid length 7, expected 6 elements in sequence", "trailing characters"},
        {rule_with(R"({"phase":"ACCESS","match":[]})"), "missing field `action`", "missing field `action`"},
        {rule_with(R"({"phase":"ACCESS","action":{"type":"DROP"}})"), "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {rule_with(R"({"phase":"ACCESS","action":[["DROP"]]})"), "", ""},
        {rule_with(R"({"phase":"ACCESS","action":[{"type":"REJECT","status":"301"}]})"),
         "invalid type: string \"301\", expected u32", "invalid type: string \"301\", expected u32"},
        {monitor_with("[]"), "invalid length 0, expected struct Monitor with 12 elements",
         "invalid length 0, expected struct Monitor with 12 elements"},
        {monitor_with(R"({"type":"TCP","intervall":5})"),
         "unknown field `intervall`, expected one of `type`, `interval`, `timeout`, `rise`, `fall`, `method`, `url`, "
         "`expect_status`, `port`, `send`, `receive`, `max_fails`",
         "unknown field `intervall`, expected one of `type`, `interval`, `timeout`, `rise`, `fall`, `method`, `url`, "
         "`expect_status`, `port`, `send`, `receive`, `max_fails`"},
        {R"("pools":[["p1"]])", "invalid length 1, expected struct Pool with 6 elements",
         "invalid length 1, expected struct Pool with 6 elements"},
        {member_with(R"(["10.0.0.1"])"), "invalid length 1, expected struct Member with 5 elements",
         "invalid length 1, expected struct Member with 5 elements"},
        // enumerations
        {monitor_with(R"({"type":"tcp"})"), "unknown variant `tcp`, expected one of `TCP`, `HTTP`, `HTTPS`, `ICMP`, `UDP`",
         "unknown variant `tcp`, expected one of `TCP`, `HTTP`, `HTTPS`, `ICMP`, `UDP`"},
        {vs_with(R"(,"profile":{"type":"FAST_TCP"})"),
         "unknown variant `FAST_TCP`, expected one of `fast_tcp`, `http`, `fast_udp`",
         "unknown variant `FAST_TCP`, expected one of `fast_tcp`, `http`, `fast_udp`"},
        {member_with(R"({"ip":"10.0.0.1","port":80,"admin_state":"GRACEFUL_DISABLE"})"),
         "unknown variant `GRACEFUL_DISABLE`, expected one of `ENABLED`, `DISABLED`, `GRACEFUL_DISABLED`",
         "unknown variant `GRACEFUL_DISABLE`, expected one of `ENABLED`, `DISABLED`, `GRACEFUL_DISABLED`"},
        {vs_with(R"(,"persistence":{"type":"COOKIE","cookie_mode":"REPLACE"})"),
         "unknown variant `REPLACE`, expected `INSERT`", "unknown variant `REPLACE`, expected `INSERT`"},
        {rule_with(R"({"phase":"ACCESS","match_strategy":"ALLE","action":[]})"),
         "unknown variant `ALLE`, expected `ALL` or `ANY`", "unknown variant `ALLE`, expected `ALL` or `ANY`"},
        {monitor_with(R"({"type":""})"), "unknown variant ``, expected one of `TCP`, `HTTP`, `HTTPS`, `ICMP`, `UDP`",
         "unknown variant ``, expected one of `TCP`, `HTTP`, `HTTPS`, `ICMP`, `UDP`"},
        {monitor_with(R"({"type":"\u0054CP"})"), "", ""},
        {rule_with(R"({"phase":"ACCESS","match_strategy":{"ANY":null},"action":[]})"), "", ""},
        {rule_with(R"({"phase":"ACCESS","match_strategy":{"ANY":{}},"action":[]})"), "",
         "invalid type: map, expected unit"},
        {rule_with(R"({"phase":"ACCESS","match_strategy":{"ANY":true},"action":[]})"),
         "invalid type: boolean `true`, expected unit", "invalid type: boolean `true`, expected unit"},
        {rule_with(R"({"phase":"ACCESS","match_strategy":{"NOPE":1},"action":[]})"),
         "unknown variant `NOPE`, expected `ALL` or `ANY`", "unknown variant `NOPE`, expected `ALL` or `ANY`"},
        {rule_with(R"({"phase":"ACCESS","match_strategy":{},"action":[]})"),
         "invalid value: map, expected map with a single key", "expected value"},
        {rule_with(R"({"phase":"ACCESS","match_strategy":{"ALL":null,"ANY":null},"action":[]})"),
         "invalid value: map, expected map with a single key", "expected value"},
        {rule_with(R"({"phase":"ACCESS","match_strategy":1,"action":[]})"),
         "invalid type: integer `1`, expected string or map", "expected value"},
        {monitor_with(R"({"type":null})"), "invalid type: null, expected string or map", "expected value"},
        {vs_with(R"(,"profile":{"x_forwarded_for":null}, "persistence":{"type":"COOKIE","cookie_mode":null})"), "",
         ""},
        // root: unknown keys and nested keys at the top are ignored
        {R"("ports":["80"],"pool":{"x":[1,{"y":null}]})", "", ""},
    };
    return cases;
}

TEST(LbReadRoads, SameDeclarationsGiveTheSameTextsOnBothRoads) {
    for (const auto& c : both_roads_cases()) {
        SCOPED_TRACE(c.members);
        const std::string lb_text = fmt::format("{{{}}}", c.members);
        EXPECT_EQ(request_error(fmt::format(R"({{"incarnation":1,{}}})", c.members)), c.request);
        EXPECT_EQ(lkg_error(lb_text), c.lkg);
    }
}

TEST(LbReadRequest, IncarnationIsReadFirstAndAlone) {
    const struct {
        std::string params;
        std::string error;
    } cases[] = {
        {R"({"pools":"bad"})", "missing field `incarnation`"},
        {R"({"incarnation":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"incarnation":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"incarnation":"7"})", "invalid type: string \"7\", expected u64"},
        {R"([7])", "invalid type: sequence, expected struct DeployLbParams"},
        {R"("x")", "invalid type: string \"x\", expected struct DeployLbParams"},
        // Keys are visited in byte order: certificates before pools.
        {R"({"incarnation":1,"pools":[1],"certificates":[1]})",
         "invalid type: integer `1`, expected struct Certificate"},
        // A member's bad port (key "port") comes before its bad weight; within it before its missing ip.
        {R"({"incarnation":1,"pools":[{"id":"p","algorithm":"IP_HASH","members":[{"weight":"w","port":-5}]}]})",
         "invalid value: integer `-5`, expected u16"},
        {R"({"incarnation":1,"virtual_servers":[{"ports":[1],"pool":2}]})", "invalid type: integer `2`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(request_error(c.params), c.error);
    }
}

TEST(LbReadRequest, DefaultsAndLastOfRepeatedKeys) {
    auto value = json::parse(R"({"incarnation":7})");
    auto params = deserialize_deploy_lb_params(*value);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->incarnation, 7u);
    EXPECT_EQ(params->data, LbData{});
    EXPECT_TRUE(params->data.enabled);

    value = json::parse(std::string(R"({"incarnation":2,"pools":[{"id":"p1","algorithm":"ROUND_ROBIN","members":[)") +
                        R"({"ip":"10.0.0.1","port":81,"port":80}]}]})");
    params = deserialize_deploy_lb_params(*value);
    ASSERT_TRUE(params) << params.error();
    const Member& m = params->data.pools.at(0).members.at(0);
    EXPECT_EQ(m.port, 80);
    EXPECT_EQ(m.weight, 1u);
    EXPECT_FALSE(m.backup);
    EXPECT_EQ(m.admin_state, AdminState::Enabled);
}

TEST(LbReadRequest, UnknownTopLevelKeysAreLoggedByName) {
    testing::LogCapture logs;
    auto value = json::parse(R"({"incarnation":3,"pool":[{"id":"p1"}],"enabled":false,"ports":["80"]})");
    auto params = deserialize_deploy_lb_params(*value);
    ASSERT_TRUE(params) << params.error();
    EXPECT_FALSE(params->data.enabled);
    EXPECT_TRUE(params->data.pools.empty());
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
        if (e.level == spdlog::level::warn) warnings.push_back(e.text);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"Ignoring unknown key 'pool' in deploy LB params",
                                                  "Ignoring unknown key 'ports' in deploy LB params"}));
}

// A remote key reaches its warning escaped and cut; a private key in the wrong place of a
// certificate array never reaches an error text.
TEST(LbReadRequest, RemoteTextsInLogAndErrorsAreQuotedShortly) {
    testing::LogCapture logs;
    nlohmann::json params = {{"incarnation", 3}};
    params["x\n2026-12-15T02:00:00.000000Z ERROR forged\u001b[2J"] = 1;
    params[std::string(2000, 'k')] = 1;
    ASSERT_TRUE(deserialize_deploy_lb_params(params));
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
        if (e.level == spdlog::level::warn) warnings.push_back(e.text);
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Ignoring unknown key '" + std::string(512, 'k') + "...[1488 more bytes]' in deploy LB params");
    EXPECT_EQ(warnings[1], "Ignoring unknown key 'x\\n2026-12-15T02:00:00.000000Z ERROR forged\\u001b[2J' in deploy LB params");

    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEsecret\n-----END PRIVATE KEY-----\n";
    nlohmann::json wrong_order = {{"incarnation", 3}};
    wrong_order["certificates"] = nlohmann::json::array({key});
    const auto read = deserialize_deploy_lb_params(wrong_order);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().find("MIIEsecret"), std::string::npos) << read.error();
}

TEST(LbReadLkg, DocumentOrderDuplicatesAndPositions) {
    const struct {
        std::string text;
        std::string error;  // with position
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", ""},
        {"[]", ""},
        {" [false] \n", ""},
        {R"("x")", "invalid type: string \"x\", expected struct LbData at line 1 column 3"},
        {"{\n  \"pools\": [],\n  \"pools\": []\n}", "duplicate field `pools` at line 3 column 10"},
        {R"({"enabled":true,"certificates":[],"virtual_servers":[],"pools":[],"x":1} {})",
         "trailing characters at line 1 column 74"},
        {"[true,[],[],[],[]]", "trailing characters at line 1 column 16"},
        {"[true,[],[],[],]", "trailing comma at line 1 column 16"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":[1,{"a":nul}]})", "expected ident at line 1 column 17"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
        {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 12"},
        {R"({"x":"\uD800x"})", "unexpected end of hex escape at line 1 column 13"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":1e999})", "number out of range at line 1 column 10"},
        {R"({"x":@})", "expected value at line 1 column 6"},
        // The first problem in the text wins over a later syntax error.
        {R"({"enabled":1, oops)", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        // Document order: the pools problem comes first in the text.
        {R"({"pools":[1],"certificates":[1]})", "invalid type: integer `1`, expected struct Pool at line 1 column 11"},
        {"{\"certificates\":[{\"id\":\"c\",\"pem_encoded\":\"p\",\"id\":\"d\"}]}",
         "duplicate field `id` at line 1 column 50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_lb_data(c.text);
        EXPECT_EQ(read ? "" : read.error(), c.error);
    }
}

TEST(LbReadLkg, NestingLimitCountsSkippedValuesToo) {
    // The root object is level 1; 127 more arrays under an ignored key reach 128.
    const auto nested = [](std::size_t levels) {
        return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(parse_lb_data(nested(127)));
    auto too_deep = parse_lb_data(nested(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 133");
    // A very deep document fails on its depth, not on the stack.
    EXPECT_FALSE(parse_lb_data(nested(1000000)));
}

TEST(LbReadLkg, StringsDecodeEscapesAndSurrogatePairs) {
    auto read = parse_lb_data(
        R"({"certificates":[{"id":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","pem_encoded":"é😀"}]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->certificates.at(0).id, "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(read->certificates.at(0).pem_encoded, "\xC3\xA9\xF0\x9F\x98\x80");
    auto bad = parse_lb_data("{\"x\":\"\xC3\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid unicode code point at line 1 column 7");
}

TEST(LbReadDefaults, MinimalRecordsTakeTheirDefaults) {
    auto read = parse_lb_data(std::string(R"({"virtual_servers":[)") + std::string(kVs) + R"(],"pools":[)" +
                              std::string(kPool) + R"(,{"id":"p2","algorithm":"IP_HASH","snat":[],)" +
                              R"("monitor":["TCP"]}]})");
    ASSERT_TRUE(read) << read.error();
    const VirtualServer& vs = read->virtual_servers.at(0);
    EXPECT_TRUE(vs.enabled);
    EXPECT_EQ(vs.profile, Profile{});
    EXPECT_EQ(vs.ip_address, *IpAddress::parse("10.0.0.1"));
    EXPECT_FALSE(vs.ssl || vs.persistence || vs.max_concurrent_connections);
    const Pool& p2 = read->pools.at(1);
    EXPECT_EQ(p2.min_active_members, 1u);
    EXPECT_EQ(p2.snat, Snat{});
    ASSERT_TRUE(p2.monitor);
    EXPECT_EQ(p2.monitor->interval, 5u);
    EXPECT_EQ(p2.monitor->timeout, 15u);
    EXPECT_EQ(p2.monitor->rise, 3u);
    EXPECT_EQ(p2.monitor->fall, 3u);
    EXPECT_FALSE(p2.monitor->expect_status);

    auto rule = parse_lb_data(rule_with(R"({"phase":"ACCESS","action":[]},)"
                                        R"({"phase":"FORWARDING","match":[{"type":"PATH","value":"/"}],"action":[]})")
                                  .insert(0, "{") +
                              "}");
    ASSERT_TRUE(rule) << rule.error();
    const auto& rules = rule->virtual_servers.at(0).rules;
    EXPECT_EQ(rules.at(0).match_strategy, MatchStrategy::Any);
    const Match& m = rules.at(1).match.at(0);
    EXPECT_EQ(m.op, MatchOp::Equals);
    EXPECT_TRUE(m.case_sensitive);
    EXPECT_FALSE(m.inverse);
    EXPECT_FALSE(m.name);

    auto ssl = parse_lb_data(vs_with(R"(,"ssl":{"mode":"END_TO_END","default_certificate":"c","server_ssl":{}})")
                                 .insert(0, "{") +
                             "}");
    ASSERT_TRUE(ssl) << ssl.error();
    const SslConfig& s = *ssl->virtual_servers.at(0).ssl;
    EXPECT_EQ(s.min_version, TlsVersion::Tls1_2);
    EXPECT_TRUE(s.sni_certificates.empty());
    EXPECT_EQ(s.server_ssl, ServerSsl{});
}

TEST(LbEnums, SharedNamesBelongToTheFieldsEnumeration) {
    auto read = parse_lb_data(std::string(R"({"pools":[{"id":"p","algorithm":"IP_HASH","snat":{"type":"DISABLED"},)") +
                              R"("members":[{"ip":"::1","port":1,"admin_state":"DISABLED"}]}]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->pools[0].snat->type, SnatType::Disabled);
    EXPECT_EQ(read->pools[0].members[0].admin_state, AdminState::Disabled);
}

}  // namespace
}  // namespace zelkor::lb
