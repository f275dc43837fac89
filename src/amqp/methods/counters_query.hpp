#pragma once
// The shape both pf counter queries share: deploy_lock held shared until the listing has ended, so
// the counters never mix two rule sets, and the reply {"rules": ...}. The queries of one kind
// waiting at the same time share one listing (SharedReads): a deploy beside a stream of them waits
// for at most two listings, not one per query in flight.

#include <memory>
#include <string_view>

#include "amqp/methods/methods.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

template <class Collect>
asio::awaitable<MethodResult> query_counters(std::shared_ptr<DaemonState> state, SharedReads DaemonState::*reads,
                                             std::string_view target, std::string_view start_text,
                                             Collect collect_stats) {
    log::info(target, "{}", start_text);
    auto guard_acquired = co_await state->deploy_lock.read();
    std::shared_ptr<void> guard = share_guard(state, std::move(guard_acquired));
    auto read = [source = state->services().stats_source, collect_stats]() -> SharedReads::Outcome {
        auto stats = collect_stats(*source);
        if (!stats) return tl::unexpected(RpcError::internal(std::move(stats.error().message)));
        nlohmann::json body = nlohmann::json::object();
        body["rules"] = pf::to_json(*stats);
        return body;
    };
    auto joining = ((*state).*reads).join(std::move(read), std::move(guard));
    auto outcome = co_await std::move(joining);
    co_return *outcome;
}

}  // namespace zelkor::amqp::methods
