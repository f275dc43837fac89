#include "pf/stats_source.hpp"

#include <utility>

#include "pf/pfctl.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

PfctlStatsSource::PfctlStatsSource() : PfctlStatsSource(utils::system_command_runner()) {}

PfctlStatsSource::PfctlStatsSource(utils::CommandRunner runner) : runner_(std::move(runner)) {}

StatsText PfctlStatsSource::run(const char* program, std::vector<std::string> args) const {
    return runner_.run(utils::CommandSpec{program, std::move(args), utils::kCommandTimeout});
}

StatsText PfctlStatsSource::show_nat_rules() { return run(kPfctlPath, {"-sn", "-v"}); }

StatsText PfctlStatsSource::show_anchor_nat_rules(const std::string& anchor) {
    auto out = run(kPfctlPath, {"-a", anchor, "-sn", "-v"});
    if (!out) {
        log::debug(kLogManager, "User anchor NAT stats unavailable: {}", utils::display_command_error(out.error()));
        return std::string();
    }
    return out;
}

StatsText PfctlStatsSource::show_filter_rules() { return run(kPfctlPath, {"-s", "rules", "-v"}); }

StatsText PfctlStatsSource::show_anchor_filter_rules(const std::string& anchor) {
    auto out = run(kPfctlPath, {"-a", anchor, "-s", "rules", "-v"});
    if (!out) {
        log::debug(kLogManager, "User anchor FW stats unavailable: {}", utils::display_command_error(out.error()));
        return std::string();
    }
    return out;
}

// -W: whole interface names; without it netstat cuts them to five characters (vtnet0 and vtnet1
// both "vtnet").
StatsText PfctlStatsSource::show_interfaces() { return run(kNetstatPath, {"-biW", "-f", "link"}); }

StatsText PfctlStatsSource::show_table(const std::string& anchor, const std::string& table) {
    return run(kPfctlPath, {"-a", anchor, "-t", table, "-T", "show", "-v"});
}

}  // namespace zelkor::pf
