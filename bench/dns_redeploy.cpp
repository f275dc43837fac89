// How long the DNS forwarder does not answer while a deploy that changes its file replaces it.
// Debian's dnsmasq runs in a scratch directory on a free loopback port (needs root); pf is a
// stand-in that accepts every anchor. A prober thread asks dnsmasq a CHAOS question as fast as
// it gets answers; the gap of one redeploy is the longest time between two answers while the
// deploy runs and until the new forwarder answers.
//
// Rows: `BM_RedeployGap` (the whole deploy: gap_ms is the outage, the iteration time is the
// deploy), and `BM_StopStartFloor` (dnsmasq stopped with SIGTERM, waited for with a pidfd and
// started again by hand, with nothing else: what a stop and a start cost).

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/dns/dnsmasq.hpp"
#include "dns/manager.hpp"
#include "dns/status.hpp"
#include "service/pid.hpp"
#include "utils/command.hpp"

namespace {

using namespace zelkor;
using Clock = std::chrono::steady_clock;

class AcceptingPf : public pf::PfctlOps {
public:
    pf::PfStatus check_rules(const std::string&) override { return {}; }
    pf::PfStatus load_rules(const std::string&) override { return {}; }
    pf::PfStatus check_anchor(const std::string&, const std::string&) override { return {}; }
    pf::PfStatus load_anchor(const std::string&, const std::string&) override { return {}; }
    pf::PfStatus replace_table(const std::string&, const std::string&, const std::string&) override { return {}; }
    pf::PfStatus kill_table(const std::string&, const std::string&) override { return {}; }
    tl::expected<std::string, pf::PfError> dump_states() override { return std::string(); }
    pf::PfStatus kill_states_by_id(const std::vector<std::string>&) override { return {}; }
    pf::PfStatus kill_src_nodes(const boost::asio::ip::address&) override { return {}; }
};

// Asks "cachesize.bind" again and again; keeps the time of every answer.
class Prober {
public:
    explicit Prober(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~Prober() {
        stop_ = true;
        thread_.join();
    }

    std::vector<Clock::time_point> answers_since(Clock::time_point from) {
        std::lock_guard lock(mu_);
        std::vector<Clock::time_point> out;
        for (auto t : answers_) {
            if (t >= from) out.push_back(t);
        }
        return out;
    }
    std::optional<Clock::time_point> last_answer() {
        std::lock_guard lock(mu_);
        if (answers_.empty()) return std::nullopt;
        return answers_.back();
    }

private:
    void run() {
        const auto query = dns::build_chaos_query(0x4242, "cachesize.bind");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::send(fd, query.data(), query.size(), 0);
            pollfd p{fd, POLLIN, 0};
            bool answered = false;
            if (::poll(&p, 1, 5) == 1) {
                std::uint8_t buf[512];
                answered = ::recv(fd, buf, sizeof buf, 0) > 12;
            }
            ::close(fd);
            if (answered) {
                std::lock_guard lock(mu_);
                answers_.push_back(Clock::now());
            } else {
                // Refused at once while nobody listens: a short pause keeps the loop off the CPU.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Clock::time_point> answers_;
    std::thread thread_;
};

struct Scratch {
    Scratch() {
        std::string tmpl = "/tmp/bench-dns-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        paths = dns::DnsPaths{testing::kDnsmasq, dir + "/dnsmasq.conf", dir + "/dnsmasq.pid", dir + "/rdr.tmp"};
        settings = config::DnsSettings{"lo", testing::free_dnsmasq_port(), 150};
    }
    ~Scratch() {
        (void)dns::stop_dnsmasq(paths);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    dns::DnsPaths paths;
    config::DnsSettings settings;
};

bool usable(benchmark::State& state) {
    if (::geteuid() != 0 || ::access(testing::kDnsmasq.c_str(), X_OK) != 0) {
        state.SkipWithError("needs root and Debian's dnsmasq");
        return false;
    }
    return true;
}

// The longest time without an answer from `from` until the first answer after `done`.
double gap_ms(Prober& prober, Clock::time_point from, Clock::time_point done) {
    const auto limit = done + std::chrono::seconds(5);
    for (;;) {
        auto last = prober.last_answer();
        if (last && *last > done) break;
        if (Clock::now() > limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto answers = prober.answers_since(from - std::chrono::milliseconds(20));
    Clock::duration longest{0};
    for (std::size_t i = 1; i < answers.size(); ++i) longest = std::max(longest, answers[i] - answers[i - 1]);
    return std::chrono::duration<double, std::milli>(longest).count();
}

void report(benchmark::State& state, const std::vector<double>& gaps) {
    if (gaps.empty()) return;
    auto sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    state.counters["gap_ms_p50"] = sorted[sorted.size() / 2];
    state.counters["gap_ms_max"] = sorted.back();
}

void BM_RedeployGap(benchmark::State& state) {
    if (!usable(state)) return;
    Scratch s;
    AcceptingPf pf;
    dns::DnsData data{{"192.0.2.1"}, {}, std::nullopt};
    if (!dns::deploy_dns(pf, s.settings, data, s.paths)) {
        state.SkipWithError("first deploy failed");
        return;
    }
    Prober prober(s.settings.port);
    std::vector<double> gaps;
    int n = 0;
    for (auto _ : state) {
        // Every deploy changes the file: the upstream alternates.
        data.default_upstream = {++n % 2 ? "192.0.2.2" : "192.0.2.1"};
        state.PauseTiming();
        while (!prober.last_answer()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        const auto from = Clock::now();
        auto done = dns::deploy_dns(pf, s.settings, data, s.paths);
        const auto end = Clock::now();
        state.PauseTiming();
        if (!done) {
            state.SkipWithError("deploy failed");
            return;
        }
        gaps.push_back(gap_ms(prober, from, end));
        state.ResumeTiming();
    }
    report(state, gaps);
}
BENCHMARK(BM_RedeployGap)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The floor: SIGTERM, a pidfd that tells when dnsmasq is gone, and the start right after.
void BM_StopStartFloor(benchmark::State& state) {
    if (!usable(state)) return;
    Scratch s;
    AcceptingPf pf;
    if (!dns::deploy_dns(pf, s.settings, dns::DnsData{{"192.0.2.1"}, {}, std::nullopt}, s.paths)) {
        state.SkipWithError("first deploy failed");
        return;
    }
    Prober prober(s.settings.port);
    std::vector<double> gaps;
    for (auto _ : state) {
        state.PauseTiming();
        while (!prober.last_answer()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        const auto from = Clock::now();
        const auto pid = service::read_pid_file(s.paths.pid_file);
        const int pidfd = pid ? static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)) : -1;
        if (pidfd >= 0) {
            ::kill(*pid, SIGTERM);
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 3000);
            ::close(pidfd);
        }
        (void)utils::run_command({s.paths.program, {"-C", s.paths.config}});
        const auto end = Clock::now();
        state.PauseTiming();
        gaps.push_back(gap_ms(prober, from, end));
        state.ResumeTiming();
    }
    report(state, gaps);
}
BENCHMARK(BM_StopStartFloor)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
