// A program that never stops printing, read by the daemon's own code: the read of a NAT counter
// query (pf::read_nat_listings over PfctlStatsSource) whose pfctl is the stand-in host's, told to
// print its listing again and again ("endless"), run directly outside any host. The runner ends it
// once it has printed past the bound of a rule listing (pf::kRuleListingMax, 72.4 MB), and the
// query answers that bound. Beside it, its floor: the same program read by a bare reader
// (posix_spawn, read() into one buffer the size of the bound, the child killed at the byte past
// it), which holds the bound and nothing else; and the largest listing the bound lets through (the
// same output cut at the bound by head), read whole through the runner. Each row: the peak over
// the footprint before a run (VmHWM, reset before each), in MiB and as a multiple of the bound, and
// the time of a run. Goal: the endless listing ends in the bounded error within about 1.1 × the
// bound, as the floor does. One more row: the whole query (read and parse) over a NAT anchor whose
// listing is as long as the bound lets through (three rules printed again and again, cut at the
// bound), the shape of a large finite listing that parses into a small reply.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/build_paths.hpp"
#include "../tests/support/temp_dir.hpp"
#include "amqp/reply_budget.hpp"
#include "pf/counters.hpp"
#include "pf/stats_source.hpp"
#include "process_memory.hpp"
#include "utils/command_runner.hpp"

namespace {

using namespace zelkor;

constexpr std::size_t kBound = pf::kRuleListingMax;
const std::string kStandin = std::string(ZELKOR_HOST_DIR) + "/standin.py";

constexpr const char* kNatRules = "nat on em0 from 10.0.0.0/24 to any -> 198.51.100.7\n"
                                  "nat on em1 from 10.1.0.0/16 to any -> 198.51.100.8\n"
                                  "rdr on em0 proto tcp from any to 198.51.100.7 port 443 -> 10.0.0.10 port 8443\n";

// The stand-in's state: three NAT rules in the rule set `where` ("main.conf" or an anchor's file),
// and the NAT listings `endless` names printed without end.
std::string write_state(const testing::TempDir& dir, const std::string& where, const std::string& endless) {
    std::filesystem::create_directories(dir.file("pf/anchors"));
    std::ofstream(dir.file("pf/" + where)) << kNatRules;
    std::ofstream(dir.file("failures")) << "show-nat " << endless << " endless\n";
    return dir.path();
}

// Every NAT listing without end.
const std::string& endless_state() {
    static const testing::TempDir dir;
    static const std::string path = write_state(dir, "main.conf", "*");
    return path;
}

// The anchor "nat" without end, the others as listed.
const std::string& anchor_state() {
    static const testing::TempDir dir;
    static const std::string path = write_state(dir, "anchors/nat.conf", "n?t");
    return path;
}

std::vector<std::string> standin_environment(const std::string& state) {
    return {"ZELKOR_HOST_STATE=" + state, "PATH=/usr/bin:/bin"};
}

// The stand-in's pfctl in place of /sbin/pfctl, with the command's time-out and bound; what it
// prints cut at the bound when `cut`.
utils::CommandRunner standin_runner(const std::string& state, bool cut = false) {
    const auto as_standin = [state, cut](const utils::CommandSpec& spec) {
        utils::CommandSpec standin = spec;
        standin.environment = standin_environment(state);
        if (cut) {
            standin.program = "/bin/sh";
            standin.args.insert(standin.args.begin(), {"-c",
                                                       "/usr/bin/python3 " + kStandin + " pfctl \"$@\" | head -c " +
                                                           std::to_string(spec.output_max),
                                                       "sh"});
        } else {
            standin.program = "/usr/bin/python3";
            standin.args.insert(standin.args.begin(), {kStandin, "pfctl"});
        }
        return standin;
    };
    utils::CommandRunner r;
    r.run = [as_standin](const utils::CommandSpec& spec) { return utils::run_command(as_standin(spec)); };
    r.run_output = [as_standin](const utils::CommandSpec& spec) { return utils::run_command_output(as_standin(spec)); };
    return r;
}

void BM_EndlessListingThroughTheQuery(benchmark::State& state) {
    amqp::bound_allocator_memory();  // as the daemon does at its start
    pf::PfctlStatsSource source(standin_runner(endless_state()));
    const std::string bounded = "wrote more than " + std::to_string(kBound) + " bytes of output";
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        const auto listings = pf::read_nat_listings(source);
        peak.end();
        if (listings) return state.SkipWithError("the endless listing was read to its end");
        if (listings.error().message.find(bounded) == std::string::npos) {
            return state.SkipWithError(listings.error().message.c_str());
        }
    }
    peak.report(state, "bound", kBound);
}
BENCHMARK(BM_EndlessListingThroughTheQuery)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The least a reader holds that sees the bound's bytes before it knows the program printed more.
void BM_BareReadFloor(benchmark::State& state) {
    const std::string env_state = "ZELKOR_HOST_STATE=" + endless_state();
    char* envp[] = {const_cast<char*>(env_state.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(kStandin.c_str()),
                    const_cast<char*>("pfctl"), const_cast<char*>("-sn"), const_cast<char*>("-v"), nullptr};
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe2 failed");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            return state.SkipWithError("posix_spawn failed");
        }
        // Untouched until read into: only what arrives is resident.
        const std::unique_ptr<char[]> buffer(new char[kBound + 1]);
        std::size_t got = 0;
        while (got <= kBound) {
            const ssize_t n = ::read(fds[0], buffer.get() + got, kBound + 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        peak.end();
        if (got <= kBound) return state.SkipWithError("the endless listing ended");
    }
    peak.report(state, "bound", kBound);
}
BENCHMARK(BM_BareReadFloor)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The largest listing the bound lets through, read whole and kept as text.
void BM_ListingAtTheBound(benchmark::State& state) {
    amqp::bound_allocator_memory();
    utils::CommandSpec spec{.program = "/bin/sh",
                            .args = {"-c", "/usr/bin/python3 " + kStandin + " pfctl -sn -v | head -c " +
                                               std::to_string(kBound)},
                            .environment = standin_environment(endless_state()),
                            .output_max = kBound};
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        auto text = utils::run_command(spec);
        peak.end();
        if (!text) return state.SkipWithError(utils::display_command_error(text.error()).c_str());
        if (text->size() != kBound) return state.SkipWithError("the listing was not cut at the bound");
    }
    peak.report(state, "bound", kBound);
}
BENCHMARK(BM_ListingAtTheBound)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// A NAT query whose anchor "nat" lists as much as the bound lets through: read and parsed.
void BM_NatQueryOverAListingAtTheBound(benchmark::State& state) {
    amqp::bound_allocator_memory();
    pf::PfctlStatsSource source(standin_runner(anchor_state(), true));
    bench::PeakOverBefore peak;
    std::size_t rules = 0;
    for (auto _ : state) {
        peak.begin();
        auto listings = pf::read_nat_listings(source);
        if (!listings) return state.SkipWithError(listings.error().message.c_str());
        const auto stats = pf::parse_nat_stats(*listings);
        peak.end();
        if (listings->anchors.size() != 3 || listings->anchors[1].size() != kBound) {
            return state.SkipWithError("the anchor's listing was not cut at the bound");
        }
        rules = stats.nat.size();
    }
    peak.report(state, "bound", kBound);
    state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_NatQueryOverAListingAtTheBound)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
