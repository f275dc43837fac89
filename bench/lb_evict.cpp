// Eviction of UDP members over a pf state listing of 1,000,000 states (three lines each, as
// "pfctl -s state -vv" prints them): the listing read through the command runner and pfctl's
// state dump, parsed and matched against ten evicted members; beside the floor, the same bytes
// read from a pipe and split into lines with the first words of each state line taken.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lb/evict.hpp"
#include "pf/pfctl.hpp"
#include "utils/command.hpp"

extern char** environ;

namespace {

constexpr int kStates = 1'000'000;
constexpr int kEvicted = 10;

std::string member_address(int i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff); }

// States towards 5,000 members, inbound and outbound in turn; the evicted members are the first ten.
const std::string& listing_file() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "zelkor-bench-states.txt").string();
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::string buf;
        for (int i = 0; i < kStates; ++i) {
            const std::string member = member_address(i % 5000);
            if (i % 2 == 0) {
                buf += fmt::format("all udp {}:53 (192.0.2.10:53) <- 198.51.100.{}:{}       MULTIPLE:SINGLE\n", member,
                                   i % 250, 1024 + i % 60000);
            } else {
                buf += fmt::format("all udp 192.0.2.10:{} (198.51.100.{}:{}) -> {}:53       SINGLE:MULTIPLE\n",
                                   1024 + i % 60000, i % 250, 1024 + i % 60000, member);
            }
            buf += fmt::format("   age 00:01:{:02}, expires in 00:00:{:02}, 3:3 pkts, 204:312 bytes, rule 12\n", i % 60,
                               (i * 7) % 60);
            buf += fmt::format("   id: {:016x} creatorid: 4a6b1c2d\n", 0x5f0a000000000000ULL + static_cast<unsigned>(i));
            if (buf.size() > (1 << 20)) {
                out << buf;
                buf.clear();
            }
        }
        out << buf;
        return p;
    }();
    return path;
}

std::vector<zelkor::lb::EvictedMember> evicted() {
    std::vector<zelkor::lb::EvictedMember> out;
    for (int i = 0; i < kEvicted; ++i) out.push_back({member_address(i), "53", "192.0.2.10", std::nullopt});
    return out;
}

// pfctl's state dump is the listing file through cat; killing states runs nothing.
zelkor::utils::CommandRunner listing_runner() {
    zelkor::utils::CommandRunner r;
    r.run = [](const zelkor::utils::CommandSpec& spec) -> tl::expected<std::string, zelkor::utils::CommandError> {
        if (spec.args.size() >= 2 && spec.args[0] == "-s" && spec.args[1] == "state") {
            zelkor::utils::CommandSpec cat = spec;  // pfctl's time-out and bound
            cat.program = "/bin/cat";
            cat.args = {listing_file()};
            return zelkor::utils::run_command(cat);
        }
        return std::string();
    };
    r.run_output = [](const zelkor::utils::CommandSpec&) -> tl::expected<zelkor::utils::CommandOutput,
                                                                          zelkor::utils::CommandError> {
        return zelkor::utils::CommandOutput{};
    };
    return r;
}

void BM_EvictThroughRunner(benchmark::State& state) {
    zelkor::pf::Pfctl pfctl(listing_runner());
    const auto members = evicted();
    const auto bytes = std::filesystem::file_size(listing_file());
    for (auto _ : state) {
        auto done = zelkor::lb::kill_evicted_states(pfctl, members);
        if (!done) state.SkipWithError("eviction failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same bytes from cat through a pipe, then lines split and the first five words of each
// state line taken.
void BM_PipeAndSplitFloor(benchmark::State& state) {
    const auto bytes = std::filesystem::file_size(listing_file());
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string& file = listing_file();
        char* argv[] = {const_cast<char*>("/bin/cat"), const_cast<char*>(file.c_str()), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ) != 0) return state.SkipWithError("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string text;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);

        std::size_t udp = 0;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (line.empty() || line.front() == ' ') continue;
            std::string_view words[5];
            std::size_t n = 0, i = 0;
            while (n < 5 && i < line.size()) {
                while (i < line.size() && line[i] == ' ') ++i;
                const std::size_t start = i;
                while (i < line.size() && line[i] != ' ') ++i;
                if (i > start) words[n++] = line.substr(start, i - start);
            }
            if (n == 5 && words[1] == "udp") ++udp;
        }
        benchmark::DoNotOptimize(udp);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_PipeAndSplitFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EvictThroughRunner)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
