/*
 * Keeps the edge's HA demotion contribution current and withdraws it on request. Every two seconds
 * the tracker takes the HA lock, runs one demotion cycle as a job on copied inputs, writes the
 * demotion file only when the value changed, and stores the result in HaRuntime.
 * withdraw_tracked_demotion takes the same lock, so it never overlaps a cycle.
 */
#include "amqp/demotion_tracker.hpp"

#include <chrono>

#include "amqp/deploy.hpp"
#include "ha/ha.hpp"

namespace zelkor::amqp {

namespace {
constexpr auto kTrackerPeriod = std::chrono::seconds(2);
}  // namespace

asio::awaitable<void> run_demotion_tracker(std::shared_ptr<DaemonState> state, utils::ShutdownReceiver shutdown,
                                           std::string demotion_file) {
    for (;;) {
        // Sleeps first, so the first cycle runs one period after start.
        auto waiting = utils::wait_shutdown_or_sleep(shutdown, kTrackerPeriod);
        const auto woke = co_await std::move(waiting);
        if (woke == utils::WaitOutcome::Shutdown) co_return;
        auto acquired = co_await state->ha_lock.lock();
        // A stop asked for meanwhile: the withdrawal may already have run, nothing more is added.
        if (shutdown.has_changed() || shutdown.value()) co_return;
        auto guard = share_guard(state, std::move(acquired));
        HaRuntime& ha_state = **guard;
        // With no HA configuration, nothing is tracked this round.
        if (!ha_state.config) continue;
        // The job gets copies of the configuration and the old value, so it does not read ha_state
        // while it runs.
        auto cycle = [ops = state->services().ha_ops, config = *ha_state.config, old = ha_state.demotion_contribution,
                      demotion_file] {
            const std::int32_t now = ha::demotion_cycle(*ops, config, old);
            if (now != old) ha::record_demotion(now, demotion_file);
            return now;
        };
        auto job = run_job(std::move(cycle), guard);
        auto now = co_await std::move(job);
        // A failed job keeps the previous contribution, and the next cycle starts from it.
        if (now) ha_state.demotion_contribution = *now;
    }
}

asio::awaitable<void> withdraw_tracked_demotion(std::shared_ptr<DaemonState> state, std::string demotion_file) {
    auto acquired = co_await state->ha_lock.lock();
    auto guard = share_guard(state, std::move(acquired));
    HaRuntime& ha_state = **guard;
    // Zero means nothing was contributed, so there is nothing to withdraw.
    if (ha_state.demotion_contribution == 0) co_return;
    auto withdraw = [ops = state->services().ha_ops, old = ha_state.demotion_contribution, demotion_file] {
        return ha::withdraw_demotion(*ops, old, demotion_file);
    };
    auto job = run_job(std::move(withdraw), guard);
    auto left = co_await std::move(job);
    // What the withdrawal leaves is stored, so a later call starts from it.
    if (left) ha_state.demotion_contribution = *left;
}

}  // namespace zelkor::amqp
