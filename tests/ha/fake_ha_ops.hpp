#pragma once
// A recording HaSystemOps: ifconfig outputs by interface, failures by masked argument line, and
// what the CARP and pfsync commands that succeeded leave on the host.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ha/ha.hpp"
#include "utils/command.hpp"

namespace zelkor::ha::fixtures {

class FakeHaOps : public HaSystemOps {
public:
    std::vector<std::string> calls;               // "ifconfig ARGS" (masked), "demotion D", "preempt V", ...
    std::map<std::string, std::string> shown;     // interface -> ifconfig output; absent: no such interface
    std::set<std::string> failing;                // calls (as recorded) that fail
    std::int32_t demotion = 0;
    std::uint64_t states = 0;
    // The host: CARP aliases by "IFACE VIP" with the arguments that made them, pfsync settings
    // ("syncdev", "syncpeer", "up") and the preemption switch.
    std::map<std::string, std::vector<std::string>> aliases;
    std::map<std::string, std::string> pfsync;
    std::optional<std::int32_t> preempt;
    // Interfaces that have gone: every ifconfig on them fails as FreeBSD's does.
    std::set<std::string> gone;
    // Alias removals of an absent address fail as the kernel's do (off: they succeed, as before).
    bool absent_says = false;
    // Calls (as recorded) that run until their time limit, which passes on the fake clock `now`;
    // `hang_all` makes every ifconfig hang. `stop_at`: the daemon stops during that call (it is
    // killed, every later command refused).
    std::set<std::string> hang;
    bool hang_all = false;
    std::string stop_at;
    bool stopped = false;
    // The process begins to stop, for real (in a process of the test's own), once this call (as
    // recorded) has done its work, with a window of `stop_window`; `stop_began_on` is `now` then.
    std::string stop_begins_at;
    std::chrono::nanoseconds stop_window{0};
    utils::Deadline::Clock::time_point stop_began_on{};
    // The daemon dies at this call (as recorded): it throws, with `die_after` once the call has
    // done its work.
    std::string die_at;
    bool die_after = false;
    utils::Deadline::Clock::time_point now{};
    std::vector<std::chrono::nanoseconds> limits;  // the limit each call was given
    // What every ifconfig and sysctl takes on `now`; an ifconfig given less runs until its limit.
    std::chrono::nanoseconds slow{0};

    utils::CommandBudget budget() {
        return utils::CommandBudget([this] { return now; });
    }

    HaResult<std::string> run_ifconfig(const std::vector<std::string>& args,
                                       std::chrono::nanoseconds limit = utils::kCommandTimeout) override {
        const std::string call = "ifconfig " + mask_ifconfig_args(args);
        if (call == die_at && !die_after) throw std::runtime_error("killed");
        limits.push_back(limit);
        if (stopped || call == stop_at) {
            // The daemon is stopping: this command is killed, every later one refused.
            stopped = true;
            calls.push_back(call);
            return tl::unexpected(HaError::ifconfig(call + ": failed to execute: Operation canceled (os error 125)"));
        }
        if (hang_all || hang.count(call) || slow > limit) {
            calls.push_back(call);
            now += std::chrono::duration_cast<utils::Deadline::Clock::duration>(limit);
            return tl::unexpected(HaError::ifconfig(
                call + ": timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s"));
        }
        now += std::chrono::duration_cast<utils::Deadline::Clock::duration>(slow);
        if (gone.count(args.at(0))) {
            calls.push_back(call);
            return tl::unexpected(HaError::ifconfig(call + ": failed (code 1): ifconfig: interface " + args[0] +
                                                    " does not exist"));
        }
        if (record(call)) return tl::unexpected(HaError::ifconfig(call + ": failed (code 1): bad"));
        if (args.size() == 4 && args[3] == "-alias" && !aliases.count(args[0] + " " + args[2]) && absent_says) {
            return tl::unexpected(HaError::ifconfig(
                call + ": failed (code 1): ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address"));
        }
        if (args.size() == 11 && args[9] == "alias") aliases[args[0] + " " + args[10]] = args;
        if (args.size() == 4 && args[3] == "-alias") aliases.erase(args[0] + " " + args[2]);
        if (args.size() == 3 && args[0] == "pfsync0") pfsync[args[1]] = args[2];
        if (args == std::vector<std::string>{"pfsync0", "-syncpeer"}) pfsync.erase("syncpeer");
        if (args == std::vector<std::string>{"pfsync0", "up"}) pfsync["up"] = "yes";
        if (call == die_at) throw std::runtime_error("killed");
        if (call == stop_begins_at) {
            stop_began_on = now;
            utils::begin_stop(stop_window);
        }
        return std::string();
    }
    HaResult<void> adjust_carp_demotion(std::int32_t delta) override {
        if (record("demotion " + std::to_string(delta))) return tl::unexpected(HaError::sysctl("sysctl refused"));
        demotion += delta;
        return {};
    }
    HaResult<std::int32_t> read_carp_demotion() override {
        if (record("read demotion")) return tl::unexpected(HaError::sysctl("sysctl -n net.inet.carp.demotion: x"));
        return demotion;
    }
    HaResult<void> set_carp_preempt(std::int32_t value, std::chrono::nanoseconds limit = utils::kCommandTimeout) override {
        limits.push_back(limit);
        now += std::chrono::duration_cast<utils::Deadline::Clock::duration>(std::min(slow, limit));
        if (stopped) {
            calls.push_back("preempt " + std::to_string(value));
            return tl::unexpected(HaError::sysctl("Failed to set sysctl net.inet.carp.preempt: refused"));
        }
        if (record("preempt " + std::to_string(value))) return tl::unexpected(HaError::sysctl("preempt refused"));
        preempt = value;
        return {};
    }
    HaResult<std::string> show_interface(const std::string& name) override {
        const bool failed = record("show " + name);
        auto it = shown.find(name);
        if (failed || it == shown.end()) {
            return tl::unexpected(HaError::ifconfig("ifconfig " + name + ": failed (code 1): ifconfig: interface " +
                                                    name + " does not exist"));
        }
        return it->second;
    }
    // The interfaces of `shown` among those asked for.
    HaResult<std::vector<std::string>> list_interfaces(const std::vector<std::string>& asked) override {
        if (record("ifconfig -l")) return tl::unexpected(HaError::ifconfig("ifconfig -l: failed (code 1): x"));
        std::vector<std::string> names;
        for (const auto& [name, output] : shown) {
            if (std::find(asked.begin(), asked.end(), name) != asked.end()) names.push_back(name);
        }
        return names;
    }
    HaResult<std::uint64_t> pf_state_count() override {
        if (record("pfctl -si")) return tl::unexpected(HaError::pfctl("pfctl -si: failed (code 1): x"));
        return states;
    }
    HaResult<void> load_ha_modules(std::chrono::nanoseconds limit = utils::kCommandTimeout) override {
        limits.push_back(limit);
        if (record("kldload")) return tl::unexpected(HaError::kernel_modules("Failed to load kernel module carp: x"));
        return {};
    }

private:
    bool record(const std::string& call) {
        calls.push_back(call);
        return failing.count(call) > 0;
    }
};

inline std::string up_iface(const std::string& name, const std::string& extra = "") {
    return name + ": flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n" + extra +
           "\tstatus: active\n";
}

}  // namespace zelkor::ha::fixtures
