#include "amqp/dispatch.hpp"

#include <cstdlib>
#include <new>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/secret_forms.hpp"
#include "amqp/logged_body.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::amqp {
namespace {

constexpr const char* kCorr = "4f0c8a7e-2b1d-4c55-9e0a-0123456789ab";

// The largest block this thread allocated while `watched_blocks_on` was set: what a step built at
// once, told without timing anything.
thread_local bool watched_blocks_on = false;
thread_local std::size_t watched_largest_block = 0;

}  // namespace
}  // namespace zelkor::amqp

// AddressSanitizer keeps its own operator new, which pairs each block with its own delete: the
// watch is left to the other builds there.
#ifndef __SANITIZE_ADDRESS__
void* operator new(std::size_t size) {
    if (zelkor::amqp::watched_blocks_on && size > zelkor::amqp::watched_largest_block) {
        zelkor::amqp::watched_largest_block = size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zelkor::amqp {
namespace {

TEST(ClassifyMessage, Outcomes) {
    struct Case {
        std::string corr;
        std::string body;
        std::string expected;  // "request", "legacy", or the error text
        std::int64_t code = 0;
    };
    const std::string c = kCorr;
    const std::string id = "\"id\":\"" + c + "\"";
    const Case cases[] = {
        {c, "{", "", -1},
        {c, "[]", "Not a JSON-RPC", -2},
        {c, "42", "Not a JSON-RPC", -2},
        {c, R"({"jsonrpc":"2.0 ",)" + id + R"(,"method":"m"})", "Not a JSON-RPC", -2},
        {c, R"({"jsonrpc":"2",)" + id + R"(,"method":"m"})", "Not a JSON-RPC", -2},
        {c, R"({"jsonrpc":"2.0","id":7,"method":"m"})", "Not a JSON-RPC", -2},
        {c, R"({"jsonrpc":"2.0","id":"other","method":"m"})", "JSON-RPC ID and correlation_id do not match", -3},
        {"not-a-uuid", R"({"jsonrpc":"2.0","id":"not-a-uuid","method":"m"})", "Not a JSON-RPC", -2},
        {c, R"({"jsonrpc":"2.0",)" + id + R"(,"method":"edge-get-status","extra":1})", "request"},
        {c, R"({"jsonrpc":"2.0",)" + id + R"(,"params":{}})", "Missing params data", -1},
        {c, R"({"jsonrpc":"2.0",)" + id + R"(,"params":5})", "Missing params data", -1},
        {c, R"({"jsonrpc":"2.0",)" + id + "}", "Unknown RPC type", -70},
        {c, R"({"jsonrpc":"2.0",)" + id + R"(,"method":5,"params":{"data":{"incarnation":1,"nat":[],"fw":{}}}})",
         "legacy"},
        {c, R"({"jsonrpc":"2.0",)" + id + R"(,"params":{"data":{"nat":[],"fw":{}}}})",
         "Invalid bootstrap data: missing field `incarnation`", -1},
    };
    for (const auto& k : cases) {
        const auto r = classify_message(k.corr, k.body);
        if (k.expected == "request") {
            ASSERT_TRUE(r) << k.body;
            EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(*r)) << k.body;
        } else if (k.expected == "legacy") {
            ASSERT_TRUE(r) << k.body << " " << display_rpc_error(r.error());
            EXPECT_TRUE(std::holds_alternative<BootstrapData>(*r)) << k.body;
        } else {
            ASSERT_FALSE(r) << k.body;
            EXPECT_EQ(rpc_error_code(r.error()), k.code) << k.body;
            if (!k.expected.empty()) {
                EXPECT_EQ(display_rpc_error(r.error()), k.expected) << k.body;
            } else {
                EXPECT_EQ(display_rpc_error(r.error()).rfind("Invalid JSON: ", 0), 0u);
            }
        }
    }
}

// What the debug log shows of a small body, as compact text.
std::string masked(const std::string& body) {
    const auto shown = logged_body(body);
    EXPECT_TRUE(shown) << body;
    if (!shown) return {};
    const auto value = json::parse(*shown);
    EXPECT_TRUE(value) << *shown;
    return value ? value->dump() : *shown;
}

TEST(LoggedBody, MasksSecretsAtAnyDepth) {
    EXPECT_EQ(masked(R"({"pass":{"nested":1},"a":[{"private_key":"k","x":"y"}],"passes":"kept","b":{"c":{"pass":2}}})"),
              R"({"a":[{"private_key":"***","x":"y"}],"b":{"c":{"pass":"***"}},"pass":"***","passes":"kept"})");
}

// The readers refuse a mis-cased member as unknown, but the debug log shows the body before
// that: its value is masked all the same, under whatever case the sender chose.
TEST(LoggedBody, MasksSecretKeysInAnyLetterCase) {
    struct Case {
        const char* body;
        const char* masked;
    };
    const Case cases[] = {
        {R"({"Pass":"s3cret-a"})", R"({"Pass":"***"})"},
        {R"({"PASS":918273645546372819})", R"({"PASS":"***"})"},
        {R"({"carp":[{"vhid":1,"pAsS":"s3cret-a"}]})", R"({"carp":[{"pAsS":"***","vhid":1}]})"},
        {R"({"Private_Key":"s3cret-a","id":"c1"})", R"({"Private_Key":"***","id":"c1"})"},
        {R"({"PRIVATE_KEY":{"pem":"s3cret-a"}})", R"({"PRIVATE_KEY":"***"})"},
        // The array forms under mis-cased member names.
        {R"({"Carp":[[10,"em0","203.0.113.10/24","s3cret-a",100,2]]})",
         R"({"Carp":[[10,"em0","203.0.113.10/24","***",100,2]]})"},
        {R"({"CERTIFICATES":[["c1","cert","s3cret-a"]]})", R"({"CERTIFICATES":[["c1","cert","***"]]})"},
        {R"({"Sites":[["lan0",{},[443,["cert"],"s3cret-a"],{}]]})",
         R"({"Sites":[["lan0",{},[443,["cert"],"***"],{}]]})"},
        {R"({"sites":[{"TLS":[443,["cert"],"s3cret-a"]}]})", R"({"sites":[{"TLS":[443,["cert"],"***"]}]})"},
        // A password under the names other systems give it.
        {R"({"carp":[{"vhid":1,"password":"s3cret-a"}]})", R"({"carp":[{"password":"***","vhid":1}]})"},
        {R"({"Passwd":"s3cret-a","SECRET":{"k":"s3cret-a"},"PassWord":7,"secrets":"kept"})",
         R"({"PassWord":"***","Passwd":"***","SECRET":"***","secrets":"kept"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked(c.body), c.masked) << c.body;
}

// A body of any size gives a debug text of a few KiB that counts what it left out; the masking
// runs over the whole body first, so a secret cut in two never shows its start.
TEST(LoggedBody, IsCutAfterMaskingWithTheCountLeftOut) {
    const std::string secret = zelkor::testing::kSecretKey;
    const std::string filler(16u << 20, 'x');
    const std::string big = R"({"jsonrpc":"2.0","id":")" + std::string(kCorr) +
                            R"(","method":"edge-deploy-lb","params":{"a":")" + filler + R"(","pass":"carp-S3cret"}})";

    const auto shown = logged_body(big);
    ASSERT_TRUE(shown);
    nlohmann::json masked = *json::parse(big);
    masked["params"]["pass"] = "***";
    const std::string whole = json::write_pretty(masked);
    ASSERT_GT(whole.size(), 4096u);
    EXPECT_EQ(*shown, whole.substr(0, 4096) + "...[" + std::to_string(whole.size() - 4096) + " more bytes]");

    // Secrets on either side of the cut, one of them straddling it.
    for (std::size_t before : {std::size_t{0}, utils::kLoggedBodyMax - 40, utils::kLoggedBodyMax - 10, utils::kLoggedBodyMax + 10}) {
        SCOPED_TRACE(before);
        nlohmann::json keyed = {{"a", std::string(before, 'y')}, {"b", secret}, {"c", filler.substr(0, 10000)},
                                {"d", {{"Pass", "carp-S3cret"}}}};
        const auto cut = logged_body(keyed.dump());
        ASSERT_TRUE(cut);
        EXPECT_LE(cut->size(), utils::kLoggedBodyMax + 32);
        EXPECT_EQ(cut->find("BEGIN"), std::string::npos) << *cut;
        EXPECT_EQ(cut->find("MIIEv"), std::string::npos) << *cut;
        EXPECT_EQ(cut->find("carp-S3cret"), std::string::npos) << *cut;
        EXPECT_NE(cut->find(" more bytes]"), std::string::npos);
    }
    // A key written where no value is masked, as a member name.
    const auto named = logged_body(nlohmann::json{{secret, 1}, {"a", filler.substr(0, 10000)}}.dump());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->find("MIIEv"), std::string::npos) << *named;
    EXPECT_EQ(named->find("BEGIN"), std::string::npos) << *named;

    // Small bodies are shown whole, and what is not JSON not at all.
    EXPECT_EQ(logged_body(R"({"a":1})"), "{\n  \"a\": 1\n}");
    EXPECT_EQ(logged_body("{\"a\":"), std::nullopt);
}

// Secrets go by what they are: the positions of the array forms, and a PEM private key in any
// text; the values beside them stay for the reader of the log.
TEST(LoggedBody, MasksEverySecretForm) {
    for (const auto& form : zelkor::testing::secret_forms()) {
        SCOPED_TRACE(form.name);
        nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", "1"}, {"method", form.method}, {"params", form.params}};
        const std::string shown = masked(body.dump());
        EXPECT_EQ(shown.find(form.secret), std::string::npos) << shown;
        EXPECT_NE(shown.find(form.kept), std::string::npos) << shown;
    }
    EXPECT_EQ(masked(R"({"note":["x","-----BEGIN EC PRIVATE KEY-----\nMHc\n"],"carp":"text"})"),
              R"({"carp":"text","note":["x","***"]})");
}

// Walked as text, the body is shown as its parsed value is written: members in byte order with
// the last of repeated keys, numbers as the parser reads them, texts escaped by the writer, any
// layout of the input; a byte order mark before it changes nothing.
TEST(LoggedBody, ShowsTheParsedValue) {
    std::string many = R"({"k":[)";
    for (int i = 0; i < 300; ++i) many += R"({"b":1,"a\u0062":)" + std::to_string(i) + R"(,"b":[],"ab":"x"},)";
    many += "{}]";
    for (int i = 0; i < 300; ++i) many += R"(,"k":)" + std::to_string(i) + R"(,"k\u0031":)" + std::to_string(i);
    many += R"(,"k":{"z":[[],{}],"y":null}})";
    const std::string bodies[] = {
        R"({"a":1})",
        " \n\t{ \"b\" : [ 1 , -0 , -1 , 1.5 , 2e3 , 1E-7 , -0.0 , 18446744073709551615 , 18446744073709551616 ,"
        " -9223372036854775809 , 123456789012345678901234567890 ] , \"a\" : { } , \"c\" : [ ] } \r\n",
        R"({"t":true,"f":false,"n":null,"s":"\u00e9\ud83d\ude00\t\u0001\"\\\/ \u007f","\u00e9":"","":""})",
        R"([[[[[]]]], {"x": {"x": {"x": []}}}])",
        R"("just a text")",
        "42",
        many,
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 200));
        const auto parsed = json::parse(body);
        ASSERT_TRUE(parsed);
        const auto whole = json::write_head(*parsed, json::Layout::Pretty, utils::kLoggedBodyMax);
        const std::string expected = utils::cut_text(whole.head, whole.size, utils::kLoggedBodyMax);
        EXPECT_EQ(logged_body(body), expected);
        EXPECT_EQ(logged_body("\xEF\xBB\xBF" + body), expected);
    }
    EXPECT_EQ(logged_body("\xEF\xBB\xBF"), std::nullopt);
    EXPECT_EQ(logged_body("{} \xEF\xBB\xBF"), std::nullopt);
}

// The debug line of a reply of megabytes (a lease list) is laid out from the reply's text only as
// far as it shows: it costs a few KiB, as the reply costs nothing more at any other level, never a
// laid-out copy of the whole.
TEST(LoggedReply, ShowsThePrettyHeadWithoutLayingOutTheWhole) {
    nlohmann::json leases = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i) {
        leases.push_back({{"ends", nullptr}, {"ip", fmt::format("10.0.{}.{}", i / 250, i % 250)}, {"mac", nullptr},
                          {"starts", "2026-12-10 08:15:02"}, {"state", "active"}});
    }
    const JsonRpcResponse reply = build_result_reply(parse_uuid(kCorr), {{"leases", std::move(leases)}});
    const std::string compact = write_compact(reply);
    ASSERT_GT(compact.size(), 1u << 20);
    const std::string pretty = write_pretty(reply);

    watched_largest_block = 0;
    watched_blocks_on = true;
    const std::string shown = logged_reply(compact);
    watched_blocks_on = false;
    EXPECT_EQ(shown, utils::cut_text(pretty, utils::kLoggedBodyMax));
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(watched_largest_block, 64u << 10) << "bytes in one block, for a reply of " << compact.size();
#endif

    // A short one is shown whole.
    EXPECT_EQ(logged_reply(R"({"a":[1,{},[]],"b":"x,y:{"})"),
              "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": \"x,y:{\"\n}");
}

TEST(CheckReplySize, RefusalText) {
    EXPECT_FALSE(reply_refusal(100, 100, kCorr, "edge-get-dhcp-leases", reply_size_hint(JsonRpcResponse{})));

    auto reply = build_result_reply(std::nullopt, nlohmann::json::parse(R"({"count":3,"leases":[1,2,3],"z":[]})"));
    const auto text = reply_refusal(101, 100, kCorr, "edge-get-dhcp-leases", reply_size_hint(reply));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "Reply for edge-get-dhcp-leases (corr-ID 4f0c8a7e-2b1d-4c55-9e0a-0123456789ab) is 101 bytes, over the "
              "100-byte reply limit ( [AMQP] max_reply_bytes ): refusing to publish, the broker drops the channel on "
              "oversized messages. Source: field `leases` holds 3 entries. Fix: shrink the request ( narrower scope, "
              "shorter lease_time, smaller pflog window ) or raise max_reply_bytes if the broker allows more.");

    // A reply counted only as far as it was known to be refused says what it is at least.
    const auto counted = reply_refusal(101, 100, kCorr, "edge-get-dhcp-leases",
                                       reply_size_hint(ReplyBody::FirstArray{"leases", 3, true}), true);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted,
              "Reply for edge-get-dhcp-leases (corr-ID 4f0c8a7e-2b1d-4c55-9e0a-0123456789ab) is at least 101 bytes, "
              "over the 100-byte reply limit ( [AMQP] max_reply_bytes ): refusing to publish, the broker drops the "
              "channel on oversized messages. Source: field `leases` holds at least 3 entries. Fix: shrink the request "
              "( narrower scope, shorter lease_time, smaller pflog window ) or raise max_reply_bytes if the broker "
              "allows more.");

    const auto plain =
        reply_refusal(5, 1, "c", "unknown method", reply_size_hint(build_result_reply(std::nullopt, "text")));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rfind("Reply for unknown method (corr-ID c) is 5 bytes, over the 1-byte reply limit", 0), 0u);
    EXPECT_NE(plain->find("oversized messages. Fix:"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::amqp
