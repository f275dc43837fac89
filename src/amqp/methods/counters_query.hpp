#pragma once
// The shape both pf counter queries share: deploy_lock held shared until the listing has ended, so
// the counters never mix two rule sets, and the reply {"rules": ...}, written straight into its
// text. The queries of one kind waiting at the same time share one listing (SharedReads): a deploy
// beside a stream of them waits for at most two listings, not one per query in flight. Each query
// takes its share of the reply budget before it waits for the lock, and keeps it with its copy of
// the text until its reply has left.

#include <memory>
#include <string_view>

#include "amqp/methods/streamed_reply.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

template <class Collect, class Write>
asio::awaitable<MethodResult> query_counters(std::shared_ptr<DaemonState> state, SharedReads DaemonState::*reads,
                                             ReplySizeMemo& memo, std::string_view target,
                                             std::string_view start_text, Collect collect_stats, Write write_stats) {
    log::info(target, "{}", start_text);
    auto reserving = reserve_reply_bytes(memo.estimate());
    auto share = co_await std::move(reserving);
    auto guard_acquired = co_await state->deploy_lock.read();
    std::shared_ptr<void> guard = share_guard(state, std::move(guard_acquired));
    auto read = [source = state->services().stats_source, collect_stats, write_stats,
                 &memo]() -> SharedReads::Outcome {
        auto stats = collect_stats(*source);
        if (!stats) return tl::unexpected(RpcError::internal(std::move(stats.error().message)));
        ReplyBody body = write_streamed(
            [&](json::StreamWriter& w) {
                w.begin_object();
                w.key("rules");
                write_stats(w, *stats);
                w.end_object();
            },
            std::nullopt);
        memo.note(body.size());
        return body;
    };
    auto joining = ((*state).*reads).join(std::move(read), std::move(guard));
    auto outcome = co_await std::move(joining);
    MethodResult result = *outcome;
    if (result) keep_reply_share(*result, std::move(share));
    co_return result;
}

}  // namespace zelkor::amqp::methods
