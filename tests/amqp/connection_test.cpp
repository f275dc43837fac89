// connect_broker, the topology and the bootstrap request against a real broker.

#include "amqp/connection.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/broker.hpp"
#include "../support/log_capture.hpp"
#include "run_async.hpp"
#include "utils/log.hpp"

namespace zelkor::amqp {
namespace {

using zelkor::testing::Controller;
using zelkor::testing::LogCapture;
using zelkor::testing::run_async;
using zelkor::testing::shared_broker;

// Each test gets a fresh fixture, so `edge` and the queue names made from it differ from test to
// test on the one shared broker.
class BrokerConnection : public ::testing::Test {
protected:
    // Runs before each test, so each starts from the controller's topology even after an earlier
    // test deleted a part of it.
    void SetUp() override { controller.declare_topology(); }

    // Texts of the lines logged under the connection target, in order.
    std::vector<std::string> connection_lines(spdlog::level::level_enum level) {
        // Keeps the capture's order and drops lines of other targets or levels, so the tests can
        // compare the whole sequence with ==.
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            if (e.target == log::kAmqpConnection && e.level == level) out.push_back(e.text);
        }
        return out;
    }

    // `run_async` drives the coroutine to its end and hands back its result, so each test reads
    // the outcome synchronously.
    Result<AmqpSession> connect_now() { return run_async(connect_broker(broker.url(), edge)); }

    testing::Broker& broker = shared_broker();
    // The test's own client of the broker, acting as the controller: it declares, publishes to and
    // inspects the queues the daemon uses.
    Controller controller{broker.port()};
    LogCapture capture;
    const std::string edge = new_request_id();
    // For example, `edge` "abc" gives "edge-bootstrap-abc", which the session must report as
    // `bootstrap_queue`.
    const std::string boot_queue = "edge-bootstrap-" + edge;
};

TEST_F(BrokerConnection, DeclaresBothOwnQueuesBoundToTheControllersExchanges) {
    auto session = connect_now();
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->edge_id, edge);
    EXPECT_EQ(session->ctrl_queue, edge);
    EXPECT_EQ(session->bootstrap_queue, boot_queue);
    EXPECT_TRUE(session->channel && session->connection);

    // The order matters: each own queue is deleted before it is declared and bound, and the
    // controller's two queues are only checked (passive) after both own queues exist.
    EXPECT_EQ(connection_lines(spdlog::level::info), (std::vector<std::string>{
                                                         "Connected to AMQP broker",
                                                         "AMQP channel created",
                                                         "Exchange ctrl declared",
                                                         "Queue " + edge + " deleted",
                                                         "Queue " + edge + " declared",
                                                         "Queue " + edge + " bound to exchange ctrl",
                                                         "Exchange bootstrap declared",
                                                         "Queue " + boot_queue + " deleted",
                                                         "Queue " + boot_queue + " declared",
                                                         "Queue " + boot_queue + " bound to exchange bootstrap",
                                                         "Queue event_queue declared (passive)",
                                                         "Queue reply_queue declared (passive)",
                                                     }));

    EXPECT_TRUE(controller.queue_is_durable(edge));
    EXPECT_TRUE(controller.queue_is_durable(boot_queue));
    // Bound with the queue name as routing key: what the controller sends through its exchange
    // lands in the queue.
    controller.publish("ctrl", edge, "to ctrl");
    controller.publish("bootstrap", boot_queue, "to bootstrap");
    auto a = controller.get(edge);
    auto b = controller.get(boot_queue);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "to ctrl");
    EXPECT_EQ(b->body, "to bootstrap");
}

// A queue from an earlier run, transient and holding a request, is replaced: the request is
// never seen and the queue is durable again.
TEST_F(BrokerConnection, ReplacesALeftoverQueueAndDropsItsMessages) {
    controller.declare_queue(edge, false);
    // The empty exchange name is the broker's default exchange, which routes by queue name.
    controller.publish("", edge, "stale request");
    ASSERT_FALSE(controller.queue_is_durable(edge));

    auto session = connect_now();
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE(controller.queue_is_durable(edge));
    // Zero messages shows the queue was deleted and declared anew, not merely redeclared.
    EXPECT_EQ(controller.message_count(edge), 0u);
}

TEST_F(BrokerConnection, MissingControlExchangeFailsBeforeAnyQueueIsTouched) {
    // The exchange declaration comes right after the channel, so the connect fails there and the
    // log stops at "AMQP channel created".
    controller.delete_exchange("ctrl");
    controller.declare_queue(edge, false);
    controller.publish("", edge, "still here");

    auto session = connect_now();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message,
              "exchange.declare failed: channel closed by server: 404 NOT_FOUND - no exchange 'ctrl' in vhost '/'");
    // The leftover still holds its message and is still transient, and the bootstrap queue was
    // never created.
    EXPECT_EQ(controller.message_count(edge), 1u);
    EXPECT_FALSE(controller.queue_is_durable(edge));
    EXPECT_FALSE(controller.queue_exists(boot_queue));
    EXPECT_EQ(connection_lines(spdlog::level::info),
              (std::vector<std::string>{"Connected to AMQP broker", "AMQP channel created"}));
    // Cleanup, since the failed connect left the transient queue in place.
    controller.delete_queue(edge);
}

// A queue the daemon may not delete (here: exclusive to another connection) is only a warning,
// but the broker closed the channel with it, so the declaration that follows fails.
TEST_F(BrokerConnection, RefusedDeleteIsAWarningAndTheDeclarationFails) {
    // The third argument makes the queue exclusive to the controller's connection, so the daemon's
    // delete is refused.
    controller.declare_queue(edge, false, true);
    auto session = connect_now();
    ASSERT_FALSE(session);
    const std::string locked = "channel closed by server: 405 RESOURCE_LOCKED - cannot obtain exclusive access to locked queue '" +
                               edge + "' in vhost '/'";
    // `rfind(prefix, 0) == 0` is a prefix test, allowing more text after the broker's reply.
    EXPECT_EQ(session.error().message.rfind("queue.declare failed: " + locked, 0), 0u) << session.error().message;
    const auto warnings = connection_lines(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not delete queue " + edge + " (may not exist): queue.delete failed: " + locked, 0),
              0u)
        << warnings[0];
}

TEST_F(BrokerConnection, MissingControllerQueueFailsAfterBothOwnQueues) {
    struct Case {
        std::string missing;
        std::string last_line;
    };
    // Each case names the controller queue to delete and the last connection line logged before
    // the failure. A missing event_queue fails after the bootstrap binding; a missing reply_queue
    // fails after event_queue's passive check.
    const Case cases[] = {
        {"event_queue", "Queue " + boot_queue + " bound to exchange bootstrap"},
        {"reply_queue", "Queue event_queue declared (passive)"},
    };
    for (const auto& c : cases) {
        // Restores the queue the previous iteration deleted.
        controller.declare_topology();
        controller.delete_queue(c.missing);
        // A capture local to this iteration, so its lines hold only this connect attempt and not
        // the earlier ones.
        LogCapture local;
        auto session = connect_now();
        ASSERT_FALSE(session) << c.missing;
        EXPECT_EQ(session.error().message, "queue.declare failed: channel closed by server: 404 NOT_FOUND - no queue '" +
                                               c.missing + "' in vhost '/'");
        std::vector<std::string> lines;
        for (const auto& e : local.events()) {
            if (e.target == log::kAmqpConnection) lines.push_back(e.text);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last_line);
        // The own queues stay declared and bound even though the connect failed.
        EXPECT_TRUE(controller.queue_is_durable(edge));
        EXPECT_TRUE(controller.queue_is_durable(boot_queue));
        controller.publish("ctrl", edge, "routed");
        EXPECT_TRUE(controller.get(edge).has_value());
    }
}

TEST_F(BrokerConnection, BootstrapRequestGoesToTheEventQueueWithAFreshId) {
    // Empties the queue so the gets below see only this test's two requests.
    controller.purge_queue("event_queue");
    // One session for both requests, used within the execution context that opened it.
    const auto sent = run_async([this]() -> asio::awaitable<Result<std::vector<std::string>>> {
        auto session = co_await connect_broker(broker.url(), edge);
        if (!session) co_return fail(session.error());
        std::vector<std::string> sent_ids;
        for (int i = 0; i < 2; ++i) {
            // 0x01020003 is 16777216 + 2·65536 + 3 = 16908291, the `base_version` expected in the
            // body.
            auto id = co_await send_bootstrap_request(*session, 0x01020003, 0);
            if (!id) co_return fail(id.error());
            sent_ids.push_back(*id);
        }
        co_return sent_ids;
    }());
    ASSERT_TRUE(sent) << sent.error().message;

    std::vector<std::string> ids;
    // The queue hands messages back in publish order, so the i-th get pairs with the i-th returned
    // id.
    for (const auto& id : *sent) {
        ids.push_back(id);
        auto got = controller.get("event_queue");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body, R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"bootstrap","params":{"edge_id":")" +
                                 edge + R"(","base_version":16908291,"ctrl_version":0}})");
        // Replies are directed to the bootstrap queue by `reply_to`; no `correlation_id` is set,
        // and the id travels in the JSON body.
        EXPECT_EQ(got->reply_to, boot_queue);
        EXPECT_FALSE(got->correlation_id.has_value());
        EXPECT_EQ(got->exchange, "");
        EXPECT_EQ(got->routing_key, "event_queue");
    }
    EXPECT_NE(ids[0], ids[1]);
    // Shape of a version 4 UUID: version nibble 4 and variant nibble 8 to b.
    EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    const auto lines = connection_lines(spdlog::level::info);
    // The connect's own lines come first, so only the last four belong to the two requests.
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Sending bootstrap request ID " + ids[0],
                        "Bootstrap request ID " + ids[0] + " sent",
                        "Sending bootstrap request ID " + ids[1],
                        "Bootstrap request ID " + ids[1] + " sent",
                    }));
}

}  // namespace
}  // namespace zelkor::amqp
