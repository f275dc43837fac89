#pragma once
// The shape both pf counter queries share: deploy_lock held shared until the listings have been
// read, so the counters never mix two rule sets, and the reply {"rules": ...}, written straight
// into its text. The queries of one kind waiting at the same time share one read of the listings
// (SharedReads): a deploy beside a stream of them waits for at most two reads, not one per query in
// flight. A query takes no share of the reply budget before it has its listings and the lock is
// given back: a query waiting for a long deploy holds nothing that other large replies wait for.
// Once it holds the lock it keeps its place in the budget's queue while the listings are read, so
// that the replies that asked after it pass it a few times at most meanwhile. Then the queries of
// one read build one reply between them, under a share of what the listings need
// (listing_build_bytes) taken at the turn of the read's first query, and each keeps a copy of its
// text, taken at its own turn, until its reply has left.

#include <memory>
#include <string_view>
#include <utility>

#include "amqp/methods/streamed_reply.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

using CounterReads = SharedReads<CounterRead>;

template <class ReadListings, class Parse, class Write>
asio::awaitable<MethodResult> query_counters(std::shared_ptr<DaemonState> state, CounterReads DaemonState::*reads,
                                             std::string_view target, std::string_view start_text,
                                             ReadListings read_listings, Parse parse, Write write_stats) {
    log::info(target, "{}", start_text);
    const ReplyTurn turn = next_reply_turn();
    using Listings = std::shared_ptr<const CounterReads::Outcome>;
    auto measure = [state, reads, read_listings,
                    turn]() -> asio::awaitable<tl::expected<Measured<Listings>, RpcError>> {
        auto guard_acquired = co_await state->deploy_lock.read();
        std::shared_ptr<void> guard = share_guard(state, std::move(guard_acquired));
        // Kept from here: nothing is waited for with it but the reads of the listings.
        auto place = keep_reply_place(turn);
        auto read = [source = state->services().stats_source,
                     read_listings](std::uint64_t first_turn) -> CounterReads::Outcome {
            auto listings = read_listings(*source);
            if (!listings) return tl::unexpected(RpcError::internal(std::move(listings.error().message)));
            return CounterRead{.listings = std::move(*listings), .build_turn = first_turn};
        };
        auto joining = ((*state).*reads).join(std::move(read), std::move(guard), turn);
        Listings listings = co_await std::move(joining);
        if (!*listings) co_return tl::unexpected(listings->error());
        // Parsed under a share that covers what these listings need, however they grew since the last.
        const std::size_t needed = listing_build_bytes((*listings)->listings.bytes());
        auto once = (*listings)->reply;
        const ReplyTurn build_turn = (*listings)->build_turn;
        co_return Measured<Listings>{.input = std::move(listings),
                                     .needed = needed,
                                     .once = std::move(once),
                                     .build_turn = build_turn,
                                     .place = std::move(place)};
    };
    auto build = [parse, write_stats](Listings listings) -> ReplyBody {
        auto stats = parse((*listings)->listings);
        return write_streamed(
            [&](json::StreamWriter& w) {
                w.begin_object();
                w.key("rules");
                write_stats(w, stats);
                w.end_object();
            },
            std::nullopt);
    };
    // Nothing reserved before the listings are read (their size is known only then).
    auto building = build_measured_reply(turn, reserve_reply_bytes(0), std::move(measure), std::move(build));
    co_return co_await std::move(building);
}

}  // namespace zelkor::amqp::methods
