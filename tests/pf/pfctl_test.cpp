/*
 * Drives the pfctl wrapper against a fake command runner, which records each spec and returns
 * canned output, and captures log events to check what gets reported. One table of operations is
 * run twice, once with every call succeeding and once with every call failing, so each operation's
 * argument vector, output cap, success log and error text are pinned together. Further tests cover
 * timeouts, argument passing, state dumps, the per-id kill loop and how enable_pf treats a pf that
 * is already running.
 */
#include "pf/pfctl.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "pf/targets.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::pf {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::LogEvent;
using ::testing::ElementsAre;

using Args = std::vector<std::string>;

// One operation, how pfctl is called for it, and what it reports either way.
struct OpCase {
    const char* name;
    std::function<PfStatus(Pfctl&)> call;
    // The exact argv after the program path, which is compared element by element with what the
    // fake recorded.
    Args args;
    // Unset for operations that log nothing on success, such as dump_states.
    std::optional<std::string> success_log;
    std::string failure_text;  // when pfctl exits 1 with "boom" on standard error
    std::size_t output_max = utils::kCommandOutputMax;  // what pfctl may write
};

// Lets dump_states, which returns its output, share the PfStatus-shaped table with the other
// operations by keeping only the error.
PfStatus drop_output(tl::expected<std::string, PfError> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
}

const boost::asio::ip::address kV4 = boost::asio::ip::make_address("192.0.2.10");
// Written in a long form so the tests show that the address is printed compressed, as
// '2001:db8::1', both in argv and in messages.
const boost::asio::ip::address kV6 = boost::asio::ip::make_address("2001:db8:0:0::1");

std::vector<OpCase> op_cases() {
    return {
        {"check_rules", [](Pfctl& p) { return p.check_rules("/tmp/r.conf"); }, {"-n", "-f", "/tmp/r.conf"},
         "PF rules syntax is ok for /tmp/r.conf",
         "PF syntax check failed for /tmp/r.conf: /sbin/pfctl -n -f /tmp/r.conf failed (code 1): boom"},
        {"load_rules", [](Pfctl& p) { return p.load_rules("/tmp/r.conf"); }, {"-f", "/tmp/r.conf"},
         "PF rules loaded from /tmp/r.conf",
         "Failed to load PF rules from /tmp/r.conf: /sbin/pfctl -f /tmp/r.conf failed (code 1): boom"},
        {"check_anchor", [](Pfctl& p) { return p.check_anchor("nat", "/tmp/n.conf"); },
         {"-a", "nat", "-n", "-f", "/tmp/n.conf"}, "PF anchor 'nat' rules syntax ok for /tmp/n.conf",
         "PF anchor 'nat' syntax check failed for /tmp/n.conf: /sbin/pfctl -a nat -n -f /tmp/n.conf failed (code "
         "1): boom"},
        {"load_anchor", [](Pfctl& p) { return p.load_anchor("nat", "/tmp/n.conf"); },
         {"-a", "nat", "-f", "/tmp/n.conf"}, "PF anchor 'nat' rules loaded from /tmp/n.conf",
         "Failed to load PF anchor 'nat' rules from /tmp/n.conf: /sbin/pfctl -a nat -f /tmp/n.conf failed (code 1): "
         "boom"},
        {"replace_table", [](Pfctl& p) { return p.replace_table("lb", "lb_udp_p1", "/tmp/t.conf"); },
         {"-a", "lb", "-t", "lb_udp_p1", "-T", "replace", "-f", "/tmp/t.conf"},
         "PF table 'lb_udp_p1' in anchor 'lb' replaced from /tmp/t.conf",
         "Failed to replace table 'lb_udp_p1' in anchor 'lb': /sbin/pfctl -a lb -t lb_udp_p1 -T replace -f "
         "/tmp/t.conf failed (code 1): boom"},
        {"kill_table", [](Pfctl& p) { return p.kill_table("lb", "lb_udp_p1"); },
         {"-a", "lb", "-t", "lb_udp_p1", "-T", "kill"}, "PF table 'lb_udp_p1' in anchor 'lb' killed",
         "Failed to kill table 'lb_udp_p1' in anchor 'lb': /sbin/pfctl -a lb -t lb_udp_p1 -T kill failed (code 1): "
         "boom"},
        {"dump_states", [](Pfctl& p) { return drop_output(p.dump_states()); }, {"-s", "state", "-vv"}, std::nullopt,
         "Failed to dump PF states: /sbin/pfctl -s state -vv failed (code 1): boom", kStateListingMax},
        {"kill_states_by_id", [](Pfctl& p) { return p.kill_states_by_id({"00ab/01"}); },
         {"-k", "id", "-k", "00ab/01"}, "PF states killed by id: 1",
         "Failed to kill PF state 00ab/01: /sbin/pfctl -k id -k 00ab/01 failed (code 1): boom"},
        {"kill_src_nodes v4", [](Pfctl& p) { return p.kill_src_nodes(kV4); },
         {"-K", "0.0.0.0/0", "-K", "192.0.2.10"}, "PF source-tracking nodes towards 192.0.2.10 killed",
         "Failed to kill PF source-tracking nodes towards 192.0.2.10: /sbin/pfctl -K 0.0.0.0/0 -K 192.0.2.10 failed "
         "(code 1): boom"},
        {"kill_src_nodes v6", [](Pfctl& p) { return p.kill_src_nodes(kV6); }, {"-K", "::/0", "-K", "2001:db8::1"},
         "PF source-tracking nodes towards 2001:db8::1 killed",
         "Failed to kill PF source-tracking nodes towards 2001:db8::1: /sbin/pfctl -K ::/0 -K 2001:db8::1 failed "
         "(code 1): boom"},
    };
}

TEST(Pfctl, EachOperationRunsItsArgumentVectorAndLogsSuccess) {
    for (const auto& c : op_cases()) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        // Warnings on standard error with exit 0 are not a failure.
        fake.answer = [](const utils::CommandSpec&) {
            return FakeRunner::Answer(utils::CommandOutput{"", "pfctl: warning: something", 0});
        };
        // The wrapper gets the fake through runner(), so every pfctl call lands in fake.calls.
        Pfctl pfctl(fake.runner());
        LogCapture logs;

        ASSERT_TRUE(c.call(pfctl).has_value());

        // Each operation must run pfctl exactly once, with a 30 second timeout and its own output
        // cap.
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].program, "/sbin/pfctl");
        EXPECT_EQ(fake.calls[0].args, c.args);
        EXPECT_EQ(fake.calls[0].timeout, std::chrono::seconds(30));
        EXPECT_EQ(fake.calls[0].output_max, c.output_max);
        if (c.success_log) {
            // Success is logged once, at info level, under the manager logger.
            EXPECT_THAT(logs.events(), ElementsAre(LogEvent{std::string(kLogManager), spdlog::level::info, *c.success_log}));
        } else {
            EXPECT_TRUE(logs.events().empty());
        }
    }
}

TEST(Pfctl, EachOperationFailsWithItsErrorAndLogsNothing) {
    for (const auto& c : op_cases()) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        fake.answer = [](const utils::CommandSpec&) {
            // The standard output 'partial' must not leak into the error text, which carries only
            // standard error.
            return FakeRunner::Answer(utils::CommandOutput{"partial", "boom", 1});
        };
        Pfctl pfctl(fake.runner());
        LogCapture logs;

        auto r = c.call(pfctl);

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(display_pf_error(r.error()), c.failure_text);
        // The runner's error is kept as the source, so callers can tell a non-zero exit from other
        // command failures.
        ASSERT_TRUE(r.error().source.has_value());
        EXPECT_EQ(r.error().source->kind, utils::CommandError::Kind::NonZero);
        // Failures come back only as errors, and nothing is logged.
        EXPECT_TRUE(logs.events().empty());
    }
}

TEST(Pfctl, TimeoutIsReportedThroughTheOperationError) {
    FakeRunner fake;
    // The timeout arrives from the runner as an error, and the wrapper puts its own context in
    // front of the runner's message.
    fake.answer = [](const utils::CommandSpec& spec) { return FakeRunner::Answer(tl::unexpected(FakeRunner::timeout(spec))); };
    Pfctl pfctl(fake.runner());

    auto r = pfctl.load_anchor("fip", "/tmp/f.conf");

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_pf_error(r.error()),
              "Failed to load PF anchor 'fip' rules from /tmp/f.conf: Command /sbin/pfctl -a fip -f /tmp/f.conf timed "
              "out after 30s");
}

TEST(Pfctl, NamesAndPathsArePassedUntouched) {
    FakeRunner fake;
    Pfctl pfctl(fake.runner());

    // Blanks and slashes in names and paths reach pfctl as single argv elements, neither trimmed,
    // quoted nor split.
    ASSERT_TRUE(pfctl.check_anchor(" odd anchor/x ", "/tmp/with space.conf"));

    EXPECT_EQ(fake.calls[0].args, (Args{"-a", " odd anchor/x ", "-n", "-f", "/tmp/with space.conf"}));
}

TEST(Pfctl, DumpStatesReturnsStandardOutputExactly) {
    // Both an empty listing and a multi-line one with trailing blank lines must come back byte for
    // byte.
    for (const std::string& out : {std::string(), std::string("all udp 10.0.0.1:53 <- 10.0.0.2:999\n   id: 1\n\n")}) {
        FakeRunner fake;
        fake.answer = [&](const utils::CommandSpec&) { return FakeRunner::Answer(utils::CommandOutput{out, "", 0}); };
        Pfctl pfctl(fake.runner());

        auto r = pfctl.dump_states();

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, out);
    }
}

TEST(Pfctl, KillStatesByIdRunsOnePfctlPerIdAndStopsAtTheFirstFailure) {
    FakeRunner fake;
    fake.answer = [](const utils::CommandSpec& spec) {
        // Only the second id fails, so the third must never be run.
        if (spec.args.back() == "b/2") return FakeRunner::Answer(utils::CommandOutput{"", "no such state", 1});
        return FakeRunner::Answer(utils::CommandOutput{});
    };
    Pfctl pfctl(fake.runner());
    LogCapture logs;

    auto r = pfctl.kill_states_by_id({"a/1", "b/2", "c/3"});

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_pf_error(r.error()),
              "Failed to kill PF state b/2: /sbin/pfctl -k id -k b/2 failed (code 1): no such state");
    EXPECT_EQ(fake.argvs(), (std::vector<Args>{{"-k", "id", "-k", "a/1"}, {"-k", "id", "-k", "b/2"}}));
    // No count is logged when the loop stops, even though one id had already been killed.
    EXPECT_TRUE(logs.events().empty());
}

TEST(Pfctl, KillStatesByIdWithNoIdsRunsNothing) {
    FakeRunner fake;
    Pfctl pfctl(fake.runner());
    LogCapture logs;

    // An empty list still succeeds and logs a count of zero, without running pfctl.
    ASSERT_TRUE(pfctl.kill_states_by_id({}));

    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(testing::texts(logs), ElementsAre("PF states killed by id: 0"));
}

TEST(Pfctl, KillStatesByIdCountsEveryKilledId) {
    FakeRunner fake;
    Pfctl pfctl(fake.runner());
    LogCapture logs;

    ASSERT_TRUE(pfctl.kill_states_by_id({"a/1", "b/2", "c/3"}));

    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_THAT(testing::texts(logs), ElementsAre("PF states killed by id: 3"));
}

TEST(EnablePf, OutcomeDependsOnExitCodeAndAlreadyEnabled) {
    struct Case {
        const char* name;
        FakeRunner::Answer answer;
        std::optional<std::string> error;  // none: success with "PF enabled"
    };
    const utils::CommandSpec spec{"/sbin/pfctl", {"-e"}};
    // 'already enabled' in standard error counts as success whatever the exit code, even -1, but
    // the match is case-sensitive. Other failures put standard error verbatim after 'Failed to
    // enable PF: ', newline included. Text longer than kProgramOutputMax is cut and the rest
    // counted, so the 3000-byte case leaves 3000 minus the cap, 1976, in the suffix.
    const Case cases[] = {
        {"enabled now", utils::CommandOutput{"", "pf enabled\n", 0}, std::nullopt},
        {"already on", utils::CommandOutput{"", "pfctl: pf already enabled\n", 1}, std::nullopt},
        {"already on, killed by signal", utils::CommandOutput{"", "already enabled", -1}, std::nullopt},
        {"other failure", utils::CommandOutput{"", "pfctl: /dev/pf: No such file or directory\n", 1},
         "Failed to enable PF: pfctl: /dev/pf: No such file or directory\n"},
        {"case matters", utils::CommandOutput{"", "pf Already Enabled", 1}, "Failed to enable PF: pf Already Enabled"},
        {"long explanation", utils::CommandOutput{"", std::string(3000, 'x'), 1},
         "Failed to enable PF: " + std::string(utils::kProgramOutputMax, 'x') + "...[1976 more bytes]"},
        {"timeout", tl::unexpected(FakeRunner::timeout(spec)),
         "Failed to enable PF: Command /sbin/pfctl -e timed out after 30s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        fake.answer = [&](const utils::CommandSpec&) { return c.answer; };
        LogCapture logs;

        auto r = enable_pf(fake.runner());

        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].program, "/sbin/pfctl");
        EXPECT_EQ(fake.calls[0].args, Args{"-e"});
        EXPECT_EQ(fake.calls[0].timeout, std::chrono::seconds(30));
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, PfError::Kind::Enable);
            EXPECT_EQ(display_pf_error(r.error()), *c.error);
            // Enable errors carry no source, even for a timeout, whose runner message is only
            // folded into the text.
            EXPECT_FALSE(r.error().source.has_value());
            EXPECT_TRUE(logs.events().empty());
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_THAT(logs.events(), ElementsAre(LogEvent{std::string(kLogManager), spdlog::level::info, "PF enabled"}));
        }
    }
}

}  // namespace
}  // namespace zelkor::pf
