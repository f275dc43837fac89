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
#include "process_memory.hpp"
#include "service/pid.hpp"
#include "utils/command_bounds.hpp"
#include "utils/command_runner.hpp"

namespace {

using namespace zelkor;

// The peak of one read over the footprint before it, the largest of the reads, beside the size of
// what the program printed.
class Peak {
public:
    explicit Peak(std::uint64_t printed) : printed_(printed) {}
    void begin() {
        before_ = bench::status_kib("VmRSS");
        bench::reset_peak();
    }
    void end() {
        const auto peak = bench::status_kib("VmHWM");
        if (peak > before_) most_ = std::max(most_, static_cast<double>(peak - before_) / 1024);
    }
    void report(benchmark::State& state) const {
        state.counters["output_MiB"] = static_cast<double>(printed_) / (1 << 20);
        state.counters["peak_over_before_MiB"] = most_;
        state.counters["peak_per_output"] = most_ * (1 << 20) / static_cast<double>(printed_);
    }

private:
    std::uint64_t printed_;
    std::uint64_t before_ = 0;
    double most_ = 0;
};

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
    Peak peak(table.size());
    for (auto _ : state) {
        peak.begin();
        const auto found = service::find_own_pid(haproxy, programs, runner);
        peak.end();
        if (!found) return state.SkipWithError(found.error().c_str());
        if (*found != 100'500) return state.SkipWithError(fmt::format("the master was not found: {}", found->value_or(-1)).c_str());
    }
    peak.report(state);
}
BENCHMARK(BM_ProcessTableLookup)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ids of every process before a service's launcher runs (StartedMaster::before_launch).
void BM_ProcessIdsBeforeLaunch(benchmark::State& state) {
    amqp::bound_allocator_memory();
    const auto& ids = process_ids();
    const auto runner = script_runner(fmt::format("cat {}{}", ids.path(), kPsIdsTail));
    const auto programs = listed_live();
    Peak peak(ids.size());
    for (auto _ : state) {
        peak.begin();
        auto started = service::StartedMaster::before_launch(runner, programs);
        started.launched(std::string());
        peak.end();
        if (started.created(100'000)) return state.SkipWithError("the listing was not read");
    }
    peak.report(state);
}
BENCHMARK(BM_ProcessIdsBeforeLaunch)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
