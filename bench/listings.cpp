// The listings of the host programs that the daemon reads to find something in them, each at (or
// near) its bound, read by their real callers over a stand-in program that prints it (a file of the
// listing, printed by cat): what a read costs beside the output's size. Each row: the listing's size,
// the peak over the footprint before a read (VmHWM, reset before each), the largest of the reads, in
// MiB and as a share of the listing's size, and the time of a read. The floor is the listing's size,
// what a reader that holds it whole pays; the goal is within it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/support/temp_dir.hpp"
#include "amqp/reply_budget.hpp"
#include "ha/ha.hpp"
#include "ha/ops.hpp"
#include "process_memory.hpp"
#include "routes/deploy.hpp"
#include "routes/ops.hpp"
#include "service/pid.hpp"
#include "utils/command_bounds.hpp"
#include "utils/command_runner.hpp"

namespace {

using namespace zelkor;

// A listing written line by line, never held whole here either.
class ListingFile {
public:
    explicit ListingFile(const std::string& name) : path_(dir_.file(name)), out_(path_, std::ios::binary) {}
    void line(const std::string& text) {
        out_ << text << '\n';
        size_ += text.size() + 1;
    }
    void done() { out_.close(); }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    testing::TempDir dir_;
    std::string path_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
};

// Every command of the runner replaced by /bin/sh running `script` (its own words after it).
utils::CommandRunner script_runner(std::string script) {
    const auto as_script = [script](const utils::CommandSpec& spec) {
        utils::CommandSpec standin = spec;
        standin.program = "/bin/sh";
        standin.args.insert(standin.args.begin(), {"-c", script, "sh"});
        return standin;
    };
    utils::CommandRunner r;
    r.run = [as_script](const utils::CommandSpec& spec) { return utils::run_command(as_script(spec)); };
    r.run_output = [as_script](const utils::CommandSpec& spec) { return utils::run_command_output(as_script(spec)); };
    return r;
}

// ps: the listing, then the daemon's own process and the ps itself, as the host's ps shows them
// (a table without them is no table).
constexpr const char* kPsTail = "; echo \"$PPID 1 $PPID zelkor-edge-daemon\"; echo \"$$ $PPID $PPID ps\"";
constexpr const char* kPsIdsTail = "; echo \"$PPID 1\"; echo \"$$ $PPID\"";
constexpr std::size_t kPsTailMax = 128;

// 100,000 processes with command lines of 640 bytes (the bound), less room for the last two lines;
// the daemon's haproxy, a master and its two workers, among them.
const ListingFile& process_table() {
    static const auto file = [] {
        auto made = std::make_unique<ListingFile>("ps");
        auto& f = *made;
        const std::string program = "/usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg";
        for (std::int32_t i = 0; f.size() + 640 + kPsTailMax <= utils::kProcessTableMax; ++i) {
            const std::int32_t pid = 100'000 + i;
            std::string line = i == 500 ? fmt::format("{:>6} {:>6} {:>6} {}", pid, 1, pid, program)
                               : i == 501 || i == 502
                                   ? fmt::format("{:>6} {:>6} {:>6} {}", pid, 100'500, 100'500, program)
                                   : fmt::format("{:>6} {:>6} {:>6} /usr/local/bin/worker --task={} --opts=", pid, 1,
                                                 pid, i);
            if (i < 500 || i > 502) line.resize(639, 'x');
            f.line(line);
        }
        f.done();
        return made;
    }();
    return *file;
}

// The ids alone of 100,000 processes, each line as long as the bound allows.
const ListingFile& process_ids() {
    static const auto file = [] {
        auto made = std::make_unique<ListingFile>("ps-ids");
        auto& f = *made;
        for (std::int32_t i = 0; f.size() + 24 + kPsTailMax <= utils::kProcessIdsMax; ++i) {
            f.line(fmt::format("{:>11} {:>11}", 100'000 + i, 1));
        }
        f.done();
        return made;
    }();
    return *file;
}

// The stand-ins' world: every process listed lives, in the daemon's view of the files.
service::ProbePrograms listed_live() {
    service::ProbePrograms programs;
    programs.alive = [](std::int32_t) { return true; };
    return programs;
}

// find_own_pid (every lookup of a service: a deploy, a stop, a status) over the whole table.
void BM_ProcessTableLookup(benchmark::State& state) {
    amqp::bound_allocator_memory();  // as the daemon does at its start
    const auto& table = process_table();
    const auto runner = script_runner(fmt::format("cat {}{}", table.path(), kPsTail));
    const testing::TempDir dir;
    const service::OwnService haproxy{"/usr/local/sbin/haproxy", "/var/zelkor/haproxy.cfg", dir.file("haproxy.pid")};
    const auto programs = listed_live();
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        const auto found = service::find_own_pid(haproxy, programs, runner);
        peak.end();
        if (!found) return state.SkipWithError(found.error().c_str());
        if (*found != 100'500) return state.SkipWithError(fmt::format("the master was not found: {}", found->value_or(-1)).c_str());
    }
    peak.report(state, "output", table.size());
}
BENCHMARK(BM_ProcessTableLookup)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ids of every process before a service's launcher runs (StartedMaster::before_launch).
void BM_ProcessIdsBeforeLaunch(benchmark::State& state) {
    amqp::bound_allocator_memory();
    const auto& ids = process_ids();
    const auto runner = script_runner(fmt::format("cat {}{}", ids.path(), kPsIdsTail));
    const auto programs = listed_live();
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        auto started = service::StartedMaster::before_launch(runner, programs);
        started.launched(std::string());
        peak.end();
        if (started.created(100'000)) return state.SkipWithError("the listing was not read");
    }
    peak.report(state, "output", ids.size());
}
BENCHMARK(BM_ProcessIdsBeforeLaunch)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ifconfig -l: names of up to 15 bytes and a blank, as many as the bound holds, the daemon's
// uplinks among them; and ifconfig NAME: an uplink with as many addresses as the bound holds,
// 128 bytes a line.
const ListingFile& interface_names() {
    static const auto file = [] {
        auto made = std::make_unique<ListingFile>("ifconfig-l");
        auto& f = *made;
        std::string line;
        for (std::int32_t i = 0; line.size() + 16 + 32 <= utils::kInterfaceShownMax; ++i) {
            line += fmt::format("vlan{:<10} ", i);
            if (i == 1000) line += "em0 em1 em2 em3 ";
        }
        line.pop_back();
        f.line(line);
        f.done();
        return made;
    }();
    return *file;
}

const ListingFile& interface_shown() {
    static const auto file = [] {
        auto made = std::make_unique<ListingFile>("ifconfig-em1");
        auto& f = *made;
        f.line("em1: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500");
        f.line("\toptions=4e527bb<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,JUMBO_MTU,VLAN_HWCSUM,TSO4>");
        f.line("\tether 00:0c:29:aa:bb:01");
        for (std::int32_t i = 0; f.size() + 2 * 128 <= utils::kInterfaceShownMax; ++i) {
            std::string line = fmt::format("\tinet 10.{}.{}.{} netmask 0xffffffff broadcast 10.{}.{}.{} ", (i >> 16) & 255,
                                           (i >> 8) & 255, i & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255);
            line.resize(127, ' ');
            f.line(line);
        }
        f.line("\tmedia: Ethernet autoselect (1000baseT <full-duplex>)");
        f.line("\tstatus: active");
        f.done();
        return made;
    }();
    return *file;
}

ha::HaConfig ha_config() {
    ha::HaConfig config;
    config.pfsync.syncdev = "em2";
    config.carp.push_back(ha::CarpVhid{1, "em0", "10.0.0.10/24", "s3cret", 0, 1});
    config.uplink_track = {"em1", "em3"};
    return config;
}

ha::HaSystem interface_host() {
    return ha::HaSystem(script_runner(fmt::format("case \"$1\" in -l) exec cat {} ;; *) exec cat {} ;; esac",
                                                  interface_names().path(), interface_shown().path())),
                        ha::HaPrograms{});
}

// validate_ha_config of a request that tracks two uplinks: one ifconfig -l at its bound.
void BM_InterfaceNamesValidation(benchmark::State& state) {
    amqp::bound_allocator_memory();
    auto host = interface_host();
    const auto config = ha_config();
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        const auto problems = ha::validate_ha_config(host, config);
        peak.end();
        if (problems) return state.SkipWithError(problems->c_str());
    }
    peak.report(state, "output", interface_names().size());
}
BENCHMARK(BM_InterfaceNamesValidation)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// One pass of the uplink tracker (demotion_cycle) over an uplink whose ifconfig is at its bound.
void BM_InterfaceShownTracker(benchmark::State& state) {
    amqp::bound_allocator_memory();
    auto host = interface_host();
    ha::HaConfig config = ha_config();
    config.uplink_track = {"em1"};
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        const auto demotion = ha::demotion_cycle(host, config, 0);
        peak.end();
        if (demotion != 0) return state.SkipWithError("the uplink was taken for down");
    }
    peak.report(state, "output", interface_shown().size());
}
BENCHMARK(BM_InterfaceShownTracker)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// netstat -rnW -f inet: a full table and more, as many routes as the bound holds at 128 bytes a
// line; none of them of the networks the deploy names.
const ListingFile& route_table() {
    static const auto file = [] {
        auto made = std::make_unique<ListingFile>("netstat-rnW");
        auto& f = *made;
        f.line("Routing tables");
        f.line("");
        f.line("Internet:");
        f.line("Destination        Gateway            Flags   Nhop#    Mtu      Netif Expire");
        f.line(fmt::format("{:<18} {:<18} {:<7} {:>5} {:>6} {:>10}", "default", "198.51.100.1", "UGS", 1, 1500, "vtnet0"));
        for (std::int32_t i = 0; f.size() + 2 * 128 <= utils::kRouteListingMax; ++i) {
            const auto network = fmt::format("{}.{}.{}.0/24", 11 + (i >> 16), (i >> 8) & 255, i & 255);
            std::string line = fmt::format("{:<18} {:<18} {:<7} {:>5} {:>6} {:>10}", network, "198.51.100.1", "UG1",
                                           i % 100000, 1500, "vtnet0");
            line.resize(127, ' ');
            f.line(line);
        }
        f.done();
        return made;
    }();
    return *file;
}

// A routes deploy of two networks on that table: the listing before it changes anything, and the
// route commands, which answer at once.
void BM_RoutesDeployOnAFullTable(benchmark::State& state) {
    amqp::bound_allocator_memory();
    const auto& table = route_table();
    routes::RouteBinary ops(script_runner(fmt::format("case \"$1\" in -rnW) exec cat {} ;; *) exit 0 ;; esac",
                                                      table.path())));
    const testing::TempDir dir;
    const std::string lkg = dir.file("last-known-good-routes.json");
    const std::vector<routes::StaticRoute> wanted = {{"10.20.0.0/16", "10.0.0.2"}, {"10.30.0.0/16", "10.0.0.3"}};
    bench::PeakOverBefore peak;
    for (auto _ : state) {
        peak.begin();
        const auto deployed = routes::deploy_routes(ops, lkg, wanted);
        peak.end();
        if (!deployed) return state.SkipWithError(routes::display_route_error(deployed.error()).c_str());
    }
    peak.report(state, "output", table.size());
}
BENCHMARK(BM_RoutesDeployOnAFullTable)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
