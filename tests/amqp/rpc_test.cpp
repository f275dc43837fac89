/*
 * Checks the JSON-RPC layer: which UUID texts parse, how a request object is read into
 * JsonRpcRequest, and the name, text and code of each RpcError kind. It also checks the reply
 * envelopes built from those errors and from results, compared byte for byte with what
 * write_compact and write_pretty produce. A body written ahead as text, whole or in pieces over a
 * shared buffer, must give the same bytes as the value it stands for. The hostname in every
 * reply's data comes from host_name(), and the last test ties that to gethostname.
 */
#include "amqp/rpc.hpp"
#include "json/write.hpp"
#include "utils/shared_text.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelkor::amqp {
namespace {

// Lowercase and hyphenated; every accepted spelling in the Uuid test must print back through
// uuid_text as exactly this text.
constexpr const char* kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Dereferences the parse result without a check, so kRequestId must stay a form parse_uuid
// accepts; the first test guards that.
Uuid id() { return *parse_uuid(kRequestId); }

TEST(Uuid, StandardTextForms) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Accepted: upper case, no hyphens, braces, and a lower-case urn:uuid: prefix. Rejected:
    // empty, non-hex, one digit short, a moved hyphen, parentheses, an upper-case prefix and a
    // trailing space, so the parser neither trims nor folds the prefix's case.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"", false},
        {"corr-1", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
        {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_uuid(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        // Only parsed forms are compared, and each must come back in the one lowercase hyphenated
        // text, whatever casing or wrapping it had.
        if (parsed) {
            EXPECT_EQ(uuid_text(*parsed), kRequestId) << c.text;
        }
    }
}

// The id is given braced and in upper case yet compares equal as a Uuid, and the unknown member
// extra does not make the read fail.
TEST(JsonRpcRequest, Reads) {
    auto r = JsonRpcRequest::from_json(nlohmann::json::parse(
        R"({"jsonrpc": "2.0", "id": "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "method": "edge-get-status",
            "params": {"a": 1}, "extra": [1, 2]})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->jsonrpc, "2.0");
    EXPECT_EQ(r->id, id());
    EXPECT_EQ(r->method, "edge-get-status");
    EXPECT_EQ(r->params, nlohmann::json::parse(R"({"a": 1})"));

    // An explicit null and a missing params member both leave params empty, so a handler cannot
    // tell them apart.
    for (const char* params : {R"(, "params": null)", ""}) {
        const auto text = std::string(R"({"jsonrpc": "1.0", "id": ")") + kRequestId + R"(", "method": "m")" + params + "}";
        auto none = JsonRpcRequest::from_json(nlohmann::json::parse(text));
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(none->params);
        EXPECT_EQ(none->jsonrpc, "1.0");  // not checked by the reader
    }

    // Rejected in turn: a non-UUID id, a numeric id, no id, no method, and a top-level value that
    // is not an object.
    for (const char* bad : {R"({"jsonrpc": "2.0", "id": "corr-1", "method": "m"})",
                            R"({"jsonrpc": "2.0", "id": 5, "method": "m"})",
                            R"({"jsonrpc": "2.0", "method": "m"})",
                            R"({"jsonrpc": "2.0", "id": "0f8fad5b-d9cb-469f-a165-70867728950e"})", R"("x")"}) {
        EXPECT_FALSE(JsonRpcRequest::from_json(nlohmann::json::parse(bad))) << bad;
    }
}

TEST(RpcError, TextsAndCodes) {
    Error general("Failed to start dnsmasq", "exit code 1");
    struct Case {
        RpcError err;
        const char* name;
        const char* text;
        std::int64_t code;
    };
    // Codes are not unique: -1 covers several kinds and -22 both bootstrap kinds. Wrapped pf and
    // route errors show their own text, HA kernel_modules adds its prefix, and a general Error
    // shows its message, not its cause.
    const Case cases[] = {
        {RpcError::invalid_message("CorrelationID is not set"), "InvalidMessage", "CorrelationID is not set", -1},
        {RpcError::not_json_rpc(), "NotJsonRpc", "Not a JSON-RPC", -2},
        {RpcError::id_mismatch(), "IdMismatch", "JSON-RPC ID and correlation_id do not match", -3},
        {RpcError::unknown_rpc_type(), "UnknownRpcType", "Unknown RPC type", -70},
        {RpcError::not_bootstrapped(), "NotBootstrapped", "Bootstrap is not done yet", -22},
        {RpcError::bootstrap_failed("same"), "BootstrapFailed", "same", -22},
        {RpcError::missing_params(), "MissingParams", "Missing params", -1},
        {RpcError::invalid_params("same"), "InvalidParams", "same", -1},
        {RpcError::dnsmasq_not_available(), "DnsmasqNotAvailable", "dnsmasq not available", -100},
        {RpcError::dhcpd_not_available(), "DhcpdNotAvailable", "dhcpd not available", -101},
        {RpcError::ha_not_available(), "HaNotAvailable", "HA not available", -102},
        {RpcError::haproxy_not_available(), "HaproxyNotAvailable", "haproxy not available", -103},
        {RpcError::nginx_not_available(), "NginxNotAvailable", "nginx not available", -104},
        {RpcError::internal("same"), "Internal", "same", -1},
        {RpcError::from_pf_error(pf::PfError::config("bad anchor")), "Pf", "bad anchor", -1},
        {RpcError::from_route_error(routes::RouteError::lkg("disk full")), "Route", "disk full", -1},
        {RpcError::from_ha_error(ha::HaError::kernel_modules("no carp")), "Ha",
         "HA kernel modules are not available: no carp", -1},
        {RpcError::from_error(general), "Other", "Failed to start dnsmasq", -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Entry i must have kind value i, so this table follows the enum's order and a new kind
        // needs its row at the matching place.
        EXPECT_EQ(static_cast<std::size_t>(c.err.kind()), i) << c.name;
        EXPECT_EQ(rpc_error_name(c.err.kind()), c.name);
        EXPECT_EQ(display_rpc_error(c.err), c.text) << c.name;
        EXPECT_EQ(rpc_error_code(c.err), c.code) << c.name;
    }
}

TEST(RpcError, WrapsOtherErrorsWithTheirOwnTexts) {
    utils::CommandError cmd;
    cmd.kind = utils::CommandError::Kind::NonZero;
    cmd.program = "/sbin/route";
    cmd.args = "add -net 10.0.0.0/8 10.0.0.1";
    cmd.code = 1;
    cmd.stderr_text = "route: writing to routing socket: File exists";

    // The route text nests the command's: program, args, exit code in parentheses, then stderr
    // after a colon.
    const auto route = RpcError::from_route_error(routes::RouteError::add("10.0.0.0/8", "10.0.0.1", cmd));
    EXPECT_EQ(display_rpc_error(route),
              "Failed to add route 10.0.0.0/8 via 10.0.0.1: /sbin/route add -net 10.0.0.0/8 10.0.0.1 failed (code 1): "
              "route: writing to routing socket: File exists");
    // The wrapped RouteError stays reachable, so callers can read its fields and not only its
    // text.
    ASSERT_NE(route.route_error(), nullptr);
    EXPECT_EQ(route.route_error()->network, "10.0.0.0/8");

    const auto pf = RpcError::from_pf_error(pf::PfError::load("/tmp/x.conf", cmd));
    // The pf text is taken from pf::display_pf_error itself, so this holds whatever that function
    // writes.
    EXPECT_EQ(display_rpc_error(pf), pf::display_pf_error(*pf.pf_error()));

    const auto ha = RpcError::from_ha_error(ha::HaError::ifconfig("ifconfig carp0: failed"));
    // Unlike kernel_modules in the table, an ifconfig HA error is shown with no prefix.
    EXPECT_EQ(display_rpc_error(ha), "ifconfig carp0: failed");

    // Copies are deep and independent.
    RpcError copy = route;
    // The copy's wrapped error lives at another address yet shows the same text, and assigning a
    // plain kind afterwards replaces it fully.
    EXPECT_NE(copy.route_error(), route.route_error());
    EXPECT_EQ(display_rpc_error(copy), display_rpc_error(route));
    copy = RpcError::not_json_rpc();
    EXPECT_EQ(rpc_error_code(copy), -2);

    // Only the outermost message of a general error is shown.
    const auto other = RpcError::from_error(Error("inner", "root").context("Deploy failed"));
    // Neither inner nor root appears in the reply text.
    EXPECT_EQ(display_rpc_error(other), "Deploy failed");
}

// Members come out as jsonrpc, id, then result or error; inside, code, data with hostname, then
// message. A result's code is 1, and an error's code is the kind's rpc_error_code.
TEST(Replies, MemberOrderOnTheWire) {
    const std::string host = host_name();
    // Dumping the hostname gives its JSON-escaped form, so the expected text matches whatever
    // characters the name has.
    const std::string h = nlohmann::json(host).dump();

    EXPECT_EQ(write_compact(build_result_reply(id(), "Deploy DNS done")),
              std::string(R"({"jsonrpc":"2.0","id":")") + kRequestId + R"(","result":{"code":1,"data":{"hostname":)" + h +
                  R"(,"message":"Deploy DNS done"}}})");

    EXPECT_EQ(write_compact(build_error_reply(id(), RpcError::dhcpd_not_available())),
              std::string(R"({"jsonrpc":"2.0","id":")") + kRequestId + R"(","error":{"code":-101,"data":{"hostname":)" + h +
                  R"(},"message":"dhcpd not available"}})");

    // No id: the member is left out, never null.
    EXPECT_EQ(write_compact(build_error_reply(std::nullopt, RpcError::invalid_message("CorrelationID is not set"))),
              R"({"jsonrpc":"2.0","error":{"code":-1,"data":{"hostname":)" + h +
                  R"(},"message":"CorrelationID is not set"}})");

    // Query values keep their own objects in byte order.
    auto value = nlohmann::json::parse(R"({"z": 1, "a": [true]})");
    // z was first in the input but comes out after a, nested as the message.
    EXPECT_EQ(write_compact(build_result_reply(id(), value)).find(R"("message":{"a":[true],"z":1})") != std::string::npos,
              true);
}

// A body written as text is wrapped into the same envelope, byte for byte, as its value.
TEST(Replies, WrittenBodyGivesTheBytesOfItsValue) {
    // Covers an escaped quote, a bare string, null, an empty array, and non-ASCII and control
    // characters, so the pre-written text must match the reply writer's escaping exactly.
    const char* values[] = {R"({"consolidated":"UP","pools":[{"id":"p\"1","members":[]}],"virtual_servers":[]})",
                            R"("Deploy DNS done")", "null", "[]", R"({"a":"caf\u00e9 \u0001"})"};
    for (const auto* text : values) {
        const auto value = nlohmann::json::parse(text);
        // Each value is tried with an id and without, since a missing id drops the member.
        for (const auto& reply_id : {std::optional<Uuid>(id()), std::optional<Uuid>()}) {
            // A pre-written text, a value passed straight to write_result_reply and the built
            // reply written compactly must all give the same bytes.
            EXPECT_EQ(write_result_reply(reply_id, ReplyBody::written(json::write_compact(value), std::nullopt)),
                      write_compact(build_result_reply(reply_id, value)))
                << text;
            EXPECT_EQ(write_result_reply(reply_id, value), write_compact(build_result_reply(reply_id, value))) << text;
        }
    }
}

// A text in pieces standing in what it keeps alive (members kept as they were read, named in
// another order) is wrapped into the same envelope as its value, and carried by the reply as it is.
TEST(Replies, TextInPiecesGivesTheBytesOfItsValue) {
    // Kept in the order read; the reply names them in byte order, with a comma between them.
    const std::string z = R"("z":{"n":3})", a = R"("a":[1,2])", m = R"("m":"q\"t")";
    // The buffer holds the members in read order z, a, m; the views taken below point into it, so
    // handing it to SharedText keeps them valid.
    auto members = std::make_shared<const std::string>(z + a + m);
    const std::string_view kept = *members;
    // Joined, the pieces give { a , m , z }, i.e. {"a":[1,2],"m":"q\"t","z":{"n":3}}, the compact
    // text of value; the empty pieces add nothing.
    const std::vector<std::string_view> pieces = {"{", kept.substr(z.size(), a.size()), ",", "",
                                                  kept.substr(z.size() + a.size()), ",", kept.substr(0, z.size()),
                                                  "}", ""};
    const auto value = nlohmann::json::parse(R"({"a":[1,2],"m":"q\"t","z":{"n":3}})");
    // The buffer's capacity is passed in and must come back unchanged from held_bytes.
    const std::size_t held = members->capacity();
    auto text = std::make_shared<const utils::SharedText>(pieces, std::move(members), held);
    const ReplyBody body = ReplyBody::in_pieces(text, ReplyBody::FirstArray{"a", 2});
    EXPECT_TRUE(body.is_written());
    // size is the length of the joined pieces, equal to the compact text's length.
    EXPECT_EQ(body.size(), json::write_compact(value).size());
    EXPECT_EQ(body.shared_text(), text) << "carried as it is, never joined on its way out";
    EXPECT_EQ(body.held_bytes(), text->held_bytes());
    for (const auto& reply_id : {std::optional<Uuid>(id()), std::optional<Uuid>()}) {
        EXPECT_EQ(write_result_reply(reply_id, body), write_compact(build_result_reply(reply_id, value)));
    }
    // A written body compares equal to the value it spells.
    EXPECT_TRUE(body == value);

    // A null text still yields a non-null shared_text, of size zero.
    const ReplyBody none = ReplyBody::in_pieces(nullptr, std::nullopt);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.shared_text()->size(), 0u);
    EXPECT_EQ(ReplyBody(nlohmann::json(1)).held_bytes(), 0u);
}

// Different kinds with the same text and code give identical error objects, so the kind itself is
// not written; an error reply has no result, and a result reply no error.
TEST(Replies, SameTextSameErrorObject) {
    const auto a = build_error_reply(std::nullopt, RpcError::invalid_params("x"));
    const auto b = build_error_reply(std::nullopt, RpcError::internal("x"));
    const auto c = build_error_reply(std::nullopt, RpcError::bootstrap_failed("x"));
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(c.error->at("code"), -22);
    EXPECT_FALSE(a.result);
    EXPECT_FALSE(build_result_reply(std::nullopt, 1).error);
}

// Two-space indentation, one member per line, in the same order as the compact form.
TEST(Replies, PrettyFormForTheLog) {
    const auto reply = build_result_reply(id(), "ok");
    const std::string h = nlohmann::json(host_name()).dump();
    EXPECT_EQ(write_pretty(reply), std::string("{\n  \"jsonrpc\": \"2.0\",\n  \"id\": \"") + kRequestId +
                                       "\",\n  \"result\": {\n    \"code\": 1,\n    \"data\": {\n      \"hostname\": " +
                                       h + ",\n      \"message\": \"ok\"\n    }\n  }\n}");
    // Both writers carry the same value.
    EXPECT_EQ(nlohmann::json::parse(write_pretty(reply)), nlohmann::json::parse(write_compact(reply)));
}

TEST(Replies, HostNameIsTheSystems) {
    char buf[256] = {};
    // buf is zeroed and one byte is held back, so the name stays terminated even if it is cut.
    ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(host_name(), buf);
}

}  // namespace
}  // namespace zelkor::amqp
