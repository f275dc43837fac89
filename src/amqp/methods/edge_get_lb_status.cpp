/*
 * Answers the load-balancer status query in the same steps as the stats query, adding the ICMP
 * probe errors to the status it builds.
 */
#include "amqp/methods/lb_query.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_lb_status(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info("zelkor_edge_daemon::amqp::methods::edge_get_lb_status", "Getting LB status");
    auto starting = start_lb_query(state);
    LbQuery query = co_await std::move(starting);
    lb::IcmpProbeErrors icmp;
    {
        std::lock_guard lock(state->icmp_health_mu);
        icmp = state->icmp_health;
    }
    // The inputs go as soon as the record is built; the reply is written straight from it.
    auto build = [source = state->services().stats_source, desired = std::move(query.desired),
                  icmp = std::move(icmp)]() mutable {
        lb::LbStatus status;
        {
            const lb::LbRuntime runtime = lb::read_lb_runtime(*source, desired);
            status = lb::build_lb_status(desired, runtime.haproxy_stats, runtime.table_counters, icmp);
        }
        // Clearing both copied inputs here frees them before the text is written, leaving only the
        // status record alive while it is streamed.
        desired.reset();
        icmp.clear();
        return write_streamed([&](json::StreamWriter& w) { lb::write_lb_status(w, status); },
                              ReplyBody::FirstArray{"pools", status.pools.size()});
    };
    auto job = run_job(std::move(build));
    auto body = co_await std::move(job);
    co_return lb_query_reply(std::move(body), std::move(query.share));
}

}  // namespace zelkor::amqp::methods
