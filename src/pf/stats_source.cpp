/*
 * Builds the pfctl and netstat argument lists for the rule, anchor, interface and table listings,
 * and runs them through a CommandRunner. Output is either collected whole as text or streamed to a
 * sink. The base StatsSource streams by calling a show_ reader and handing its text to the sink in
 * one call. PfctlStatsSource streams for real, and keeps the same anchor rule as its show_anchor_
 * readers: a named anchor whose listing fails for any reason but the output bound reads as empty,
 * while the main rule set and any over-bound listing stay errors. The *_command helpers rebuild
 * the same argument lists as text, so messages name the exact command run.
 */
#include "pf/stats_source.hpp"

#include <utility>

#include "pf/pfctl.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

namespace {

std::vector<std::string> nat_rules_args(std::string_view anchor) {
    // An empty anchor means the main rule set. For example, "" gives "-sn -v" and "user" gives "-a
    // user -sn -v".
    if (anchor.empty()) return {"-sn", "-v"};
    return {"-a", std::string(anchor), "-sn", "-v"};
}

std::vector<std::string> filter_rules_args(std::string_view anchor) {
    if (anchor.empty()) return {"-s", "rules", "-v"};
    return {"-a", std::string(anchor), "-s", "rules", "-v"};
}

// -W: whole interface names; without it netstat cuts them to five characters (vtnet0 and vtnet1
// both "vtnet").
std::vector<std::string> interfaces_args() { return {"-biW", "-f", "link"}; }

// Joins the program and each argument with one space and adds no quoting.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line(program);
    for (const auto& a : args) line.append(" ").append(a);
    return line;
}

}  // namespace

// The default empty anchor leaves out "-a", so the text names the main rule set listing.
std::string nat_rules_command(std::string_view anchor) { return command_line(kPfctlPath, nat_rules_args(anchor)); }
std::string filter_rules_command(std::string_view anchor) {
    return command_line(kPfctlPath, filter_rules_args(anchor));
}
std::string interfaces_command() { return command_line(kNetstatPath, interfaces_args()); }

// Trims only trailing newlines, carriage returns, spaces and tabs, so "x\r\n" becomes "x"; line
// breaks inside the message stay, and an empty message stays empty.
Error listing_error(const utils::CommandError& err) {
    Error error = utils::to_error(err);
    std::string& text = error.message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    return error;
}

// Picks one of the four show_ readers by anchor emptiness and listing kind. It returns true even
// when the text is empty, because the show_anchor_ readers have already turned an unlistable
// anchor into empty text. An empty text skips the sink, so the sink is never handed an empty
// piece.
tl::expected<bool, utils::CommandError> StatsSource::read_rules(RuleListing which, const std::string& anchor,
                                                                const utils::OutputSink& sink) {
    const bool nat = which == RuleListing::nat;
    auto text = anchor.empty() ? (nat ? show_nat_rules() : show_filter_rules())
                               : (nat ? show_anchor_nat_rules(anchor) : show_anchor_filter_rules(anchor));
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!text->empty()) sink(*text);
    return true;
}

// Same pattern as read_rules: one show_ call and at most one sink call.
tl::expected<void, utils::CommandError> StatsSource::read_interfaces(const utils::OutputSink& sink) {
    auto text = show_interfaces();
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!text->empty()) sink(*text);
    return {};
}

PfctlStatsSource::PfctlStatsSource() : PfctlStatsSource(utils::system_command_runner()) {}

PfctlStatsSource::PfctlStatsSource(utils::CommandRunner runner) : runner_(std::move(runner)) {}

namespace {

// An anchor pfctl cannot list holds no rules for the counters; one whose listing passed its
// bound holds more than the query can tell.
bool anchor_reads_as_empty(const utils::CommandError& err) {
    // Only OutputLimit stays an error; every other error kind reads as an empty anchor.
    return err.kind != utils::CommandError::Kind::OutputLimit;
}

}  // namespace

// output_max bounds how much of the program's output is read; the argument vector is moved into
// the spec.
StatsText PfctlStatsSource::run(const char* program, std::vector<std::string> args, std::size_t output_max) const {
    return runner_.run(utils::CommandSpec{.program = program, .args = std::move(args), .output_max = output_max});
}

tl::expected<bool, utils::CommandError> PfctlStatsSource::read_rules(RuleListing which, const std::string& anchor,
                                                                     const utils::OutputSink& sink) {
    const bool nat = which == RuleListing::nat;
    // Streams with the same bound as the show_ readers, so the sink may already hold part of a
    // listing when it fails; the false result tells the caller to drop it.
    auto read = utils::run_streamed(
        runner_,
        utils::CommandSpec{
            .program = kPfctlPath, .args = nat ? nat_rules_args(anchor) : filter_rules_args(anchor), .output_max = kRuleListingMax},
        sink);
    if (read) return true;
    // A failure of the main rule set (empty anchor) is always returned as an error. A named
    // anchor's failure is returned only when it passed the output bound.
    if (anchor.empty() || !anchor_reads_as_empty(read.error())) return tl::unexpected(std::move(read.error()));
    log::debug(kLogManager, "User anchor {} stats unavailable: {}", nat ? "NAT" : "FW",
               utils::display_command_error(read.error()));
    return false;
}

StatsText PfctlStatsSource::show_nat_rules() { return run(kPfctlPath, nat_rules_args({}), kRuleListingMax); }

StatsText PfctlStatsSource::show_anchor_nat_rules(const std::string& anchor) {
    auto out = run(kPfctlPath, nat_rules_args(anchor), kRuleListingMax);
    // Same rule as read_rules, but an unlistable anchor gives empty text instead of false.
    if (!out && anchor_reads_as_empty(out.error())) {
        log::debug(kLogManager, "User anchor NAT stats unavailable: {}", utils::display_command_error(out.error()));
        return std::string();
    }
    return out;
}

StatsText PfctlStatsSource::show_filter_rules() { return run(kPfctlPath, filter_rules_args({}), kRuleListingMax); }

StatsText PfctlStatsSource::show_anchor_filter_rules(const std::string& anchor) {
    auto out = run(kPfctlPath, filter_rules_args(anchor), kRuleListingMax);
    if (!out && anchor_reads_as_empty(out.error())) {
        log::debug(kLogManager, "User anchor FW stats unavailable: {}", utils::display_command_error(out.error()));
        return std::string();
    }
    return out;
}

// The interface listing has no anchor case, so any failure is returned as it is.
StatsText PfctlStatsSource::show_interfaces() { return run(kNetstatPath, interfaces_args(), kInterfaceListingMax); }

tl::expected<void, utils::CommandError> PfctlStatsSource::read_interfaces(const utils::OutputSink& sink) {
    return utils::run_streamed(
        runner_, utils::CommandSpec{.program = kNetstatPath, .args = interfaces_args(), .output_max = kInterfaceListingMax},
        sink);
}

// The anchor is always passed with "-a"; an empty anchor gets no special case here.
StatsText PfctlStatsSource::show_table(const std::string& anchor, const std::string& table) {
    return run(kPfctlPath, {"-a", anchor, "-t", table, "-T", "show", "-v"}, kTableListingMax);
}

}  // namespace zelkor::pf
