/*
 * Implements the non-template helpers of the member-health loops: address text, the rise/fall
 * counter, the per-target schedule, reads of the desired configuration under the read side of the
 * deploy lock, and pushing server-state changes to haproxy.
 */
#include "lb/probe/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zelkor::lb {

std::string to_string(const SocketAddress& address) {
    if (address.ip.v6) return fmt::format("[{}]:{}", address.ip.to_string(), address.port);
    return fmt::format("{}:{}", address.ip.to_string(), address.port);
}

// With the entry up and fall 3, three down observations in a row give counts 1, 2 and 3, and the
// third flips the entry to down; an up observation in between resets the count to 0.
bool observe_member(MemberHealth& entry, bool up, std::uint32_t rise, std::uint32_t fall) {
    if (up == entry.up) {
        entry.count = 0;
        return false;
    }
    // The count saturates instead of wrapping back to 0.
    if (entry.count < UINT32_MAX) ++entry.count;
    // The threshold follows the current state; 0 is taken as 1, so one disagreeing observation
    // flips.
    const std::uint32_t threshold = std::max<std::uint32_t>(entry.up ? fall : rise, 1);
    if (entry.count < threshold) return false;
    entry.up = up;
    entry.count = 0;
    return true;
}

HealthFlips<IpAddress> update_icmp_health(HealthMap<IpAddress>& health, const std::vector<HealthObservation>& observations,
                                          std::uint32_t rise, std::uint32_t fall) {
    return apply_observations(health, observations, rise, fall);
}

HealthFlips<SocketAddress> update_passive_health(HealthMap<SocketAddress>& health,
                                                 const std::vector<PassiveObservation>& observations,
                                                 std::uint32_t rise, std::uint32_t fall) {
    return apply_observations(health, observations, rise, fall);
}

std::string_view up_down(bool up) { return up ? "up" : "down"; }

std::chrono::seconds at_least_one_second(std::uint32_t seconds) {
    return std::chrono::seconds(std::max<std::uint32_t>(seconds, 1));
}

std::chrono::seconds pool_interval(const Pool& pool) {
    if (!pool.monitor) return std::chrono::seconds(1);
    return at_least_one_second(pool.monitor->interval);
}

// New time = now + interval, measured from the call, not from the previous due time. With interval
// 5 s and a take at 10 s, a call at 14 s is not due and one at 15 s is.
bool ProbeSchedule::take_if_due(const std::string& key, Clock::time_point now, Clock::duration interval) {
    auto it = next_.find(key);
    if (it != next_.end() && it->second > now) return false;
    next_.insert_or_assign(key, now + interval);
    return true;
}

std::optional<ProbeSchedule::Clock::time_point> ProbeSchedule::next_due(const std::string& key) const {
    auto it = next_.find(key);
    if (it == next_.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<std::optional<DesiredLbCopy>> copy_desired_lb(std::shared_ptr<amqp::DaemonState> state) {
    std::optional<DesiredLbCopy> copy;
    {
        auto guard = co_await state->deploy_lock.read();
        // The configuration and its generation are copied under one guard, so they always belong
        // together; the guard is released when the block ends, before the coroutine returns.
        if (guard->desired_lb) copy.emplace(DesiredLbCopy{*guard->desired_lb, guard->lb_generation});
    }
    co_return copy;
}

asio::awaitable<bool> generation_unchanged(std::shared_ptr<amqp::DaemonState> state, std::uint64_t generation) {
    bool same = false;
    {
        auto guard = co_await state->deploy_lock.read();
        same = guard->lb_generation == generation;
    }
    co_return same;
}

// Every update is sent whatever earlier ones returned.
void push_server_states(ServerStateSink& sink, const std::vector<ServerStateUpdate>& updates) {
    for (const auto& update : updates) sink.set_server_state(update.backend, update.server, update.ready);
}

namespace detail {
// Rethrowing recovers the message; an exception not derived from std::exception gets the fixed
// text.
std::string task_error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task ended abnormally";
    }
}
}  // namespace detail

}  // namespace zelkor::lb
