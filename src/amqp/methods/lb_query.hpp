#pragma once
// What "edge-get-lb-status" and "edge-get-lb-stats" share: the reply's share of the reply budget,
// taken before anything is copied or read, then a copy of the desired configuration, so that
// haproxy and pf are asked without any lock held. Neither the lock nor the share is held while the
// other is waited for: a query behind a long deploy holds back no other large reply.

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
    // Every share at one turn: a query that gave its share back for a deploy is not sent behind the
    // replies that asked after it.
    const ReplyTurn turn = next_reply_turn();
    for (;;) {
        std::size_t estimated = 0;
        {
            auto reading = state->deploy_lock.read();
            auto held = co_await std::move(reading);
            estimated = lb::reply_build_bytes((*held).desired_lb);
        }
        auto topping_up = top_up_reply_share(std::move(query.share), estimated, turn);
        query.share = co_await std::move(topping_up);
        // Copied only when the lock is free at once; a deploy come in meanwhile is waited for with
        // the share given back, and a configuration grown meanwhile tops the share up first.
        if (auto held = state->deploy_lock.try_read(); held && lb::reply_build_bytes((**held).desired_lb) <= estimated) {
            query.desired = (**held).desired_lb;
            co_return query;
        }
        query.share.reset();
    }
}

// The written body of the query's job, holding the share until the reply has left.
inline MethodResult lb_query_reply(tl::expected<ReplyBody, RpcError> body,
                                   std::shared_ptr<utils::ByteBudgetGuard> share) {
    if (!body) return tl::unexpected(std::move(body.error()));
    keep_reply_share(*body, std::move(share));
    return std::move(*body);
}

}  // namespace zelkor::amqp::methods
