#pragma once
// The counter queries never run a program themselves: they ask a StatsSource for the raw
// output of one listing, as one text or piece by piece as it is read, and parse it.
// PfctlStatsSource is the one implementation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "utils/command_runner.hpp"

namespace zelkor::pf {

inline constexpr const char* kNetstatPath = "/usr/bin/netstat";

// The most each listing is read to (utils/command_bounds.hpp).
using utils::kInterfaceListingMax;
using utils::kListedRulesMax;
using utils::kRuleListingMax;
using utils::kTableListingMax;

using StatsText = tl::expected<std::string, utils::CommandError>;

// The command lines of the rule listings ("/sbin/pfctl -a user -sn -v"; no anchor: the main rule
// set) and of the interface table, as error texts name them.
std::string nat_rules_command(std::string_view anchor = {});
std::string filter_rules_command(std::string_view anchor = {});
std::string interfaces_command();

// A failed listing as a query reports it: the runner's display text without the line end that
// the program's standard error brought along.
Error listing_error(const utils::CommandError& err);

enum class RuleListing { filter, nat };

class StatsSource {
public:
    virtual ~StatsSource() = default;

    virtual StatsText show_nat_rules() = 0;
    // An anchor that cannot be listed reads as empty; a listing past its bound is an error.
    virtual StatsText show_anchor_nat_rules(const std::string& anchor) = 0;
    virtual StatsText show_filter_rules() = 0;
    // An anchor that cannot be listed reads as empty; a listing past its bound is an error.
    virtual StatsText show_anchor_filter_rules(const std::string& anchor) = 0;
    // The rule listing of `anchor` (empty: the main rule set) handed to `sink` as it is read, never
    // held whole. An anchor that cannot be listed gives false, as its show_anchor_ reader gives
    // the empty text: the caller drops what it was handed of it. By default the show_ reader's
    // text, handed on at once.
    virtual tl::expected<bool, utils::CommandError> read_rules(RuleListing which, const std::string& anchor,
                                                               const utils::OutputSink& sink);
    virtual StatsText show_interfaces() = 0;
    // The same listing handed to `sink` as it is read, never held whole (the caller keeps what it
    // needs of it). By default show_interfaces' text, handed on at once.
    virtual tl::expected<void, utils::CommandError> read_interfaces(const utils::OutputSink& sink);
    virtual StatsText show_table(const std::string& anchor, const std::string& table) = 0;
};

class PfctlStatsSource final : public StatsSource {
public:
    PfctlStatsSource();
    explicit PfctlStatsSource(utils::CommandRunner runner);

    StatsText show_nat_rules() override;
    StatsText show_anchor_nat_rules(const std::string& anchor) override;
    StatsText show_filter_rules() override;
    StatsText show_anchor_filter_rules(const std::string& anchor) override;
    tl::expected<bool, utils::CommandError> read_rules(RuleListing which, const std::string& anchor,
                                                       const utils::OutputSink& sink) override;
    StatsText show_interfaces() override;
    tl::expected<void, utils::CommandError> read_interfaces(const utils::OutputSink& sink) override;
    StatsText show_table(const std::string& anchor, const std::string& table) override;

private:
    StatsText run(const char* program, std::vector<std::string> args, std::size_t output_max) const;

    utils::CommandRunner runner_;
};

}  // namespace zelkor::pf
