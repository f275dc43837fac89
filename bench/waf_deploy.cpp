// The file step of a WAF deploy for 200 sites (every fourth with TLS): rendering, staging,
// `nginx -t` with ModSecurity and the core rule set, and the swap into place. Debian's nginx must
// see the FreeBSD paths, so the program runs itself again inside the stand-in host (needs root).
// Rows: the daemon's own share (render; stage and swap with the check answered at once), the
// check alone (the floor), and all of it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/build_paths.hpp"
#include "utils/command.hpp"
#include "utils/command_runner.hpp"
#include "waf/manager.hpp"
#include "waf/render.hpp"

namespace {

using namespace zelkor;
namespace fs = std::filesystem;

constexpr std::size_t kSites = 200;  // beyond the deploy limit of 64: the file step does not validate
const fs::path kFixture = fs::path(ZELKOR_HOST_DIR).parent_path() / "waf" / "golden" / "mixed" / "params.json";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

waf::WafData sites() {
    const auto params = waf::DeployWafParams::from_json(nlohmann::json::parse(read_file(kFixture)));
    const waf::WafTls tls = *params->data.sites[1].tls;
    waf::WafData data;
    data.mode = waf::WafMode::Block;
    for (std::size_t i = 0; i < kSites; ++i) {
        waf::WafSite s;
        s.iface = "em" + std::to_string(i % 4);
        s.listen = {"203.0.113." + std::to_string(i % 250 + 1), static_cast<std::uint16_t>(80 + i / 250)};
        s.backend = {"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 8080};
        if (i % 4 == 1) {
            s.tls = tls;
            s.tls->port = 443;
        }
        data.sites.push_back(std::move(s));
    }
    return data;
}

// A WAF directory of its own under /tmp (private on the stand-in host).
struct Scratch {
    Scratch() {
        std::string tmpl = "/tmp/bench-waf-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        host.paths.dir = dir + "/waf";
        fs::create_directories(host.paths.dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string dir;
    waf::WafHost host;
};

void BM_Render(benchmark::State& state) {
    const auto data = sites();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto conf = waf::render_nginx_conf(data);
        auto modsec = waf::render_modsec_main_conf(data);
        auto anchor = waf::render_waf_anchor_rules(data.sites);
        bytes = conf.size() + modsec.size() + anchor.size();
        benchmark::DoNotOptimize(conf);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The daemon's share: render, write the candidates durably, rename them into place.
void BM_StageSwapCheckAnsweredAtOnce(benchmark::State& state) {
    Scratch s;
    s.host.runner.run = [](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return ""; };
    const auto data = sites();
    for (auto _ : state) {
        if (auto st = waf::stage_check_swap(s.host, data); !st) state.SkipWithError(st.error().message.c_str());
    }
}

// The floor: nginx loading the module, the rule set and the 200-site candidate.
void BM_NginxTestAlone(benchmark::State& state) {
    Scratch s;
    s.host.runner.run = [](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return ""; };
    if (auto st = waf::stage_check_swap(s.host, sites()); !st) state.SkipWithError(st.error().message.c_str());
    const std::string conf = s.host.paths.nginx_conf();
    for (auto _ : state) {
        auto out = utils::run_command({waf::kNginxProgram, {"-c", conf, "-t"}});
        if (!out) state.SkipWithError(utils::display_command_error(out.error()).c_str());
    }
}

void BM_RenderTestSwap(benchmark::State& state) {
    Scratch s;
    const auto data = sites();
    for (auto _ : state) {
        if (auto st = waf::stage_check_swap(s.host, data); !st) state.SkipWithError(st.error().message.c_str());
    }
}

BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_StageSwapCheckAnsweredAtOnce)->Unit(benchmark::kMillisecond)->MinTime(2);
// nginx runs in a child process: wall time, not this process's CPU time.
BENCHMARK(BM_NginxTestAlone)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();
BENCHMARK(BM_RenderTestSwap)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Run again inside the stand-in host, where /usr/local/sbin/nginx and the rule set exist.
    if (std::getenv("ZELKOR_BENCH_WAF_INSIDE") == nullptr) {
        if (::geteuid() != 0) {
            std::fprintf(stderr, "bench_waf_deploy needs root for the stand-in host\n");
            return 1;
        }
        ::setenv("ZELKOR_BENCH_WAF_INSIDE", "1", 1);
        const std::string enter = std::string(ZELKOR_HOST_DIR) + "/enter";
        const std::string self = fs::canonical("/proc/self/exe");
        // The stand-ins are not used; one state directory serves every run.
        std::vector<char*> args{const_cast<char*>(enter.c_str()), const_cast<char*>("--state"),
                                const_cast<char*>("/var/tmp/zelkor-bench-waf"), const_cast<char*>("--"),
                                const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(enter.c_str(), args.data());
        std::perror("exec enter");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
