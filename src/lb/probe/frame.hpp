#pragma once
// What the three member-health loops (UDP table, ICMP, passive) share: the 1 s tick, the copy of
// the desired configuration with its generation, the per-target schedule, the rise/fall rule of
// `MemberHealth`, and the reconciliation of haproxy's server states with the health the loops hold.

#include <algorithm>
#include <chrono>
#include <exception>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "amqp/state.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/model/ip_address.hpp"
#include "lb/model/records.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/shutdown.hpp"
#include "utils/async/task_set.hpp"
#include "utils/log.hpp"

namespace zelkor::lb {

namespace asio = boost::asio;

// The loops log under the dispatch target; the probes themselves under their own module.
inline constexpr std::string_view kProbeLoopTarget = "zelkor_edge_daemon::amqp::dispatch";
inline constexpr std::string_view kProbeTarget = "zelkor_edge_daemon::lb::probe";
inline constexpr std::chrono::seconds kProbeTick{1};

// The state one loop holds for one member. A member without an entry counts as up.
struct MemberHealth {
    std::uint32_t count = 0;  // consecutive observations that disagree with `up`
    bool up = true;

    friend bool operator==(const MemberHealth&, const MemberHealth&) = default;
};

// A member as the passive loop knows it: address and port.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port", or "[v6]:port".
std::string to_string(const SocketAddress& address);

// One verdict of one round on one member.
template <class Key>
struct Observation {
    Key key;
    bool up = false;

    friend bool operator==(const Observation&, const Observation&) = default;
};
using HealthObservation = Observation<IpAddress>;
using PassiveObservation = Observation<SocketAddress>;

template <class Key>
using HealthMap = std::map<Key, MemberHealth>;

// Members whose state flipped, with their new state, in observation order.
template <class Key>
using HealthFlips = std::vector<std::pair<Key, bool>>;

// The rise/fall rule on one entry: an agreeing observation resets the count; a disagreeing one
// counts, and at the threshold (`fall` while up, `rise` while down, 0 taken as 1) the entry takes
// the observed state. True when it flipped.
bool observe_member(MemberHealth& entry, bool up, std::uint32_t rise, std::uint32_t fall);

// observe_member over a round's observations, creating {0, up} entries for new members. A key
// observed twice is counted twice.
template <class Key>
HealthFlips<Key> apply_observations(HealthMap<Key>& health, const std::vector<Observation<Key>>& observations,
                                    std::uint32_t rise, std::uint32_t fall) {
    HealthFlips<Key> flips;
    for (const auto& seen : observations) {
        auto& entry = health[seen.key];
        if (observe_member(entry, seen.up, rise, fall)) flips.emplace_back(seen.key, entry.up);
    }
    return flips;
}

HealthFlips<IpAddress> update_icmp_health(HealthMap<IpAddress>& health, const std::vector<HealthObservation>& observations,
                                          std::uint32_t rise, std::uint32_t fall);
HealthFlips<SocketAddress> update_passive_health(HealthMap<SocketAddress>& health,
                                                 const std::vector<PassiveObservation>& observations,
                                                 std::uint32_t rise, std::uint32_t fall);

// "up" or "down", the last word of the flip lines.
std::string_view up_down(bool up);

// A monitor's seconds as a period: 0 is taken as 1.
std::chrono::seconds at_least_one_second(std::uint32_t seconds);
// The schedule interval of a pool: its monitor's `interval`, 1 s at least; 1 s without a monitor.
std::chrono::seconds pool_interval(const Pool& pool);

// When each target is next due, on the monotonic clock.
class ProbeSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // Due when the target has no entry or its entry is not later than `now`; a due target's entry
    // becomes now + interval.
    bool take_if_due(const std::string& key, Clock::time_point now, Clock::duration interval);
    std::optional<Clock::time_point> next_due(const std::string& key) const;
    void clear() { next_.clear(); }
    bool empty() const { return next_.empty(); }

private:
    std::map<std::string, Clock::time_point> next_;
};

// The generation the previous round saw; 0 at task start.
class GenerationTracker {
public:
    // True (and remembered) when `generation` differs from the previous round's.
    bool changed(std::uint64_t generation) {
        if (generation == last_) return false;
        last_ = generation;
        return true;
    }
    std::uint64_t last() const { return last_; }

private:
    std::uint64_t last_ = 0;
};

// A round's deep copy of the desired configuration.
struct DesiredLbCopy {
    LbData data;
    std::uint64_t generation = 0;
};

// Under the read side of deploy_lock only for the copy. Nothing when no configuration is stored.
asio::awaitable<std::optional<DesiredLbCopy>> copy_desired_lb(std::shared_ptr<amqp::DaemonState> state);

// The generation guard of the ICMP and passive loops: the read side taken again just to compare.
asio::awaitable<bool> generation_unchanged(std::shared_ptr<amqp::DaemonState> state, std::uint64_t generation);

// One change the ICMP and passive loops ask of haproxy.
struct ServerStateUpdate {
    std::string backend;  // the pool id
    std::string server;   // server_name of the member
    bool ready = true;    // true: in service; false: maintenance

    friend bool operator==(const ServerStateUpdate&, const ServerStateUpdate&) = default;
};

// The member keys of the two loops that hold health per pool.
inline const IpAddress& member_address_key(const Member& member) { return member.ip; }
inline SocketAddress member_socket_key(const Member& member) { return SocketAddress{member.ip, member.port}; }

// Drops the entries whose key is not that of an ENABLED member of the pool.
template <class Key, class KeyOf>
void prune_health(HealthMap<Key>& health, const Pool& pool, KeyOf key_of) {
    if (health.empty()) return;
    std::vector<Key> enabled;
    enabled.reserve(pool.members.size());
    for (const auto& member : pool.members)
        if (member.admin_state == AdminState::Enabled) enabled.push_back(key_of(member));
    std::sort(enabled.begin(), enabled.end());
    std::erase_if(health, [&](const auto& entry) {
        return !std::binary_search(enabled.begin(), enabled.end(), entry.first);
    });
}

// A round's observations into each target pool's health (its monitor's `rise`, and `fall_of(pool)`
// as the fall threshold), `flip_line(key, pool id, up)` for each flip, then the entries of members
// no longer ENABLED dropped.
template <class Key, class KeyOf, class FallOf, class FlipLine>
void observe_pools(const std::vector<const Pool*>& pools, std::map<std::string, HealthMap<Key>>& health,
                   const std::map<std::string, std::vector<Observation<Key>>>& observations, KeyOf key_of,
                   FallOf fall_of, FlipLine flip_line) {
    for (const Pool* pool : pools) {
        auto& pool_health = health[pool->id];
        const auto seen = observations.find(pool->id);
        if (seen != observations.end()) {
            const auto flips = apply_observations(pool_health, seen->second, pool->monitor->rise, fall_of(*pool));
            for (const auto& [key, up] : flips) flip_line(key, pool->id, up);
        }
        prune_health(pool_health, *pool, key_of);
    }
}

// For each target pool in order and each ENABLED member in order: the state the loop wants (its
// entry's `up`, true without one) against haproxy's flag; servers haproxy does not list are left
// alone. Because it compares with haproxy every round, a server put back by a reload is set again.
template <class Key, class KeyOf, class StateMap>
std::vector<ServerStateUpdate> reconcile_server_states(const std::vector<const Pool*>& pools,
                                                       const std::map<std::string, HealthMap<Key>>& health,
                                                       const StateMap& haproxy, KeyOf key_of) {
    std::vector<ServerStateUpdate> updates;
    for (const Pool* pool : pools) {
        const auto backend = haproxy.find(pool->id);
        if (backend == haproxy.end()) continue;
        const auto pool_health = health.find(pool->id);
        for (const auto& member : pool->members) {
            if (member.admin_state != AdminState::Enabled) continue;
            bool wanted = true;
            if (pool_health != health.end()) {
                const auto entry = pool_health->second.find(key_of(member));
                if (entry != pool_health->second.end()) wanted = entry->second.up;
            }
            auto server = server_name(member.ip, member.port);
            const auto shown = backend->second.find(server);
            if (shown == backend->second.end() || shown->second == wanted) continue;
            updates.push_back(ServerStateUpdate{pool->id, std::move(server), wanted});
        }
    }
    return updates;
}

// The haproxy side of the ICMP and passive loops; the daemon's goes through the admin socket, tests
// give their own.
class ServerStateSink {
public:
    virtual ~ServerStateSink() = default;
    // True when haproxy accepted the change (a refusal is logged by the implementation).
    virtual bool set_server_state(const std::string& backend, const std::string& server, bool ready) = 0;
};

// Blocking: one set_server_state per entry, in order; single refusals are not collected.
void push_server_states(ServerStateSink& sink, const std::vector<ServerStateUpdate>& updates);

// Results of a round's probe tasks, filled from the tasks' own strands.
template <class Result>
class ProbeResults {
public:
    void add(Result result) {
        std::lock_guard lock(mu_);
        results_.push_back(std::move(result));
    }
    std::vector<Result> take() {
        std::lock_guard lock(mu_);
        return std::move(results_);
    }

private:
    std::mutex mu_;
    std::vector<Result> results_;
};

namespace detail {
std::string task_error_text(std::exception_ptr error);

template <class Result>
asio::awaitable<void> collect_probe(asio::awaitable<Result> probe, std::shared_ptr<ProbeResults<Result>> results,
                                    std::string_view failed_text) {
    std::exception_ptr failure;
    try {
        auto result = co_await std::move(probe);
        results->add(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    // A task that failed or was cancelled gives no observation, only this line.
    if (failure) log::warn(kProbeLoopTarget, "{}", fmt::format(fmt::runtime(failed_text), task_error_text(failure)));
}
}  // namespace detail

// Starts one probe in the round's task set; its result lands in `results`, its failure is logged
// at warn with the loop's text ("{}" takes the task error).
template <class Result>
void spawn_probe(utils::TaskSet& tasks, asio::awaitable<Result> probe,
                 std::shared_ptr<ProbeResults<Result>> results, std::string_view failed_text) {
    tasks.spawn(detail::collect_probe<Result>(std::move(probe), std::move(results), failed_text));
}

// The body of every probe loop: wait one tick (or the shutdown, which ends it), then one round.
// `make_round` gives the round's awaitable; it is named before awaiting (GCC 12).
template <class MakeRound>
asio::awaitable<void> run_probe_ticks(utils::ShutdownReceiver shutdown, MakeRound make_round) {
    for (;;) {
        auto waiting = utils::wait_shutdown_or_sleep(shutdown, kProbeTick);
        const utils::WaitOutcome outcome = co_await std::move(waiting);
        if (outcome == utils::WaitOutcome::Shutdown) co_return;
        auto round = make_round();
        co_await std::move(round);
    }
}

// Runs a blocking haproxy reading (which gives an optional) off the loop; a reading that throws
// counts as no reading.
template <class Read>
auto read_haproxy_or_nothing(Read read) -> asio::awaitable<std::invoke_result_t<Read&>> {
    std::invoke_result_t<Read&> reading;
    try {
        auto asking = utils::run_blocking(std::move(read));
        reading = co_await std::move(asking);
    } catch (...) {
        reading.reset();
    }
    co_return reading;
}

}  // namespace zelkor::lb
