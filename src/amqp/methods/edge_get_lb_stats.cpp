/*
 * Answers the load-balancer stats query. start_lb_query takes the reply share and a copy of the
 * desired configuration. A job then reads the runtime counters against that copy and writes the
 * reply. Finally, lb_query_reply keeps the share with the body.
 */
#include "amqp/methods/lb_query.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_lb_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info("zelkor_edge_daemon::amqp::methods::edge_get_lb_stats", "Getting LB stats");
    auto starting = start_lb_query(state);
    LbQuery query = co_await std::move(starting);
    // The inputs go as soon as the record is built; the reply is written straight from it.
    auto build = [source = state->services().stats_source, desired = std::move(query.desired)]() mutable {
        lb::LbStats stats;
        {
            const lb::LbRuntime runtime = lb::read_lb_runtime(*source, desired);
            stats = lb::build_lb_stats(desired, runtime.haproxy_stats, runtime.table_counters);
        }
        desired.reset();
        return write_streamed([&](json::StreamWriter& w) { lb::write_lb_stats(w, stats); },
                              ReplyBody::FirstArray{"pools", stats.pools.size()});
    };
    auto job = run_job(std::move(build));
    auto body = co_await std::move(job);
    co_return lb_query_reply(std::move(body), std::move(query.share));
}

}  // namespace zelkor::amqp::methods
