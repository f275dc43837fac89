// The running daemon's memory while many large queries are in flight: the real binary on the
// stand-in host over a local RabbitMQ, its host printing rule sets of 10,000 rules (`pfctl -vsr`,
// `pfctl -vsn`) and 10,000 interfaces (`netstat -bi`), with a lease file of 20,000 leases, each
// with an older block (10.4 MB), and 3,000 logged packets of 300 bytes. The mix of
// "edge-get-fw-stats", "edge-get-nat-stats", "edge-get-stats", "edge-get-dhcp-leases" and
// "edge-get-pfloggs" in turn, 16 published at once (the floor) and 256 (the most the daemon runs
// at once), one storm of each in turn per iteration; at the default max_reply_bytes and at 1 MiB
// (all but the interface replies refused). Reported: the idle footprint after one query of each
// kind, and the peak over it at each count (VmHWM, reset before each storm). Goal: the 256 within
// a fixed margin (32 MiB, twice the reply budget) of the 16. Skipped when no broker can be started or without root.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "daemon_on_host.hpp"
#include "lease_file.hpp"
#include "pflogger/db.hpp"
#include "pflogger/record.hpp"

namespace {

using zelkor::bench::broker_for_the_daemon;
using zelkor::bench::DaemonResponder;
using zelkor::bench::proc_status;
using zelkor::bench::reset_peak;
using zelkor::testing::EdgeController;
using zelkor::testing::fresh_uuid;

constexpr int kRules = 10000;
constexpr int kInterfaces = 10000;
constexpr int kLeases = 20000;
constexpr int kPackets = 3000;
constexpr std::uint64_t kMarginMiB = 32;  // as in reply_memory.cpp

void write_host(const std::string& state, int rule_count = kRules) {
    std::filesystem::create_directories(state + "/pf");
    std::ofstream rules(state + "/pf/main.conf");
    for (int r = 0; r < rule_count; ++r) {
        rules << fmt::format("pass in quick on vtnet1 inet proto tcp from 10.{}.{}.0/24 to any port = {} flags S/SA "
                             "keep state\n",
                             r / 62500, r / 250 % 250, 1024 + r % 60000);
        rules << fmt::format("nat on vtnet0 inet from 10.{}.{}.0/24 to any -> 203.0.113.{} port 1024:65535\n", r / 62500,
                             r / 250 % 250, r % 250);
    }
    std::ofstream netstat(state + "/netstat-link.txt");
    netstat << "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     "
               "Obytes  Coll\n";
    for (int i = 0; i < kInterfaces; ++i) {
        netstat << fmt::format("vlan{}  1500 <Link#{}>     02:00:00:00:{:02x}:{:02x} {} 0 {} {} {} 0 {} 0\n", i, i + 3,
                               i / 256, i % 256, 1000000 + i, i % 7, 900000000 + i, 2000000 + i, 800000000 + i);
    }
}

void write_files(const std::string& files, int leases = kLeases, int packets = kPackets) {
    zelkor::bench::write_lease_file(files + "/dhcpd.leases", leases);
    auto db = zelkor::pflogger::open_pflog_db(zelkor::pflogger::pflog_db_file(files));
    if (!db) throw std::runtime_error(db.error().message);
    std::vector<std::uint8_t> packet(300);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    db->exec("BEGIN");
    for (int i = 0; i < packets; ++i) {
        for (std::size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<std::uint8_t>(i + b);
        const auto record = zelkor::pflogger::encode_packet_record(now - packets + i, i, 300, 300, packet);
        if (!zelkor::pflogger::insert_packet(*db, now - packets + i, record, 1, "pass")) throw std::runtime_error("insert");
    }
    db->exec("COMMIT");
}

std::string request(const std::string& id, const std::string& method) {
    const std::string params =
        method == "edge-get-pfloggs" ? fmt::format(R"(,"params":{{"limit":{},"ts_start":0,"ts_finish":0}})", kPackets) : "";
    return fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}"{}}})", id, method, params);
}

std::vector<std::string> mix(int count) {
    const char* kinds[] = {"edge-get-fw-stats", "edge-get-nat-stats", "edge-get-stats", "edge-get-dhcp-leases",
                           "edge-get-pfloggs"};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(kinds[i % std::size(kinds)]);
    return out;
}

// Publishes every query at once and waits for every reply; gives the refusals among them.
int storm(EdgeController& controller, const std::string& edge, const std::vector<std::string>& methods) {
    for (const auto& method : methods) {
        const std::string id = fresh_uuid();
        controller.send_control(edge, request(id, method), controller.reply_here(id));
    }
    int refused = 0;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const auto reply = controller.next_reply(std::chrono::minutes(5));
        if (!reply) throw std::runtime_error("a query was not answered");
        if (reply->body.find(R"("error")") != std::string::npos) {
            if (reply->body.find("reply limit") == std::string::npos) throw std::runtime_error(reply->body.substr(0, 500));
            ++refused;
        }
    }
    return refused;
}

void BM_QueriesInFlightOnHost(benchmark::State& state) {
    const bool refused_limit = state.range(0) != 0;
    state.SetLabel(refused_limit ? "max_reply_bytes 1 MiB" : "default max_reply_bytes");
    auto* b = broker_for_the_daemon(state);
    if (b == nullptr) return;
    try {
        const std::string config = fmt::format("[AMQP]\nmax_reply_bytes = {}\n[DHCP]\nlease_file = {{files}}/dhcpd.leases\n",
                                               refused_limit ? (1u << 20) : 33554432u);
        DaemonResponder daemon(*b, config, [](const std::string& files) { write_files(files); });
        write_host(daemon.host_state());
        const pid_t pid = daemon.daemon_pid();
        const std::string edge = daemon.control_queue();
        EdgeController controller(b->port(), "bench-replies-");
        storm(controller, edge, mix(5));  // the first of each kind is built alone
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle = proc_status(pid, "VmRSS");
        double floor = 0;
        double many = 0;
        int refused_floor = 0;
        int refused_many = 0;
        for (auto _ : state) {
            reset_peak(pid);
            refused_floor = storm(controller, edge, mix(16));
            floor = std::max(floor, proc_status(pid, "VmHWM") - idle);
            reset_peak(pid);
            refused_many = storm(controller, edge, mix(256));
            many = std::max(many, proc_status(pid, "VmHWM") - idle);
        }
        state.counters["idle_MiB"] = idle;
        state.counters["floor_grown_MiB"] = floor;
        state.counters["many_grown_MiB"] = many;
        state.counters["margin_MiB"] = many - floor;
        state.counters["floor_refused"] = refused_floor;
        state.counters["many_refused"] = refused_many;
        state.counters["goal_met"] = many - floor <= static_cast<double>(kMarginMiB) ? 1 : 0;
        daemon.stop();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_QueriesInFlightOnHost)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// The same mix over a large gateway's inputs, N in flight (16, 64, 256, 512: past 256 the daemon
// holds the deliveries it does not run yet), at the default max_reply_bytes (/0) and at 1 MiB (/1):
// rule sets of 50,000 filter and 50,000 NAT rules, a lease file of 38,500 leases (each with an
// older block, 20 MB) and a packet log of 200,000 rows. One storm per row, after
// one query of each kind alone (the largest reply). Goal: the peak over idle within the fixed
// margin, twice the reply budget plus the largest reply published.
constexpr int kLargeRules = 50000;
constexpr int kLargeLeases = 38500;
constexpr int kLargePackets = 200000;

void BM_QueriesAtEveryCountOnHost(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool refused_limit = state.range(1) != 0;
    const std::uint64_t limit = refused_limit ? (1u << 20) : 33554432u;
    auto* b = broker_for_the_daemon(state);
    if (b == nullptr) return;
    try {
        const std::string config = fmt::format("[AMQP]\nmax_reply_bytes = {}\n[DHCP]\nlease_file = {{files}}/dhcpd.leases\n",
                                               limit);
        DaemonResponder daemon(*b, config, [](const std::string& files) { write_files(files, kLargeLeases, kLargePackets); });
        write_host(daemon.host_state(), kLargeRules);
        const pid_t pid = daemon.daemon_pid();
        const std::string edge = daemon.control_queue();
        EdgeController controller(b->port(), "bench-replies-");
        // Each kind alone: the first of a kind is built alone, and its reply's size is the largest
        // the storm can publish.
        std::size_t largest = 0;
        for (const auto& method : mix(5)) {
            const std::string id = fresh_uuid();
            controller.send_control(edge, request(id, method), controller.reply_here(id));
            const auto reply = controller.next_reply(std::chrono::minutes(5));
            if (!reply) throw std::runtime_error("a query was not answered");
            largest = std::max(largest, reply->body.size());
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle = proc_status(pid, "VmRSS");
        double grown = 0;
        int refused = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            reset_peak(pid);
            refused = storm(controller, edge, mix(count));
            grown = std::max(grown, proc_status(pid, "VmHWM") - idle);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double margin = static_cast<double>(2 * (16u << 20) + std::min<std::uint64_t>(largest, limit)) / (1u << 20);
        state.counters["idle_MiB"] = idle;
        state.counters["grown_MiB"] = grown;
        state.counters["largest_reply_MiB"] = static_cast<double>(largest) / (1u << 20);
        state.counters["margin_MiB"] = margin;
        state.counters["refused"] = refused;
        state.counters["storm_s"] = took.count() / static_cast<double>(state.iterations());
        state.counters["goal_met"] = grown <= margin ? 1 : 0;
        daemon.stop();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_QueriesAtEveryCountOnHost)
    ->ArgsProduct({{16, 64, 256, 512}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
