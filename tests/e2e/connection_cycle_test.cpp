// The daemon's connection cycle seen from outside: brokers that refuse, never answer or go away,
// reconnects, and the stop on signals.

#include <signal.h>

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using ConnectionCycle = EdgeTest;

TEST_F(ConnectionCycle, RefusedBrokerIsRetriedAfterAPauseUntilAStop) {
    EdgeDaemon d(broker_detail::free_port());  // nothing listens there
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for("Reconnecting to"));
    ASSERT_TRUE(d.wait_for("Waiting 5 seconds", 2));

    // The stop cuts the pause short; no further connect.
    d.signal(SIGINT);
    ASSERT_EQ(d.wait_exit(), 0) << d.describe();
    EXPECT_TRUE(d.in_order({"zelkor-edge daemon started.", "Main loop error: ", "Waiting 5 seconds",
                             "Reconnecting to ", "Main loop error: ", "Waiting 5 seconds",
                             "Received shutdown signal, graceful shutdown", "Daemon has stopped"}));
    for (const auto& line : d.lines_starting("Reconnecting to ")) {
        EXPECT_EQ(line.text, "Reconnecting to " + d.masked_url());
        EXPECT_EQ(line.level, "INFO");
    }
    for (const auto& line : d.lines_starting("Main loop error: ")) EXPECT_EQ(line.level, "ERROR");
    const auto stop = d.index_of("Received shutdown signal");
    ASSERT_TRUE(stop);
    const auto texts = d.texts();
    for (std::size_t i = *stop; i < texts.size(); ++i) {
        EXPECT_FALSE(starts_with(texts[i], "Reconnecting to")) << texts[i];
    }
    EXPECT_EQ(d.count("Starting main loop"), 0u);
    EXPECT_EQ(d.count("Main loop exited normally"), 0u);
    EXPECT_EQ(d.out().find("guest:guest"), std::string::npos);
    EXPECT_EQ(d.err(), "");
}

TEST_F(ConnectionCycle, SilentBrokerTimesOutAndAStopWhileConnectingWaitsForIt) {
    SilentListener silent;
    EdgeDaemon d(silent.port());
    ASSERT_TRUE(d.start());

    // Stop requested while the first connect is pending: the connect runs into its limit, then
    // the daemon stops without a pause or another attempt.
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.describe();
    EXPECT_TRUE(d.in_order({"Received shutdown signal, graceful shutdown", "Main loop error: AMQP connection timed out",
                             "Daemon has stopped"}));
    const auto errors = d.lines_starting("Main loop error: ");
    ASSERT_EQ(errors.size(), 1u) << d.describe();
    EXPECT_EQ(errors[0].text, "Main loop error: AMQP connection timed out");
    EXPECT_EQ(errors[0].level, "ERROR");
    EXPECT_EQ(d.count("Waiting 5 seconds"), 0u);
    EXPECT_EQ(d.count("Reconnecting to"), 0u);
    EXPECT_EQ(d.count("Starting main loop"), 0u);
}

TEST_F(ConnectionCycle, SecondSignalEndsTheDaemonAtOnce) {
    SilentListener silent;
    EdgeDaemon d(silent.port());
    ASSERT_TRUE(d.start());

    // The first stop waits for the pending connect; the second does not wait for anything.
    d.signal(SIGTERM);
    ASSERT_TRUE(d.wait_for("Received shutdown signal, graceful shutdown"));
    d.signal(SIGINT);
    ASSERT_EQ(d.wait_exit(), 1) << d.describe();
    const auto forced = d.lines_starting("Received second signal");
    ASSERT_EQ(forced.size(), 1u) << d.describe();
    EXPECT_EQ(forced[0].text, "Received second signal, forcing immediate exit");
    EXPECT_EQ(forced[0].level, "WARN");
    EXPECT_EQ(d.count("Daemon has stopped"), 0u);
}

TEST_F(ConnectionCycle, StopWhileServingDrainsAndExitsCleanly) {
    ASSERT_TRUE(serve());

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    EXPECT_TRUE(daemon->in_order({"Starting main loop", "Received shutdown signal, graceful shutdown",
                                   "Shutdown requested, draining 0 in-flight handler(s)", "Main loop exited normally",
                                   "Daemon has stopped"}));
    EXPECT_EQ(daemon->count("Waiting 5 seconds"), 0u);
    EXPECT_EQ(daemon->count("Drain timed out"), 0u);
    EXPECT_EQ(daemon->texts().back(), "Daemon has stopped");
    EXPECT_EQ(daemon->err(), "");
}

// A broker node of the test's own, which it may stop and start: the shared one serves other test
// processes.
class ConnectionCycleOwnBroker : public EdgeTest {
protected:
    void SetUp() override {
        EdgeTest::SetUp();
        if (IsSkipped()) return;
        own_ = std::make_unique<Broker>();
        broker = own_.get();
        controller = std::make_unique<EdgeController>(*broker);
    }
    // The daemon and the controller go before their broker does.
    void TearDown() override {
        daemon.reset();
        controller.reset();
    }

private:
    std::unique_ptr<Broker> own_;
};

// Stops the broker and starts it again; the broker keeps its port and its durable topology.
TEST_F(ConnectionCycleOwnBroker, BrokerRestartLeadsToANewCycleWithANewAnnouncement) {
    ASSERT_TRUE(serve());
    const auto first_id = nlohmann::json::parse(announcement->body).value("id", "");
    // Bootstrapped in the first cycle (contract v1 answer on the bootstrap queue).
    const std::string answer_id = send_legacy_answer({{"incarnation", 1}});
    const auto answered = controller->next_reply();
    ASSERT_TRUE(answered) << daemon->describe();
    ASSERT_EQ(answered->body, rpc_result_body(answer_id, "Bootstrap done"));

    broker->stop();
    ASSERT_TRUE(daemon->wait_for("Main loop error: "));
    broker->start();
    controller->reconnect();

    auto second = controller->next_bootstrap_request(daemon->edge_id(), std::chrono::seconds(120));
    ASSERT_TRUE(second) << daemon->describe();
    ASSERT_TRUE(daemon->wait_for("Starting main loop", 2));
    const auto second_id = nlohmann::json::parse(second->body).value("id", "");
    EXPECT_NE(second_id, first_id);
    EXPECT_EQ(second->reply_to, daemon->bootstrap_queue());
    EXPECT_EQ(second->body, R"({"jsonrpc":"2.0","id":")" + second_id + R"(","method":"bootstrap","params":{"edge_id":")" +
                                daemon->edge_id() + R"(","base_version":16908291,"ctrl_version":0}})");

    // The end of the first cycle: a consumer error or the end of the streams, then the pause.
    const auto first_error = daemon->lines_starting("Main loop error: ").front().text;
    EXPECT_TRUE(first_error == "Main loop error: Consumer streams ended" ||
                starts_with(first_error, "Main loop error: Control consumer error: ") ||
                starts_with(first_error, "Main loop error: Bootstrap consumer error: "))
        << first_error;
    EXPECT_TRUE(daemon->in_order({"Starting main loop", "Main loop error: ", "Waiting 5 seconds",
                                   "Reconnecting to " + daemon->masked_url(), "Sending bootstrap request ID " + second_id,
                                   "Bootstrap request ID " + second_id + " sent", "Starting main loop"}));

    // And it serves again, still bootstrapped: the state outlives the connection.
    const auto after = call("edge-get-status");
    ASSERT_TRUE(after.reply) << daemon->describe();
    const auto body = nlohmann::json::parse(after.reply->body);
    ASSERT_TRUE(body.contains("result")) << after.reply->body;
    EXPECT_EQ(body["result"]["data"]["message"]["schema"], "v1");
    EXPECT_EQ(body["result"]["data"]["message"]["services"]["fw"],
              nlohmann::json({{"incarnation", 1}, {"state", "SUCCESS"}}));
    EXPECT_EQ(daemon->count("Lifecycle: "), 1u);
}

}  // namespace
}  // namespace zelkor::testing
