#include "amqp/methods/methods.hpp"
#include "lb/status.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_lb_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info("zelkor_edge_daemon::amqp::methods::edge_get_lb_stats", "Getting LB stats");
    // A copy only: haproxy and pf are asked without any lock held.
    std::optional<lb::LbData> desired;
    {
        auto held = co_await state->deploy_lock.read();
        desired = (*held).desired_lb;
    }
    auto build = [source = state->services().stats_source, desired = std::move(desired)] {
        const lb::LbRuntime runtime = lb::read_lb_runtime(*source, desired);
        return lb::lb_stats_json(lb::build_lb_stats(desired, runtime.haproxy_stats, runtime.table_counters));
    };
    auto job = run_job(std::move(build));
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return std::move(*body);
}

}  // namespace zelkor::amqp::methods
