/*
 * Answers the firewall counters query. It waits for a shared hold of the deploy lock, hands that
 * hold to the collecting job, and replies with the counters under a "rules" key.
 */
#include "amqp/methods/methods.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_fw_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info("zelkor_edge_daemon::amqp::methods::edge_get_fw_stats", "Getting FW stats");
    // Held shared until the listing has ended, so the counters never mix two rule sets.
    auto guard_acquired = co_await state->deploy_lock.read();
    auto guard = share_guard(state, std::move(guard_acquired));
    auto collect = [source = state->services().stats_source] { return pf::collect_fw_stats(*source); };
    auto job = run_job(std::move(collect), std::move(guard));
    auto stats = co_await std::move(job);
    if (!stats) co_return tl::unexpected(std::move(stats.error()));
    // A failed collection keeps only its message, which is returned as an internal RPC error.
    if (!*stats) co_return tl::unexpected(RpcError::internal(std::move(stats->error().message)));
    nlohmann::json body = nlohmann::json::object();
    body["rules"] = pf::to_json(**stats);
    co_return body;
}

}  // namespace zelkor::amqp::methods
