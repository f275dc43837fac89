/*
 * Tests PfctlStatsSource, which runs pfctl and netstat through an injected command runner and
 * hands back their standard output or a command error. A table of reader cases ties each reader
 * call to the program, arguments and output bound its single runner call must carry, and to the
 * debug line an anchor reader logs in place of an error. Each test gives a FakeRunner one answer
 * (success, non-zero exit, timeout or too much output), runs every case and checks the result, the
 * recorded call and the captured log. Streaming readers are turned into whole text by helpers that
 * append each piece. The last test swaps in a hand-built runner to watch pieces pass through the
 * sink.
 */
#include "pf/stats_source.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "pf/targets.hpp"

namespace zelkor::pf {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::LogEvent;
using ::testing::ElementsAre;

using Args = std::vector<std::string>;

// One reader under test, with what its only runner call must look like and how a failure must
// read.
struct ReaderCase {
    const char* name;
    // Wraps both the show_ readers and the streaming read_ readers so every case compares one
    // StatsText result.
    std::function<StatsText(StatsSource&)> call;
    const char* program;
    Args args;
    // Anchor readers answer an empty text and one debug line instead of the error.
    std::optional<std::string> fallback_log;
    // The bound the CommandSpec must carry; the too-much-output message quotes the same number.
    std::size_t output_max;
};

// The pieces read_interfaces hands on, put together.
StatsText read_whole_interfaces(StatsSource& s) {
    std::string got;
    // Pieces are appended in the order the sink receives them; on an error the partial text is
    // dropped and only the error is returned.
    auto read = s.read_interfaces([&](std::string_view piece) { got.append(piece); });
    if (!read) return tl::unexpected(std::move(read.error()));
    return got;
}

// The pieces read_rules hands on, put together; an anchor that could not be listed as empty.
StatsText read_whole_rules(StatsSource& s, RuleListing which, const std::string& anchor) {
    std::string got;
    auto read = s.read_rules(which, anchor, [&](std::string_view piece) { got.append(piece); });
    if (!read) return tl::unexpected(std::move(read.error()));
    // A false value means the anchor could not be listed: the pieces already appended are thrown
    // away, so a failing anchor reads as "" just as show_anchor_* does.
    return *read ? got : std::string();
}

// Anchor readers carry their exact debug line; the others carry nullopt. show_table names an
// anchor ("lb") yet has no fallback, so its failures stay errors.
std::vector<ReaderCase> reader_cases() {
    return {
        {"show_nat_rules", [](StatsSource& s) { return s.show_nat_rules(); }, "/sbin/pfctl", {"-sn", "-v"},
         std::nullopt, kRuleListingMax},
        {"show_anchor_nat_rules", [](StatsSource& s) { return s.show_anchor_nat_rules("fip"); }, "/sbin/pfctl",
         {"-a", "fip", "-sn", "-v"},
         "User anchor NAT stats unavailable: /sbin/pfctl -a fip -sn -v failed (code 1): no anchor", kRuleListingMax},
        {"show_filter_rules", [](StatsSource& s) { return s.show_filter_rules(); }, "/sbin/pfctl",
         {"-s", "rules", "-v"}, std::nullopt, kRuleListingMax},
        {"show_anchor_filter_rules", [](StatsSource& s) { return s.show_anchor_filter_rules("local_gw"); },
         "/sbin/pfctl", {"-a", "local_gw", "-s", "rules", "-v"},
         "User anchor FW stats unavailable: /sbin/pfctl -a local_gw -s rules -v failed (code 1): no anchor",
         kRuleListingMax},
        {"show_interfaces", [](StatsSource& s) { return s.show_interfaces(); }, "/usr/bin/netstat",
         {"-biW", "-f", "link"}, std::nullopt, kInterfaceListingMax},
        {"read_rules nat", [](StatsSource& s) { return read_whole_rules(s, RuleListing::nat, ""); }, "/sbin/pfctl",
         {"-sn", "-v"}, std::nullopt, kRuleListingMax},
        {"read_rules nat of an anchor", [](StatsSource& s) { return read_whole_rules(s, RuleListing::nat, "fip"); },
         "/sbin/pfctl", {"-a", "fip", "-sn", "-v"},
         "User anchor NAT stats unavailable: /sbin/pfctl -a fip -sn -v failed (code 1): no anchor", kRuleListingMax},
        {"read_rules filter", [](StatsSource& s) { return read_whole_rules(s, RuleListing::filter, ""); },
         "/sbin/pfctl", {"-s", "rules", "-v"}, std::nullopt, kRuleListingMax},
        {"read_rules filter of an anchor",
         [](StatsSource& s) { return read_whole_rules(s, RuleListing::filter, "local_gw"); }, "/sbin/pfctl",
         {"-a", "local_gw", "-s", "rules", "-v"},
         "User anchor FW stats unavailable: /sbin/pfctl -a local_gw -s rules -v failed (code 1): no anchor",
         kRuleListingMax},
        {"read_interfaces", [](StatsSource& s) { return read_whole_interfaces(s); }, "/usr/bin/netstat",
         {"-biW", "-f", "link"}, std::nullopt, kInterfaceListingMax},
        {"show_table", [](StatsSource& s) { return s.show_table("lb", "lb_udp_pool_1"); }, "/sbin/pfctl",
         {"-a", "lb", "-t", "lb_udp_pool_1", "-T", "show", "-v"}, std::nullopt, kTableListingMax},
    };
}

TEST(PfctlStatsSource, EachReaderReturnsTheStandardOutputUnchanged) {
    // The "\r\n" and the trailing "\n" make any line-ending rewrite or trimming show up as a
    // mismatch.
    const std::string listing = "pass all\r\n  [ Evaluations: 1 Packets: 2 Bytes: 3 States: 0 ]\n";
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        // Exit code 0 with "warning" on stderr: the result must still equal stdout and nothing may
        // be logged.
        fake.answer = [&](const utils::CommandSpec&) {
            return FakeRunner::Answer(utils::CommandOutput{listing, "warning", 0});
        };
        PfctlStatsSource source(fake.runner());
        // With the debug threshold in place, the empty-log check also covers debug lines.
        testing::DebugThreshold debug;
        LogCapture logs;

        auto r = c.call(source);

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, listing);
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].program, c.program);
        EXPECT_EQ(fake.calls[0].args, c.args);
        // Every reader asks for the same 30-second timeout.
        EXPECT_EQ(fake.calls[0].timeout, std::chrono::seconds(30));
        EXPECT_EQ(fake.calls[0].output_max, c.output_max);
        EXPECT_TRUE(logs.events().empty());
    }
}

TEST(PfctlStatsSource, FailureIsACommandErrorExceptForAnchorReaders) {
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        fake.answer = [](const utils::CommandSpec&) {
            // stdout "half", stderr "no anchor", exit code 1; the error text is built from the
            // stderr, as in "... failed (code 1): no anchor".
            return FakeRunner::Answer(utils::CommandOutput{"half", "no anchor", 1});
        };
        PfctlStatsSource source(fake.runner());
        testing::DebugThreshold debug;
        LogCapture logs;

        auto r = c.call(source);

        // Anchor readers swallow the failure: empty text and exactly one debug event under
        // kLogManager that embeds the command error.
        if (c.fallback_log) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, "");
            EXPECT_THAT(logs.events(),
                        ElementsAre(LogEvent{std::string(kLogManager), spdlog::level::debug, *c.fallback_log}));
        } else {
            ASSERT_FALSE(r.has_value());
            // Program, space-joined arguments, exit code and stderr, e.g. "/sbin/pfctl -sn -v
            // failed (code 1): no anchor".
            EXPECT_EQ(utils::display_command_error(r.error()),
                      std::string(c.program) + " " + FakeRunner::join(c.args) + " failed (code 1): no anchor");
            EXPECT_TRUE(logs.events().empty());
        }
    }
}

TEST(PfctlStatsSource, AnchorReaderTimeoutReadsAsEmpty) {
    FakeRunner fake;
    // Every call times out, whatever its spec.
    fake.answer = [](const utils::CommandSpec& spec) { return FakeRunner::Answer(tl::unexpected(FakeRunner::timeout(spec))); };
    PfctlStatsSource source(fake.runner());
    testing::DebugThreshold debug;
    LogCapture logs;

    auto anchor = source.show_anchor_filter_rules("user");
    // Same timeout, but the table reader has no fallback, so it must come back as a Timeout error
    // rather than as "".
    auto table = source.show_table("lb", "t");

    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(*anchor, "");
    // The fallback line embeds the timeout's own text, "Command ... timed out after 30s".
    EXPECT_THAT(testing::texts(logs), ElementsAre("User anchor FW stats unavailable: Command /sbin/pfctl -a user -s rules -v "
                                          "timed out after 30s"));
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().kind, utils::CommandError::Kind::Timeout);
}

// A listing that passed its bound is no anchor without rules: every reader gives the error.
TEST(PfctlStatsSource, AListingPastItsBoundIsAnErrorOfEveryReader) {
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        fake.answer = [](const utils::CommandSpec& spec) {
            // Every call fails for writing past its output_max.
            return FakeRunner::Answer(tl::unexpected(FakeRunner::too_much_output(spec)));
        };
        PfctlStatsSource source(fake.runner());
        testing::DebugThreshold debug;
        LogCapture logs;

        auto r = c.call(source);

        ASSERT_FALSE(r.has_value());
        // For netstat this reads "Command /usr/bin/netstat -biW -f link wrote more than
        // <kInterfaceListingMax> bytes of output".
        EXPECT_EQ(utils::display_command_error(r.error()), "Command " + std::string(c.program) + " " +
                                                               FakeRunner::join(c.args) + " wrote more than " +
                                                               std::to_string(c.output_max) + " bytes of output");
        // Unlike a failed anchor, an overflow logs nothing, not even at debug level.
        EXPECT_TRUE(logs.events().empty());
    }
}

// The rule listings and netstat's table go to their readers as the runner reads them: the runner
// is given the sink, and what the program prints reaches the reader piece by piece, never as one
// text; an anchor that fails after printing part of its listing tells its reader so.
TEST(PfctlStatsSource, ListingsGoToTheirReadersAsTheyAreRead) {
    // The pieces split a line in the middle and end without a newline, so a reader that regrouped
    // text into lines would not match.
    const std::vector<std::string> pieces = {"pass in all\n  [ Evaluations: 1", " Packets: 2 Bytes: 3 States: 0 ]\n", "pass"};
    const struct {
        const char* name;
        // True when the listing was read; false when an anchor could not be listed. The interfaces
        // adapter maps every success to true.
        std::function<tl::expected<bool, utils::CommandError>(StatsSource&, const utils::OutputSink&)> read;
        const char* program;
        std::size_t output_max;
    } cases[] = {
        {"filter", [](StatsSource& s, const utils::OutputSink& k) { return s.read_rules(RuleListing::filter, "", k); },
         "/sbin/pfctl", kRuleListingMax},
        {"nat of an anchor",
         [](StatsSource& s, const utils::OutputSink& k) { return s.read_rules(RuleListing::nat, "fip", k); },
         "/sbin/pfctl", kRuleListingMax},
        {"interfaces",
         [](StatsSource& s, const utils::OutputSink& k) -> tl::expected<bool, utils::CommandError> {
             auto read = s.read_interfaces(k);
             if (!read) return tl::unexpected(read.error());
             return true;
         },
         "/usr/bin/netstat", kInterfaceListingMax},
    };
    for (const auto& c : cases) {
        // Each case runs once cleanly and once with a non-zero exit after all pieces have already
        // gone to the sink.
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (fails ? ", failing" : ""));
            std::vector<utils::CommandSpec> calls;
            utils::CommandRunner runner;
            runner.run = [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
                calls.push_back(spec);
                // Without a sink the runner returns the whole listing as one string, which cannot
                // match the three pieces.
                if (!spec.stdout_sink) return "pass in all\n  [ Evaluations: 1 Packets: 2 Bytes: 3 States: 0 ]\npass";
                for (const auto& piece : pieces) spec.stdout_sink(piece);
                // The failure comes only after the whole listing has been written to the sink.
                if (fails) return tl::unexpected(FakeRunner::non_zero(spec, 1, "no anchor"));
                return std::string();
            };
            PfctlStatsSource source(runner);
            std::vector<std::string> got;

            auto read = c.read(source, [&](std::string_view piece) { got.emplace_back(piece); });

            // The pieces arrive unchanged and keep their boundaries even when the run then fails.
            EXPECT_EQ(got, pieces);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].program, c.program);
            EXPECT_EQ(calls[0].output_max, c.output_max);
            if (!fails) {
                EXPECT_EQ(read, true);
            } else if (std::string_view(c.name) == "nat of an anchor") {
                EXPECT_EQ(read, false) << "what the anchor printed is dropped by its reader";
            } else {
                EXPECT_FALSE(read.has_value());
            }
        }
    }
}

}  // namespace
}  // namespace zelkor::pf
