// Starting a command while the daemon holds much memory: /bin/true run and waited for through the
// command runner, beside the floor, a bare posix_spawn and waitpid of the same program. The
// argument is the memory the process holds resident meanwhile, in MiB (written once, so that
// every page is mapped).

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/command.hpp"

extern char** environ;

namespace {

class Resident {
public:
    // Holds `mib` MiB mapped and written, letting go of what was held before.
    void hold(std::size_t mib) {
        if (mib == mib_) return;
        if (data_ != nullptr) ::munmap(data_, mib_ << 20);
        data_ = nullptr;
        mib_ = 0;
        if (mib == 0) return;
        void* p = ::mmap(nullptr, mib << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
#ifdef MADV_NOHUGEPAGE
        // In small pages, as a heap of many small allocations is mapped.
        ::madvise(p, mib << 20, MADV_NOHUGEPAGE);
#endif
        std::memset(p, 1, mib << 20);
        data_ = p;
        mib_ = mib;
    }
    std::size_t mib() const { return mib_; }

private:
    void* data_ = nullptr;
    std::size_t mib_ = 0;
};

Resident& resident() {
    static Resident r;
    return r;
}

bool hold_resident(benchmark::State& state) {
    const auto mib = static_cast<std::size_t>(state.range(0));
    resident().hold(mib);
    if (resident().mib() != mib) {
        state.SkipWithError("could not map the resident memory");
        return false;
    }
    return true;
}

void BM_PosixSpawnFloor(benchmark::State& state) {
    if (!hold_resident(state)) return;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            return state.SkipWithError("posix_spawn failed");
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("/bin/true failed");
    }
}

void BM_RunCommand(benchmark::State& state) {
    if (!hold_resident(state)) return;
    const zelkor::utils::CommandSpec spec{"/bin/true", {}};
    for (auto _ : state) {
        const auto r = zelkor::utils::run_command_output(spec);
        if (!r || r->code != 0) return state.SkipWithError("/bin/true failed");
    }
}

// Both in turn, one of each per iteration, so that the machine's load shifting between the windows
// of two rows moves both alike: the medians of each and their ratio.
void BM_RunCommandBesideFloor(benchmark::State& state) {
    if (!hold_resident(state)) return;
    using Clock = std::chrono::steady_clock;
    const zelkor::utils::CommandSpec spec{"/bin/true", {}};
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    std::vector<double> floor_us;
    std::vector<double> runner_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            return state.SkipWithError("posix_spawn failed");
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        const auto t1 = Clock::now();
        const auto r = zelkor::utils::run_command_output(spec);
        const auto t2 = Clock::now();
        if (!r || r->code != 0) return state.SkipWithError("/bin/true failed");
        floor_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        runner_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double f = median(floor_us);
    const double c = median(runner_us);
    state.counters["floor_p50_us"] = f;
    state.counters["runner_p50_us"] = c;
    state.counters["ratio"] = c / f;
}

// Each row beside its floor at the same size, in one run.
BENCHMARK(BM_PosixSpawnFloor)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RunCommand)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PosixSpawnFloor)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RunCommand)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RunCommandBesideFloor)->Arg(0)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(6.0);

}  // namespace
