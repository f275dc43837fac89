#pragma once
// What "edge-get-lb-status" and "edge-get-lb-stats" share: the reply's share of the reply budget,
// taken before anything is copied or read (a query waiting for its turn holds nothing), then a
// copy of the desired configuration, so that haproxy and pf are asked without any lock held.

#include <memory>
#include <optional>
#include <utility>

#include "amqp/methods/streamed_reply.hpp"
#include "lb/status.hpp"

namespace zelkor::amqp::methods {

struct LbQuery {
    std::shared_ptr<utils::ByteBudgetGuard> share;
    std::optional<lb::LbData> desired;
};

inline asio::awaitable<LbQuery> start_lb_query(std::shared_ptr<DaemonState> state) {
    LbQuery query;
    std::size_t estimated = 0;
    {
        auto held = co_await state->deploy_lock.read();
        estimated = lb::reply_build_bytes((*held).desired_lb);
    }
    auto reserving = reserve_reply_bytes(estimated);
    query.share = co_await std::move(reserving);
    {
        auto held = co_await state->deploy_lock.read();
        query.desired = (*held).desired_lb;
    }
    co_return query;
}

// The written body of the query's job, holding the share until the reply has left.
inline MethodResult lb_query_reply(tl::expected<ReplyBody, RpcError> body,
                                   std::shared_ptr<utils::ByteBudgetGuard> share) {
    if (!body) return tl::unexpected(std::move(body.error()));
    keep_reply_share(*body, std::move(share));
    return std::move(*body);
}

}  // namespace zelkor::amqp::methods
