// The running daemon's memory under large deploys: the real binary on the stand-in host over a
// local RabbitMQ, sent valid 30 MB "edge-deploy-nat" requests. Two rows: "validated", where the
// daemon first deploys a small NAT of the same incarnation, so each large one is read, validated
// and answered as done (the cost of taking and reading the body); and "applied", where each is
// newer than the last and is applied (its pf text rendered, checked and loaded by the stand-in
// host's pfctl). In one run per row: the
// idle footprint; one deploy alone (its peak over idle: one deploy's cost); then ten published at
// once (their peak over idle, beside one deploy's cost); then the footprint after a window of
// seconds with nothing to do, beside idle. Goal: the ten peak near one deploy's cost (deploys
// are applied one at a time, and the bodies waiting for their turn are bounded), and the memory
// returns near idle once they are answered. Skipped when no broker can be started or without
// root (the stand-in host needs it).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/support/nat_rules.hpp"
#include "daemon_on_host.hpp"

namespace {

using zelkor::bench::broker_for_the_daemon;
using zelkor::bench::DaemonResponder;
using zelkor::bench::proc_status;
using zelkor::bench::reset_peak;
using zelkor::testing::EdgeController;
using zelkor::testing::fresh_uuid;
using zelkor::testing::nat_params_text;
using zelkor::testing::nat_rules_text;

constexpr std::size_t kBodyBytes = 30'000'000;
constexpr int kAtOnce = 10;
constexpr auto kQuiet = std::chrono::seconds(5);

std::string request(const std::string& id, const std::string& method, const std::string& params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}","params":{}}})", id, method, params);
}

// Sends a deploy of `rules` for each incarnation at once and waits for every answer; throws
// unless each is "Deploy NAT done".
void deploy(EdgeController& controller, const std::string& edge, const std::string& rules,
            const std::vector<std::uint64_t>& incarnations) {
    for (const std::uint64_t incarnation : incarnations) {
        const std::string id = fresh_uuid();
        controller.send_control(edge, request(id, "edge-deploy-nat", nat_params_text(incarnation, rules)),
                                controller.reply_here(id));
    }
    for (std::size_t i = 0; i < incarnations.size(); ++i) {
        const auto reply = controller.next_reply(std::chrono::minutes(5));
        if (!reply) throw std::runtime_error("a deploy was not answered");
        if (reply->body.find("Deploy NAT done") == std::string::npos) throw std::runtime_error(reply->body);
    }
}

// The incarnations of the next `count` deploys: all the same one (validated), or each newer.
std::vector<std::uint64_t> incarnations(bool applied, std::uint64_t& last, int count) {
    std::vector<std::uint64_t> out;
    for (int i = 0; i < count; ++i) out.push_back(applied ? ++last : last);
    return out;
}

void BM_LargeNatDeploys(benchmark::State& state) {
    const bool applied = state.range(0) != 0;
    state.SetLabel(applied ? "applied" : "validated");
    auto* b = broker_for_the_daemon(state);
    if (b == nullptr) return;
    try {
        DaemonResponder daemon(*b);
        const pid_t pid = daemon.daemon_pid();
        const std::string edge = daemon.control_queue();
        EdgeController controller(b->port(), "bench-replies-");
        const auto policy = controller.call(
            edge, "edge-bootstrap",
            nlohmann::json::parse(R"({"policy": {"incarnation": 1, "default_policy": "block", "default_log": false,
                                      "tcp_strict": false, "rules": []}})"));
        if (!policy.reply || policy.reply->body.find("Bootstrap done") == std::string::npos) {
            throw std::runtime_error("the daemon did not bootstrap");
        }
        std::uint64_t last = 100;
        deploy(controller, edge, nat_rules_text(0), {last});
        const std::string large = nat_rules_text(kBodyBytes);

        std::this_thread::sleep_for(kQuiet);
        const double idle = proc_status(pid, "VmRSS");
        reset_peak(pid);
        deploy(controller, edge, large, incarnations(applied, last, 1));
        const double one = proc_status(pid, "VmHWM") - idle;
        std::this_thread::sleep_for(kQuiet);
        const double after_one = proc_status(pid, "VmRSS");

        double ten = 0;
        double seconds = 0;
        for (auto _ : state) {
            reset_peak(pid);
            const auto start = std::chrono::steady_clock::now();
            deploy(controller, edge, large, incarnations(applied, last, kAtOnce));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ten = proc_status(pid, "VmHWM") - idle;
        }
        const double at_end = proc_status(pid, "VmRSS");
        std::this_thread::sleep_for(kQuiet);
        const double after = proc_status(pid, "VmRSS");

        state.counters["body_MiB"] = static_cast<double>(nat_params_text(last, large).size()) / (1 << 20);
        state.counters["idle_MiB"] = idle;
        state.counters["one_peak_over_idle_MiB"] = one;
        state.counters["one_after_MiB"] = after_one;
        state.counters["ten_peak_over_idle_MiB"] = ten;
        state.counters["ten_per_one"] = ten / one;
        state.counters["ten_seconds"] = seconds;
        state.counters["ten_answered_MiB"] = at_end;
        state.counters["ten_after_MiB"] = after;
        state.counters["after_over_idle_MiB"] = after - idle;
        daemon.stop();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_LargeNatDeploys)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
