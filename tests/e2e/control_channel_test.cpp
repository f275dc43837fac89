// The control channel of the running daemon as the controller sees it: the announcement after
// connecting, the queues it consumes, and the replies to requests it cannot serve yet.

#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using ControlChannel = EdgeTest;

TEST_F(ControlChannel, AnnouncesItselfAndConsumesBothQueues) {
    EdgeDaemonOptions options;
    options.base_version = "1.2.3\n";
    options.ctrl_version = std::nullopt;
    ASSERT_TRUE(serve(options));
    const std::string edge = daemon->edge_id();
    const std::string boot_queue = "edge-bootstrap-" + edge;

    // The announcement: default exchange to "event_queue", answers asked on the bootstrap queue.
    EXPECT_EQ(announcement->exchange, "");
    EXPECT_EQ(announcement->routing_key, "event_queue");
    EXPECT_EQ(announcement->reply_to, boot_queue);
    EXPECT_EQ(announcement->correlation_id, std::nullopt);
    const auto body = nlohmann::json::parse(announcement->body);
    const std::string id = body.value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(announcement->body, R"({"jsonrpc":"2.0","id":")" + id +
                                      R"(","method":"bootstrap","params":{"edge_id":")" + edge +
                                      R"(","base_version":16908291,"ctrl_version":0}})");

    const auto texts = daemon->texts();
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    const std::vector<std::string> cycle = {
        "Sending bootstrap request ID " + id,
        "Bootstrap request ID " + id + " sent",
        "Consuming from queues " + edge + " and " + boot_queue,
        "Starting main loop",
    };
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        ASSERT_LT(at(cycle[i]), static_cast<long>(texts.size())) << cycle[i] << "\n" << daemon->describe();
        if (i > 0) {
            EXPECT_LT(at(cycle[i - 1]), at(cycle[i])) << cycle[i];
        }
    }
    const auto warnings = daemon->lines_starting("File " + daemon->files().file("ctrl_version"));
    ASSERT_EQ(warnings.size(), 1u) << daemon->describe();
    EXPECT_EQ(warnings[0].level, "WARN");
    EXPECT_EQ(warnings[0].text, "File " + daemon->files().file("ctrl_version") + " does not exist, set version to 0.0.0");

    // Both own queues are durable and reach the daemon through the controller's exchanges.
    EXPECT_TRUE(controller->raw().queue_is_durable(edge));
    EXPECT_TRUE(controller->raw().queue_is_durable(boot_queue));
    const std::string via_ctrl = fresh_uuid();
    controller->send_control(edge, rpc_request_body(via_ctrl, "edge-get-status"), controller->reply_here(via_ctrl));
    auto reply = controller->next_reply();
    ASSERT_TRUE(reply) << daemon->describe();
    EXPECT_EQ(reply->correlation_id, via_ctrl);
    EXPECT_EQ(reply->body, rpc_error_body(via_ctrl, -22, "Bootstrap is not done yet"));

    const std::string via_boot = fresh_uuid();
    controller->send_bootstrap(edge, rpc_request_body(via_boot, "edge-get-status"), controller->reply_here(via_boot));
    reply = controller->next_reply();
    ASSERT_TRUE(reply) << daemon->describe();
    EXPECT_EQ(reply->correlation_id, via_boot);
    EXPECT_EQ(reply->body, rpc_error_body(via_boot, -22, "Bootstrap is not done yet"));
    EXPECT_EQ(daemon->count("Message received"), 2u);
}

TEST_F(ControlChannel, LeftoverQueuesAreReplacedAndTheirRequestsNeverAnswered) {
    const std::string edge = fresh_uuid();
    const std::string boot_queue = "edge-bootstrap-" + edge;
    // Queues of an earlier run, with other settings, each holding a request.
    controller->raw().declare_queue(edge, false);
    controller->raw().declare_queue(boot_queue, false);
    const std::string stale = fresh_uuid();
    controller->raw().publish("", edge, rpc_request_body(stale, "edge-get-status"), controller->reply_here(stale));
    controller->raw().publish("", boot_queue, rpc_request_body(stale, "edge-get-status"), controller->reply_here(stale));
    ASSERT_TRUE(eventually([&] {
        return controller->raw().message_count(edge) == 1 && controller->raw().message_count(boot_queue) == 1;
    }));

    EdgeDaemonOptions options;
    options.edge_id = edge;
    ASSERT_TRUE(serve(options));

    EXPECT_TRUE(controller->raw().queue_is_durable(edge));
    EXPECT_TRUE(controller->raw().queue_is_durable(boot_queue));
    const auto fresh = call("edge-get-status");
    ASSERT_TRUE(fresh.reply) << daemon->describe();
    EXPECT_EQ(fresh.reply->correlation_id, fresh.id);
    // Nothing else arrives: the stale requests went with the old queues.
    EXPECT_EQ(controller->next_reply(std::chrono::seconds(2)), std::nullopt);
    EXPECT_EQ(daemon->count("Message received"), 1u);
}

struct Unusable {
    const char* name;
    std::optional<std::string> correlation_id;
    std::string body;
    std::string reply;  // the exact reply body
};

TEST_F(ControlChannel, UnusableMessagesGetOneErrorReplyEach) {
    ASSERT_TRUE(serve());
    const std::string c = fresh_uuid();
    const std::string other = fresh_uuid();
    const auto request = [&](const std::string& id) { return rpc_request_body(id, "edge-get-status"); };
    const Unusable cases[] = {
        {"no correlation id", std::nullopt, request(c), rpc_error_body(std::nullopt, -1, "CorrelationID is not set")},
        {"empty correlation id", "", request(c), rpc_error_body(std::nullopt, -1, "CorrelationID is not set")},
        {"invalid UTF-8", c, "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\"}",
         rpc_error_body(c, -1, "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 23")},
        {"UTF-8 cut short", c, "{\"jsonrpc\":\"\xe2\x82",
         rpc_error_body(c, -1, "Invalid UTF-8: incomplete utf-8 byte sequence from index 12")},
        {"array", c, "[]", rpc_error_body(c, -2, "Not a JSON-RPC")},
        {"number", c, "42", rpc_error_body(c, -2, "Not a JSON-RPC")},
        {"version with a blank", c, R"({"jsonrpc":"2.0 ","id":")" + c + R"(","method":"edge-get-status"})",
         rpc_error_body(c, -2, "Not a JSON-RPC")},
        {"version 2", c, R"({"jsonrpc":"2","id":")" + c + R"(","method":"edge-get-status"})",
         rpc_error_body(c, -2, "Not a JSON-RPC")},
        {"numeric id", c, R"({"jsonrpc":"2.0","id":7,"method":"edge-get-status"})", rpc_error_body(c, -2, "Not a JSON-RPC")},
        {"id that is no UUID", "req-7", request("req-7"), rpc_error_body(std::nullopt, -2, "Not a JSON-RPC")},
        {"id mismatch", c, request(other), rpc_error_body(c, -3, "JSON-RPC ID and correlation_id do not match")},
        {"neither method nor params", c, R"({"jsonrpc":"2.0","id":")" + c + R"("})",
         rpc_error_body(c, -70, "Unknown RPC type")},
        {"params without data", c, R"({"jsonrpc":"2.0","id":")" + c + R"(","params":{}})",
         rpc_error_body(c, -1, "Missing params data")},
        {"unreadable bootstrap data", c, R"({"jsonrpc":"2.0","id":")" + c + R"(","params":{"data":{}}})",
         rpc_error_body(c, -1, "Invalid bootstrap data: missing field `incarnation`")},
    };
    for (const auto& u : cases) {
        SCOPED_TRACE(u.name);
        const auto reply = controller->exchange(daemon->edge_id(), u.body, u.correlation_id);
        ASSERT_TRUE(reply) << daemon->describe();
        EXPECT_EQ(reply->body, u.reply);
        // The reply carries the delivery's correlation id, the empty text when it had none.
        EXPECT_EQ(reply->correlation_id, u.correlation_id.value_or(""));
    }

    // Text that is not JSON: the reader's own message follows the prefix.
    const auto reply = controller->exchange(daemon->edge_id(), "{\"jsonrpc\":", c);
    ASSERT_TRUE(reply) << daemon->describe();
    const auto body = nlohmann::json::parse(reply->body);
    EXPECT_EQ(body["id"], c);
    EXPECT_EQ(body["error"]["code"], -1);
    EXPECT_TRUE(starts_with(body["error"]["message"].get<std::string>(), "Invalid JSON: ")) << reply->body;
    EXPECT_GT(body["error"]["message"].get<std::string>().size(), std::string("Invalid JSON: ").size());

    // The daemon goes on serving.
    const auto after = call("edge-get-status");
    ASSERT_TRUE(after.reply) << daemon->describe();
    EXPECT_EQ(after.reply->body, rpc_error_body(after.id, -22, "Bootstrap is not done yet"));
}

TEST_F(ControlChannel, RequestIdsInOtherUuidFormsAreAnsweredInLowerCase) {
    ASSERT_TRUE(serve());
    const std::string id = fresh_uuid();
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string plain = id;
    plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
    for (const std::string& form : {upper, "{" + id + "}", "urn:uuid:" + id, plain}) {
        SCOPED_TRACE(form);
        const auto reply = controller->exchange(daemon->edge_id(), rpc_request_body(form, "edge-get-status"), form);
        ASSERT_TRUE(reply) << daemon->describe();
        EXPECT_EQ(reply->correlation_id, form);
        EXPECT_EQ(reply->body, rpc_error_body(id, -22, "Bootstrap is not done yet"));
    }
}

TEST_F(ControlChannel, DeliveryWithoutReplyToIsAnsweredOnTheReplyQueue) {
    ASSERT_TRUE(serve());
    controller->raw().purge_queue("reply_queue");
    const std::string id = fresh_uuid();
    controller->send_control(daemon->edge_id(), rpc_request_body(id, "edge-get-status"), ControllerProperties{id});

    std::optional<ControllerMessage> reply;
    ASSERT_TRUE(eventually([&] {
        // Other daemons of this broker may have left answers there; ours has our correlation id.
        reply = controller->raw().get("reply_queue", std::chrono::seconds(1));
        return reply && reply->correlation_id == id;
    })) << daemon->describe();
    EXPECT_EQ(reply->exchange, "");
    EXPECT_EQ(reply->routing_key, "reply_queue");
    EXPECT_EQ(reply->body, rpc_error_body(id, -22, "Bootstrap is not done yet"));
    EXPECT_EQ(controller->next_reply(std::chrono::seconds(1)), std::nullopt);
}

TEST_F(ControlChannel, BeforeBootstrapOnlyTheBootstrapMethodPassesTheGate) {
    ASSERT_TRUE(serve());
    for (const char* method : {"edge-get-status", "edge-get-stats", "edge-get-fw-stats", "edge-get-ha-status",
                               "edge-get-pfloggs", "edge-deploy-rules", "edge-deploy-policy", "edge-deploy-dns",
                               "edge-deploy-lb", "edge-get-dhcp-leases"}) {
        SCOPED_TRACE(method);
        // Params that no method could read: the gate answers before any params are looked at.
        const auto c = call(method, nlohmann::json{{"bogus", true}});
        ASSERT_TRUE(c.reply) << daemon->describe();
        EXPECT_EQ(c.reply->body, rpc_error_body(c.id, -22, "Bootstrap is not done yet"));
    }
    // A name outside the method table is unknown whatever the lifecycle; names match exactly.
    for (const char* method : {"edge-frobnicate", "Edge-Get-Status", "edge-get-status ", "bootstrap", ""}) {
        SCOPED_TRACE(method);
        const auto c = call(method);
        ASSERT_TRUE(c.reply) << daemon->describe();
        EXPECT_EQ(c.reply->body, rpc_error_body(c.id, -70, "Unknown RPC type"));
    }
    // "edge-bootstrap" passes the gate and goes on to its params.
    const auto boot = call("edge-bootstrap");
    ASSERT_TRUE(boot.reply) << daemon->describe();
    EXPECT_EQ(boot.reply->body, rpc_error_body(boot.id, -1, "Missing params"));
    const auto unreadable = call("edge-bootstrap", nlohmann::json::object());
    ASSERT_TRUE(unreadable.reply) << daemon->describe();
    EXPECT_EQ(unreadable.reply->body,
              rpc_error_body(unreadable.id, -1, "Invalid bootstrap data: missing field `policy`"));
    // Nothing of this was a deployment.
    EXPECT_EQ(daemon->count("Deploying"), 0u);
}

// A backlog of deploys whose first hangs in pf's syntax check holds no query back: a status
// request sent behind more deploys than ever ran at once is answered while they all still wait,
// so its reply is the first to come.
TEST_F(ControlChannel, AQueryBehindABacklogOfDeploysIsAnsweredWhileTheyWait) {
    ASSERT_TRUE(serve());
    bootstrap();
    daemon->fail_on_host("check * hang\ncheck-anchor * hang\n");
    const auto policy = [](std::uint64_t incarnation) {
        auto p = nlohmann::json::parse(R"({"default_policy": "block", "default_log": false, "tcp_strict": false,
            "rules": [{"name": "web", "action": "pass", "direction": "in", "source": "any", "destination": "@web",
                       "category": "local_gw", "service": {"proto": "tcp", "dst_ports": ["80"]}}]})");
        p["incarnation"] = incarnation;
        p["tables"]["web"] = {"10.0.0." + std::to_string(incarnation % 250 + 1)};
        return p;
    };
    constexpr int kDeploys = 300;
    for (int i = 0; i < kDeploys; ++i) {
        const std::string id = fresh_uuid();
        controller->send_control(daemon->edge_id(), rpc_request_body(id, "edge-deploy-policy", policy(i + 2)),
                                 controller->reply_here(id));
    }
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();

    const auto status = call("edge-get-status");
    ASSERT_TRUE(status.reply) << daemon->describe();
    EXPECT_EQ(status.reply->correlation_id, status.id) << status.reply->body;
    const auto body = nlohmann::json::parse(status.reply->body);
    EXPECT_EQ(body["result"]["data"]["message"]["schema"], "v2") << status.reply->body;
    // Only the first deploy has reached pf, where it still hangs.
    EXPECT_EQ(daemon->host_processes().size(), 1u);
}

// A body of 16 MiB: params of two million small numbers, then `method`.
std::string large_body(const std::string& id, const std::string& method) {
    std::string numbers;
    numbers.reserve(17u << 20);
    while (numbers.size() < (16u << 20)) numbers += "1234567,";
    numbers += "0";
    std::string body = R"({"jsonrpc":"2.0","id":")" + id + R"(","params":{"incarnation":2,"numbers":[)" + numbers + "]}";
    if (!method.empty()) body += R"(,"method":")" + method + R"(")";
    return body + "}";
}

// Requests of 16 MiB that are read whole before they are refused (a method after the params, a
// legacy bootstrap response) are read beside the runtime's thread: a status request sent while
// one is being read is answered first. At level debug each body is one line of a few KiB that
// counts what it leaves out.
TEST_F(ControlChannel, AStatusRequestIsAnsweredWhileALargeRequestIsRead) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    ASSERT_TRUE(serve(options));
    bootstrap();
    struct Large {
        const char* name;
        std::string method;  // empty: a legacy bootstrap response
        std::string refusal;
        std::int64_t code;
    };
    const Large cases[] = {
        {"method after params, id not the correlation id", "edge-deploy-dns",
         "JSON-RPC ID and correlation_id do not match", -3},
        {"legacy bootstrap response", "", "Invalid bootstrap data: missing field `incarnation`", -1},
    };
    std::size_t read = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string big = fresh_uuid();
        // The mismatching id is refused only once the whole body has been read; the legacy
        // answer holds its record under "data", which this one lacks.
        std::string body = large_body(c.method.empty() ? big : fresh_uuid(), c.method);
        if (c.method.empty()) {
            const auto params = body.find(R"("params":{)") + std::string(R"("params":{)").size();
            body.insert(params, R"("data":{"nat":[]},)");
        }
        controller->send_control(daemon->edge_id(), body, controller->reply_here(big));
        // Its handler has begun to read it.
        ASSERT_TRUE(daemon->wait_for("[in] size: " + std::to_string(body.size()) + " corr-ID: " + big, 1));
        const std::string status = fresh_uuid();
        controller->send_control(daemon->edge_id(), rpc_request_body(status, "edge-get-status"),
                                 controller->reply_here(status));

        const auto first = controller->next_reply();
        ASSERT_TRUE(first) << daemon->describe();
        EXPECT_EQ(first->correlation_id, status) << first->body.substr(0, 300);
        // Reading, masking and refusing 16 MiB takes tens of seconds in the sanitizer build on a
        // busy two-core machine: only a fault takes longer than this bound.
        const auto second = controller->next_reply(std::chrono::minutes(5));
        ASSERT_TRUE(second) << daemon->describe();
        EXPECT_EQ(second->correlation_id, big);
        EXPECT_EQ(second->body, rpc_error_body(big, c.code, c.refusal));
        ++read;
    }
    // The debug lines of the large bodies, masked and cut.
    std::size_t cut = 0;
    for (const auto& line : daemon->lines_starting("[in] body:")) {
        EXPECT_LE(line.text.size(), 4096u + 64u) << line.text.substr(0, 200);
        if (line.text.find(" more bytes]") != std::string::npos) ++cut;
    }
    EXPECT_EQ(cut, read);
}

// Past the bound of the deploys waiting their turn no delivery is taken, queries included: with a
// deploy hanging in pf's check and 16 MiB of deploy waiting behind it, a status request is taken
// only once the hanging deploy has ended.
TEST_F(ControlChannel, PastTheBoundOfWaitingDeploysNoQueryIsTaken) {
    ASSERT_TRUE(serve());
    bootstrap();
    daemon->fail_on_host("check * hang\ncheck-anchor * hang\n");
    const auto policy = nlohmann::json::parse(R"({"incarnation": 2, "default_policy": "block", "default_log": false,
        "tcp_strict": false, "rules": []})");
    send_only("edge-deploy-policy", policy);
    ASSERT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
    const std::string waiting = fresh_uuid();
    controller->send_control(daemon->edge_id(), large_body(waiting, "edge-deploy-dns"), controller->reply_here(waiting));
    ASSERT_TRUE(daemon->wait_for("Message received", 3));  // the bootstrap, the policy, the large deploy

    const std::string status = fresh_uuid();
    controller->send_control(daemon->edge_id(), rpc_request_body(status, "edge-get-status"),
                             controller->reply_here(status));
    // The daemon has it (its queue is empty) but does not take it while the policy deploy hangs.
    ASSERT_TRUE(eventually([&] { return controller->raw().message_count(daemon->edge_id()) == 0; }));
    std::filesystem::remove(daemon->state_dir() + "/failures");
    daemon->end_host_processes();

    const auto first = controller->next_reply();
    ASSERT_TRUE(first) << daemon->describe();
    EXPECT_NE(first->correlation_id, status) << first->body.substr(0, 300);
    std::set<std::string> rest;
    for (int i = 0; i < 2; ++i) {
        // One of them answers the 16 MiB deploy: as above, a bound that only a fault reaches.
        const auto reply = controller->next_reply(std::chrono::minutes(5));
        ASSERT_TRUE(reply) << daemon->describe();
        rest.insert(reply->correlation_id.value_or(""));
    }
    EXPECT_TRUE(rest.contains(status));
    EXPECT_TRUE(rest.contains(waiting));
    EXPECT_TRUE(daemon->in_order({"Message received", "Message received", "Message received",
                                  "Failed to deploy policy: ", "Message received"}));
}

}  // namespace
}  // namespace zelkor::testing