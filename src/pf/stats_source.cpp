#include "pf/stats_source.hpp"

#include <utility>

#include "pf/pfctl.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

PfctlStatsSource::PfctlStatsSource() : PfctlStatsSource(utils::system_command_runner()) {}

PfctlStatsSource::PfctlStatsSource(utils::CommandRunner runner) : runner_(std::move(runner)) {}

namespace {

// An anchor pfctl cannot list holds no rules for the counters; one whose listing passed its
// bound holds more than the query can tell.
bool anchor_reads_as_empty(const utils::CommandError& err) {
    return err.kind != utils::CommandError::Kind::OutputLimit;
}

}  // namespace

StatsText PfctlStatsSource::run(const char* program, std::vector<std::string> args, std::size_t output_max) const {
    return runner_.run(utils::CommandSpec{.program = program, .args = std::move(args), .output_max = output_max});
}

StatsText PfctlStatsSource::show_nat_rules() { return run(kPfctlPath, {"-sn", "-v"}, kRuleListingMax); }

StatsText PfctlStatsSource::show_anchor_nat_rules(const std::string& anchor) {
    auto out = run(kPfctlPath, {"-a", anchor, "-sn", "-v"}, kRuleListingMax);
    if (!out && anchor_reads_as_empty(out.error())) {
        log::debug(kLogManager, "User anchor NAT stats unavailable: {}", utils::display_command_error(out.error()));
        return std::string();
    }
    return out;
}

StatsText PfctlStatsSource::show_filter_rules() { return run(kPfctlPath, {"-s", "rules", "-v"}, kRuleListingMax); }

StatsText PfctlStatsSource::show_anchor_filter_rules(const std::string& anchor) {
    auto out = run(kPfctlPath, {"-a", anchor, "-s", "rules", "-v"}, kRuleListingMax);
    if (!out && anchor_reads_as_empty(out.error())) {
        log::debug(kLogManager, "User anchor FW stats unavailable: {}", utils::display_command_error(out.error()));
        return std::string();
    }
    return out;
}

// -W: whole interface names; without it netstat cuts them to five characters (vtnet0 and vtnet1
// both "vtnet").
StatsText PfctlStatsSource::show_interfaces() {
    return run(kNetstatPath, {"-biW", "-f", "link"}, kInterfaceListingMax);
}

StatsText PfctlStatsSource::show_table(const std::string& anchor, const std::string& table) {
    return run(kPfctlPath, {"-a", anchor, "-t", table, "-T", "show", "-v"}, kTableListingMax);
}

}  // namespace zelkor::pf
