// Stopping a daemon that has requests in flight. The slow requests are contract-v1 answers on the
// bootstrap queue while pf's syntax check hangs on the stand-in host: the first one waits in the
// check, the others wait for the deploy lock behind it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

class Drain : public EdgeTest {
protected:
    std::vector<std::string> send_slow_requests(int n) {
        daemon->fail_on_host("check * hang\n");
        std::vector<std::string> ids;
        for (int i = 1; i <= n; ++i) ids.push_back(send_legacy_answer({{"incarnation", i}}));
        EXPECT_TRUE(daemon->wait_for("Message received", static_cast<std::size_t>(n)));
        EXPECT_TRUE(daemon->wait_for_hangs()) << daemon->describe();
        return ids;
    }

    ::testing::AssertionResult draining(int n) {
        if (auto seen = daemon->wait_for("Shutdown requested, draining "); !seen) return seen;
        const auto line = daemon->lines_starting("Shutdown requested, draining ").front();
        const std::string expected = "Shutdown requested, draining " + std::to_string(n) + " in-flight handler(s)";
        if (line.text != expected || line.level != "INFO") {
            return ::testing::AssertionFailure() << "got " << line.level << " \"" << line.text << "\"";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Drain, StopWaitsForHandlersInFlightAndSendsTheirReplies) {
    ASSERT_TRUE(serve());
    const auto ids = send_slow_requests(5);

    daemon->signal(SIGTERM);
    ASSERT_TRUE(draining(5));
    // pf answers again: the hung check ends, the four waiting requests go through.
    std::filesystem::remove(daemon->state_dir() + "/failures");
    daemon->end_host_processes();
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();

    EXPECT_TRUE(daemon->in_order({"Received shutdown signal, graceful shutdown", "Shutdown requested, draining 5",
                          "Main loop exited normally", "Daemon has stopped"}));
    EXPECT_EQ(daemon->count("Drain timed out"), 0u);

    std::set<std::string> answered;
    int done = 0, failed = 0;
    for (int i = 0; i < 5; ++i) {
        const auto reply = controller->next_reply();
        ASSERT_TRUE(reply) << "reply " << i << "\n" << daemon->describe();
        answered.insert(reply->correlation_id.value_or(""));
        const auto body = nlohmann::json::parse(reply->body);
        if (body.contains("result")) {
            EXPECT_EQ(reply->body, rpc_result_body(*reply->correlation_id, "Bootstrap done"));
            ++done;
        } else {
            // The one whose check was cut off fails with pf's error.
            EXPECT_EQ(body["error"]["code"], -22) << reply->body;
            EXPECT_TRUE(starts_with(body["error"]["message"].get<std::string>(), "PF syntax check failed for "))
                << reply->body;
            ++failed;
        }
    }
    EXPECT_EQ(answered, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(done, 4);
    EXPECT_EQ(failed, 1);
}

TEST_F(Drain, HandlersStillRunningAfterTheDrainLimitAreAborted) {
    ASSERT_TRUE(serve());
    const auto ids = send_slow_requests(2);

    daemon->signal(SIGTERM);
    ASSERT_TRUE(draining(2));
    // The first check is cut off; the second request then hangs in its own check, which started
    // after the drain began, so the drain limit passes first.
    daemon->end_host_processes();
    const auto first = controller->next_reply();
    ASSERT_TRUE(first) << daemon->describe();
    ASSERT_EQ(daemon->wait_exit(std::chrono::seconds(180)), 0) << daemon->describe();

    EXPECT_TRUE(daemon->in_order({"Shutdown requested, draining 2", "Drain timed out, aborting remaining handlers",
                                  "Main loop exited normally", "Daemon has stopped"}));
    const auto warned = daemon->lines_starting("Drain timed out");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].text, "Drain timed out, aborting remaining handlers");
    EXPECT_EQ(warned[0].level, "WARN");
    // The request that finished within the drain was answered; the aborted one never is.
    EXPECT_NE(std::find(ids.begin(), ids.end(), first->correlation_id.value_or("")), ids.end());
    EXPECT_TRUE(starts_with(nlohmann::json::parse(first->body)["error"]["message"].get<std::string>(),
                            "PF syntax check failed for "))
        << first->body;
    EXPECT_EQ(controller->next_reply(std::chrono::seconds(2)), std::nullopt);
    EXPECT_EQ(daemon->err(), "");
}

// A stop during a backlog whose running request hangs in pf's check: the drain limit passes, the
// handler is aborted and the command its blocking job still waits for is ended by the stop, not
// left to its own time limit, so the daemon says it has stopped right after, with nothing of its
// own left running.
TEST_F(Drain, AStopDuringABacklogEndsTheCommandsOfTheAbortedHandlersWithNothingLeftRunning) {
    ASSERT_TRUE(serve());
    send_slow_requests(3);

    daemon->signal(SIGTERM);
    ASSERT_TRUE(draining(3));
    // The first check is cut off; the next request's check starts after the drain began, so its
    // own limit of 30 s would end it only after the drain limit. It starts seconds after, not at
    // once: the drain's end is noticed a little late on a busy machine, and a check started within
    // that moment of the drain's start would run out its own limit first.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    daemon->end_host_processes();
    ASSERT_TRUE(daemon->wait_for_hangs(2)) << daemon->describe();
    ASSERT_TRUE(daemon->wait_for("Daemon has stopped", 1, std::chrono::seconds(120))) << daemon->describe();
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->describe();
    EXPECT_TRUE(daemon->host_processes().empty());
    EXPECT_TRUE(daemon->in_order({"Shutdown requested, draining 3", "Drain timed out, aborting remaining handlers",
                                  "Main loop exited normally",
                                  "Stopping: 1 running command(s) ended; 10s to put back what they were changing",
                                  "Daemon has stopped"}));
    // It ended at once: the stop waited for no command of its own.
    EXPECT_EQ(daemon->count("Work of aborted handlers still running"), 0u) << daemon->describe();
}

TEST_F(Drain, SecondSignalDuringTheDrainExitsAtOnce) {
    ASSERT_TRUE(serve());
    send_slow_requests(1);

    daemon->signal(SIGTERM);
    ASSERT_TRUE(draining(1));
    daemon->signal(SIGINT);
    ASSERT_EQ(daemon->wait_exit(), 1) << daemon->describe();

    const auto forced = daemon->lines_starting("Received second signal");
    ASSERT_EQ(forced.size(), 1u) << daemon->describe();
    EXPECT_EQ(forced[0].text, "Received second signal, forcing immediate exit");
    EXPECT_EQ(forced[0].level, "WARN");
    EXPECT_EQ(daemon->count("Main loop exited normally"), 0u);
    EXPECT_EQ(daemon->count("Daemon has stopped"), 0u);
    EXPECT_EQ(controller->next_reply(std::chrono::seconds(2)), std::nullopt);
}

}  // namespace
}  // namespace zelkor::testing
