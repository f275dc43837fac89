// A host program that exits leaving a process that holds its output: the stand-in host's netstat
// (`netstat -rn -f inet`, run directly outside any host) told to "leave", run through the command
// runner, beside its floor, the same call without that rule. One of each per iteration, in turn,
// over a window of seconds, so that the machine's load moves both alike: the medians of each, their
// difference, and how many of the processes left were still alive once their call had returned and
// a few seconds had passed (each is ended with the program's process group; it would otherwise
// sleep on for 600 s).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/build_paths.hpp"
#include "../tests/support/temp_dir.hpp"
#include "utils/command.hpp"

namespace {

using namespace zelkor;
using Clock = std::chrono::steady_clock;

const std::string kStandin = std::string(ZELKOR_HOST_DIR) + "/standin.py";

utils::CommandSpec netstat_call(const std::string& state) {
    return utils::CommandSpec{.program = "/usr/bin/python3",
                              .args = {kStandin, "netstat", "-rn", "-f", "inet"},
                              .environment = std::vector<std::string>{"ZELKOR_HOST_STATE=" + state, "PATH=/usr/bin:/bin"}};
}

// Whether process `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_CallLeavingAHolderBesidePlainCall(benchmark::State& state) {
    const testing::TempDir plain;
    const testing::TempDir leaving;
    std::ofstream(leaving.file("failures")) << "netstat * leave\n";
    const auto plain_call = netstat_call(plain.path());
    const auto leaving_call = netstat_call(leaving.path());
    std::vector<double> plain_ms;
    std::vector<double> leaving_ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto a = utils::run_command_output(plain_call);
        const auto t1 = Clock::now();
        const auto b = utils::run_command_output(leaving_call);
        const auto t2 = Clock::now();
        if (!a || !b || a->code != 0 || b->code != 0 || a->stdout_text != b->stdout_text) {
            return state.SkipWithError("the two calls did not give the same listing");
        }
        plain_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        leaving_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    // The processes left: each should have ended with its call; a few seconds for the kill to land.
    std::vector<pid_t> left;
    std::ifstream in(leaving.file("leftovers.log"));
    for (pid_t pid = 0; in >> pid;) left.push_back(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double alive = 0;
    for (const pid_t pid : left) {
        if (!ended(pid)) {
            ++alive;
            ::kill(pid, SIGKILL);
        }
    }
    const double p = median(plain_ms);
    const double l = median(leaving_ms);
    state.counters["plain_p50_ms"] = p;
    state.counters["leaving_p50_ms"] = l;
    state.counters["difference_ms"] = l - p;
    state.counters["left"] = static_cast<double>(left.size());
    state.counters["left_alive"] = alive;
}
BENCHMARK(BM_CallLeavingAHolderBesidePlainCall)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(15.0);

}  // namespace
