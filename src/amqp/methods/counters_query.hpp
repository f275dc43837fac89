#pragma once
// The shape both pf counter queries share: deploy_lock held shared while the listings are read, so
// the counters never mix two rule sets, and the reply {"rules": ...}, written straight into its
// text. The queries of one kind waiting at the same time share one read of the listings
// (SharedReads): a deploy beside a stream of them waits for at most the running read, not one host
// listing per query. A read starts under a share of the reply budget of what the last listings of
// its kind needed (the whole budget before the first), taken at the turn of the read's first query
// and before the lock, holding nothing else: the listings, their parse and the reply are counted
// from the moment they are read, and a read waiting for its turn in the budget holds no lock. A
// query waiting for a long deploy holds no share meanwhile. Then the queries of one read build one
// reply between them under that share (topped up at the same turn when the listings grew past it,
// pf::counter_build_bytes), and all of them publish its one text, which keeps that share, shrunk
// to it, until the last of them has. The daemon's replies are the kept members of the listings
// themselves, in pieces (pf::fw_stats_text): the text is what was kept, not a copy beside it.

#include <memory>
#include <string_view>
#include <utility>

#include "amqp/methods/streamed_reply.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

using CounterReads = SharedReads<CounterRead>;

// `build_body(listings)` gives the reply's message, {"rules": ...}, from the listings read.
template <class ReadListings, class BuildBody>
asio::awaitable<MethodResult> query_counters(std::shared_ptr<DaemonState> state, CounterReads DaemonState::*reads,
                                             std::string_view target, std::string_view start_text,
                                             ReadListings read_listings, BuildBody build_body) {
    log::info(target, "{}", start_text);
    const ReplyTurn turn = next_reply_turn();
    using Listings = std::shared_ptr<const CounterReads::Outcome>;
    // What the last listings of this kind needed: the share a read of them starts under.
    static ReplySizeMemo last_build;
    auto measure = [state, reads, read_listings,
                    turn]() -> asio::awaitable<tl::expected<Measured<Listings>, RpcError>> {
        // Filled by the prepare step of the read this query opens, taken by that read.
        auto share_slot = std::make_shared<std::shared_ptr<utils::ByteBudgetGuard>>();
        auto prepare = [state, share_slot](std::uint64_t first_turn) -> asio::awaitable<std::shared_ptr<void>> {
            for (;;) {
                auto reserving = reserve_reply_bytes(last_build.estimate(), first_turn);
                auto share = co_await std::move(reserving);
                // The lock only when it is free at once: a deploy come in meanwhile is waited for
                // with the share given back.
                if (auto held = state->deploy_lock.try_read()) {
                    *share_slot = std::move(share);
                    co_return share_guard(state, std::move(*held));
                }
                share.reset();
                auto reading = state->deploy_lock.read();
                {
                    [[maybe_unused]] auto waited = co_await std::move(reading);
                }
            }
        };
        auto read = [source = state->services().stats_source, read_listings,
                     share_slot](std::uint64_t first_turn) -> CounterReads::Outcome {
            auto share = std::move(*share_slot);
            auto listings = read_listings(*source);
            if (!listings) return tl::unexpected(RpcError::internal(std::move(listings.error().message)));
            return CounterRead{.listings = std::move(*listings), .share = std::move(share), .build_turn = first_turn};
        };
        auto joining = ((*state).*reads).join(std::move(read), nullptr, turn, std::move(prepare));
        Listings listings = co_await std::move(joining);
        if (!*listings) co_return tl::unexpected(listings->error());
        // Built under a share that covers what these listings need, however they grew since the last.
        const std::size_t needed = pf::counter_build_bytes((*listings)->listings.bytes());
        last_build.note_build(needed);
        auto once = (*listings)->reply;
        auto share = (*listings)->share;
        const ReplyTurn build_turn = (*listings)->build_turn;
        co_return Measured<Listings>{.input = std::move(listings),
                                     .needed = needed,
                                     .once = std::move(once),
                                     .read_share = std::move(share),
                                     .build_turn = build_turn};
    };
    auto build = [build_body](Listings listings) -> ReplyBody { return build_body((*listings)->listings); };
    // The read takes the share (the queries that join it hold none).
    auto building = build_measured_reply(turn, reserve_reply_bytes(0), std::move(measure), std::move(build));
    co_return co_await std::move(building);
}

}  // namespace zelkor::amqp::methods
