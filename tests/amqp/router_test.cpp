/*
 * Checks how requests are routed to their methods and how their params are read. An unknown method
 * name is refused before the bootstrap gate, and until bootstrap every method but edge-bootstrap
 * is refused before its params are looked at. parse_params and read_params hand the params to a
 * reader and turn a missing or unreadable value into an error with code -1. read_params empties
 * the request's params whatever the outcome, and large params are read in a job away from the
 * runtime's thread.
 */
#include "amqp/router.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "../support/fake_packet_logger.hpp"
#include "amqp/methods/methods.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::amqp {
namespace {

// Builds a version 2.0 request; params stay absent unless given.
JsonRpcRequest request(std::string method, std::optional<nlohmann::json> params = std::nullopt) {
    JsonRpcRequest r;
    r.jsonrpc = "2.0";
    r.method = std::move(method);
    r.params = std::move(params);
    return r;
}

// Each test gets its own runtime and daemon state, so bootstrap and component statuses do not
// carry over between tests.
class Router : public ::testing::Test {
protected:
    utils::Runtime rt{2, 2};
    std::shared_ptr<DaemonState> state =
        new_daemon_state(std::make_shared<zelkor::testing::FakePacketLogger>(), DaemonServices{}, true);

    // Blocks on the routing coroutine so the tests can check its result synchronously.
    MethodResult route(JsonRpcRequest r) { return rt.block_on(route_request(state, std::move(r))); }
};

// Names are matched exactly: a change of case, a trailing space or the empty name count as
// unknown, with code -70.
TEST_F(Router, UnknownMethodsBeforeAnyGate) {
    for (const char* name : {"edge-get-STATUS", "edge-get-status ", "edge-reboot", ""}) {
        const auto r = route(request(name));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(rpc_error_code(r.error()), -70) << name;
        EXPECT_EQ(display_rpc_error(r.error()), "Unknown RPC type");
    }
}

// Params that no reader could accept show that the gate refuses before any params are read, and
// that a refusal records no component status.
TEST_F(Router, GateRefusesEverythingButBootstrap) {
    for (auto name : method_names()) {
        if (name == "edge-bootstrap") continue;
        const auto r = route(request(std::string(name), nlohmann::json("unreadable")));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(display_rpc_error(r.error()), "Bootstrap is not done yet") << name;
    }
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

// Keys in the dump come out sorted; "error" appears only for a failed component, and one failure
// makes the consolidated state FAILURE.
TEST_F(Router, StatusAfterBootstrap) {
    state->mark_bootstrapped();
    state->record_component_success("fw", 1);
    const auto r = route(request("edge-get-status"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(),
              R"({"consolidated":"SUCCESS","schema":"v2","services":{"fw":{"incarnation":1,"state":"SUCCESS"}}})");

    // Clearing the v2 flag switches the reported schema to v1.
    state->set_bootstrapped_v2(false);
    state->record_component_failure("pflog", 0, "x");
    state->record_component_failure("fw", 2, "bad");
    EXPECT_EQ(methods::build_status(*state).dump(),
              R"({"consolidated":"FAILURE","schema":"v1","services":{"fw":{"error":"bad","incarnation":2,)"
              R"("state":"FAILURE"},"pflog":{"error":"x","incarnation":0,"state":"FAILURE"}}})");
}

// A reader of an unsigned number, as a record reader gives it.
const auto read_number = [](const auto& v) -> tl::expected<int, std::string> {
    using A = json::Access<std::remove_cvref_t<decltype(v)>>;
    // Anything but an unsigned number is refused with a message shaped like a record reader's, so
    // the "Invalid NAT data: " prefix can be checked.
    if (!A::is_unsigned(v)) return tl::unexpected(std::string("missing field `incarnation`"));
    return static_cast<int>(A::get_unsigned(v));
};

TEST(ParseParams, MissingAndUnreadable) {
    // Params built as a value, or read from the request's text.
    auto missing = parse_params(request("edge-deploy-nat"), "NAT data", read_number);
    ASSERT_FALSE(missing);
    EXPECT_EQ(display_rpc_error(missing.error()), "Missing params");

    for (const bool as_text : {false, true}) {
        const auto with = [&](const char* text) {
            JsonRpcRequest r = request("edge-deploy-nat");
            r.params = as_text ? RequestParams::from_text(text) : RequestParams(nlohmann::json::parse(text));
            return r;
        };
        auto bad = parse_params(with("{}"), "NAT data", read_number);
        ASSERT_FALSE(bad);
        EXPECT_EQ(display_rpc_error(bad.error()), "Invalid NAT data: missing field `incarnation`");
        EXPECT_EQ(rpc_error_code(bad.error()), -1);

        // Whitespace around the number is accepted in both forms.
        EXPECT_EQ(parse_params(with(" 4 "), "NAT data", read_number), 4);
    }
}

// What a handler reads: the same outcome for params of any size, read in place or in a job, and
// the params given up either way.
TEST(ReadParams, TheSameOutcomeWhereverTheParamsAreRead) {
    utils::Runtime rt{1, 2};
    // Params this long are read in a job rather than in place, while giving the same outcomes as
    // short ones.
    const std::string padding(kSortHereMaxBody, ' ');
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no params
        tl::expected<int, std::string> outcome;  // the value, or the error's text (code -1)
    };
    const Case cases[] = {
        {"no params", std::nullopt, tl::unexpected(std::string("Missing params"))},
        {"small", " 4 ", 4},
        {"large", padding + "4", 4},
        {"small, unreadable", "{}", tl::unexpected(std::string("Invalid NAT data: missing field `incarnation`"))},
        {"large, unreadable", "{" + padding + "}",
         tl::unexpected(std::string("Invalid NAT data: missing field `incarnation`"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonRpcRequest r = request("edge-deploy-nat");
        if (c.text) r.params = RequestParams::from_text(*c.text);
        const auto read = rt.block_on(read_params(r, "NAT data", read_number));
        // The request's params are given up after reading, whether the read succeeds or fails.
        EXPECT_FALSE(r.params);
        if (c.outcome) {
            EXPECT_EQ(read, *c.outcome);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(display_rpc_error(read.error()), c.outcome.error());
            EXPECT_EQ(rpc_error_code(read.error()), -1);
        }
    }
}

// Large params are read in a job on the blocking pool: the runtime's one thread serves other
// work meanwhile. The reader waits for work posted to the runtime; read on the runtime's thread,
// it would wait in vain.
TEST(ReadParams, LargeParamsLeaveTheRuntimesThreadFree) {
    utils::Runtime rt{1, 2};
    JsonRpcRequest r = request("edge-deploy-nat");
    r.params = RequestParams::from_text(std::string(kSortHereMaxBody, ' ') + "4");
    // The reader succeeds only if work posted to the runtime runs while it waits.
    const auto reader = [&](const auto& v) -> tl::expected<int, std::string> {
        auto served = std::make_shared<std::promise<void>>();
        auto done = served->get_future();
        asio::post(rt.executor(), [served] { served->set_value(); });
        // The ten-second wait turns a stuck runtime into a failed read with its own message rather
        // than a hang.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return tl::unexpected(std::string("the runtime's thread was busy"));
        }
        return read_number(v);
    };
    const auto read = rt.block_on(read_params(r, "NAT data", reader));
    ASSERT_TRUE(read) << display_rpc_error(read.error());
    EXPECT_EQ(*read, 4);
}

}  // namespace
}  // namespace zelkor::amqp
