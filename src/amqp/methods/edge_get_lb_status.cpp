#include "amqp/methods/methods.hpp"
#include "lb/status.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_lb_status(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info("zelkor_edge_daemon::amqp::methods::edge_get_lb_status", "Getting LB status");
    // Copies only: haproxy and pf are asked without any lock held.
    std::optional<lb::LbData> desired;
    {
        auto held = co_await state->deploy_lock.read();
        desired = (*held).desired_lb;
    }
    lb::IcmpProbeErrors icmp;
    {
        std::lock_guard lock(state->icmp_health_mu);
        icmp = state->icmp_health;
    }
    auto build = [source = state->services().stats_source, desired = std::move(desired), icmp = std::move(icmp)] {
        const lb::LbRuntime runtime = lb::read_lb_runtime(*source, desired);
        return lb::lb_status_json(lb::build_lb_status(desired, runtime.haproxy_stats, runtime.table_counters, icmp));
    };
    auto job = run_job(std::move(build));
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return std::move(*body);
}

}  // namespace zelkor::amqp::methods
