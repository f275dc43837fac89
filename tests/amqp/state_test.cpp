/*
 * Checks DaemonState: how component statuses fold into one consolidated state and how start-up
 * failures and successes are recorded and written as JSON. It also covers the one-way move from
 * awaiting bootstrap to bootstrapped that gates requests. Last, it shows how start_pflogger treats
 * a logger slot that holds either a start-up error text or a packet logger. Each test builds its
 * own state through fresh_state, so no status carries over between cases.
 */
#include "amqp/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/fake_packet_logger.hpp"
#include "../support/log_capture.hpp"

namespace zelkor::amqp {
namespace {

using zelkor::testing::FakePacketLogger;

// A slot holding a string stands for a logger that failed at start-up, its text becoming pflog's
// error; the default is for tests where pflog does not matter.
std::shared_ptr<DaemonState> fresh_state(PacketLoggerSlot logger = std::string("no logger")) {
    return new_daemon_state(std::move(logger), DaemonServices{}, false);
}

TEST(DaemonState, ConsolidatedState) {
    struct Case {
        ComponentStatusMap map;
        DeployState expected;
    };
    const ComponentStatus ok{std::nullopt, 1, DeployState::Success};
    const ComponentStatus bad{"boom", 0, DeployState::Failure};
    // Empty gives Unknown, and a failed pflog never decides the result here: alone it gives
    // Unknown, and beside a good fw it gives Success. A failed ha gives Failure.
    const Case cases[] = {
        {{}, DeployState::Unknown},
        {{{"pflog", bad}}, DeployState::Unknown},
        {{{"fw", ok}, {"pflog", bad}}, DeployState::Success},
        {{{"fw", ok}, {"ha", bad}}, DeployState::Failure},
        {{{"fw", ok}, {"nat", ok}}, DeployState::Success},
    };
    for (const auto& c : cases) EXPECT_EQ(consolidated_state(c.map), c.expected);
}

TEST(DaemonState, StartUpFailuresAndStatusJson) {
    auto state = fresh_state("cannot open database");
    record_lb_init_failure(*state, "lb broken");
    record_fip_init_failure(*state, "fip broken");
    record_waf_init_failure(*state, "waf broken");
    const auto snap = state->snapshot_component_status();
    // The four entries are pflog from the slot's text plus lb, fip and waf; pflog starts at
    // incarnation 0.
    ASSERT_EQ(snap.size(), 4u);
    EXPECT_EQ(snap.at("pflog"), (ComponentStatus{"cannot open database", 0, DeployState::Failure}));
    EXPECT_EQ(snap.at("lb").error, "lb broken");
    // Any one of these start-up failures makes the whole state Failure.
    EXPECT_EQ(state->consolidated_state(), DeployState::Failure);

    state->record_component_success("lb", 3);
    // The keys are sorted, error is left out when absent, and the state is written in upper case.
    EXPECT_EQ(component_status_json(state->snapshot_component_status().at("lb")).dump(),
              R"({"incarnation":3,"state":"SUCCESS"})");
    EXPECT_EQ(component_status_json(snap.at("fip")).dump(),
              R"({"error":"fip broken","incarnation":0,"state":"FAILURE"})");
}

TEST(DaemonState, LifecycleMovesOnceAndGates) {
    auto state = fresh_state();
    testing::LogCapture logs;
    // Before mark_bootstrapped the gate fails with NotBootstrapped, code -22.
    auto gate = state->ensure_bootstrapped();
    ASSERT_FALSE(gate);
    EXPECT_EQ(rpc_error_code(gate.error()), -22);
    EXPECT_EQ(display_rpc_error(gate.error()), "Bootstrap is not done yet");

    // The second call changes nothing and logs no second transition, which the count below checks.
    state->mark_bootstrapped();
    state->mark_bootstrapped();
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::Bootstrapped);
    EXPECT_TRUE(state->ensure_bootstrapped());
    int transitions = 0;
    for (const auto& e : logs.events()) transitions += e.text == "Lifecycle: AwaitingBootstrap -> Bootstrapped";
    EXPECT_EQ(transitions, 1);
}

TEST(DaemonState, StartPflogger) {
    // A logger that failed at start-up is never tried; its text is recorded each time.
    auto missing = fresh_state("db locked");
    missing->start_pflogger(7);
    // The incarnation recorded is the one passed in, 7, while the error stays the start-up text.
    EXPECT_EQ(missing->snapshot_component_status().at("pflog"), (ComponentStatus{"db locked", 7, DeployState::Failure}));

    auto running = std::make_shared<FakePacketLogger>(true);
    auto s1 = fresh_state(running);
    s1->start_pflogger(5);
    EXPECT_EQ(running->incarnation(), 5u);
    // The running logger gets the new incarnation but no start, and pflog is recorded as a
    // success.
    EXPECT_EQ(running->starts(), 0);
    EXPECT_EQ(s1->snapshot_component_status().at("pflog"), (ComponentStatus{std::nullopt, 5, DeployState::Success}));

    auto failing = std::make_shared<FakePacketLogger>();
    failing->fail_start(Error("capture failed", "pflog0: no such device"));
    auto s2 = fresh_state(failing);
    testing::LogCapture logs;
    s2->start_pflogger(6);
    // The incarnation reaches the logger even though its start fails.
    EXPECT_EQ(failing->incarnation(), 6u);
    EXPECT_EQ(failing->starts(), 1);
    // The error is the Error's message and cause joined by ": ", and the log line adds its own
    // prefix to the same text.
    EXPECT_EQ(s2->snapshot_component_status().at("pflog").error, "capture failed: pflog0: no such device");
    EXPECT_EQ(logs.events().back().text, "Failed to start PfLogger: capture failed: pflog0: no such device");

    // A capture that dies right after its start is not reported as capturing.
    auto dying = std::make_shared<FakePacketLogger>();
    dying->end_capture_on_start("pcap capture error: libpcap error: The interface went down");
    auto s3 = fresh_state(dying);
    s3->start_pflogger(8);
    // The capture's ending text becomes the recorded error, paired with the new incarnation 8.
    EXPECT_EQ(s3->snapshot_component_status().at("pflog"),
              (ComponentStatus{"pcap capture error: libpcap error: The interface went down", 8, DeployState::Failure}));
}

}  // namespace
}  // namespace zelkor::amqp
