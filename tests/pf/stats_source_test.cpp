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

struct ReaderCase {
    const char* name;
    std::function<StatsText(StatsSource&)> call;
    const char* program;
    Args args;
    // Anchor readers answer an empty text and one debug line instead of the error.
    std::optional<std::string> fallback_log;
    std::size_t output_max;
};

// The pieces read_interfaces hands on, put together.
StatsText read_whole_interfaces(StatsSource& s) {
    std::string got;
    auto read = s.read_interfaces([&](std::string_view piece) { got.append(piece); });
    if (!read) return tl::unexpected(std::move(read.error()));
    return got;
}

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
        {"read_interfaces", [](StatsSource& s) { return read_whole_interfaces(s); }, "/usr/bin/netstat",
         {"-biW", "-f", "link"}, std::nullopt, kInterfaceListingMax},
        {"show_table", [](StatsSource& s) { return s.show_table("lb", "lb_udp_pool_1"); }, "/sbin/pfctl",
         {"-a", "lb", "-t", "lb_udp_pool_1", "-T", "show", "-v"}, std::nullopt, kTableListingMax},
    };
}

TEST(PfctlStatsSource, EachReaderReturnsTheStandardOutputUnchanged) {
    const std::string listing = "pass all\r\n  [ Evaluations: 1 Packets: 2 Bytes: 3 States: 0 ]\n";
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        fake.answer = [&](const utils::CommandSpec&) {
            return FakeRunner::Answer(utils::CommandOutput{listing, "warning", 0});
        };
        PfctlStatsSource source(fake.runner());
        testing::DebugThreshold debug;
        LogCapture logs;

        auto r = c.call(source);

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, listing);
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].program, c.program);
        EXPECT_EQ(fake.calls[0].args, c.args);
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
            return FakeRunner::Answer(utils::CommandOutput{"half", "no anchor", 1});
        };
        PfctlStatsSource source(fake.runner());
        testing::DebugThreshold debug;
        LogCapture logs;

        auto r = c.call(source);

        if (c.fallback_log) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, "");
            EXPECT_THAT(logs.events(),
                        ElementsAre(LogEvent{std::string(kLogManager), spdlog::level::debug, *c.fallback_log}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(utils::display_command_error(r.error()),
                      std::string(c.program) + " " + FakeRunner::join(c.args) + " failed (code 1): no anchor");
            EXPECT_TRUE(logs.events().empty());
        }
    }
}

TEST(PfctlStatsSource, AnchorReaderTimeoutReadsAsEmpty) {
    FakeRunner fake;
    fake.answer = [](const utils::CommandSpec& spec) { return FakeRunner::Answer(tl::unexpected(FakeRunner::timeout(spec))); };
    PfctlStatsSource source(fake.runner());
    testing::DebugThreshold debug;
    LogCapture logs;

    auto anchor = source.show_anchor_filter_rules("user");
    auto table = source.show_table("lb", "t");

    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(*anchor, "");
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
            return FakeRunner::Answer(tl::unexpected(FakeRunner::too_much_output(spec)));
        };
        PfctlStatsSource source(fake.runner());
        testing::DebugThreshold debug;
        LogCapture logs;

        auto r = c.call(source);

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(utils::display_command_error(r.error()), "Command " + std::string(c.program) + " " +
                                                               FakeRunner::join(c.args) + " wrote more than " +
                                                               std::to_string(c.output_max) + " bytes of output");
        EXPECT_TRUE(logs.events().empty());
    }
}

// netstat's table goes to its reader as the runner reads it: the runner is given the sink, and
// what the program prints reaches the reader piece by piece, never as one text.
TEST(PfctlStatsSource, TheInterfaceListingGoesToItsReaderAsItIsRead) {
    const std::vector<std::string> pieces = {"Name Ipkts Idrop", " Ibytes Opkts Obytes\nem0 1", " 2 3 4 5\n"};
    std::vector<utils::CommandSpec> calls;
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        calls.push_back(spec);
        if (!spec.stdout_sink) return "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 1 2 3 4 5\n";
        for (const auto& piece : pieces) spec.stdout_sink(piece);
        return std::string();
    };
    PfctlStatsSource source(runner);
    std::vector<std::string> got;

    auto read = source.read_interfaces([&](std::string_view piece) { got.emplace_back(piece); });

    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(got, pieces);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/usr/bin/netstat");
    EXPECT_EQ(calls[0].output_max, kInterfaceListingMax);
}

}  // namespace
}  // namespace zelkor::pf
