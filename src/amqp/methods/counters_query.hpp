#pragma once
// The shape both pf counter queries share: deploy_lock held shared until the listing has ended,
// so the counters never mix two rule sets, and the reply {"rules": ...}.

#include <string_view>

#include "amqp/methods/methods.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

template <class Collect>
asio::awaitable<MethodResult> query_counters(std::shared_ptr<DaemonState> state, std::string_view target,
                                             std::string_view start_text, Collect collect_stats) {
    log::info(target, "{}", start_text);
    auto guard_acquired = co_await state->deploy_lock.read();
    auto guard = share_guard(state, std::move(guard_acquired));
    auto collect = [source = state->services().stats_source, collect_stats] { return collect_stats(*source); };
    auto job = run_job(std::move(collect), std::move(guard));
    auto stats = co_await std::move(job);
    if (!stats) co_return tl::unexpected(std::move(stats.error()));
    if (!*stats) co_return tl::unexpected(RpcError::internal(std::move(stats->error().message)));
    nlohmann::json body = nlohmann::json::object();
    body["rules"] = pf::to_json(**stats);
    co_return body;
}

}  // namespace zelkor::amqp::methods
