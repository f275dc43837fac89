// CPU per second of the load-balancer probe loops with 20,000 members while idle: no pool is due
// and nothing flips, so a round is the copy of the configuration, the target selection, the
// haproxy reading (ICMP and passive loops) and the reconciliation. Each loop runs on the daemon's
// runtime with its 1 s tick over a window of seconds; getrusage gives the process's CPU time over
// the window. The floor is the same tick with an empty round.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "amqp/state.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/probe/haproxy_link.hpp"
#include "lb/probe/icmp.hpp"
#include "lb/probe/passive.hpp"
#include "lb/probe/udp_table.hpp"
#include "lb/runtime_socket.hpp"
#include "lb/udp.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/shutdown.hpp"

namespace zelkor::lb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kPools = 200;
constexpr int kMembersPerPool = 100;  // 20,000 members
constexpr auto kWindow = 6s;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum class Kind { Icmp, Passive, Table };

LbData configuration(Kind kind) {
    LbData data;
    for (int p = 0; p < kPools; ++p) {
        Pool pool;
        pool.id = fmt::format("pool{:03}", p);
        pool.monitor = Monitor{};
        pool.monitor->interval = 3600;  // due once, at the first round
        if (kind == Kind::Icmp) pool.monitor->type = MonitorType::Icmp;
        if (kind == Kind::Passive) pool.monitor->max_fails = 3;
        if (kind == Kind::Table) {
            pool.monitor->type = MonitorType::Udp;
            pool.monitor->send = "ping";
            pool.monitor->receive = "pong";
        }
        for (int m = 0; m < kMembersPerPool; ++m) {
            Member member;
            member.ip = IpAddress::v4_from({10, std::uint8_t(p / 200), std::uint8_t(p % 200), std::uint8_t(m + 1)});
            member.port = kind == Kind::Table ? 53 : std::uint16_t(8000 + m);
            pool.members.push_back(member);
        }
        if (kind == Kind::Table) {
            VirtualServer vs;
            vs.id = fmt::format("vs{:03}", p);
            vs.ip_address = IpAddress::v4_from({192, 0, 2, std::uint8_t(p % 250 + 1)});
            vs.ports = {"53"};
            vs.profile.type = ProfileType::FastUdp;
            vs.pool = pool.id;
            data.virtual_servers.push_back(vs);
        }
        data.pools.push_back(std::move(pool));
    }
    return data;
}

// haproxy's table for the configuration, every server UP with constant counters: what the admin
// socket would answer, parsed every round as the real reading does (the socket transfer is left out).
std::string show_stat_text(const LbData& data) {
    std::string text = "# pxname,svname,qcur,qmax,scur,smax,slim,stot,bin,bout,dreq,dresp,ereq,econ,eresp,wretr,"
                       "wredis,status,weight,act,bck,chkfail,chkdown,lastchg,downtime,qlimit,pid,iid,sid,throttle,"
                       "lbtot,tracked,type,rate,rate_lim,rate_max,check_status\n";
    for (const auto& pool : data.pools) {
        for (const auto& m : pool.members)
            text += fmt::format("{},{},0,0,0,3,,1000,52000,180000,,0,,2,1,0,0,UP,1,1,0,0,0,77,0,,1,3,1,,1000,,2,0,,4,L4OK\n",
                                pool.id, server_name(m.ip, m.port));
        text += fmt::format("{},BACKEND,0,0,0,3,,1000,52000,180000,0,0,,2,1,0,0,UP,100,100,0,,0,77,0,,1,3,0,,1000,,1,0,,4,\n",
                            pool.id);
    }
    return text;
}

class TableHaproxy : public ProbeHaproxy {
public:
    explicit TableHaproxy(std::string text) : text_(std::move(text)) {}
    std::optional<ServerStateMap> read_server_states() override { return index_server_rows(text_); }
    std::optional<std::pair<ServerStateMap, ServerCounterMap>> read_server_counters() override {
        ServerCounterMap counters;
        for (const auto& row : parse_show_stat(text_))
            counters[row.pxname].insert_or_assign(row.svname, ServerCounters{row.stot, row.econ, row.eresp, row.wretr});
        return std::make_pair(index_server_rows(text_), std::move(counters));
    }
    bool set_server_state(const std::string&, const std::string&, bool) override {
        ++commands;
        return true;
    }
    std::atomic<int> commands{0};

private:
    std::string text_;
};

// The first round's probes answer at once; the window sees none.
asio::awaitable<IcmpProbeResult> instant_reply(std::string pool_id, IpAddress address, std::chrono::steady_clock::duration) {
    co_return IcmpProbeResult{std::move(pool_id), address, IcmpOutcome::Reply, std::nullopt};
}

using Round = std::function<asio::awaitable<void>()>;

// The tick of every loop: wait 1 s (or the stop), run a round, again.
asio::awaitable<void> tick(utils::ShutdownReceiver shutdown, std::shared_ptr<Round> round,
                           std::shared_ptr<std::atomic<int>> rounds, std::shared_ptr<std::atomic<bool>> ended) {
    for (;;) {
        auto waiting = utils::wait_shutdown_or_sleep(shutdown, kProbeTick);
        const auto woke = co_await std::move(waiting);
        if (woke == utils::WaitOutcome::Shutdown) break;
        auto running = (*round)();
        co_await std::move(running);
        ++*rounds;
    }
    *ended = true;
}

// Runs the round once outside the window (the due pools), then the tick over the window.
void measure(benchmark::State& bench, utils::Runtime& runtime, Round round_fn) {
    auto round = std::make_shared<Round>(std::move(round_fn));
    runtime.block_on((*round)());
    for (auto _ : bench) {
        auto [tx, rx] = utils::make_shutdown_channel();
        auto rounds = std::make_shared<std::atomic<int>>(0);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        asio::co_spawn(asio::make_strand(runtime.executor()), tick(rx, round, rounds, ended), asio::detached);
        std::this_thread::sleep_for(kWindow);
        tx.send(true);
        while (!*ended) std::this_thread::sleep_for(1ms);
        const double cpu = cpu_seconds() - cpu_start;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        bench.SetIterationTime(wall);
        bench.counters["cpu_ms_per_s"] = cpu * 1000 / wall;
        bench.counters["rounds"] = rounds->load();
    }
}

void BM_Floor(benchmark::State& bench) {
    utils::Runtime runtime;
    measure(bench, runtime, []() -> asio::awaitable<void> { co_return; });
}

void BM_IcmpLoopIdle(benchmark::State& bench) {
    utils::Runtime runtime;
    const auto data = configuration(Kind::Icmp);
    auto state = amqp::new_daemon_state(std::string("none"), amqp::DaemonServices{}, true);
    (**state->deploy_lock.try_write()).desired_lb = data;
    (**state->deploy_lock.try_write()).lb_generation = 1;
    auto haproxy = std::make_shared<TableHaproxy>(show_stat_text(data));
    auto loop = std::make_shared<IcmpProbeLoop>(state, haproxy, &instant_reply);
    measure(bench, runtime, [loop] { return loop->round(); });
    if (haproxy->commands != 0) bench.SkipWithError("a server flipped");
}

void BM_PassiveLoopIdle(benchmark::State& bench) {
    utils::Runtime runtime;
    const auto data = configuration(Kind::Passive);
    auto state = amqp::new_daemon_state(std::string("none"), amqp::DaemonServices{}, true);
    (**state->deploy_lock.try_write()).desired_lb = data;
    (**state->deploy_lock.try_write()).lb_generation = 1;
    auto haproxy = std::make_shared<TableHaproxy>(show_stat_text(data));
    auto loop = std::make_shared<PassiveProbeLoop>(state, haproxy);
    measure(bench, runtime, [loop] { return loop->round(); });
    if (haproxy->commands != 0) bench.SkipWithError("a server flipped");
}

void BM_TableLoopIdle(benchmark::State& bench) {
    utils::Runtime runtime;
    const auto data = configuration(Kind::Table);
    auto state = amqp::new_daemon_state(std::string("none"), amqp::DaemonServices{}, true);
    (**state->deploy_lock.try_write()).desired_lb = data;
    (**state->deploy_lock.try_write()).lb_generation = 1;
    // Every table already probed: the window sees rounds with nothing due.
    auto loop = std::make_shared<TableProbeLoopState>();
    loop->generation.changed(1);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& target : udp_targets(data)) loop->probe_schedule.take_if_due(target.table, now, 1h);
    measure(bench, runtime, [state, loop] { return run_table_probe_round(state, *loop); });
}

// What the ICMP and passive rounds spend on haproxy's 20,000-row table alone: the reading on the
// blocking pool, each tick, without the loop around it.
asio::awaitable<void> read_states(std::shared_ptr<TableHaproxy> haproxy) {
    auto read = [haproxy] { return haproxy->read_server_states().has_value(); };
    co_await utils::run_blocking(std::move(read));
}
asio::awaitable<void> read_counters(std::shared_ptr<TableHaproxy> haproxy) {
    auto read = [haproxy] { return haproxy->read_server_counters().has_value(); };
    co_await utils::run_blocking(std::move(read));
}

void BM_IcmpReadingOnly(benchmark::State& bench) {
    utils::Runtime runtime;
    auto haproxy = std::make_shared<TableHaproxy>(show_stat_text(configuration(Kind::Icmp)));
    measure(bench, runtime, [haproxy] { return read_states(haproxy); });
}

void BM_PassiveReadingOnly(benchmark::State& bench) {
    utils::Runtime runtime;
    auto haproxy = std::make_shared<TableHaproxy>(show_stat_text(configuration(Kind::Passive)));
    measure(bench, runtime, [haproxy] { return read_counters(haproxy); });
}

BENCHMARK(BM_Floor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IcmpLoopIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PassiveLoopIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IcmpReadingOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PassiveReadingOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TableLoopIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zelkor::lb
